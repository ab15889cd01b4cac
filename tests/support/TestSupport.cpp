/*
 * Gives tests the two ends of a real HTTP exchange over loopback, plus what they need to inspect
 * it. A RawClient opens a socket, may layer TLS on it with StartTls, and collects incoming bytes
 * in one buffer, from which the read methods cut responses or raw pieces, leaving the rest for the
 * next call. The server end is either a ServerFixture, which runs on its own thread inside the
 * test, or a NodeProcess, a forked child observed through its log file and exit status. Waits work
 * against a steady-clock deadline fixed at the start of the call, so repeated short reads or polls
 * do not extend it.
 */
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "http/Tls.h"

namespace vorn::test {
namespace {

using Clock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b) {
  return boost::beast::iequals(a, b);
}

// Tells the families apart by the colon, which an IPv6 literal has and an IPv4 one lacks. The
// storage is large enough for both, so `length` must go along with it to bind or connect: it
// carries the size of the family's real address type.
sockaddr_storage loopbackAddress(const std::string& host, unsigned short port, socklen_t& length) {
  sockaddr_storage storage{};
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    length = sizeof(sockaddr_in);
  }
  return storage;
}

}  // namespace

std::string LoopbackName(const std::string& host) {
  return host.find(':') != std::string::npos ? "IPv6" : "IPv4";
}

unsigned short FreePort(const std::string& host) {
  socklen_t length = 0;
  // Port 0 makes the kernel pick a free port during bind; getsockname then overwrites `address`
  // with the chosen one. The socket never listens, and its close gives the port back, so another
  // process may take it before the caller does.
  sockaddr_storage address = loopbackAddress(host, 0, length);
  int fd = ::socket(address.ss_family, SOCK_STREAM, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port on " + host);
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  unsigned short port = address.ss_family == AF_INET6
                            ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                            : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  ::close(fd);
  return port;
}

std::string JoinHostPort(const std::string& host, unsigned short port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::vector<std::string> ListeningSocketInodes(unsigned short port) {
  std::vector<std::string> inodes;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // Splits a row on white space; the inode is the tenth column. The local address is hex, as
      // in "0100007F:1F90", where the part after the colon, 1F90, is port 8080.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back(inode);
    }
  }
  return inodes;
}

// Matches the listening inodes of the whole network namespace against this process's own
// descriptors, since a socket option can be set only through a descriptor held here. It goes on
// after a match, so several listeners on the same port all get the option.
bool DeferAccepts(unsigned short port) {
  std::vector<std::string> inodes = ListeningSocketInodes(port);
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    // "socket:[12345]"
    if (error || !target.starts_with("socket:[")) continue;
    // Drops the 8 characters of "socket:[" and the closing bracket: "socket:[12345]" has 14
    // characters, and 14 - 9 leaves the 5 digits.
    std::string inode = target.substr(8, target.size() - 9);
    if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
    int fd = std::stoi(entry.path().filename().string());
    int seconds = 5;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) == 0)
      found = true;
  }
  return found;
}

std::vector<std::string> HttpResponse::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) values.push_back(v);
  }
  return values;
}

std::string HttpResponse::Get(std::string_view name) const {
  auto values = Values(name);
  return values.empty() ? std::string() : values.front();
}

