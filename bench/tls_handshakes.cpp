// Full TLS handshakes per second against a server on loopback: every handshake
// is a new TCP connection and a new session (no tickets, no session cache, so
// nothing is ever resumed), with a server name, and without verifying the
// certificate, since it measures the server and not the chain. Each thread has
// its own SSL_CTX and works with blocking sockets whose timeouts keep every
// call short, so the run ends on time even when the server stops answering.
//
//   tls_handshakes --connect 127.0.0.1:8443 --servername node.test --tls1_3 --threads 2 --seconds 5
//
// With --count N it stops after N attempts (or at the end of the time), so that
// a run under a profiler makes a known number of handshakes.
//
// Prints one line: "handshakes=N failures=F seconds=S per_second=R tls1_2=A tls1_3=B", the
// last two counting the handshakes by the version they negotiated. Without
// --tls1_2 or --tls1_3 the client offers both, and with them the TLS 1.2 cipher
// suites, which some servers look at to choose between an ECDSA and an RSA
// certificate even when TLS 1.3 is negotiated.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  sockaddr_storage address{};
  socklen_t addressLength = 0;
  std::string serverName;
  int tlsVersion = 0;  // 0: TLS 1.2 and 1.3
  std::string cipher;
  std::string ciphersuites;
  std::string sigalgs;
  std::string groups;
  int threads = 1;
  double seconds = 5;
  long count = 0;  // 0: as many as fit in the time
};

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// A socket descriptor closed when it goes out of scope.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// Longest a single blocking call may take: a server that accepts and then
// says nothing costs one failure of this length, not a hung run.
constexpr std::chrono::milliseconds callLimit{2000};
// How long to wait for the server to close after our close_notify.
constexpr std::chrono::milliseconds closeLimit{500};

[[noreturn]] void usage(const char* message) {
  std::fprintf(
      stderr,
      "tls_handshakes: %s\n"
      "usage: tls_handshakes --connect 127.0.0.1:PORT|[::1]:PORT --servername NAME\n"
      "         [--tls1_2|--tls1_3] [--cipher LIST] [--ciphersuites LIST]\n"
      "         [--sigalgs LIST] [--groups LIST] [--threads N (1-64)] [--seconds S (0-600)]\n"
      "         [--count N (stop after N attempts, within the time)]\n",
      message);
  std::exit(2);
}

// Only loopback addresses are accepted: the tool opens connections as fast as
// it can and must never be pointed at another machine.
bool parseConnect(std::string_view text, Options& options) {
  std::string host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return false;
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  char* end = nullptr;
  const std::string portText(port);
  const long portNumber = std::strtol(portText.c_str(), &end, 10);
  if (portText.empty() || *end != '\0' || portNumber < 1 || portNumber > 65535) return false;
  if (host == "127.0.0.1") {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(portNumber));
    inet_pton(AF_INET, host.c_str(), &v4.sin_addr);
    std::memcpy(&options.address, &v4, sizeof v4);
    options.addressLength = sizeof v4;
    return true;
  }
  if (host == "::1") {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(portNumber));
    inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr);
    std::memcpy(&options.address, &v6, sizeof v6);
    options.addressLength = sizeof v6;
    return true;
  }
  return false;
}

Options parseOptions(int argc, char** argv) {
  Options options;
  bool haveConnect = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("an option lacks its value");
      return argv[++i];
    };
    if (arg == "--connect") {
      if (!parseConnect(value(), options)) usage("--connect takes 127.0.0.1:PORT or [::1]:PORT");
      haveConnect = true;
    } else if (arg == "--servername") {
      options.serverName = value();
    } else if (arg == "--tls1_2") {
      options.tlsVersion = TLS1_2_VERSION;
    } else if (arg == "--tls1_3") {
      options.tlsVersion = TLS1_3_VERSION;
    } else if (arg == "--cipher") {
      options.cipher = value();
    } else if (arg == "--ciphersuites") {
      options.ciphersuites = value();
    } else if (arg == "--sigalgs") {
      options.sigalgs = value();
    } else if (arg == "--groups") {
      options.groups = value();
    } else if (arg == "--threads") {
      options.threads = std::atoi(value().c_str());
      if (options.threads < 1 || options.threads > 64) usage("--threads must be 1 to 64");
    } else if (arg == "--seconds") {
      options.seconds = std::atof(value().c_str());
      if (!(options.seconds > 0 && options.seconds <= 600))
        usage("--seconds must be above 0 and at most 600");
    } else if (arg == "--count") {
      options.count = std::atol(value().c_str());
      if (options.count < 1) usage("--count must be at least 1");
    } else {
      usage("unknown option");
    }
  }
  if (!haveConnect) usage("--connect is required");
  if (options.serverName.empty()) usage("--servername is required");
  return options;
}

