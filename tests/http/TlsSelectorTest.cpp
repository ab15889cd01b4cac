// The certificate of a TLS handshake chosen from its client hello, by a
// chooser that may wait: the event loop serves other connections meanwhile.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <map>
#include <mutex>

#include "support/TestCertificates.h"
#include "support/TestSupport.h"

namespace vorn::http {
namespace {

using namespace vorn::test;

// A blocking TLS client over a RawClient's socket.
struct TlsClient {
  // Connects the socket and prepares the TLS state but sends nothing yet, so a test can still
  // change `ssl` (versions, groups, server name) before it calls Handshake(). `alpnWire` is in
  // wire form, each name behind a byte with its length: "\x08http/1.1" is 9 bytes.
  TlsClient(const std::string& host, unsigned short port, const std::string& serverName,
            const std::string& alpnWire = "")
      : raw(host, port),
        ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free),
        ssl(nullptr, &SSL_free) {
    ssl.reset(SSL_new(ctx.get()));
    // The SSL object does not take over the descriptor: freeing it leaves the socket open, and
    // closing it is left to `raw`.
    SSL_set_fd(ssl.get(), raw.Fd());
    SSL_set_tlsext_host_name(ssl.get(), serverName.c_str());
    // With an empty string the hello carries no ALPN extension at all, which differs from an empty
    // list and is what `hasAlpn` reports.
    if (!alpnWire.empty()) {
      SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(alpnWire.data()),
                          static_cast<unsigned>(alpnWire.size()));
    }
    // A blocking SSL_connect or SSL_read gives up after 10 seconds without data, so a server that
    // never answers fails the test instead of hanging it.
    timeval limit{10, 0};
    ::setsockopt(raw.Fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  bool Handshake() {
    // OpenSSL's error queue belongs to the thread, not to the connection. Emptied first, it holds
    // only what this handshake reports, and `error` cannot come from an earlier client.
    ERR_clear_error();
    if (SSL_connect(ssl.get()) == 1) return true;
    error = ERR_peek_last_error();
    return false;
  }
  std::string PeerCommonName() {
    // This call adds a reference to the certificate, hence the X509_free below. The name is copied
    // into a local buffer before that.
    X509* peer = SSL_get1_peer_certificate(ssl.get());
    if (peer == nullptr) return "";
    // Zeroed because a certificate without a common name leaves the buffer untouched; the result
    // is then "". A longer name is cut to 255 characters.
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
    X509_free(peer);
    return name;
  }
  std::string Get(const std::string& path) {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
    std::string reply;
    char buffer[4096];
    // The connection stays open after the reply, so its end is recognised by the body text once
    // the headers are complete. That suits only a route that answers "hello"; after another body
    // the loop runs until the server closes or the receive limit passes.
    while (reply.find("\r\n\r\n") == std::string::npos || !reply.ends_with("hello")) {
      int n = SSL_read(ssl.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
    return reply;
  }
  // Whether the server ends the connection without sending application data.
  bool ServerCloses() {
    char buffer[64];
    // Session tickets and other handshake messages are handled inside SSL_read and do not count as
    // data, so only application bytes make this false.
    return SSL_read(ssl.get(), buffer, sizeof buffer) <= 0;
  }

  // The order of these three matters: members are destroyed in reverse, so the SSL object goes
  // first, then its context, and the socket it used last.
  RawClient raw;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl;
  unsigned long error = 0;
};

// Runs a server whose chooser looks certificates up by server name and records what it was given.
// The chooser runs on the server's thread while the test body reads the records, so what they
// share is atomic, locked, or read after the handshake that wrote it.
class TlsSelectorTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    for (const char* name : {"slow.test", "fast.test"}) {
      auto made = MakeSelfSigned(name);
      std::string error;
      certificates_[name] = ServerCertificate::FromPem(made.certPem, made.keyPem, error);
      // A fatal failure here keeps the test body from running, so no test starts with a null
      // certificate.
      ASSERT_TRUE(certificates_[name]) << error;
    }
    router_.Handle("/hello", [](Request&, Response& response) -> Task<void> {
      co_await response.Write(std::string_view("hello"));
    });
  }

  // The chooser captures `this`, so the server must not outlive the fixture. The tests keep it in
  // a local variable, which is destroyed before the fixture's members.
  std::unique_ptr<ServerFixture> start(
      const std::vector<std::string>& protocols,
      std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(60)) {
    auto tls = std::make_unique<TlsContext>(protocols);
    // `hello` is a reference that is used again after the wait, and the captured `this` lives in
    // the lambda rather than in the coroutine frame. Both must stay alive until the coroutine has
    // finished.
    tls->SetCertificateSelector(
        [this](const ClientHelloInfo& hello) -> Task<CertificateChoice> {
          // Counted on entry, so a choice that is still waiting is included.
          ++choices_;
          seenAlpn_ = hello.alpn;
          {
            // The lock ends with this block, before the wait below. Held across a co_await, it
            // would block the only event loop as soon as another hello arrived.
            std::lock_guard lock(seenMutex_);
            seenHello_ = hello;
          }
          if (hello.serverName == "slow.test") {
            // Waits on the event loop, as a certificate being obtained would.
            net::steady_timer pause(co_await net::this_coro::executor);
            // Polls for at most 1000 × 10 ms, about 10 seconds, so a test that fails before it
            // sets `release_` still comes to an end.
            for (int i = 0; i < 1000 && !release_; ++i) {
              pause.expires_after(std::chrono::milliseconds(10));
              co_await pause.async_wait(net::use_awaitable);
            }
          }
          // There is no default certificate: an unknown name and a missing one both end in the
          // refusal below.
          auto found = certificates_.find(hello.serverName);
          if (found == certificates_.end())
            co_return CertificateChoice{nullptr, "host not allowed"};
          co_return CertificateChoice{found->second, ""};
        },
        std::chrono::minutes(5));
    ServerSettings settings;
    settings.threads = 1;  // One event loop: a blocked loop would stall every test client.
    // The default of 60 seconds is far above the longest wait of the chooser, so the deadline
    // plays no part except where a test shortens it.
    settings.handshakeTimeout = handshakeTimeout;
    return std::make_unique<ServerFixture>(router_, settings, GetParam(), std::move(tls));
  }

  Router router_;
  // Filled in SetUp before a server exists and only read afterwards, so the chooser needs no lock
  // for it.
  std::map<std::string, std::shared_ptr<const ServerCertificate>> certificates_;
  std::atomic<bool> release_{false};
  std::atomic<int> choices_{0};  // how often the chooser ran
  std::vector<std::string> seenAlpn_;
  std::mutex seenMutex_;
  ClientHelloInfo seenHello_;
};

bool holds(const std::vector<std::uint16_t>& list, std::uint16_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// What the client offers reaches the chooser: the server name, the
// protocols in the client's order, and what decides between an ECDSA and an
// RSA certificate (signature algorithms, groups, ECDHE-ECDSA cipher suites).
TEST_P(TlsSelectorTest, TheChooserSeesWhatTheClientOffered) {
  auto server = start({"http/1.1", "acme-tls/1"});
  struct Case {
    const char* name;
    const char* serverName;  // "": none sent
    std::string alpnWire;
    int onlyVersion;      // 0: TLS 1.2 and 1.3
    const char* sigalgs;  // nullptr: the library's list
    const char* groups;
    std::vector<std::string> alpn;
    bool ecdsaSignature;   // 0x0403 offered
    bool p256;             // group 23 offered
    bool ecdheEcdsaSuite;  // 0xC02B offered (a client that cannot check ECDSA signatures offers
                           // none)
  };
  // The expected flags follow from the offer. With TLS 1.3 only, ECDSA signatures and P-256 are
  // still offered, but its cipher suites do not name a certificate type, so 0xC02B is absent. With
  // P-384 as the only group, 23 is absent.
  const Case cases[] = {
      {"library defaults",
       "fast.test",
       std::string("\x08http/1.1\x0a") + "acme-tls/1",
       0,
       nullptr,
       nullptr,
       {"http/1.1", "acme-tls/1"},
       true,
       true,
       true},
      {"TLS 1.3 only", "fast.test", "", TLS1_3_VERSION, nullptr, nullptr, {}, true, true, false},
      {"RSA signatures and P-384 only",
       "fast.test",
       std::string("\x02h2\x08http/1.1"),
       0,
       "RSA+SHA256:RSA-PSS+SHA256",
       "P-384",
       {"h2", "http/1.1"},
       false,
       false,
       false},
      {"no server name", "", "", 0, nullptr, nullptr, {}, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsClient client(GetParam(), server->Port(), c.serverName, c.alpnWire);
    // A null name clears the server name, so the hello has no such extension.
    if (c.serverName[0] == '\0') SSL_set_tlsext_host_name(client.ssl.get(), nullptr);
    if (c.onlyVersion != 0) {
      SSL_set_min_proto_version(client.ssl.get(), c.onlyVersion);
      SSL_set_max_proto_version(client.ssl.get(), c.onlyVersion);
    }
    if (c.sigalgs != nullptr) {
      // A list the library refuses would leave its defaults in place, and the expectations below
      // would then describe another hello.
      ASSERT_EQ(SSL_set1_sigalgs_list(client.ssl.get(), c.sigalgs), 1);
    }
    if (c.groups != nullptr) {
      ASSERT_EQ(SSL_set1_groups_list(client.ssl.get(), c.groups), 1);
    }
    int before = choices_;
    // The result is left unchecked: the chooser sees the hello even if the handshake then fails,
    // as it does without a server name.
    client.Handshake();
    // One server handles the whole loop, so the count is compared with its earlier value. Stopping
    // here also avoids comparing the hello of the previous case.
    ASSERT_EQ(choices_, before + 1);
    std::lock_guard lock(seenMutex_);
    EXPECT_EQ(seenHello_.hasServerName, c.serverName[0] != '\0');
    EXPECT_EQ(seenHello_.serverName, c.serverName);
    EXPECT_EQ(seenHello_.hasAlpn, !c.alpn.empty());
    EXPECT_EQ(seenHello_.alpn, c.alpn);
    EXPECT_TRUE(seenHello_.hasSignatureAlgorithms);
    EXPECT_EQ(holds(seenHello_.signatureAlgorithms, 0x0403), c.ecdsaSignature);
    EXPECT_TRUE(seenHello_.hasSupportedGroups);
    EXPECT_EQ(holds(seenHello_.supportedGroups, 23), c.p256);
    EXPECT_EQ(holds(seenHello_.cipherSuites, 0xC02B), c.ecdheEcdsaSuite);
    // The same for each case, as none of them rules out TLS 1.3.
    EXPECT_TRUE(holds(seenHello_.cipherSuites, 0x1301));
    EXPECT_TRUE(seenHello_.hasSupportedVersions);
    EXPECT_TRUE(holds(seenHello_.supportedVersions, 0x0304));
  }
}

// A response that ends the connection ends its TLS session properly too:
// the client reads close_notify, not a bare end of the stream.
TEST_P(TlsSelectorTest, ClosingConnectionSendsCloseNotify) {
  auto server = start({"http/1.1"});
  TlsClient client(GetParam(), server->Port(), "fast.test");
  ASSERT_TRUE(client.Handshake());
  std::string request = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(SSL_write(client.ssl.get(), request.data(), static_cast<int>(request.size())),
            static_cast<int>(request.size()));
  std::string reply;
  char buffer[4096];
  int n = 0;
  while ((n = SSL_read(client.ssl.get(), buffer, sizeof buffer)) > 0) {
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  // SSL_ERROR_ZERO_RETURN is reported only after close_notify; a bare end of the stream gives
  // another error. `n` must be the result of the last SSL_read, with no other call on this SSL in
  // between.
  EXPECT_EQ(SSL_get_error(client.ssl.get(), n), SSL_ERROR_ZERO_RETURN);
  EXPECT_TRUE(reply.ends_with("hello")) << reply;
}

TEST_P(TlsSelectorTest, AWaitingChoiceHoldsUpNoOtherConnection) {
  auto server = start({"http/1.1"});
  // The client blocks, so it needs a thread of its own. The future is declared after `server`, and
  // its destructor waits for that thread, so the server is still there while the client uses it.
  auto slow = std::async(std::launch::async, [&] {
    TlsClient client(GetParam(), server->Port(), "slow.test");
    bool ok = client.Handshake();
    return ok ? client.PeerCommonName() : std::string("handshake failed");
  });
  // While the slow handshake waits for its certificate, another is served
  // completely on the same (single) event loop.
  TlsClient fast(GetParam(), server->Port(), "fast.test");
  ASSERT_TRUE(fast.Handshake());
  EXPECT_EQ(fast.PeerCommonName(), "fast.test");
  EXPECT_NE(fast.Get("/hello").find("200 OK"), std::string::npos);
  // A wait of zero only asks for the state: the slow client must still be unfinished now that the
  // fast one has its answer. This has to come before `release_` is set.
  EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release_ = true;
  EXPECT_EQ(slow.get(), "slow.test");
}

TEST_P(TlsSelectorTest, NoCertificateFailsWithInternalError) {
  auto server = start({"http/1.1"});
  TlsClient client(GetParam(), server->Port(), "other.test");
  EXPECT_FALSE(client.Handshake());
  // The reason holds the alert the client received. Despite its name, the constant is also used
  // for later TLS versions.
  EXPECT_EQ(ERR_GET_REASON(client.error), SSL_R_TLSV1_ALERT_INTERNAL_ERROR);
  // The server serves on.
  TlsClient next(GetParam(), server->Port(), "fast.test");
  EXPECT_TRUE(next.Handshake());
}

TEST_P(TlsSelectorTest, AnotherProtocolThanHttpCarriesNoHttp) {
  auto server = start({"http/1.1", "acme-tls/1"});
  // The literal is split after \x0a because a hex escape takes in as many hex digits as follow,
  // and the "a" and "c" of "acme" are such digits. 0x0a is 10, the length of "acme-tls/1".
  TlsClient validation(GetParam(), server->Port(), "fast.test",
                       std::string("\x0a"
                                   "acme-tls/1"));
  ASSERT_TRUE(validation.Handshake());
  EXPECT_EQ(seenAlpn_, std::vector<std::string>{"acme-tls/1"});
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  // The selected name points into the SSL object's memory and has no terminating zero, so the
  // string is built from its length.
  SSL_get0_alpn_selected(validation.ssl.get(), &protocol, &length);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(protocol), length), "acme-tls/1");
  EXPECT_TRUE(validation.ServerCloses());

  // A browser offering both gets HTTP/1.1, the server's first choice.
  TlsClient browser(GetParam(), server->Port(), "fast.test",
                    std::string("\x08http/1.1\x0a"
                                "acme-tls/1"));
  ASSERT_TRUE(browser.Handshake());
  EXPECT_NE(browser.Get("/hello").find("200 OK"), std::string::npos);
}

// A server name never ends with a dot; such a hello fails before any chooser
// runs, so the name is never normalised into one that would be allowed.
TEST_P(TlsSelectorTest, ServerNameEndingWithADotFailsWithoutAChoice) {
  auto server = start({"http/1.1"});
  TlsClient dotted(GetParam(), server->Port(), "fast.test.");
  EXPECT_FALSE(dotted.Handshake());
  EXPECT_EQ(ERR_GET_REASON(dotted.error), SSL_R_TLSV1_ALERT_INTERNAL_ERROR);
  // The alert is the same as for a name without a certificate; only the count shows that the
  // chooser was not asked.
  EXPECT_EQ(choices_, 0);
  TlsClient plain(GetParam(), server->Port(), "fast.test");
  EXPECT_TRUE(plain.Handshake());
  EXPECT_EQ(choices_, 1);
}

TEST_P(TlsSelectorTest, MalformedClientHelloIsClosedWithoutAChoice) {
  auto server = start({"http/1.1"});
  struct Case {
    const char* name;
    std::string bytes;
  };
  using namespace std::string_literals;
  // The `s` suffix keeps the zero bytes, at which a plain literal would end. Five bytes form the
  // record header, the last two its length, and the hello follows with a type and a three-byte
  // length. In the last case the hello announces 0x000100, or 256 bytes, but a record of another
  // type comes next.
  const Case cases[] = {
      {"not a client hello", "\x16\x03\x01\x00\x04"s + "\x02\x00\x00\x00"s},
      {"record longer than TLS allows", "\x16\x03\x01\xff\xff"s + std::string(64, 'r')},
      {"hello larger than accepted", "\x16\x03\x01\x00\x04"s + "\x01\xff\xff\xff"s},
      {"hello too short for its fields",
       "\x16\x03\x01\x00\x08"s + "\x01\x00\x00\x04"s + "\x03\x03\x00\x00"s},
      {"hello record followed by another content type",
       "\x16\x03\x01\x00\x04"s + "\x01\x00\x01\x00"s + "\x17\x03\x03\x00\x01x"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(GetParam(), server->Port());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(c.bytes));
    // Five seconds is well below the 60-second handshake time-out, so the close comes from the
    // refusal and not from the deadline.
    EXPECT_TRUE(client.ClosedWithin(std::chrono::seconds(5)));
    // Nothing but a fatal alert comes back: no server hello, no certificate.
    std::string reply = client.ReadUntilClose(std::chrono::milliseconds(0));
    if (!reply.empty()) {
      // An alert record is a 5-byte header and 2 bytes of content, the level and the description,
      // so the level is at index 5. No reply at all is accepted too.
      ASSERT_EQ(reply.size(), 7U) << reply;
      EXPECT_EQ(reply[0], '\x15') << "not an alert record";
      EXPECT_EQ(reply[5], '\x02') << "not a fatal alert";
    }
  }
  EXPECT_EQ(choices_, 0);
  TlsClient next(GetParam(), server->Port(), "fast.test");
  EXPECT_TRUE(next.Handshake());
  EXPECT_EQ(next.PeerCommonName(), "fast.test");
}

TEST_P(TlsSelectorTest, ClientHelloThatStallsIsClosed) {
  using namespace std::chrono_literals;
  constexpr auto timeout = 400ms;
  auto server = start({"http/1.1"}, timeout);
  const std::string hello = ClientHelloBytes("fast.test");
  ASSERT_GT(hello.size(), 10U);
  // The record header alone, half of the hello, and the hello short of one byte: each stops at a
  // different point of an incomplete message.
  for (std::size_t sent : {std::size_t{5}, hello.size() / 2, hello.size() - 1}) {
    SCOPED_TRACE(testing::Message() << sent << " of " << hello.size() << " bytes");
    RawClient client(GetParam(), server->Port());
    ASSERT_TRUE(client.Send(std::string_view(hello).substr(0, sent)));
    // Still open after 200 ms, so an incomplete hello is waited for and not refused as malformed.
    // The next check allows another 1200 ms for the 400 ms deadline to take effect.
    EXPECT_FALSE(client.ClosedWithin(timeout / 2));
    EXPECT_TRUE(client.ClosedWithin(3 * timeout));
  }
  EXPECT_EQ(choices_, 0);
}

// Runs each test once per loopback address. The generator supplies names because a test name may
// not contain the colons or dots of an address.
INSTANTIATE_TEST_SUITE_P(Loopback, TlsSelectorTest, testing::ValuesIn(LoopbackHosts),
                         [](const auto& info) { return info.param == "::1" ? "v6" : "v4"; });

}  // namespace
}  // namespace vorn::http
