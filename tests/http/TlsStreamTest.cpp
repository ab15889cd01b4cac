// The TLS stream's reads from its socket: after a read that left the socket
// empty, the next wait skips trying the socket only when that is safe, so
// that a peer's reset behind its last bytes is never left unnoticed.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "http/Tls.h"
#include "http/TlsStream.h"
#include "support/TestCertificates.h"
#include "support/TestSupport.h"

namespace vorn::http {
namespace {

using namespace std::chrono_literals;
using namespace vorn::test;

std::unique_ptr<TlsContext> serverContext() {
  // A certificate and its key, written once for the whole program.
  struct Files {
    Files() {
      TestCertificate certificate = MakeSelfSigned("localhost");
      WriteFile(dir + "/cert.pem", certificate.certPem);
      WriteFile(dir + "/key.pem", certificate.keyPem);
    }
    ~Files() { std::filesystem::remove_all(dir); }
    std::string dir = MakeTempDir();
  };
  static const Files files;
  return TlsContext::FromFiles(files.dir + "/cert.pem", files.dir + "/key.pem", {"http/1.1"});
}

// A TLS stream on the server end of a real loopback connection, run by the
// test's own loop, with TCP_INQ set as the server sets it. The client end
// speaks TLS through OpenSSL on a non-blocking socket, one step at a time,
// while the server's loop stands still: so the test decides what has
// arrived by the time the server reads.
class TlsStreamTest : public testing::TestWithParam<std::string> {
 protected:
  struct Outcome {
    bool done = false;
    ErrorCode error;
    std::string bytes;
  };

  void SetUp() override {
    context_ = serverContext();
    ASSERT_TRUE(context_);
    tcp::acceptor acceptor(loop_, tcp::endpoint(net::ip::make_address(GetParam()), 0));
    int on = 1;
    ASSERT_EQ(::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on), 0);
    client_.connect(acceptor.local_endpoint());
    client_.non_blocking(true);
    Socket server(loop_.get_executor());
    acceptor.accept(server);
    stream_ = std::make_unique<TlsStream>(std::move(server), context_->Native());

    clientContext_.reset(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(clientContext_);
    clientSsl_.reset(SSL_new(clientContext_.get()));
    ASSERT_TRUE(clientSsl_);
    SSL_set_fd(clientSsl_.get(), client_.native_handle());
    SSL_set_connect_state(clientSsl_.get());
  }

  // Runs the loop until `outcome` is done, for at most `limit`.
  void runUntil(const Outcome& outcome, std::chrono::milliseconds limit = 5s) {
    RunUntil(loop_, outcome.done, limit);
  }

  // Runs the handshake on both ends until the client has sent its last
  // message. The server has not read it yet: its loop stands still.
  void clientHandshake() {
    stream_->async_handshake([this](const ErrorCode& ec, std::size_t) {
      handshake_.done = true;
      handshake_.error = ec;
    });
    auto end = std::chrono::steady_clock::now() + 5s;
    for (int result = 0; (result = SSL_do_handshake(clientSsl_.get())) != 1;) {
      ASSERT_EQ(SSL_get_error(clientSsl_.get(), result), SSL_ERROR_WANT_READ);
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "the client's handshake did not end";
      loop_.restart();
      loop_.run_for(5ms);
    }
  }

  void fullHandshake() {
    clientHandshake();
    runUntil(handshake_);
    ASSERT_TRUE(handshake_.done);
    ASSERT_FALSE(handshake_.error) << handshake_.error.message();
  }

  void clientSend(std::string_view text) {
    ASSERT_EQ(SSL_write(clientSsl_.get(), text.data(), static_cast<int>(text.size())),
              static_cast<int>(text.size()));
  }

  // The client resets the connection: it closes with a zero linger time.
  void clientReset() {
    linger abort{1, 0};
    ASSERT_EQ(::setsockopt(client_.native_handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort),
              0);
    client_.close();
  }

