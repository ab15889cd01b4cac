// The TLS server with a certificate read from files: versions, protocol
// negotiation, plain HTTP on the TLS port, keep-alive, time-outs, and
// refused files.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/Router.h"
#include "http/Tls.h"
#include "support/TestCertificates.h"
#include "support/TestSupport.h"

namespace vorn::http {
namespace {

using namespace vorn::test;

constexpr int protocolVersionAlert = 70;
constexpr int noApplicationProtocolAlert = 120;

const std::string httpOnTlsPort =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

std::size_t queryNumber(Request& request, std::string_view name, std::size_t otherwise) {
  std::string_view text = request.QueryParams().Get(name);
  std::size_t value = otherwise;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// A certificate, its key and the key of another certificate, written once
// for the whole program.
class CertificateFiles {
 public:
  CertificateFiles() : dir_(MakeTempDir()) {
    TestCertificate mine = MakeSelfSigned("localhost");
    TestCertificate other = MakeSelfSigned("localhost");
    WriteFile(Path("cert.pem"), mine.certPem);
    WriteFile(Path("key.pem"), mine.keyPem);
    WriteFile(Path("other-key.pem"), other.keyPem);
    WriteFile(Path("empty.pem"), "");
  }
  ~CertificateFiles() { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

const CertificateFiles& files() {
  static const CertificateFiles instance;
  return instance;
}

std::unique_ptr<TlsContext> serverContext() {
  return TlsContext::FromFiles(files().Path("cert.pem"), files().Path("key.pem"), {"http/1.1"});
}

Router helloRouter() {
  Router router;
  router.Handle("/hello", [](Request& request, Response& response) -> Task<void> {
    co_await response.Write("hello " + std::string(request.Target()));
  });
  return router;
}

// Sends GET /hello on the connection and checks the answer.
void expectHello(RawClient& client, const std::string& extraFields = "") {
  ASSERT_TRUE(client.Send("GET /hello HTTP/1.1\r\nHost: localhost\r\n" + extraFields + "\r\n"));
  auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->version, "HTTP/1.1");
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "hello /hello");
}

// Where a TLS server test runs, and when its clients' first bytes arrive.
struct TlsServerCase {
  std::string host;  // a loopback address
  // The kernel holds each new connection back until the client's first
  // bytes are in, so that the server finds the client hello as it accepts:
  // the stream then runs the handshake alone. Otherwise the server accepts
  // as soon as the connection is made, usually before the hello, and the
  // handshake's coroutine waits for it.
  bool helloWithConnection;
};

// One in-process TLS server per test.
class TlsServerTest : public testing::TestWithParam<TlsServerCase> {
 protected:
  TlsServerTest()
      : router_(helloRouter()), server_(router_, settings(), GetParam().host, serverContext()) {
    if (GetParam().helloWithConnection && !DeferAccepts(port())) {
      throw std::runtime_error("no listening socket to hold connections back on");
    }
  }

  static ServerSettings settings() {
    ServerSettings s;
    s.threads = 1;
    return s;
  }
  const std::string& host() const { return GetParam().host; }
  unsigned short port() const { return server_.Port(); }

 private:
  Router router_;
  ServerFixture server_;
};

// Sends two requests in one write, the second asking to close, and expects
// both answered in order, after which the connection closes.
void expectPipelinedPair(RawClient& client, const std::string& first, const std::string& second,
                         const std::string& firstBody, const std::string& secondBody) {
  ASSERT_TRUE(client.Send(first + second));
  auto firstResponse = client.ReadResponse();
  auto secondResponse = client.ReadResponse();
  ASSERT_TRUE(firstResponse && secondResponse);
  EXPECT_EQ(firstResponse->body, firstBody);
  EXPECT_EQ(secondResponse->body, secondBody);
  EXPECT_TRUE(client.ClosedWithin(5s));
}

std::string familyName(const testing::TestParamInfo<std::string>& info) {
  return LoopbackName(info.param);
}

struct HandshakeCase {
  std::string name;
  TlsClientOptions options;
  bool ok;
  std::string version;   // when it succeeds; "" for any
  std::string protocol;  // the negotiated one
  int alert;             // the alert the client receives, -1: none
};

TEST_P(TlsServerTest, NegotiatesVersionsAndProtocolsInTheServersOrder) {
  const std::vector<HandshakeCase> cases = {
      {"TLS 1.2 only", {TLS1_2_VERSION, TLS1_2_VERSION, {}, false}, true, "TLSv1.2", "", -1},
      {"TLS 1.3 only", {TLS1_3_VERSION, TLS1_3_VERSION, {}, false}, true, "TLSv1.3", "", -1},
      {"library defaults: the highest version", {}, true, "TLSv1.3", "", -1},
      {"TLS 1.1 at most", {0, TLS1_1_VERSION, {}, true}, false, "", "", protocolVersionAlert},
      {"TLS 1.0 only", {TLS1_VERSION, TLS1_VERSION, {}, true}, false, "", "", protocolVersionAlert},
      {"h2 preferred, http/1.1 too", {0, 0, {"h2", "http/1.1"}, false}, true, "", "http/1.1", -1},
      {"http/1.1 then h2", {0, 0, {"http/1.1", "h2"}, false}, true, "", "http/1.1", -1},
      {"h2 and http/1.1 over TLS 1.2",
       {TLS1_2_VERSION, TLS1_2_VERSION, {"h2", "http/1.1"}, false},
       true,
       "TLSv1.2",
       "http/1.1",
       -1},
      {"only h2", {0, 0, {"h2"}, false}, false, "", "", noApplicationProtocolAlert},
      {"only h2 over TLS 1.2",
       {TLS1_2_VERSION, TLS1_2_VERSION, {"h2"}, false},
       false,
       "",
       "",
       noApplicationProtocolAlert},
      {"only acme-tls/1", {0, 0, {"acme-tls/1"}, false}, false, "", "", noApplicationProtocolAlert},
      {"only an unknown protocol",
       {0, 0, {"spdy/3"}, false},
       false,
       "",
       "",
       noApplicationProtocolAlert},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(host(), port());
    ASSERT_TRUE(client.Connected());
    TlsHandshake handshake = client.StartTls(c.options);
    EXPECT_EQ(handshake.ok, c.ok) << handshake.error;
    EXPECT_EQ(handshake.alertReceived, c.alert) << handshake.error;
    if (!handshake.ok) {
      // The refused connection is closed; the server goes on serving others.
      EXPECT_TRUE(client.ClosedWithin(5s));
      continue;
    }
    if (!c.version.empty()) {
      EXPECT_EQ(handshake.version, c.version);
    }
    EXPECT_EQ(handshake.protocol, c.protocol);
    expectHello(client);
  }
}

TEST_P(TlsServerTest, KeepsTheConnectionAliveAcrossRequests) {
  RawClient client(host(), port());
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.StartTls({0, 0, {"http/1.1"}, false}).ok);
  expectHello(client);
  expectHello(client);
  // Both requests in one write: answered in order on the same connection.
  expectPipelinedPair(client, "GET /hello?a HTTP/1.1\r\nHost: localhost\r\n\r\n",
                      "GET /hello?b HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                      "hello /hello?a", "hello /hello?b");
}

TEST_P(TlsServerTest, ReadsNextRequestsOfAnyLength) {
  // Between requests a connection reads the next one into a small buffer of
  // its own; what OpenSSL holds beyond it belongs to the same head. Heads
  // around that buffer's size and well past it, one after another on one
  // connection, then two in one write with the longer first.
  auto request = [](std::size_t size, std::string_view extra = "") {
    std::string head = "GET /hello?" + std::to_string(size) + " HTTP/1.1\r\nHost: localhost\r\n";
    head += extra;
    const std::string pad = "X-Pad: \r\n\r\n";
    head += "X-Pad: " + std::string(size - head.size() - pad.size(), 'p') + "\r\n\r\n";
    EXPECT_EQ(head.size(), size);
    return head;
  };
  RawClient client(host(), port());
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.StartTls({0, 0, {"http/1.1"}, false}).ok);
  for (std::size_t size : {100, 191, 192, 193, 250, 600, 1023, 1024, 1025, 5000}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(client.Send(request(size)));
    auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "hello /hello?" + std::to_string(size));
  }
  expectPipelinedPair(client, request(700), request(300, "Connection: close\r\n"),
                      "hello /hello?700", "hello /hello?300");
}

TEST_P(TlsServerTest, AnswersPlainHttpWithAFixedErrorAndCloses) {
  const std::vector<std::string> requests = {
      "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n",
      "HEAD /hello HTTP/1.1\r\nHost: localhost\r\n\r\n",
      "POST /upload HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\nab",
      "GET / HTTP/1.0\r\n\r\n",
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request);
    RawClient client(host(), port());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(request));
    EXPECT_TRUE(client.ClosedWithin(5s));
    EXPECT_EQ(client.ReadUntilClose(0ms), httpOnTlsPort);
  }
}