// Does not throw when the connection fails: fd_ is then -1, and Connected() tells the test. A test
// of a refused connection relies on that.
RawClient::RawClient(const std::string& host, unsigned short port) {
  socklen_t length = 0;
  sockaddr_storage address = loopbackAddress(host, port, length);
  // Close-on-exec keeps the connection out of programs the test starts later. A copy held by a
  // child would keep the connection open after Close(), and the server would see no end of stream.
  fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Without this, Nagle's algorithm could hold back a small send until the previous one is
  // acknowledged and merge pieces that a test sends separately.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Bounds a blocking send on a plain connection: after 10 s without room it returns EAGAIN, and
  // Send() then finds its own deadline used up.
  timeval sendLimit{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
}

RawClient::~RawClient() {
  Close();
}

void RawClient::Close() {
  // The TLS object goes before the descriptor it uses. SSL_set_fd leaves the descriptor's
  // ownership here, so freeing the object does not close it, and no close_notify is sent because
  // SSL_shutdown is not called. Setting fd_ to -1 makes a second Close(), such as the
  // destructor's, harmless.
  ssl_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawClient::Reset() {
  if (fd_ >= 0) {
    linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  Close();
}

bool RawClient::await(short events, Clock::time_point deadline) const {
  for (;;) {
    // The time left is computed anew on each round, so a signal that interrupts poll does not
    // lengthen the wait. The check below also keeps a negative number from poll, which would take
    // it as no limit at all.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, events, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A hang-up or socket error counts as ready too; the caller's next read or write then reports
    // what happened.
    return ready > 0;
  }
}

// Switches the socket to non-blocking mode and drives SSL_connect by hand, so that `limit` covers
// the whole handshake. On failure ssl_ is dropped while the descriptor stays open, and later reads
// and writes are plain TCP again. The socket remains non-blocking either way, which is why Send()
// and receive() handle EAGAIN.
TlsHandshake RawClient::StartTls(const TlsClientOptions& options, std::chrono::milliseconds limit) {
  TlsHandshake result;
  auto deadline = Clock::now() + limit;
  // OpenSSL writes to the socket with write(2), which raises SIGPIPE when the
  // server has already closed the connection; the test should see an error.
  ::signal(SIGPIPE, SIG_IGN);
  sslContext_.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* ctx = sslContext_.get();
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (options.allowLegacyVersions) SSL_CTX_set_security_level(ctx, 0);
  if (options.minVersion != 0) SSL_CTX_set_min_proto_version(ctx, options.minVersion);
  if (options.maxVersion != 0) SSL_CTX_set_max_proto_version(ctx, options.maxVersion);
  if (!options.protocols.empty()) {
    // ALPN's wire format puts a length byte before each name: "h2" and "http/1.1" become 2, "h2",
    // 8, "http/1.1". A name must therefore have 1 to 255 bytes.
    std::string wire;
    for (const auto& p : options.protocols) {
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned int>(wire.size()));
  }
  ssl_.reset(SSL_new(ctx));
  SSL* ssl = ssl_.get();
  SSL_set_fd(ssl, fd_);
  // The server's alert is the one observable reason for a refused handshake.
  SSL_set_app_data(ssl, &result);
  // For an alert, `value` holds the level in its high byte and the description in its low one:
  // 0x0228 is level 2, fatal, with description 40, handshake_failure. Warnings such as
  // close_notify are passed over.
  SSL_set_info_callback(ssl, [](const SSL* s, int where, int value) {
    if ((where & SSL_CB_READ_ALERT) == SSL_CB_READ_ALERT && (value >> 8) == SSL3_AL_FATAL) {
      static_cast<TlsHandshake*>(SSL_get_app_data(s))->alertReceived = value & 0xff;
    }
  });
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);

  // SSL_get_error also looks at the thread's error queue, so an entry left by earlier OpenSSL work
  // could make a plain "want read" look like a failure.
  ERR_clear_error();
  for (;;) {
    int done = SSL_connect(ssl);
    if (done == 1) {
      result.ok = true;
      break;
    }
    int error = SSL_get_error(ssl, done);
    bool wants = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
    // TLS decides the direction: the handshake may need to read before it can go on writing, so
    // the wait follows the error code. When the deadline passes, control falls through to the
    // error texts below with `wants` still true.
    if (wants && await(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) continue;
    unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    if (reason != nullptr) {
      result.error = reason;
    } else if (wants) {
      result.error = "handshake timed out";
    } else {
      result.error = "handshake failed (SSL_get_error " + std::to_string(error) + ")";
    }
    break;
  }
  ERR_clear_error();
  // `result` is a local variable and the SSL object outlives this call, so both the callback and
  // the pointer to it must be gone before returning.
  SSL_set_info_callback(ssl, nullptr);
  SSL_set_app_data(ssl, nullptr);
  if (!result.ok) {
    ssl_.reset();
    return result;
  }
  result.version = SSL_get_version(ssl);
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &protocol, &length);
  // The selected name belongs to the SSL object and has no terminating zero, hence the copy by
  // length.
  if (protocol != nullptr) result.protocol.assign(reinterpret_cast<const char*>(protocol), length);
  return result;
}

bool RawClient::Send(std::string_view bytes) {
  auto deadline = Clock::now() + 10s;
  while (!bytes.empty()) {
    if (ssl_) {
      // A retry after "want read" or "want write" passes the same pointer and length, as OpenSSL
      // requires; `bytes` moves on only after success.
      int n = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      int error = SSL_get_error(ssl_.get(), n);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (await(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) continue;
      }
      return false;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, so a plain send
    // needs no change to the process's SIGPIPE handling.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR) && await(POLLOUT, deadline)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawClient::ShutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

RawClient::Received RawClient::receive(Clock::time_point deadline) {
  char buffer[65536];
  for (;;) {
    if (ssl_) {
      // Reads before waiting: OpenSSL may already hold decrypted bytes from an earlier record, and
      // poll on the socket would not show them. The plain path below has no such buffer and waits
      // first.
      int n = SSL_read(ssl_.get(), buffer, sizeof buffer);
      if (n > 0) {
        pending_.append(buffer, static_cast<std::size_t>(n));
        return Received::Data;
      }
      int error = SSL_get_error(ssl_.get(), n);
      ERR_clear_error();
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (!await(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
          return Received::TimedOut;
        }
        continue;
      }
      // An orderly close_notify, a bare end of stream, a reset and a TLS error all count as
      // closed.
      return Received::Closed;
    }
    if (!await(POLLIN, deadline)) return Received::TimedOut;
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Received::Closed;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return Received::Data;
  }
}

bool RawClient::fill(Clock::time_point deadline) {
  return receive(deadline) == Received::Data;
}

std::optional<HttpResponse> RawClient::ReadResponse(bool head, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::size_t end;
  // Bytes left from an earlier read are searched first, so a second pipelined response that
  // arrived with the first is found without touching the socket.
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  HttpResponse response;
  // Keeps the CR LF of the last header line but not the blank line, while `raw` takes all four
  // closing bytes. Erasing them leaves pending_ at the first byte of the body.
  std::string header = pending_.substr(0, end + 2);
  response.raw = pending_.substr(0, end + 4);
  pending_.erase(0, end + 4);

  std::istringstream lines(header);
  std::string line;
  std::getline(lines, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::istringstream statusLine(line);
  statusLine >> response.version >> response.status;
  std::getline(statusLine, response.reason);
  if (!response.reason.empty() && response.reason.front() == ' ') response.reason.erase(0, 1);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    response.headers.emplace_back(line.substr(0, colon), value);
  }

  // These responses end at the blank line whatever their header says. An interim 100 or 103 is
  // thus returned as a response of its own, and the final one takes another call.
  bool noBody =
      head || response.status / 100 == 1 || response.status == 204 || response.status == 304;
  if (noBody) {
    response.complete = true;
    return response;
  }
  // Checked before Content-Length, because chunked framing takes precedence when a response
  // carries both.
  if (iequals(response.Get("Transfer-Encoding"), "chunked")) {
    response.chunked = true;
    for (;;) {
      std::size_t lineEnd;
      while ((lineEnd = pending_.find("\r\n")) == std::string::npos) {
        if (!fill(deadline)) return response;
      }
      // A chunk-size line that is not hex digits (an extension aside), or
      // chunk data not followed by CR LF, leaves the response incomplete
      // instead of throwing out of the test.
      std::size_t size = 0;
      std::string_view sizeText(pending_.data(), lineEnd);
      auto [end, error] =
          std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
      if (error != std::errc() || end == sizeText.data() ||
          (end != sizeText.data() + sizeText.size() && *end != ';')) {
        return response;
      }
      // Waits for the size line, its CR LF, the data and the CR LF after it. For "5\r\nhello\r\n",
      // lineEnd is 1 and size 5, so 10 bytes are needed and the data starts at offset 3.
      while (pending_.size() < lineEnd + 2 + size + 2) {
        if (!fill(deadline)) return response;
      }
      if (pending_.compare(lineEnd + 2 + size, 2, "\r\n") != 0) return response;
      response.raw.append(pending_, 0, lineEnd + 2 + size + 2);
      response.body.append(pending_, lineEnd + 2, size);
      pending_.erase(0, lineEnd + 2 + size + 2);
      // The zero chunk has gone through the same check, so the blank line after it has been
      // consumed and pending_ starts at the next response.
      if (size == 0) {
        response.complete = true;
        return response;
      }
    }
  }
  if (response.Has("Content-Length")) {
    std::size_t length = std::stoul(response.Get("Content-Length"));
    while (pending_.size() < length) {
      if (!fill(deadline)) {
        // The peer closed or time ran out early: the test gets the part that came, with `complete`
        // still false.
        response.body = pending_;
        response.raw += pending_;
        pending_.clear();
        return response;
      }
    }
    response.body = pending_.substr(0, length);
    response.raw += response.body;
    pending_.erase(0, length);
    response.complete = true;
    return response;
  }
  // Delimited by the end of the connection.
  while (fill(deadline)) {
  }
  response.body = pending_;
  response.raw += pending_;
  pending_.clear();
  response.complete = true;
  return response;
}

std::string RawClient::ReadUntilClose(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (fill(deadline)) {
  }
  std::string all = std::move(pending_);
  // A moved-from string has no specified content, so it is emptied explicitly before the next
  // read.
  pending_.clear();
  return all;
}

std::string RawClient::ReadBytes(std::size_t n, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (pending_.size() < n && fill(deadline)) {
  }
  std::string out = pending_.substr(0, std::min(n, pending_.size()));
  pending_.erase(0, out.size());
  return out;
}

bool RawClient::ClosedWithin(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    switch (receive(deadline)) {
      case Received::Data:
        // Data that arrives meanwhile does not count as a close; it stays in pending_ for a later
        // read.
        continue;
      case Received::Closed:
        return true;
      case Received::TimedOut:
        return false;
    }
  }
}

ServerFixture::ServerFixture(const http::Router& router, http::ServerSettings settings,
                             const std::string& host, std::unique_ptr<http::TlsContext> tls)
    : host_(host) {
  // As in the node: a write to a connection the peer has closed must fail,
  // not end the process (sendfile cannot be told not to raise SIGPIPE).
  ::signal(SIGPIPE, SIG_IGN);
  if (settings.threads == 0) settings.threads = 2;
  server_ = std::make_unique<http::Server>(router, settings);
  // Listening on port 0 lets the kernel choose, so parallel tests do not collide; the real port is
  // known only after this call. TLS is set up before the thread starts serving.
  std::string error = server_->Listen(JoinHostPort(host, 0));
  if (!error.empty()) throw std::runtime_error(error);
  if (tls) server_->UseTls(std::move(tls));
  port_ = server_->Port();
  thread_ = std::thread([this] { server_->Serve(); });
}

ServerFixture::~ServerFixture() {
  // The order matters: Stop() lets Serve() return, join waits for that, and only then is the
  // server destroyed that the thread was using.
  server_->Stop();
  thread_.join();
  server_.reset();
}

std::string MakeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorn-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable, zero-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return buffer.data();
}

std::string NodeBinary() {
  const char* path = std::getenv("VORN_NODE_BINARY");
  if (path == nullptr) throw std::runtime_error("VORN_NODE_BINARY is not set");
  return path;
}

NodeProcess::NodeProcess(const std::map<std::string, std::string>& environment,
                         const std::string& workDir, const NodeLimits& limits)
    : workDir_(workDir.empty() ? MakeTempDir() : workDir), ownsWorkDir_(workDir.empty()) {
  logPath_ = workDir_ + "/node.log";
  std::string binary = NodeBinary();
  std::vector<std::string> entries;
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  // Sanitizer settings of the test run reach the node too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name); value != nullptr && !environment.contains(name)) {
      entries.push_back(std::string(name) + "=" + value);
    }
  }
  std::vector<char*> envp;
  // Pointers are taken only once `entries` is complete, since a growing vector moves its strings
  // and would leave earlier pointers dangling.
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    // Opened before the chdir below, so a relative working directory names the same log file here
    // as in the parent, which reads it through logPath_.
    int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(log, 2);
    // Only the three standard streams reach the node, so that a descriptor
    // limit counts the node's own descriptors alone.
    if (log > 2) ::close(log);
    if (devNull > 2) ::close(devNull);
    if (limits.openFiles) {
      rlimit limit{*limits.openFiles, *limits.openFiles};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(127);
    }
    if (limits.cores) {
      cpu_set_t all;
      cpu_set_t some;
      CPU_ZERO(&all);
      CPU_ZERO(&some);
      if (::sched_getaffinity(0, sizeof all, &all) != 0) ::_exit(127);
      unsigned taken = 0;
      // Takes the lowest-numbered cores allowed: with a mask of 2, 3, 6 and 7 and a limit of 2,
      // the node gets 2 and 3. With fewer cores in the mask than asked for, it gets them all.
      for (int cpu = 0; cpu < CPU_SETSIZE && taken < *limits.cores; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
          CPU_SET(cpu, &some);
          ++taken;
        }
      }
      if (::sched_setaffinity(0, sizeof some, &some) != 0) ::_exit(127);
    }
    // Must come before the mounts, whose directories are relative to the working directory. The
    // binary's path is also resolved from here if it is relative.
    if (::chdir(workDir_.c_str()) != 0) ::_exit(127);
    if (!limits.readOnlyDirs.empty()) {
      // Root writes through permission bits; a read-only mount stops it too.
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        ::_exit(126);
      }
      // Each directory is first bound onto itself and then remounted, because Linux ignores the
      // read-only flag on the initial bind. The private namespace keeps both mounts invisible to
      // the test process.
      for (const auto& dir : limits.readOnlyDirs) {
        if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
                0) {
          ::_exit(126);
        }
      }
    }
    char* argv[] = {binary.data(), nullptr};
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
  }
}