  void startRead(Outcome& outcome) {
    stream_->async_read_some(net::buffer(buffer_),
                             [this, &outcome](const ErrorCode& ec, std::size_t n) {
                               outcome.done = true;
                               outcome.error = ec;
                               outcome.bytes.assign(buffer_.data(), n);
                             });
  }

  void startWrite(std::string_view text, Outcome& outcome) {
    net::async_write(*stream_, net::buffer(text), [&outcome](const ErrorCode& ec, std::size_t) {
      outcome.done = true;
      outcome.error = ec;
    });
  }

  net::io_context loop_;
  std::unique_ptr<TlsContext> context_;
  Socket client_{loop_.get_executor()};
  std::unique_ptr<TlsStream> stream_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> clientContext_{nullptr, &SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> clientSsl_{nullptr, &SSL_free};
  Outcome handshake_;
  std::array<char, 64> buffer_{};
};

// The reset comes right behind the client's last handshake message, before
// the server reads it: the handshake, or the first read after it, fails at
// once instead of waiting for a deadline.
TEST_P(TlsStreamTest, AResetBehindTheHandshakeEndsItAtOnce) {
  clientHandshake();
  clientReset();
  runUntil(handshake_);
  ASSERT_TRUE(handshake_.done);
  if (handshake_.error) return;
  Outcome read;
  startRead(read);
  runUntil(read);
  ASSERT_TRUE(read.done) << "the read still waits after the peer's reset";
  EXPECT_TRUE(read.error);
}

// The reset comes behind a request: the read that takes the request leaves
// nothing to read as the kernel counts it, and the next read must still
// report the reset rather than wait.
TEST_P(TlsStreamTest, AResetBehindTheLastBytesEndsTheNextRead) {
  fullHandshake();
  clientSend("request");
  clientReset();
  Outcome first;
  startRead(first);
  runUntil(first);
  ASSERT_TRUE(first.done);
  ASSERT_FALSE(first.error) << first.error.message();
  EXPECT_EQ(first.bytes, "request");
  Outcome second;
  startRead(second);
  runUntil(second);
  ASSERT_TRUE(second.done) << "the read still waits after the peer's reset";
  EXPECT_TRUE(second.error);
}

// Between requests the stream waits without trying the socket: what the
// client sends later, and the end of its stream, are still read.
TEST_P(TlsStreamTest, TheWaitBetweenRequestsGetsWhatComesLater) {
  fullHandshake();
  for (std::string_view request : {"first", "second"}) {
    clientSend(request);
    Outcome read;
    startRead(read);
    runUntil(read);
    ASSERT_TRUE(read.done);
    ASSERT_FALSE(read.error) << read.error.message();
    EXPECT_EQ(read.bytes, request);
    Outcome reply;
    startWrite("reply", reply);
    runUntil(reply);
    ASSERT_TRUE(reply.done);
    ASSERT_FALSE(reply.error) << reply.error.message();
  }
  Outcome waiting;
  startRead(waiting);
  runUntil(waiting, 50ms);
  ASSERT_FALSE(waiting.done);
  clientSend("third");
  runUntil(waiting);
  ASSERT_TRUE(waiting.done);
  EXPECT_EQ(waiting.bytes, "third");

  Outcome atEnd;
  startRead(atEnd);
  runUntil(atEnd, 50ms);
  ASSERT_FALSE(atEnd.done);
  client_.shutdown(Socket::shutdown_send);
  runUntil(atEnd);
  ASSERT_TRUE(atEnd.done) << "the end of the stream was not seen";
  EXPECT_TRUE(atEnd.error);
}

std::string familyName(const testing::TestParamInfo<std::string>& info) {
  return LoopbackName(info.param);
}

INSTANTIATE_TEST_SUITE_P(Loopback, TlsStreamTest, testing::ValuesIn(LoopbackHosts), familyName);

}  // namespace
}  // namespace vorn::http