// A client's first write can be cut anywhere; the request line is still a
// plain HTTP request and deserves the same answer.
TEST_P(TlsServerTest, RecognisesPlainHttpArrivingInPieces) {
  RawClient client(host(), port());
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send("GE"));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(client.Send("T /hello HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_TRUE(client.ClosedWithin(5s));
  EXPECT_EQ(client.ReadUntilClose(0ms), httpOnTlsPort);
}

TEST_P(TlsServerTest, ClosesAConnectionThatSpeaksNeitherTlsNorHttp) {
  RawClient client(host(), port());
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send("hello there\r\n"));
  EXPECT_TRUE(client.ClosedWithin(5s));
  EXPECT_EQ(client.ReadUntilClose(0ms), "");
  // The server still serves TLS clients.
  RawClient next(host(), port());
  ASSERT_TRUE(next.StartTls({}).ok);
  expectHello(next);
}

// A client hello that comes well after the connection: the server has
// accepted it, found nothing, and waits for the hello before the handshake
// (unless the kernel holds the connection back until the hello is in).
TEST_P(TlsServerTest, HandshakesWithAHelloThatComesLater) {
  RawClient client(host(), port());
  ASSERT_TRUE(client.Connected());
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(client.StartTls({}).ok);
  expectHello(client);
}

