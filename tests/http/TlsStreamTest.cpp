// The TLS stream's reads from its socket: after a read that left the socket
// empty, the next wait skips trying the socket only when that is safe, so
// that a peer's reset behind its last bytes is never left unnoticed.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/ReceiveLowWater.h"
#include "http/Tls.h"
#include "http/TlsStream.h"
#include "support/TcpInfo.h"
#include "support/TestCertificates.h"
#include "support/TestSupport.h"
#include "support/TlsRecords.h"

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

// The protocol versions and TLS 1.3 suites a browser may choose. Over TLS
// 1.3 the stream seals and opens the records itself, over TLS 1.2 OpenSSL
// does.
struct SuiteCase {
  const char* name;
  int version;
  const char* suites;  // TLS 1.3 suites the client offers
  bool streamProtects;
};
constexpr SuiteCase suiteCases[] = {
    {"TLS 1.3 AES-128-GCM", TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", true},
    {"TLS 1.3 AES-256-GCM", TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", true},
    {"TLS 1.3 ChaCha20-Poly1305", TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", true},
    {"TLS 1.2", TLS1_2_VERSION, nullptr, false},
};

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
    connect();
  }

  // A new connection, its server end in stream_ and its client end in
  // clientSsl_, neither of them started.
  void connect() {
    clientSsl_.reset();
    stream_.reset();
    client_ = Socket(loop_.get_executor());
    handshake_ = Outcome{};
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

  // A new connection whose client offers only the version and suites of
  // `c`, its handshake done.
  void connectWith(const SuiteCase& c) {
    connect();
    ASSERT_EQ(SSL_set_max_proto_version(clientSsl_.get(), c.version), 1);
    if (c.suites != nullptr) {
      ASSERT_EQ(SSL_set_ciphersuites(clientSsl_.get(), c.suites), 1);
    }
    ASSERT_NO_FATAL_FAILURE(fullHandshake());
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

  // Sends bytes past TLS on the server's socket until it takes no more: the
  // socket is full, and `filled` says how many it took.
  void fillServerSocket(std::size_t& filled) {
    const int fd = stream_->next_layer().native_handle();
    const std::string filler(std::size_t{64} * 1024, 'f');
    filled = 0;
    for (;;) {
      ssize_t n = ::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      filled += static_cast<std::size_t>(n);
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // The client reads those bytes past TLS, running the server's loop in
  // between.
  void takeFiller(std::size_t filled) {
    std::string raw;
    auto end = std::chrono::steady_clock::now() + 5s;
    while (raw.size() < filled && std::chrono::steady_clock::now() < end) {
      std::array<char, 65536> chunk{};
      ssize_t n = ::recv(client_.native_handle(), chunk.data(),
                         std::min(chunk.size(), filled - raw.size()), MSG_DONTWAIT);
      if (n > 0) raw.append(chunk.data(), static_cast<std::size_t>(n));
      loop_.restart();
      loop_.run_for(1ms);
    }
    ASSERT_EQ(raw, std::string(filled, 'f').substr(0, raw.size()));
    ASSERT_EQ(raw.size(), filled);
  }

  // The client reads `size` bytes through TLS, running the server's loop in
  // between; fewer when they do not come within a few seconds.
  std::string clientReceive(std::size_t size) {
    auto end = std::chrono::steady_clock::now() + 5s;
    std::string received;
    while (received.size() < size && std::chrono::steady_clock::now() < end) {
      std::array<char, 16384> chunk{};
      int n = SSL_read(clientSsl_.get(), chunk.data(), static_cast<int>(chunk.size()));
      if (n > 0) received.append(chunk.data(), static_cast<std::size_t>(n));
      loop_.restart();
      loop_.run_for(1ms);
    }
    return received;
  }

  void startRead(Outcome& outcome) {
    stream_->async_read_some(net::buffer(buffer_),
                             [this, &outcome](const ErrorCode& ec, std::size_t n) {
                               outcome.done = true;
                               outcome.error = ec;
                               outcome.bytes.assign(buffer_.data(), n);
                             });
  }

  // The records that carry `text`, as the client would send them, to be put
  // on the wire by the test. From the first call on, the client's records
  // collect in memory instead of going to its socket.
  std::string seal(std::string_view text) {
    if (BIO_method_type(SSL_get_wbio(clientSsl_.get())) != BIO_TYPE_MEM) {
      SSL_set0_wbio(clientSsl_.get(), BIO_new(BIO_s_mem()));
    }
    for (std::size_t at = 0; at < text.size();) {
      std::size_t n = std::min<std::size_t>(text.size() - at, 16384);
      EXPECT_EQ(SSL_write(clientSsl_.get(), text.data() + at, static_cast<int>(n)),
                static_cast<int>(n));
      at += n;
    }
    BIO* out = SSL_get_wbio(clientSsl_.get());
    char* data = nullptr;
    long length = BIO_get_mem_data(out, &data);
    std::string sealed(data, static_cast<std::size_t>(length));
    (void)BIO_reset(out);
    return sealed;
  }

  // The server reads what the client sent, which must be `expected`.
  void readExpecting(std::string_view expected) {
    Outcome read;
    startRead(read);
    runUntil(read);
    ASSERT_TRUE(read.done);
    ASSERT_FALSE(read.error) << read.error.message();
    ASSERT_EQ(read.bytes, expected);
  }

  // The server reads what the client sent, which must be `expected`, and
  // answers it; both steps must end without an error.
  void readThenReply(std::string_view expected) {
    ASSERT_NO_FATAL_FAILURE(readExpecting(expected));
    Outcome reply;
    startWrite("reply", reply);
    runUntil(reply);
    ASSERT_TRUE(reply.done);
    ASSERT_FALSE(reply.error) << reply.error.message();
  }

  // Puts bytes on the wire past the client's TLS layer.
  void sendRaw(std::string_view bytes) {
    auto end = std::chrono::steady_clock::now() + 5s;
    while (!bytes.empty()) {
      ssize_t n = ::send(client_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << "send failed";
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "the server's socket took no more";
      std::this_thread::sleep_for(1ms);
    }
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
  ASSERT_NO_FATAL_FAILURE(readExpecting("request"));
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
    ASSERT_NO_FATAL_FAILURE(readThenReply(request));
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

// What arrived with a request, behind it, is served once the response is
// out, without waiting on the socket, which holds nothing more: whether it
// came in the same record (OpenSSL holds it decrypted) or in the next one
// (the stream holds it received).
TEST_P(TlsStreamTest, WhatCameBehindARequestIsReadWithoutWaiting) {
  const std::string first(buffer_.size(), 'a');
  const std::string second = "behind";
  struct Case {
    const char* name;
    bool oneRecord;
  };
  for (const Case& c : {Case{"in the same record", true}, Case{"in the next record", false}}) {
    SCOPED_TRACE(c.name);
    connect();
    fullHandshake();
    if (c.oneRecord) {
      clientSend(first + second);
    } else {
      // Without Nagle's hold-back the second record is in the server's socket
      // with the first, and one receive takes both.
      client_.set_option(tcp::no_delay(true));
      clientSend(first);
      clientSend(second);
    }
    ASSERT_NO_FATAL_FAILURE(readThenReply(first));
    Outcome behind;
    startRead(behind);
    runUntil(behind, 1s);
    ASSERT_TRUE(behind.done) << "the bytes behind the request waited for the socket";
    ASSERT_FALSE(behind.error) << behind.error.message();
    EXPECT_EQ(behind.bytes, second);
  }
}

// A client may send its close_notify right behind its last request, and
// then wait for the response with the connection still open. The read that
// took the request may already have taken the close_notify: the next read
// reports the end at once rather than waiting on the socket.
TEST_P(TlsStreamTest, ACloseNotifyBehindARequestEndsTheNextRead) {
  fullHandshake();
  client_.set_option(tcp::no_delay(true));
  clientSend("request");
  ASSERT_EQ(SSL_shutdown(clientSsl_.get()), 0);
  ASSERT_NO_FATAL_FAILURE(readThenReply("request"));
  Outcome atEnd;
  startRead(atEnd);
  runUntil(atEnd, 1s);
  ASSERT_TRUE(atEnd.done) << "the read waited on the socket after the client's close_notify";
  EXPECT_EQ(atEnd.error, net::error::eof) << atEnd.error.message();
}

// A record that fails its check right behind a good one: the read that took
// the good one has met the failure already, and the next read reports it at
// once rather than waiting on the socket.
TEST_P(TlsStreamTest, AForgedRecordBehindARequestFailsTheNextRead) {
  fullHandshake();
  std::string records = seal("request");
  records += seal("forged");
  records.back() = static_cast<char>(records.back() ^ 1);  // the second record's tag
  net::write(client_, net::buffer(records));

  ASSERT_NO_FATAL_FAILURE(readExpecting("request"));
  // OpenSSL refuses to write after the failure it met: the reply fails.
  Outcome reply;
  startWrite("reply", reply);
  runUntil(reply);
  Outcome failed;
  startRead(failed);
  runUntil(failed, 1s);
  ASSERT_TRUE(failed.done) << "the read waited on the socket behind a forged record";
  EXPECT_TRUE(failed.error);
}

// Whether `received` is `expected`; when not, how many bytes came and where
// they first differ, not the megabytes themselves.
testing::AssertionResult sameBytes(const std::string& received, const std::string& expected) {
  if (received == expected) return testing::AssertionSuccess();
  auto [at, ignored] =
      std::mismatch(received.begin(), received.end(), expected.begin(), expected.end());
  return testing::AssertionFailure()
         << received.size() << " of " << expected.size()
         << " bytes came, the first wrong or missing one at " << (at - received.begin());
}

// Over TLS 1.3 the stream seals its records itself, with the keys OpenSSL
// hands over, for each cipher suite a browser may choose; over TLS 1.2
// OpenSSL seals them. Either way a large response, with a last record
// shorter than the rest, the session tickets before it and the
// close_notify after it reach the client as OpenSSL's own would.
TEST_P(TlsStreamTest, RecordsReachTheClientWhoeverSealsThem) {
  const std::string body = Pattern(0, std::size_t{1} << 20 | 1000);
  for (const SuiteCase& c : suiteCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(connectWith(c));
    EXPECT_EQ(SSL_version(clientSsl_.get()), c.version);
    EXPECT_EQ(BIO_get_ktls_send(SSL_get_wbio(stream_->native_handle())), c.streamProtects);

    Outcome written;
    startWrite(body, written);
    EXPECT_TRUE(sameBytes(clientReceive(body.size()), body));
    runUntil(written);
    ASSERT_TRUE(written.done);
    EXPECT_FALSE(written.error) << written.error.message();
    if (c.version == TLS1_3_VERSION) {
      std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> session(
          SSL_get1_session(clientSsl_.get()), &SSL_SESSION_free);
      EXPECT_TRUE(session && SSL_SESSION_is_resumable(session.get()) == 1)
          << "the client took no session ticket";
    }

    Outcome shut;
    stream_->async_shutdown([&shut](const ErrorCode& ec, std::size_t) {
      shut.done = true;
      shut.error = ec;
    });
    runUntil(shut);
    ASSERT_TRUE(shut.done);
    EXPECT_FALSE(shut.error) << shut.error.message();
    std::array<char, 16> rest{};
    int error = SSL_ERROR_WANT_READ;
    for (auto end = std::chrono::steady_clock::now() + 5s;
         error == SSL_ERROR_WANT_READ && std::chrono::steady_clock::now() < end;) {
      int result = SSL_read(clientSsl_.get(), rest.data(), static_cast<int>(rest.size()));
      error = SSL_get_error(clientSsl_.get(), result);
      if (error == SSL_ERROR_WANT_READ) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(error, SSL_ERROR_ZERO_RETURN) << "no close_notify";
  }
}

// A client's key update. When it asks for one in return, the server's own
// goes out under the old keys, and every record after it under the new
// ones, which OpenSSL derives and then seals with itself. When it does not
// ask, the stream goes on sealing with the keys it has.
TEST_P(TlsStreamTest, RecordsAfterAKeyUpdateReachTheClient) {
  struct Case {
    const char* name;
    int kind;
    bool streamSealsAfter;
  };
  const Case cases[] = {
      {"the client asks for the server's update", SSL_KEY_UPDATE_REQUESTED, false},
      {"the client updates its own keys alone", SSL_KEY_UPDATE_NOT_REQUESTED, true},
  };
  const std::string first = Pattern(0, 100000);
  const std::string second = Pattern(0, 5000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connect();
    ASSERT_NO_FATAL_FAILURE(fullHandshake());
    ASSERT_EQ(SSL_key_update(clientSsl_.get(), c.kind), 1);
    clientSend("request");
    ASSERT_NO_FATAL_FAILURE(readExpecting("request"));
    for (const std::string* body : {&first, &second}) {
      Outcome written;
      startWrite(*body, written);
      ASSERT_TRUE(sameBytes(clientReceive(body->size()), *body));
      runUntil(written);
      ASSERT_TRUE(written.done);
      ASSERT_FALSE(written.error) << written.error.message();
    }
    EXPECT_EQ(BIO_get_ktls_send(SSL_get_wbio(stream_->native_handle())), c.streamSealsAfter);
    EXPECT_TRUE(stream_->OpensRecords());
    // The client's own new keys: the server reads what it sends next.
    clientSend("next");
    ASSERT_NO_FATAL_FAILURE(readExpecting("next"));
  }
}

// Over TLS 1.3 the stream opens the client's records itself, for each
// cipher suite a browser may choose; over TLS 1.2 OpenSSL opens them.
// Either way a large body reaches the reader byte for byte, in reads large
// and small: a small read leaves part of a record's content for the next.
TEST_P(TlsStreamTest, RecordsFromTheClientReachTheReaderWhoeverOpensThem) {
  const std::string body = Pattern(0, std::size_t{1} << 20 | 1000);
  const std::size_t readSizes[] = {65536, 100, 16384, 7, 300000};
  for (const SuiteCase& c : suiteCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(connectWith(c));
    EXPECT_EQ(stream_->OpensRecords(), c.streamProtects);

    std::vector<char> into(300000);
    std::string received;
    std::size_t sent = 0;
    std::size_t reads = 0;
    bool reading = false;
    ErrorCode error;
    auto end = std::chrono::steady_clock::now() + 10s;
    while (received.size() < body.size() && !error && std::chrono::steady_clock::now() < end) {
      if (sent < body.size()) {
        int n = static_cast<int>(std::min<std::size_t>(16384, body.size() - sent));
        int result = SSL_write(clientSsl_.get(), body.data() + sent, n);
        if (result > 0) {
          sent += static_cast<std::size_t>(result);
        } else {
          ASSERT_EQ(SSL_get_error(clientSsl_.get(), result), SSL_ERROR_WANT_WRITE);
        }
      }
      if (!reading) {
        // Never more than is still to come, so that no read is left waiting.
        std::size_t size =
            std::min(readSizes[reads++ % std::size(readSizes)], body.size() - received.size());
        reading = true;
        stream_->async_read_some(net::buffer(into.data(), size),
                                 [&](const ErrorCode& ec, std::size_t n) {
                                   received.append(into.data(), n);
                                   error = ec;
                                   reading = false;
                                 });
      }
      loop_.restart();
      loop_.run_for(1ms);
    }
    EXPECT_FALSE(error) << error.message();
    EXPECT_TRUE(sameBytes(received, body));
    // The connection goes on: the client reads the answer.
    Outcome reply;
    startWrite("reply", reply);
    EXPECT_EQ(clientReceive(5), "reply");
  }
}

// Records a real client would not send, sealed by hand with the client's
// keys, as the stream opens them itself: padding and empty records, key
// updates whole and in pieces, alerts, and records that break the rules of
// TLS 1.3, which end reading with a fatal alert to the client.
TEST_P(TlsStreamTest, RecordsSealedByHandAreReadAsTls13Says) {
  using test::ClientRecords;
  using Wire = std::function<std::string(ClientRecords&)>;
  auto inner = [](std::string_view content, std::uint8_t type, std::size_t padding = 0) {
    return ClientRecords::Inner(content, type, padding);
  };
  // The records of the inner plaintexts, sealed in their order (the
  // operands of a + are not evaluated in order).
  auto sealAll = [](ClientRecords& r, std::initializer_list<std::string> inners) {
    std::string wire;
    for (const std::string& i : inners) wire += r.Seal(i);
    return wire;
  };
  const std::string keyUpdate("\x18\x00\x00\x01\x00", 5);
  const std::string keyUpdateAsking("\x18\x00\x00\x01\x01", 5);
  enum class End { waits, eof, error };
  struct Case {
    const char* name;
    Wire wire;
    std::string read;  // what the reads hand out
    End end;
    int alert;  // the alert the client receives, 0 for none
  };
  const std::string big(16384, 'b');
  const Case cases[] = {
      {"padding and empty records are skipped",
       [&](ClientRecords& r) {
         return sealAll(r, {inner("ab", 23, 3), inner("", 23), inner("cd", 23, 200)});
       },
       "abcd", End::waits, 0},
      {"a key update, then data under the new keys",
       [&](ClientRecords& r) {
         std::string wire = sealAll(r, {inner("one", 23), inner(keyUpdate, 22)});
         r.Update();
         return wire + r.Seal(inner("two", 23));
       },
       "onetwo", End::waits, 0},
      {"a key update in three pieces",
       [&](ClientRecords& r) {
         std::string wire =
             sealAll(r, {inner(keyUpdate.substr(0, 1), 22), inner(keyUpdate.substr(1, 3), 22),
                         inner(keyUpdate.substr(4), 22)});
         r.Update();
         return wire + r.Seal(inner("after", 23));
       },
       "after", End::waits, 0},
      {"a key update that asks for the server's",
       [&](ClientRecords& r) {
         std::string wire = r.Seal(inner(keyUpdateAsking, 22));
         r.Update();
         return wire + r.Seal(inner("asked", 23));
       },
       "asked", End::waits, 0},
      {"the largest content", [&](ClientRecords& r) { return r.Seal(inner(big, 23, 239)); }, big,
       End::waits, 0},
      {"as many records without data in a row as may come",
       [&](ClientRecords& r) {
         std::string wire;
         for (int i = 0; i < 16; ++i) wire += r.Seal(inner("", 23));
         for (int i = 0; i < 16; ++i) wire += r.Seal(inner("\x01\x5a", 21));
         return wire + r.Seal(inner("data", 23));
       },
       "data", End::waits, 0},
      {"one record without data more",
       [&](ClientRecords& r) {
         std::string wire;
         for (int i = 0; i < 33; ++i) wire += r.Seal(inner("", 23));
         return wire + r.Seal(inner("data", 23));
       },
       "", End::error, SSL_AD_UNEXPECTED_MESSAGE},
      {"user_canceled, then data",
       [&](ClientRecords& r) {
         return sealAll(r, {inner("\x01\x5a", 21), inner("on", 23)});
       },
       "on", End::waits, 0},
      {"close_notify ends reading, and nothing behind it is read",
       [&](ClientRecords& r) {
         return sealAll(
             r, {inner("last", 23), inner(std::string("\x01\x00", 2), 21), inner("ignored", 23)});
       },
       "last", End::eof, 0},
      {"a fatal alert of the client's is not answered",
       [&](ClientRecords& r) { return r.Seal(inner("\x02\x28", 21)); }, "", End::error, 0},
      {"an alert of three bytes",
       [&](ClientRecords& r) { return r.Seal(inner("\x01\x00\x00", 21)); }, "", End::error,
       SSL_AD_DECODE_ERROR},
      {"data between the pieces of a key update",
       [&](ClientRecords& r) {
         return sealAll(r, {inner(keyUpdate.substr(0, 2), 22), inner("x", 23)});
       },
       "", End::error, SSL_AD_UNEXPECTED_MESSAGE},
      {"data behind a key update in its record",
       [&](ClientRecords& r) { return r.Seal(inner(keyUpdate + "x", 22)); }, "", End::error,
       SSL_AD_UNEXPECTED_MESSAGE},
      {"a handshake message other than a key update",
       [&](ClientRecords& r) { return r.Seal(inner(std::string("\x04\x00\x00\x01\x00", 5), 22)); },
       "", End::error, SSL_AD_UNEXPECTED_MESSAGE},
      {"a key update of two bytes",
       [&](ClientRecords& r) { return r.Seal(inner(std::string("\x18\x00\x00\x02\x00", 5), 22)); },
       "", End::error, SSL_AD_DECODE_ERROR},
      {"a key update that neither asks nor does not",
       [&](ClientRecords& r) { return r.Seal(inner(std::string("\x18\x00\x00\x01\x02", 5), 22)); },
       "", End::error, SSL_AD_ILLEGAL_PARAMETER},
      {"a record of padding alone",
       [&](ClientRecords& r) {
         return sealAll(r, {inner("ok", 23), std::string(9, '\0')});
       },
       "ok", End::error, SSL_AD_UNEXPECTED_MESSAGE},
      {"content over 16 KiB", [&](ClientRecords& r) { return r.Seal(inner(big + "x", 23)); }, "",
       End::error, SSL_AD_RECORD_OVERFLOW},
      {"a content type of no meaning", [&](ClientRecords& r) { return r.Seal(inner("q", 99)); }, "",
       End::error, SSL_AD_UNEXPECTED_MESSAGE},
      {"a record left unprotected",
       [&](ClientRecords&) { return std::string("\x16\x03\x03\x00\x01\x00", 6); }, "", End::error,
       SSL_AD_UNEXPECTED_MESSAGE},
      {"a record body over the largest",
       [&](ClientRecords&) { return std::string("\x17\x03\x03\x41\x01", 5); }, "", End::error,
       SSL_AD_RECORD_OVERFLOW},
      {"a record sealed under old keys after a key update",
       [&](ClientRecords& r) {
         return sealAll(r, {inner(keyUpdate, 22), inner("old", 23)});
       },
       "", End::error, SSL_AD_BAD_RECORD_MAC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connect();
    test::ClientSecretLog log;
    SSL_CTX_set_keylog_callback(clientContext_.get(), &test::ClientSecretLog::Callback);
    SSL_set_app_data(clientSsl_.get(), &log);
    ASSERT_NO_FATAL_FAILURE(fullHandshake());
    ASSERT_TRUE(stream_->OpensRecords());
    auto records = ClientRecords::FromSecret(static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(
                                                 SSL_get_current_cipher(clientSsl_.get()))),
                                             log.secret);
    ASSERT_NE(records, nullptr);
    ASSERT_NO_FATAL_FAILURE(sendRaw(c.wire(*records)));

    std::string received;
    Outcome last;
    for (int reads = 0; reads < 1000; ++reads) {
      last = Outcome{};
      startRead(last);
      runUntil(last, 300ms);
      if (!last.done || last.error) break;
      received += last.bytes;
    }
    EXPECT_EQ(received, c.read);
    switch (c.end) {
      case End::waits:
        EXPECT_FALSE(last.done) << "the read ended: " << last.error.message();
        break;
      case End::eof:
        EXPECT_TRUE(last.done && last.error == net::error::eof) << last.error.message();
        break;
      case End::error:
        EXPECT_TRUE(last.done && last.error && last.error != net::error::eof)
            << last.error.message();
        break;
    }
    if (c.end == End::waits) {
      // The connection goes on: the client reads the answer. When it asked
      // for the server's key update, that came first.
      Outcome reply;
      startWrite("reply", reply);
      EXPECT_EQ(clientReceive(5), "reply");
      // The waiting read ends, aborted, before its stream goes.
      stream_->next_layer().close();
      runUntil(last);
      continue;
    }
    // What the client receives: a fatal alert of the server's, or nothing
    // (it may take the close_notify that an end by the client's own
    // close_notify or alert brings).
    std::array<char, 64> rest{};
    int error = SSL_ERROR_WANT_READ;
    for (auto end = std::chrono::steady_clock::now() + (c.alert != 0 ? 5s : 200ms);
         error == SSL_ERROR_WANT_READ && std::chrono::steady_clock::now() < end;) {
      loop_.restart();
      loop_.run_for(1ms);
      ERR_clear_error();
      int result = SSL_read(clientSsl_.get(), rest.data(), static_cast<int>(rest.size()));
      error = SSL_get_error(clientSsl_.get(), result);
    }
    if (c.alert != 0) {
      ASSERT_EQ(error, SSL_ERROR_SSL);
      EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), SSL_AD_REASON_OFFSET + c.alert)
          << ERR_reason_error_string(ERR_peek_last_error());
    } else {
      EXPECT_NE(error, SSL_ERROR_SSL) << "the server answered with an alert";
    }
  }
}

// What has arrived is taken at once, first thing on a new connection as
// later; when nothing more has, the stream says to wait, and the wait on the
// loop then gets what comes later, and the end of the stream.
TEST_P(TlsStreamTest, ReceiveHeldNowTakesWhatHasArrived) {
  net::write(client_, net::buffer(std::string_view("abc")));
  const int fd = stream_->next_layer().native_handle();
  int queued = 0;
  auto end = std::chrono::steady_clock::now() + 5s;
  while (queued < 3 && std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(::ioctl(fd, FIONREAD, &queued), 0);
  }
  ErrorCode ec;
  ASSERT_TRUE(stream_->ReceiveHeldNow(3, ec)) << "what had arrived was left to the loop";
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(stream_->Held(), "abc");
  EXPECT_FALSE(stream_->ReceiveHeldNow(4, ec)) << "took bytes that were never sent";
  ASSERT_FALSE(ec) << ec.message();

  Outcome waited;
  stream_->async_receive_held(5, [&](const ErrorCode& error, std::size_t) {
    waited.done = true;
    waited.error = error;
  });
  runUntil(waited, 50ms);
  ASSERT_FALSE(waited.done);
  net::write(client_, net::buffer(std::string_view("de")));
  runUntil(waited);
  ASSERT_TRUE(waited.done);
  ASSERT_FALSE(waited.error) << waited.error.message();
  EXPECT_EQ(stream_->Held(), "abcde");

  client_.shutdown(Socket::shutdown_send);
  while (!stream_->ReceiveHeldNow(6, ec) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ec, net::error::eof);
}

// What the client sent with its last handshake flight is read at once after
// the handshake: a request, or the end of the stream. With nothing sent, the
// stream says to wait, and the wait on the loop gets what comes later.
TEST_P(TlsStreamTest, ReadNowTakesWhatCameWithTheHandshake) {
  struct Case {
    std::string name;
    std::string request;  // sent right after the client's Finished
    bool close;           // the client closes right after it instead
  };
  const std::vector<Case> cases = {
      {"a request", "GET / HTTP/1.1\r\n\r\n", false},
      {"the end of the stream", "", true},
      {"nothing", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connect();
    clientHandshake();
    const int fd = stream_->next_layer().native_handle();
    auto end = std::chrono::steady_clock::now() + 5s;
    int finished = 0;
    while (finished == 0 && std::chrono::steady_clock::now() < end) {
      ASSERT_EQ(::ioctl(fd, FIONREAD, &finished), 0);
    }
    if (!c.request.empty()) clientSend(c.request);
    if (c.close) {
      ASSERT_GE(SSL_shutdown(clientSsl_.get()), 0);
    }
    // Both have arrived before the server reads the client's Finished.
    int queued = finished;
    while ((!c.request.empty() || c.close) && queued == finished &&
           std::chrono::steady_clock::now() < end) {
      ASSERT_EQ(::ioctl(fd, FIONREAD, &queued), 0);
    }
    runUntil(handshake_);
    ASSERT_TRUE(handshake_.done);
    ASSERT_FALSE(handshake_.error) << handshake_.error.message();

    std::array<char, 1024> into{};
    std::size_t n = 0;
    ErrorCode ec;
    bool done = stream_->ReadNow(net::buffer(into), n, ec);
    if (!c.request.empty()) {
      ASSERT_TRUE(done) << "the request was left to the loop";
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(std::string_view(into.data(), n), c.request);
    } else if (c.close) {
      ASSERT_TRUE(done) << "the end of the stream was left to the loop";
      EXPECT_EQ(ec, net::error::eof);
    } else {
      ASSERT_FALSE(done) << "read bytes that were never sent";
      ASSERT_FALSE(ec) << ec.message();
      Outcome later;
      startRead(later);
      runUntil(later, 50ms);
      ASSERT_FALSE(later.done);
      clientSend("later");
      runUntil(later);
      ASSERT_TRUE(later.done);
      ASSERT_FALSE(later.error) << later.error.message();
      EXPECT_EQ(later.bytes, "later");
    }
  }
}

// A small write is encrypted and sent at once, without the loop. When the
// socket cannot take all of its records, the write says so, and a write of
// no bytes sends the rest once there is room.
TEST_P(TlsStreamTest, ASmallWriteOnAFullSocketLeavesTheRestToTheLoop) {
  // No session tickets: nothing but the bytes below is on the way to the
  // client.
  ASSERT_EQ(SSL_set_num_tickets(stream_->native_handle(), 0), 1);
  fullHandshake();
  // Bytes past TLS until the socket takes no more: it is full.
  std::size_t filled = 0;
  ASSERT_NO_FATAL_FAILURE(fillServerSocket(filled));

  // A head and a body, gathered into records.
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 60000\r\n\r\n";
  std::string body(60000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  std::array<net::const_buffer, 2> buffers{net::buffer(head), net::buffer(body)};
  bool waiting = false;
  ErrorCode ec;
  ASSERT_TRUE(stream_->WriteNow(buffers, waiting, ec));
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(waiting) << "records were left behind, but the write says nothing waits";
  Outcome rest;
  stream_->async_write_some(net::const_buffer(), [&rest](const ErrorCode& error, std::size_t) {
    rest.done = true;
    rest.error = error;
  });
  runUntil(rest, 50ms);
  ASSERT_FALSE(rest.done) << "the rest left while the socket was full";

  // The client takes the filler past TLS, then the records through it.
  ASSERT_NO_FATAL_FAILURE(takeFiller(filled));
  const std::string sent = head + body;
  std::string received = clientReceive(sent.size());
  runUntil(rest);
  ASSERT_TRUE(rest.done) << "the rest never left";
  ASSERT_FALSE(rest.error) << rest.error.message();
  EXPECT_TRUE(received == sent) << "received " << received.size() << " of " << sent.size();
}

// The session tickets the client has taken in, counted as they arrive.
int countTicket(SSL* ssl, SSL_SESSION* /*session*/) {
  ++*static_cast<int*>(SSL_get_app_data(ssl));
  return 0;  // The session is not kept.
}

// Other users of OpenSSL on the loop's thread (the outgoing HTTP client, say)
// may leave errors in the thread's error queue. They are not the
// connection's: a read that has only part of a record, which OpenSSL
// reports as a failed call that wants more, must wait rather than fail.
TEST_P(TlsStreamTest, AnErrorLeftInTheThreadsQueueIsNotTheConnections) {
  fullHandshake();
  // The client's next record, made in memory so that it can be sent in two
  // parts.
  const std::string record = seal("request");
  ASSERT_GT(record.size(), 3U);
  net::write(client_, net::buffer(record.data(), 3));

  ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
  Outcome read;
  startRead(read);
  runUntil(read, 50ms);
  EXPECT_FALSE(read.done) << "the read ended on part of a record: " << read.error.message();
  ERR_clear_error();
  if (read.done) return;
  net::write(client_, net::buffer(record.data() + 3, record.size() - 3));
  runUntil(read);
  ASSERT_TRUE(read.done);
  ASSERT_FALSE(read.error) << read.error.message();
  EXPECT_EQ(read.bytes, "request");
}

class TlsStreamTicketTest : public TlsStreamTest {
 protected:
  void SetUp() override {
    TlsStreamTest::SetUp();
    if (HasFatalFailure()) return;
    SSL_CTX_set_session_cache_mode(clientContext_.get(), SSL_SESS_CACHE_CLIENT);
    SSL_CTX_sess_set_new_cb(clientContext_.get(), &countTicket);
    SSL_set_app_data(clientSsl_.get(), &tickets_);
  }

  // The client reads until it has the server's session ticket, running the
  // server's loop in between, and a little longer: the server sends one.
  void takeTickets() {
    auto end = std::chrono::steady_clock::now() + 5s;
    auto settled = std::chrono::steady_clock::time_point::max();
    while (std::chrono::steady_clock::now() < std::min(end, settled)) {
      std::array<char, 256> none{};
      ASSERT_LE(SSL_read(clientSsl_.get(), none.data(), static_cast<int>(none.size())), 0)
          << "application data before any was sent";
      loop_.restart();
      loop_.run_for(1ms);
      if (tickets_ > 0 && settled == std::chrono::steady_clock::time_point::max()) {
        settled = std::chrono::steady_clock::now() + 100ms;
      }
    }
    ASSERT_EQ(tickets_, 1) << "the client did not get one session ticket";
  }

  int tickets_ = 0;
};

// OpenSSL flushes after its flight and after its session ticket. What one
// step of the handshake wrote leaves at once, so the client is woken once
// for the flight and once for the ticket.
TEST_P(TlsStreamTicketTest, WhatAHandshakeStepWritesLeavesInOneSegment) {
  fullHandshake();
  takeTickets();
  std::optional<std::uint32_t> segments = DataSegmentsSent(stream_->next_layer().native_handle());
  ASSERT_TRUE(segments) << "the kernel does not count data segments";
  EXPECT_EQ(*segments, 2U) << "the flight and the tickets left in " << *segments
                           << " segments rather than one each";
}

// The tickets are written when the socket is full: the handshake ends only
// once they have left, which is when the client reads again.
TEST_P(TlsStreamTicketTest, TheTicketsWaitForAFullSocket) {
  clientHandshake();
  // Bytes past TLS until the socket takes no more, before the server reads
  // the client's last message.
  std::size_t filled = 0;
  ASSERT_NO_FATAL_FAILURE(fillServerSocket(filled));
  runUntil(handshake_, 50ms);
  ASSERT_FALSE(handshake_.done) << "the handshake ended with its tickets unsent";

  ASSERT_NO_FATAL_FAILURE(takeFiller(filled));
  takeTickets();
  runUntil(handshake_);
  ASSERT_TRUE(handshake_.done) << "the handshake never ended";
  EXPECT_FALSE(handshake_.error) << handshake_.error.message();
}

// Reads of a body that is thrown away may raise the socket's receive
// low-water mark, so that a fast upload wakes the loop once per large part
// rather than for every few segments. The mark must never exceed what is
// sure to arrive: bytes of the body may already sit in the stream or in
// OpenSSL's record buffer, and a mark above the rest would leave the read
// waiting for bytes that never come. The client here writes its records
// into memory and sends them in pieces cut wherever a case says, with the
// server's loop standing still in between.
class TlsStreamBodyTest : public TlsStreamTest {
 protected:
  void SetUp() override {
    TlsStreamTest::SetUp();
    if (HasFatalFailure()) return;
    // Large socket buffers, as TCP grows them for an upload in full flow:
    // the stream raises the mark only where the receive buffer allows it.
    int size = 2 << 20;
    ASSERT_EQ(::setsockopt(stream_->next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &size,
                           sizeof size),
              0);
    ASSERT_EQ(::setsockopt(client_.native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    fullHandshake();
  }

  // Reads a discarded body as the connection does: each read is told how
  // much of the body is still to come. Done once `size` bytes are in.
  struct BodyOutcome {
    bool done = false;
    ErrorCode error;
    std::uint64_t received = 0;
  };
  void startBody(std::uint64_t size, BodyOutcome& outcome) {
    if (outcome.received == size) {
      outcome.done = true;
      return;
    }
    stream_->ExpectDiscardedBody(size - outcome.received);
    stream_->async_read_some(net::buffer(discard_),
                             [this, size, &outcome](const ErrorCode& ec, std::size_t n) {
                               outcome.received += n;
                               outcome.error = ec;
                               if (ec) {
                                 outcome.done = true;
                               } else {
                                 startBody(size, outcome);
                               }
                             });
  }

  int lowWater() {
    int value = 0;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(stream_->next_layer().native_handle(), SOL_SOCKET, SO_RCVLOWAT, &value,
                           &length),
              0);
    return value;
  }

  std::vector<char> discard_ = std::vector<char>(std::size_t{256} * 1024);
};

// The body's records go out in two pieces; the server reads all of the
// first and waits before the second is sent. Wherever the cut falls, the
// second piece must wake the wait, and the next read, of something other
// than a body, must not wait for a raised mark.
TEST_P(TlsStreamBodyTest, TheLastBytesOfADiscardedBodyWakeTheRead) {
  constexpr std::size_t mark = ReceiveLowWater::largest;
  constexpr std::size_t sealedRecord = 16384 + 22;  // header, type and tag around 16 KiB
  struct Case {
    const char* name;
    std::size_t size;  // of the body
    // Where the second piece starts, counted back from the end of the
    // sealed body.
    std::size_t tail;
  };
  const Case cases[] = {
      // OpenSSL holds most of a record that the first piece began, and
      // the rest of the body is a little less than the mark.
      {"cut inside a record, the rest just under the mark", std::size_t{4} << 20, mark - 1000},
      {"cut inside a record, the rest just over the mark", std::size_t{4} << 20, mark + 1000},
      {"cut at a record's end, the rest under the mark", std::size_t{4} << 20,
       (mark / sealedRecord) * sealedRecord},
      {"only the last byte comes later", std::size_t{1} << 20, 1},
      {"a body just over the mark, cut inside its first records", mark + 40000, mark - 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sealed = seal(std::string(c.size, 'u'));
    ASSERT_LT(c.tail, sealed.size());
    BodyOutcome body;
    startBody(c.size, body);
    sendRaw(std::string_view(sealed).substr(0, sealed.size() - c.tail));
    RunUntil(loop_, body.done, 200ms);
    ASSERT_FALSE(body.done) << "the body ended before its last bytes were sent";
    sendRaw(std::string_view(sealed).substr(sealed.size() - c.tail));
    RunUntil(loop_, body.done, 5s);
    ASSERT_TRUE(body.done) << "the read still waits with " << c.size - body.received
                           << " bytes of the body sent";
    ASSERT_FALSE(body.error) << body.error.message();
    EXPECT_EQ(body.received, c.size);

    sendRaw(seal("next"));
    Outcome next;
    startRead(next);
    runUntil(next);
    ASSERT_TRUE(next.done) << "a read after the body waits for more than the client sent";
    EXPECT_EQ(next.bytes, "next");
  }
}

// While much of the body is still to come, the wait is raised; once the
// body is read, a wait for anything else is back at one byte.
TEST_P(TlsStreamBodyTest, TheMarkIsRaisedOnlyWhileMuchOfTheBodyIsToCome) {
  constexpr std::size_t size = std::size_t{4} << 20;
  std::string sealed = seal(std::string(size, 'u'));
  BodyOutcome body;
  startBody(size, body);
  sendRaw(std::string_view(sealed).substr(0, std::size_t{1} << 20));
  RunUntil(loop_, body.done, 200ms);
  ASSERT_FALSE(body.done);
  EXPECT_EQ(lowWater(), ReceiveLowWater::largest);
  sendRaw(std::string_view(sealed).substr(std::size_t{1} << 20));
  RunUntil(loop_, body.done, 5s);
  ASSERT_TRUE(body.done);
  EXPECT_EQ(body.received, size);

  Outcome waiting;
  startRead(waiting);
  runUntil(waiting, 50ms);
  ASSERT_FALSE(waiting.done);
  EXPECT_EQ(lowWater(), 1);
}

INSTANTIATE_TEST_SUITE_P(Loopback, TlsStreamBodyTest, testing::ValuesIn(LoopbackHosts),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return LoopbackName(info.param);
                         });

std::string familyName(const testing::TestParamInfo<std::string>& info) {
  return LoopbackName(info.param);
}

INSTANTIATE_TEST_SUITE_P(Loopback, TlsStreamTest, testing::ValuesIn(LoopbackHosts), familyName);
INSTANTIATE_TEST_SUITE_P(Loopback, TlsStreamTicketTest, testing::ValuesIn(LoopbackHosts),
                         familyName);

}  // namespace
}  // namespace vorn::http
