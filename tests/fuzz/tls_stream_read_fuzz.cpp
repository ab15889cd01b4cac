// Feeds a TLS stream, after a real TLS 1.3 handshake over loopback, records
// made from the input and sealed with the client's keys (or put on the wire
// unsealed), and reads them with reads of sizes the input picks. The reads
// must hand out the application data of the records in their order, up to
// where reading ends; when every record keeps to the rules (data, whole key
// updates, user_canceled, within the limits), all of it, and the stream
// then waits for more. The sanitizers
// check the stream's buffer handling on the way.
//
// Input: one byte for the suite, four for read sizes, then records, each a
// kind byte, a two-byte length and that many bytes. Kinds (low four bits):
// 0-7 application data with those bytes as content and (high four bits) x 15
// bytes of padding; 8-14 those bytes as the whole inner plaintext (content,
// type and padding as they fall); 15 those bytes unsealed on the wire.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/Tls.h"
#include "http/TlsStream.h"
#include "support/TestCertificates.h"
#include "support/TlsRecords.h"

namespace {

using namespace vorn;
using http::ErrorCode;
using http::Socket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr std::size_t largestContent = 16384;
constexpr std::size_t largestBody = largestContent + 256;
constexpr std::size_t tagSize = 16;
// What the input may put on the wire: less than the sockets hold, so that
// sending it all before the first read never blocks.
constexpr std::size_t wireLimit = std::size_t{96} * 1024;
constexpr std::array<std::size_t, 8> readSizes = {1, 5, 192, 1000, 16384, 16385, 65536, 300000};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The server's context, with a certificate written once to a directory of
// its own.
http::TlsContext& serverContext() {
  static const std::unique_ptr<http::TlsContext> context = [] {
    char pattern[] = "/tmp/vorn-tls-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) fail("mkdtemp");
    const std::string dir = pattern;
    test::TestCertificate certificate = test::MakeSelfSigned("localhost");
    std::ofstream(dir + "/cert.pem") << certificate.certPem;
    std::ofstream(dir + "/key.pem") << certificate.keyPem;
    auto made = http::TlsContext::FromFiles(dir + "/cert.pem", dir + "/key.pem", {"http/1.1"});
    std::filesystem::remove_all(dir);
    if (!made) fail("no server context");
    return made;
  }();
  return *context;
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return size_ == 0; }
  std::uint8_t byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  std::string_view take(std::size_t n) {
    n = std::min(n, size_);
    std::string_view out(reinterpret_cast<const char*>(data_), n);
    data_ += n;
    size_ -= n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

// The content type of an inner plaintext (its last byte that is not zero,
// 0 for none) and the content before it.
std::uint8_t innerType(std::string_view inner, std::string_view& content) {
  std::size_t end = inner.find_last_not_of('\0');
  if (end == std::string_view::npos) {
    content = {};
    return 0;
  }
  content = inner.substr(0, end);
  return static_cast<std::uint8_t>(inner[end]);
}

bool isKeyUpdate(std::uint8_t type, std::string_view content) {
  return type == 22 && content.size() == 5 &&
         content.substr(0, 4) == std::string_view("\x18\0\0\x01", 4) &&
         (content[4] == 0 || content[4] == 1);
}

std::size_t unread(int fd) {
  int queued = 0;
  return ::ioctl(fd, FIONREAD, &queued) == 0 ? static_cast<std::size_t>(queued) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  const std::uint16_t suite = static_cast<std::uint16_t>(0x1301 + input.byte() % 3);
  std::array<std::size_t, 4> sizes{};
  for (auto& s : sizes) s = readSizes[input.byte() % readSizes.size()];

  net::io_context loop;
  tcp::acceptor acceptor(loop, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  // As the node's listeners do: a receive reports what is still queued.
  int on = 1;
  ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on);
  Socket client(loop);
  client.connect(acceptor.local_endpoint());
  client.non_blocking(true);
  Socket server(loop);
  acceptor.accept(server);
  http::TlsStream stream(std::move(server), serverContext().Native());

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> clientContext(SSL_CTX_new(TLS_client_method()),
                                                                  &SSL_CTX_free);
  SSL_CTX_set_min_proto_version(clientContext.get(), TLS1_3_VERSION);
  const char* suiteName = suite == 0x1301   ? "TLS_AES_128_GCM_SHA256"
                          : suite == 0x1302 ? "TLS_AES_256_GCM_SHA384"
                                            : "TLS_CHACHA20_POLY1305_SHA256";
  SSL_CTX_set_ciphersuites(clientContext.get(), suiteName);
  SSL_CTX_set_keylog_callback(clientContext.get(), &test::ClientSecretLog::Callback);
  std::unique_ptr<SSL, decltype(&SSL_free)> clientSsl(SSL_new(clientContext.get()), &SSL_free);
  test::ClientSecretLog log;
  SSL_set_app_data(clientSsl.get(), &log);
  SSL_set_fd(clientSsl.get(), client.native_handle());
  SSL_set_connect_state(clientSsl.get());

  bool handshakeDone = false;
  ErrorCode handshakeError;
  stream.async_handshake([&](const ErrorCode& ec, std::size_t) {
    handshakeDone = true;
    handshakeError = ec;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int result = 0;
  while ((result = SSL_do_handshake(clientSsl.get())) != 1 || !handshakeDone) {
    if (result != 1 && SSL_get_error(clientSsl.get(), result) != SSL_ERROR_WANT_READ) {
      fail("the client's handshake failed");
    }
    if (std::chrono::steady_clock::now() > deadline) fail("the handshake did not end");
    loop.restart();
    loop.run_for(std::chrono::milliseconds(1));
  }
  if (handshakeError) fail("the server's handshake failed");
  if (!stream.OpensRecords()) fail("the stream does not open TLS 1.3 records itself");
  auto records = test::ClientRecords::FromSecret(suite, log.secret);
  if (!records) fail("no client keys");

  // The wire, what the reads must hand out, and whether all of it must come.
  std::string wire;
  std::string expected;
  bool allValid = true;
  int withoutData = 0;
  while (!input.empty() && wire.size() < wireLimit) {
    const std::uint8_t kind = input.byte();
    const std::size_t length = (std::size_t{input.byte()} << 8) | input.byte();
    const std::string_view bytes = input.take(length);
    if ((kind & 15) == 15) {
      wire += bytes;
      allValid = false;
      continue;
    }
    const std::string inner =
        (kind & 15) < 8 ? test::ClientRecords::Inner(bytes, 23, std::size_t{15} * (kind >> 4))
                        : std::string(bytes);
    std::string_view content;
    const std::uint8_t type = innerType(inner, content);
    if (type == 23) expected += content;
    withoutData = type == 23 && !content.empty() ? 0 : withoutData + 1;
    // Within the rules: data, a whole key update, or user_canceled (which
    // is skipped), each within the limits of size, and no more than 32
    // records without data in a row.
    const bool userCanceled = type == 21 && content == std::string_view("\x01\x5a", 2);
    if (!(type == 23 || isKeyUpdate(type, content) || userCanceled) ||
        content.size() > largestContent || inner.size() + tagSize > largestBody ||
        withoutData > 32) {
      allValid = false;
    }
    wire += records->Seal(inner);
    if (isKeyUpdate(type, content)) records->Update();
  }
  for (std::string_view rest = wire; !rest.empty();) {
    ssize_t n = ::send(client.native_handle(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) fail("the wire did not fit in the sockets");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }

  // Reads until one ends with an error or the stream waits with nothing
  // left on its socket.
  std::vector<char> buffer(readSizes.back());
  std::string received;
  bool waiting = false;
  bool done = false;
  ErrorCode error;
  const int serverFd = stream.next_layer().native_handle();
  for (std::size_t reads = 0; !waiting && !error; ++reads) {
    done = false;
    stream.async_read_some(net::buffer(buffer.data(), sizes[reads % sizes.size()]),
                           [&](const ErrorCode& ec, std::size_t n) {
                             done = true;
                             error = ec;
                             received.append(buffer.data(), n);
                           });
    for (int idle = 0, polls = 0; !done && idle < 3; ++polls) {
      if (polls > 1000000) fail("the stream neither reads what has come nor waits");
      loop.restart();
      loop.poll();
      if (!done && unread(serverFd) == 0) ++idle;
    }
    waiting = !done;
    if (reads > 100000) fail("the reads never end");
  }
  if (received != std::string_view(expected).substr(0, received.size())) {
    fail("the reads handed out other bytes than the records' data");
  }
  if (allValid && (received != expected || !waiting)) {
    fail("records within the rules were not all read");
  }
  // The waiting read ends, aborted, before its stream goes.
  stream.next_layer().close();
  while (!done) {
    loop.restart();
    loop.run_for(std::chrono::milliseconds(1));
  }
  return 0;
}