std::vector<TlsServerCase> tlsServerCases() {
  std::vector<TlsServerCase> cases;
  for (const auto& host : LoopbackHosts) {
    for (bool helloWithConnection : {false, true}) cases.push_back({host, helloWithConnection});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Loopback, TlsServerTest, testing::ValuesIn(tlsServerCases()),
                         [](const testing::TestParamInfo<TlsServerCase>& info) {
                           return LoopbackName(info.param.host) +
                                  (info.param.helloWithConnection ? "_HelloWithConnection" : "");
                         });

// A server stopped under its connections frees them: those waiting between
// requests, which hold only their pending read, and one still waiting for
// its handshake. Their clients see them closed; the sanitizers see any
// connection that stays behind or is freed twice.
class TlsServerStopTest : public testing::TestWithParam<std::string> {};

TEST_P(TlsServerStopTest, FreesTheConnectionsItServes) {
  Router router = helloRouter();
  std::vector<std::unique_ptr<RawClient>> clients;
  {
    ServerSettings settings;
    settings.threads = 2;
    ServerFixture server(router, settings, GetParam(), serverContext());
    for (int i = 0; i < 4; ++i) {
      auto client = std::make_unique<RawClient>(GetParam(), server.Port());
      ASSERT_TRUE(client->Connected());
      ASSERT_TRUE(client->StartTls({0, 0, {"http/1.1"}, false}).ok);
      expectHello(*client);
      clients.push_back(std::move(client));
    }
    auto silent = std::make_unique<RawClient>(GetParam(), server.Port());
    ASSERT_TRUE(silent->Connected());
    clients.push_back(std::move(silent));
  }
  for (auto& client : clients) EXPECT_TRUE(client->ClosedWithin(5s));
}

INSTANTIATE_TEST_SUITE_P(Loopback, TlsServerStopTest, testing::ValuesIn(LoopbackHosts), familyName);

// ---------------------------------------------------------------------------
// Large transfers: a read or a write over TLS moves many records at once, so
// record boundaries fall anywhere inside the buffers handed to the stream.

// /pattern?n=&piece=  writes n bytes of the pattern in writes of `piece` bytes
// /check              reads the body and answers how many bytes arrived and
//                     the offset of the first one that differs from the pattern
Router transferRouter() {
  Router router;
  router.Handle("/pattern", [](Request& request, Response& response) -> Task<void> {
    std::size_t total = queryNumber(request, "n", 0);
    std::size_t piece = queryNumber(request, "piece", std::size_t{1} << 20);
    for (std::size_t at = 0; at < total; at += piece) {
      if (co_await response.Write(Pattern(at, std::min(piece, total - at)))) break;
    }
  });
  router.Handle("/check", [](Request& request, Response& response) -> Task<void> {
    std::vector<char> buffer(std::size_t{256} * 1024);
    std::uint64_t received = 0;
    std::uint64_t firstWrong = std::numeric_limits<std::uint64_t>::max();
    for (;;) {
      BodyRead read = co_await request.ReadBody(net::buffer(buffer));
      for (std::size_t i = 0;
           i < read.size && firstWrong == std::numeric_limits<std::uint64_t>::max(); ++i) {
        if (buffer[i] != PatternByte(received + i)) firstWrong = received + i;
      }
      received += read.size;
      if (read.error) {
        response.SetStatus(Status::bad_request);
        co_await response.Write("body read failed: " + read.error.message());
        co_return;
      }
      if (read.size == 0) break;
    }
    // Built before the co_await: GCC 12 mishandles temporaries of a
    // conditional expression inside one.
    std::string where = "exact";
    if (firstWrong != std::numeric_limits<std::uint64_t>::max()) where = std::to_string(firstWrong);
    std::string text = fmt::format("{} {}", received, where);
    co_await response.Write(text);
  });
  router.Handle("/discard", [](Request& request, Response& response) -> Task<void> {
    ErrorCode ec = co_await request.DiscardBody();
    std::string text = ec ? "failed: " + ec.message() : "discarded";
    co_await response.Write(text);
  });
  return router;
}

class TlsTransferTest : public testing::TestWithParam<std::string> {
 protected:
  TlsTransferTest()
      : router_(transferRouter()), server_(router_, settings(), GetParam(), serverContext()) {}

  static ServerSettings settings() {
    ServerSettings s;
    s.threads = 1;
    return s;
  }
  std::unique_ptr<RawClient> connectTls() const {
    auto client = std::make_unique<RawClient>(GetParam(), server_.Port());
    EXPECT_TRUE(client->StartTls({}).ok);
    return client;
  }
  unsigned short port() const { return server_.Port(); }

 private:
  Router router_;
  ServerFixture server_;
};

TEST_P(TlsTransferTest, LargeResponsesArriveByteExact) {
  struct Case {
    std::size_t size;
    std::size_t piece;
  };
  // Whole 1 MiB chunks, pieces that straddle records, and one small write
  // after another (gathered into shared records).
  const Case cases[] = {{std::size_t{48} << 20, std::size_t{1} << 20},
                        {std::size_t{5} << 20, 16 * 1024 + 7},
                        {std::size_t{3} << 20, 333 * 1024 + 1},
                        {100 * 1000, 100}};
  auto client = connectTls();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes in pieces of " << c.piece);
    ASSERT_TRUE(client->Send(
        fmt::format("GET /pattern?n={}&piece={} HTTP/1.1\r\nHost: x\r\n\r\n", c.size, c.piece)));
    auto response = client->ReadResponse(false, 60s);
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->complete);
    ASSERT_EQ(response->body.size(), c.size);
    EXPECT_TRUE(response->body == Pattern(0, c.size)) << "the body differs from what was written";
  }
}