NodeProcess::~NodeProcess() {
  // The process must be gone before its directory is removed, or it could still create files
  // there. The error code keeps remove_all from throwing out of the destructor.
  Kill();
  std::error_code ignored;
  if (ownsWorkDir_) std::filesystem::remove_all(workDir_, ignored);
}

void NodeProcess::Kill() {
  // An empty status_ means the child has not been reaped. Once it has been, its PID may belong to
  // another process, so no signal is sent. The -1 set below marks a killed child and cannot be
  // mistaken for an exit status.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = -1;
  }
}

std::string NodeProcess::Log() const {
  std::ifstream in(logPath_);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::vector<std::string> NodeProcess::LogTexts() const {
  std::vector<std::string> texts;
  std::istringstream lines(Log());
  std::string line;
  while (std::getline(lines, line)) {
    // "YYYY/MM/DD HH:MM:SS " is 20 characters.
    texts.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return texts;
}

bool NodeProcess::WaitForLog(std::string_view text, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (Log().find(text) != std::string::npos) return true;
    if (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // A death by signal is reported as a shell does, 128 plus the number: SIGKILL, 9, gives
        // 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    // Reads the log once more, since the process may have written the text between the search
    // above and its exit.
    if (status_) return Log().find(text) != std::string::npos;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::optional<int> NodeProcess::WaitForExit(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  // A status already collected by WaitForLog() or Kill() is returned at once; a child can be
  // reaped only once.
  while (!status_ && Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  return status_;
}

// Runs the client against two memory buffers instead of a socket. SSL_connect cannot finish, but
// by the time it asks for the answer the hello lies in `out`.
std::string ClientHelloBytes(const std::string& serverName) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        &SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);  // The SSL object owns both now.
  SSL_set_tlsext_host_name(ssl.get(), serverName.c_str());
  SSL_connect(ssl.get());  // Writes the hello, then wants the server's answer.
  char* data = nullptr;
  long size = BIO_get_mem_data(out, &data);
  // The bytes belong to the memory BIO, which is freed with the SSL object on return, so they are
  // copied into the string here.
  return {data, static_cast<std::size_t>(size)};
}

std::string RunCommand(const std::string& command) {
  // The deleter closes the pipe and waits for the command to end. Its exit status is dropped, so a
  // command that fails silently looks like one with no output.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
  std::string out;
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::size_t CountOf(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

void RunUntil(boost::asio::io_context& loop, const bool& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < end) {
    // An io_context that has run out of work stays stopped, and run_for would return at once
    // without running handlers added since; restart clears that state.
    loop.restart();
    loop.run_for(10ms);
  }
}

char PatternByte(std::uint64_t i) {
  // i * 7 alone would repeat every 256 bytes; i / 251 shifts the sequence by one more every 251.
  // Offset 0 gives 0, while offset 256 gives (1792 + 1) % 256 = 1.
  return static_cast<char>((i * 7 + i / 251) % 256);
}

// Depends only on absolute offsets, so a piece received from the middle of a body can be compared
// with Pattern(offset, size) without building the whole.
std::string Pattern(std::uint64_t from, std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = PatternByte(from + i);
  return text;
}

}  // namespace vorn::test