// One context per thread, so that threads share no OpenSSL state.
CtxPtr makeContext(const Options& options) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return nullptr;
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  const int low = options.tlsVersion != 0 ? options.tlsVersion : TLS1_2_VERSION;
  const int high = options.tlsVersion != 0 ? options.tlsVersion : TLS1_3_VERSION;
  if (SSL_CTX_set_min_proto_version(ctx.get(), low) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), high) != 1) {
    return nullptr;
  }
  if (!options.cipher.empty() && SSL_CTX_set_cipher_list(ctx.get(), options.cipher.c_str()) != 1)
    return nullptr;
  if (!options.ciphersuites.empty() &&
      SSL_CTX_set_ciphersuites(ctx.get(), options.ciphersuites.c_str()) != 1) {
    return nullptr;
  }
  if (!options.sigalgs.empty() &&
      SSL_CTX_set1_sigalgs_list(ctx.get(), options.sigalgs.c_str()) != 1)
    return nullptr;
  if (!options.groups.empty() && SSL_CTX_set1_groups_list(ctx.get(), options.groups.c_str()) != 1)
    return nullptr;
  return ctx;
}

void setTimeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

struct Totals {
  std::atomic<long> handshakes{0};
  std::atomic<long> failures{0};
  std::atomic<long> tls12{0};
  std::atomic<long> tls13{0};
  std::atomic<long> attempts{0};
  std::mutex reportMutex;
  bool reported = false;  // the first failure's reason is printed, once
};

void reportFailure(Totals& totals, const char* what) {
  char reason[256] = "";
  const unsigned long code = ERR_peek_last_error();
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  totals.failures.fetch_add(1, std::memory_order_relaxed);
  const std::lock_guard lock(totals.reportMutex);
  if (totals.reported) return;
  totals.reported = true;
  std::fprintf(stderr, "tls_handshakes: first failure: %s%s%s%s\n", what,
               reason[0] != '\0' ? " (" : "", reason, reason[0] != '\0' ? ")" : "");
}

// One connection: connect, handshake, close_notify, then wait briefly for the
// server to close. Waiting for that end makes sure the server has read our
// Finished message too (in TLS 1.3 the client finishes first), so that every
// counted handshake is one the server completed, and the next connection does
// not pile up on a server still busy with the previous one.
void oneHandshake(const Options& options, SSL_CTX* ctx, Totals& totals) {
  const Socket socket(::socket(options.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) {
    reportFailure(totals, "socket");
    return;
  }
  setTimeouts(socket.get(), callLimit);
  const int one = 1;
  setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&options.address),
                options.addressLength) != 0) {
    reportFailure(totals, std::strerror(errno));
    return;
  }
  const SslPtr ssl(SSL_new(ctx));
  if (!ssl || SSL_set_fd(ssl.get(), socket.get()) != 1 ||
      SSL_set_tlsext_host_name(ssl.get(), options.serverName.c_str()) != 1) {
    reportFailure(totals, "SSL setup");
    return;
  }
  if (const int result = SSL_connect(ssl.get()); result != 1) {
    // A reset shows in errno, a socket timeout as a wish to read or write
    // again; neither leaves anything in OpenSSL's error queue.
    const int savedErrno = errno;
    const int error = SSL_get_error(ssl.get(), result);
    const char* what = "handshake";
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      what = "handshake timed out";
    } else if (error == SSL_ERROR_SYSCALL && savedErrno != 0) {
      what = std::strerror(savedErrno);
    }
    reportFailure(totals, what);
    return;
  }
  totals.handshakes.fetch_add(1, std::memory_order_relaxed);
  (SSL_version(ssl.get()) == TLS1_3_VERSION ? totals.tls13 : totals.tls12)
      .fetch_add(1, std::memory_order_relaxed);
  // One close_notify, no wait for the peer's: the reply is read raw below.
  SSL_shutdown(ssl.get());
  ::shutdown(socket.get(), SHUT_WR);
  setTimeouts(socket.get(), closeLimit);
  char sink[4096];
  while (::recv(socket.get(), sink, sizeof sink, 0) > 0) {
  }
  ERR_clear_error();
}

void worker(const Options& options, Clock::time_point end, Totals& totals) {
  const CtxPtr ctx = makeContext(options);
  if (!ctx) {
    reportFailure(
        totals,
        "SSL_CTX setup (a --cipher, --ciphersuites, --sigalgs or --groups list is not valid)");
    return;
  }
  while (Clock::now() < end) {
    if (options.count > 0 && totals.attempts.fetch_add(1) >= options.count) break;
    oneHandshake(options, ctx.get(), totals);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  Totals totals;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(options.seconds));
  // The hard stop: a connection started just before the end takes at most a
  // few call limits; should the run still be going well past that, it ends
  // here with what it has counted, rather than hang a benchmark script.
  std::thread([seconds = options.seconds] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds) + 4 * callLimit);
    std::fputs("tls_handshakes: hard stop, the run did not end in time\n", stderr);
    std::_Exit(3);
  }).detach();
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(options.threads));
  for (int i = 0; i < options.threads; ++i)
    threads.emplace_back(worker, std::cref(options), end, std::ref(totals));
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const long handshakes = totals.handshakes.load();
  std::printf("handshakes=%ld failures=%ld seconds=%.3f per_second=%.1f tls1_2=%ld tls1_3=%ld\n",
              handshakes, totals.failures.load(), elapsed,
              static_cast<double>(handshakes) / elapsed, totals.tls12.load(), totals.tls13.load());
  return handshakes > 0 ? 0 : 1;
}