TEST_P(TlsTransferTest, LargeUploadsArriveByteExact) {
  auto client = connectTls();
  for (std::size_t size : {std::size_t{48} << 20, std::size_t{1}, std::size_t{16} * 1024 + 1}) {
    SCOPED_TRACE(testing::Message() << size << " bytes");
    ASSERT_TRUE(client->Send(
        fmt::format("POST /check HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", size)));
    ASSERT_TRUE(client->Send(Pattern(0, size)));
    auto response = client->ReadResponse(false, 60s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, fmt::format("{} exact", size));
  }
  // A chunked upload: the chunk framing and the records cut the body in
  // different places.
  std::string body = Pattern(0, std::size_t{3} << 20);
  std::string framed;
  for (std::size_t at = 0; at < body.size(); at += 70000) {
    std::size_t n = std::min<std::size_t>(70000, body.size() - at);
    framed += fmt::format("{:x}\r\n", n) + body.substr(at, n) + "\r\n";
  }
  framed += "0\r\n\r\n";
  ASSERT_TRUE(client->Send("POST /check HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                           framed));
  auto response = client->ReadResponse(false, 60s);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, fmt::format("{} exact", body.size()));
}

// Small responses are encrypted and sent at once; what the socket cannot
// take yet waits on the loop. A client that pipelines many requests and
// reads nothing until it has sent them all fills the socket: every answer
// must still arrive whole and in order once it reads.
TEST_P(TlsTransferTest, SmallResponsesWaitForAFullSocket) {
  constexpr int requests = 300;
  constexpr std::size_t size = 60000;
  auto client = connectTls();
  std::string pipelined;
  for (int i = 0; i < requests; ++i) {
    pipelined += fmt::format("GET /pattern?n={}&piece={} HTTP/1.1\r\nHost: x\r\n\r\n", size, size);
  }
  ASSERT_TRUE(client->Send(pipelined));
  const std::string expected = Pattern(0, size);
  for (int i = 0; i < requests; ++i) {
    SCOPED_TRACE(testing::Message() << "response " << i);
    auto response = client->ReadResponse(false, 10s);
    ASSERT_TRUE(response);
    ASSERT_TRUE(response->complete);
    ASSERT_TRUE(response->body == expected) << "the body differs from what was written";
  }
}

// A body that the handler throws away is read in large parts while much of
// it is still to come. Its last bytes, sent after a pause, must still end
// it, and the kept-alive connection must then serve a small request.
TEST_P(TlsTransferTest, DiscardedBodiesEndWithTheirLastBytes) {
  struct Case {
    std::size_t size;
    std::size_t late;  // bytes sent after the pause
  };
  const Case cases[] = {{std::size_t{48} << 20, 1},
                        {std::size_t{48} << 20, 200 * 1024},
                        {std::size_t{8} << 20, 300 * 1024},
                        {300 * 1024, 1000}};
  auto client = connectTls();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, " << c.late << " of them late");
    std::string body = Pattern(0, c.size);
    ASSERT_TRUE(client->Send(
        fmt::format("POST /discard HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", c.size)));
    ASSERT_TRUE(client->Send(std::string_view(body).substr(0, c.size - c.late)));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(client->Send(std::string_view(body).substr(c.size - c.late)));
    auto response = client->ReadResponse(false, 10s);
    ASSERT_TRUE(response) << "no answer once the whole body was sent";
    EXPECT_EQ(response->body, "discarded");
    ASSERT_TRUE(client->Send("GET /pattern?n=10 HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto next = client->ReadResponse(false, 10s);
    ASSERT_TRUE(next) << "no answer to a small request after the body";
    EXPECT_EQ(next->body, Pattern(0, 10));
  }
}

// A client that stops sending in the middle of a record and closes its side:
// the body read fails as cut short, the answer still goes out, and the
// server serves on.
TEST_P(TlsTransferTest, PeerThatClosesMidRecordFailsTheBodyRead) {
  auto client = connectTls();
  ASSERT_TRUE(client->Send("POST /check HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n"));
  ASSERT_TRUE(client->Send(Pattern(0, 40000)));
  // The header of an application data record of 16 KiB, and a part of it,
  // written past the client's TLS layer.
  std::string partial = std::string("\x17\x03\x03\x40\x00", 5) + std::string(1000, 'r');
  ASSERT_EQ(::send(client->Fd(), partial.data(), partial.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(partial.size()));
  client->ShutdownWrite();
  auto response = client->ReadResponse(false, 10s);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 400);
  EXPECT_EQ(response->body,
            "body read failed: " + ErrorCode(bhttp::error::partial_message).message());
  EXPECT_TRUE(client->ClosedWithin(5s));
  auto next = connectTls();
  ASSERT_TRUE(next->Send("GET /pattern?n=10 HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = next->ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, Pattern(0, 10));
}

// A download to a client that reads as fast as the server writes never has
// to wait for the socket. Its writes must still pass through the event loop,
// or another client on the same loop would not even get its handshake done
// until the download ended.
TEST_P(TlsTransferTest, DownloadThatNeverWaitsDoesNotStarveTheLoop) {
  constexpr std::uint64_t total = std::uint64_t{8} << 30;
  auto greedy = connectTls();
  ASSERT_TRUE(greedy->Send(fmt::format("GET /pattern?n={} HTTP/1.1\r\nHost: x\r\n\r\n", total)));
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      std::string piece = greedy->ReadBytes(std::size_t{1} << 20, 2s);
      if (piece.empty()) break;
      received += piece.size();
    }
  });
  while (received < (std::uint64_t{4} << 20) && !stop) std::this_thread::sleep_for(1ms);
  RawClient other(GetParam(), port());
  TlsHandshake handshake = other.StartTls({}, 10s);
  bool sent = handshake.ok && other.Send("GET /pattern?n=10 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto answer = sent ? other.ReadResponse(false, 10s) : std::nullopt;
  std::uint64_t receivedMeanwhile = received;
  stop = true;
  reader.join();
  ASSERT_TRUE(handshake.ok) << handshake.error;
  ASSERT_TRUE(answer) << "the other connection got no answer";
  EXPECT_EQ(answer->body, Pattern(0, 10));
  EXPECT_LT(receivedMeanwhile, total);
}

INSTANTIATE_TEST_SUITE_P(Loopback, TlsTransferTest, testing::ValuesIn(LoopbackHosts), familyName);

// ---------------------------------------------------------------------------
// Time-outs over TLS, shortened. A TLS connection waits on other paths than a
// plain one (the client hello, the handshake, reads through OpenSSL), so each
// is tried here. Checks allow generous slack above the time-out, and a lower
// bound only where an early close would be the fault.

constexpr auto kTimeout = 400ms;

// /hello, and:
//   /read        reads the whole body; a failed read answers 400 naming the
//                failure, as the upload handler answers 400
//   /stream?n=   writes n pieces of 64 KiB
Router timeoutRouter() {
  Router router = helloRouter();
  router.Handle("/read", [](Request& request, Response& response) -> Task<void> {
    std::array<char, 4096> buffer{};
    for (;;) {
      BodyRead read = co_await request.ReadBody(net::buffer(buffer));
      if (read.error) {
        response.SetStatus(Status::bad_request);
        co_await response.Write("body read failed: " + read.error.message());
        co_return;
      }
      if (read.size == 0) break;
    }
    co_await response.Write(std::string_view("read"));
  });
  router.Handle("/stream", [](Request& request, Response& response) -> Task<void> {
    std::string piece(std::size_t{64} * 1024, 's');
    for (std::size_t i = 0, n = queryNumber(request, "n", 1); i < n; ++i) {
      if (co_await response.Write(piece)) break;
    }
  });
  return router;
}

class TlsTimeoutTest : public testing::TestWithParam<std::string> {
 protected:
  TlsTimeoutTest()
      : router_(timeoutRouter()), server_(router_, settings(), GetParam(), serverContext()) {}

  static ServerSettings settings() {
    ServerSettings s;
    s.threads = 1;
    s.readTimeout = kTimeout;
    s.writeTimeout = kTimeout;
    s.idleTimeout = kTimeout;
    s.handshakeTimeout = kTimeout;
    return s;
  }

  unsigned short port() const { return server_.Port(); }

  std::unique_ptr<RawClient> connect() const {
    auto client = std::make_unique<RawClient>(GetParam(), server_.Port());
    EXPECT_TRUE(client->Connected());
    return client;
  }

  // A connection with its handshake done.
  std::unique_ptr<RawClient> connectTls() const {
    auto client = connect();
    TlsHandshake handshake = client->StartTls({});
    EXPECT_TRUE(handshake.ok) << handshake.error;
    return client;
  }

 private:
  Router router_;
  ServerFixture server_;
};

TEST_P(TlsTimeoutTest, HandshakeThatStallsIsClosed) {
  const std::string hello = ClientHelloBytes("localhost");
  ASSERT_GT(hello.size(), 5U);
  struct Case {
    const char* name;
    std::size_t sent;  // bytes of the client hello sent before the client stalls
  };
  const Case cases[] = {
      {"silent", 0},
      {"record header only", 5},
      {"half the hello", hello.size() / 2},
      {"whole hello, then no answer to the server", hello.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    if (c.sent > 0) {
      ASSERT_TRUE(client->Send(std::string_view(hello).substr(0, c.sent)));
    }
    EXPECT_FALSE(client->ClosedWithin(kTimeout / 2));
    EXPECT_TRUE(client->ClosedWithin(3 * kTimeout));
  }
  // The server still serves.
  auto next = connectTls();
  expectHello(*next);
}

// The same for a hello that is in as the server accepts, so that the stream
// runs the handshake alone: the handshake's deadline still closes it when
// the client never answers the server.
TEST_P(TlsTimeoutTest, HandshakeThatStallsAfterAHelloThatCameWithTheConnectionIsClosed) {
  ASSERT_TRUE(DeferAccepts(port()));
  auto client = connect();
  ASSERT_TRUE(client->Send(ClientHelloBytes("localhost")));
  EXPECT_FALSE(client->ClosedWithin(kTimeout / 2));
  EXPECT_TRUE(client->ClosedWithin(3 * kTimeout));
  auto next = connectTls();
  expectHello(*next);
}

TEST_P(TlsTimeoutTest, IdleConnectionIsClosed) {
  auto client = connectTls();
  expectHello(*client);
  // Still open at half the idle time, and usable: this request restarts it.
  EXPECT_FALSE(client->ClosedWithin(kTimeout / 2));
  expectHello(*client);
  EXPECT_FALSE(client->ClosedWithin(kTimeout / 2));
  EXPECT_TRUE(client->ClosedWithin(3 * kTimeout));
}

TEST_P(TlsTimeoutTest, StalledHeaderIsCutOff) {
  auto client = connectTls();
  ASSERT_TRUE(client->Send("GET /hello HTTP/1.1\r\nHost: localhost\r\nX-Half: "));
  EXPECT_FALSE(client->ClosedWithin(kTimeout / 2));
  EXPECT_TRUE(client->ClosedWithin(3 * kTimeout));
}

TEST_P(TlsTimeoutTest, BodyStillArrivingAtTheReadDeadlineIsAnswered400) {
  auto client = connectTls();
  ASSERT_TRUE(
      client->Send("POST /read HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n"));
  auto start = std::chrono::steady_clock::now();
  std::optional<HttpResponse> response;
  // A byte every 50 ms: the data keeps coming, but the whole body would
  // take far longer than the read time.
  while (!response && std::chrono::steady_clock::now() - start < 10 * kTimeout) {
    if (!client->Send("x")) break;
    response = client->ReadResponse(false, 50ms);
  }
  if (!response) response = client->ReadResponse(false, 3 * kTimeout);
  ASSERT_TRUE(response) << "no answer";
  EXPECT_EQ(response->status, 400);
  EXPECT_EQ(response->body, "body read failed: " + ErrorCode(beast::error::timeout).message());
  EXPECT_EQ(response->Get("Connection"), "close");
  EXPECT_TRUE(client->ClosedWithin(3 * kTimeout));
}

TEST_P(TlsTimeoutTest, ResponseCutByTheWriteDeadlineNeverLooksComplete) {
  auto client = connectTls();
  // 256 MiB, read only once the write time is over.
  ASSERT_TRUE(client->Send("GET /stream?n=4096 HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  std::this_thread::sleep_for(3 * kTimeout);
  std::string all = client->ReadUntilClose(10 * kTimeout);
  EXPECT_TRUE(all.starts_with("HTTP/1.1 200 OK\r\n")) << all.substr(0, 100);
  EXPECT_THAT(all, testing::HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_LT(all.size(), std::size_t{4096} * 65536);
  EXPECT_FALSE(all.ends_with("\r\n0\r\n\r\n")) << "the cut body ends like a whole one";
}

// A client that stops reading a 1 GiB download: the server's writes wait for
// room in the socket (OpenSSL wants to write) until the write time is up.
TEST_P(TlsTimeoutTest, DownloadToAClientThatStopsReadingIsCutByTheWriteTime) {
  auto client = connectTls();
  ASSERT_TRUE(client->Send("GET /stream?n=16384 HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  std::string first = client->ReadBytes(std::size_t{1} << 20, 10 * kTimeout);
  ASSERT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n"));
  auto stopped = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2 * kTimeout);
  std::string rest = client->ReadUntilClose(20 * kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 15 * kTimeout) << "never cut";
  EXPECT_LT(first.size() + rest.size(), std::size_t{256} << 20);
  EXPECT_FALSE(rest.ends_with("\r\n0\r\n\r\n"));
}

INSTANTIATE_TEST_SUITE_P(Loopback, TlsTimeoutTest, testing::ValuesIn(LoopbackHosts), familyName);

TEST(TlsContextFromFiles, RefusesFilesThatCannotBeServed) {
  struct Case {
    std::string name;
    std::string certFile;
    std::string keyFile;
  };
  const std::vector<Case> cases = {
      {"certificate file missing", "missing.pem", "key.pem"},
      {"key file missing", "cert.pem", "missing.pem"},
      {"key of another certificate", "cert.pem", "other-key.pem"},
      {"certificate and key swapped", "key.pem", "cert.pem"},
      {"empty certificate file", "empty.pem", "key.pem"},
      {"empty key file", "cert.pem", "empty.pem"},
      {"a directory as certificate", ".", "key.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(
        TlsContext::FromFiles(files().Path(c.certFile), files().Path(c.keyFile), {"http/1.1"}),
        std::runtime_error);
  }
  EXPECT_NO_THROW(serverContext());
}

TEST(TlsContextFromFiles, NamesTheFileThatCannotBeRead) {
  try {
    TlsContext::FromFiles(files().Path("missing-cert.pem"), files().Path("key.pem"), {"http/1.1"});
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("missing-cert.pem"), std::string::npos) << e.what();
  }
  try {
    TlsContext::FromFiles(files().Path("cert.pem"), files().Path("missing-key.pem"), {"http/1.1"});
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("missing-key.pem"), std::string::npos) << e.what();
  }
}

// ---------------------------------------------------------------------------
// A context spread over the server's loops: each loop handshakes in a copy of
// its own, and a client that resumes lands on any loop.

using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;
using SslContextPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SessionPtr = std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)>;

// One handshake between a client and a server context, in memory: whether it
// ended, whether it resumed the session it was given, the protocol and the
// certificate the client saw, and the client's session with the server's
// ticket in it.
struct MemoryHandshake {
  bool done = false;
  bool resumed = false;
  std::string protocol;
  std::string peerCertificate;  // PEM
  SessionPtr session{nullptr, &SSL_SESSION_free};
};

MemoryHandshake handshakeInMemory(SSL_CTX* serverContext, SSL_CTX* clientContext,
                                  SSL_SESSION* resume) {
  MemoryHandshake result;
  SslPtr server(SSL_new(serverContext), &SSL_free);
  SslPtr client(SSL_new(clientContext), &SSL_free);
  BIO* serverEnd = nullptr;
  BIO* clientEnd = nullptr;
  if (!server || !client || BIO_new_bio_pair(&serverEnd, 0, &clientEnd, 0) != 1) return result;
  SSL_set_bio(server.get(), serverEnd, serverEnd);
  SSL_set_bio(client.get(), clientEnd, clientEnd);
  SSL_set_accept_state(server.get());
  SSL_set_connect_state(client.get());
  SSL_set_tlsext_host_name(client.get(), "localhost");
  static const unsigned char protocols[] = "\x08http/1.1";
  SSL_set_alpn_protos(client.get(), protocols, sizeof protocols - 1);
  if (resume != nullptr) SSL_set_session(client.get(), resume);
  bool serverDone = false;
  bool clientDone = false;
  for (int turn = 0; turn < 20 && !(serverDone && clientDone); ++turn) {
    if (!clientDone) clientDone = SSL_do_handshake(client.get()) == 1;
    if (!serverDone) serverDone = SSL_do_handshake(server.get()) == 1;
  }
  if (!serverDone || !clientDone) return result;
  // The client takes in the tickets that the server sent after its Finished.
  char byte = 0;
  EXPECT_LE(SSL_read(client.get(), &byte, 1), 0);
  result.done = true;
  result.resumed = SSL_session_reused(client.get()) == 1;
  const unsigned char* chosen = nullptr;
  unsigned int chosenLength = 0;
  SSL_get0_alpn_selected(client.get(), &chosen, &chosenLength);
  result.protocol.assign(reinterpret_cast<const char*>(chosen), chosenLength);
  if (X509* peer = SSL_get0_peer_certificate(client.get())) {
    std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(pem.get(), peer);
    char* data = nullptr;
    long size = BIO_get_mem_data(pem.get(), &data);
    result.peerCertificate.assign(data, static_cast<std::size_t>(size));
  }
  result.session.reset(SSL_get1_session(client.get()));
  // Closed as a client closes: OpenSSL takes a session whose connection
  // just ends for a failed one, and never offers it again.
  SSL_shutdown(client.get());
  return result;
}

struct ResumeCase {
  std::string name;
  int version;
};

class TlsContextSpreadTest : public testing::TestWithParam<ResumeCase> {};

TEST_P(TlsContextSpreadTest, EveryLoopServesTheCertificateAndResumesTheOthersSessions) {
  auto tls = serverContext();
  ASSERT_EQ(tls->Spread(3), "");
  SslContextPtr client(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  ASSERT_TRUE(client);
  SSL_CTX_set_min_proto_version(client.get(), GetParam().version);
  SSL_CTX_set_max_proto_version(client.get(), GetParam().version);

  // Three contexts of their own, none of them the one the files went into.
  std::set<SSL_CTX*> contexts{tls->ForLoop(0), tls->ForLoop(1), tls->ForLoop(2)};
  EXPECT_EQ(contexts.size(), 3U);
  EXPECT_FALSE(contexts.contains(tls->Native()));
  // Their session caches together hold no more than the one context's.
  for (SSL_CTX* context : contexts) {
    EXPECT_LE(SSL_CTX_sess_get_cache_size(context) * 3, SSL_CTX_sess_get_cache_size(tls->Native()));
    EXPECT_GT(SSL_CTX_sess_get_cache_size(context), 0);
  }

  for (std::size_t first = 0; first < 3; ++first) {
    SCOPED_TRACE("first handshake on loop " + std::to_string(first));
    MemoryHandshake full = handshakeInMemory(tls->ForLoop(first), client.get(), nullptr);
    ASSERT_TRUE(full.done);
    EXPECT_FALSE(full.resumed);
    EXPECT_EQ(full.protocol, "http/1.1");
    EXPECT_EQ(full.peerCertificate, ReadFile(files().Path("cert.pem")));
    ASSERT_TRUE(full.session);
    std::size_t other = (first + 1) % 3;
    MemoryHandshake again =
        handshakeInMemory(tls->ForLoop(other), client.get(), full.session.get());
    ASSERT_TRUE(again.done);
    EXPECT_TRUE(again.resumed) << "a session from loop " << first << " did not resume on loop "
                               << other;
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsContextSpreadTest,
                         testing::Values(ResumeCase{"TLS1_2", TLS1_2_VERSION},
                                         ResumeCase{"TLS1_3", TLS1_3_VERSION}),
                         [](const testing::TestParamInfo<ResumeCase>& info) {
                           return info.param.name;
                         });

// A provider that the configuration file set up (a FIPS one, say) exists in
// the default library context only: the loops then keep to that context.
TEST(TlsContextSpread, KeepsOneContextBesideAnotherProvider) {
  auto tls = serverContext();
  std::unique_ptr<OSSL_PROVIDER, decltype(&OSSL_PROVIDER_unload)> base(
      OSSL_PROVIDER_load(nullptr, "base"), &OSSL_PROVIDER_unload);
  ASSERT_TRUE(base);
  ASSERT_EQ(tls->Spread(2), "");
  EXPECT_EQ(tls->ForLoop(0), tls->Native());
  EXPECT_EQ(tls->ForLoop(1), tls->Native());
}

// The copies read the files again: files replaced after the node read them
// are refused rather than served beside the first ones.
TEST(TlsContextSpread, RefusesFilesReplacedSinceTheyWereRead) {
  std::string dir = MakeTempDir();
  TestCertificate first = MakeSelfSigned("localhost");
  TestCertificate second = MakeSelfSigned("localhost");
  WriteFile(dir + "/cert.pem", first.certPem);
  WriteFile(dir + "/key.pem", first.keyPem);
  auto tls = TlsContext::FromFiles(dir + "/cert.pem", dir + "/key.pem", {"http/1.1"});
  WriteFile(dir + "/cert.pem", second.certPem);
  WriteFile(dir + "/key.pem", second.keyPem);
  std::string error = tls->Spread(2);
  EXPECT_THAT(error, testing::HasSubstr("changed")) << error;
  EXPECT_EQ(tls->ForLoop(1), tls->Native());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorn::http
