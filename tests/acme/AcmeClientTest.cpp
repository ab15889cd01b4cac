// The ACME client against Pebble, a real ACME test authority, on loopback.
// Pebble validates TLS-ALPN-01 by three handshakes to a TLS server of the test
// that presents the challenge certificate made by the hooks.

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>

#include "acme/AcmeClient.h"
#include "acme/AcmeTestSupport.h"
#include "http/Response.h"
#include "httpclient/Client.h"
#include "support/Pebble.h"
#include "support/TestSupport.h"

namespace vorn::acme {
namespace {

using namespace std::chrono_literals;
using namespace vorn::acme::test;
using vorn::test::Pebble;
using vorn::test::PebbleOptions;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class AcmeClientTest : public testing::Test {
 protected:
  // Pebble validating against the responder; the given options otherwise.
  std::unique_ptr<Pebble> startPebble(PebbleOptions options = {}) {
    options.tlsPort = responder_.Port();
    auto pebble = std::make_unique<Pebble>(options);
    http_ = std::make_unique<httpclient::Client>(httpclient::ClientOptions{pebble->CaFile(), ""});
    return pebble;
  }

  Responder responder_;
  std::unique_ptr<httpclient::Client> http_;
};

TEST_F(AcmeClientTest, IssuesACertificateForTheRequestAndKeepsTheAccount) {
  PebbleOptions options;
  options.nonceReject = -1;  // Pebble's own default: 5% of good nonces refused
  auto pebble = startPebble(options);
  AcmeClient client(*http_, pebble->DirectoryUrl(), UserAgent);
  KeyPtr accountKey = NewP256();
  std::size_t registrations = 0;
  for (int round = 1; round <= 2; ++round) {
    // A name per round: Pebble may otherwise reuse the first authorization.
    const std::string host = "round" + std::to_string(round) + ".vorn.test";
    KeyPtr certificateKey = NewP256();
    ObtainResult result = Obtain(client, accountKey, responder_.Hooks(), certificateKey, host);
    ASSERT_EQ(result.error, "") << pebble->Log();
    // Pebble hands out the leaf and one intermediate.
    ASSERT_EQ(result.chainDer.size(), 2U);
    const auto* der = reinterpret_cast<const unsigned char*>(result.chainDer[0].data());
    std::unique_ptr<X509, decltype(&X509_free)> leaf(
        d2i_X509(nullptr, &der, static_cast<long>(result.chainDer[0].size())), &X509_free);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(X509_check_host(leaf.get(), host.c_str(), host.size(), 0, nullptr), 1);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(leaf.get()), certificateKey.get()), 1);
    // The challenge certificate carried the key authorization's digest; it was
    // made available before Pebble's three handshakes and dropped afterwards.
    EXPECT_EQ(responder_.Prepares(), round);
    EXPECT_EQ(responder_.Cleanups(), round);
    EXPECT_EQ(responder_.Installed(), 0U);
    EXPECT_GE(responder_.Handshakes(), 3 * round);
    EXPECT_EQ(responder_.Digests().back().size(), 32U);
    // The account is registered for the first issuance only (a refused nonce
    // may make that more than one request).
    std::size_t now = count(pebble->Log(), "POST /sign-me-up");
    if (round == 1) {
      EXPECT_GE(now, 1U);
    } else {
      EXPECT_EQ(now, registrations);
    }
    registrations = now;
  }
}

TEST_F(AcmeClientTest, RepeatsRequestsWhoseNonceIsRefused) {
  PebbleOptions options;
  options.nonceReject = 40;
  auto pebble = startPebble(options);
  AcmeClient client(*http_, pebble->DirectoryUrl(), UserAgent);
  ObtainResult result = Obtain(client, NewP256(), responder_.Hooks());
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.chainDer.size(), 2U);
}

TEST_F(AcmeClientTest, AnAccountThatExistsAlreadyServesAsWell) {
  auto pebble = startPebble();
  KeyPtr accountKey = NewP256();
  // Two clients, as in two runs of the node: the second registers the same key again.
  for (int run = 0; run < 2; ++run) {
    AcmeClient client(*http_, pebble->DirectoryUrl(), UserAgent);
    ObtainResult result = Obtain(client, accountKey, responder_.Hooks());
    EXPECT_EQ(result.error, "") << run;
  }
  EXPECT_GE(count(pebble->Log(), "POST /sign-me-up"), 2U);
}

TEST_F(AcmeClientTest, AnOrderWithAValidAuthorizationIsReadyAtOnce) {
  PebbleOptions options;
  options.authzReuse = 100;
  auto pebble = startPebble(options);
  AcmeClient client(*http_, pebble->DirectoryUrl(), UserAgent);
  KeyPtr accountKey = NewP256();
  EXPECT_EQ(Obtain(client, accountKey, responder_.Hooks()).error, "");
  ObtainResult second = Obtain(client, accountKey, responder_.Hooks());
  EXPECT_EQ(second.error, "");
  EXPECT_EQ(second.chainDer.size(), 2U);
  // No challenge for the second order.
  EXPECT_EQ(responder_.Prepares(), 1);
}

TEST_F(AcmeClientTest, AChallengeThatFailsValidationIsAnsweredOnce) {
  auto pebble = startPebble();
  AcmeClient client(*http_, pebble->DirectoryUrl(), UserAgent);
  ObtainResult result = Obtain(client, NewP256(), responder_.Hooks(true));
  EXPECT_TRUE(result.chainDer.empty());
  EXPECT_NE(result.error.find("no usable challenge type"), std::string::npos) << result.error;
  // Pebble connected and refused the digest; the client started over with a
  // new order, whose new authorization it could not answer again.
  EXPECT_GE(responder_.Handshakes(), 1);
  EXPECT_EQ(responder_.Prepares(), 1);
  EXPECT_EQ(responder_.Cleanups(), 1);
  EXPECT_EQ(count(pebble->Log(), "POST /order-plz"), 2U);
}

TEST_F(AcmeClientTest, APreparationFailureLeavesNoPendingAuthorization) {
  auto pebble = startPebble();
  AcmeClient client(*http_, pebble->DirectoryUrl(), UserAgent);
  ObtainResult result = Obtain(client, NewP256(), responder_.Hooks(false, "disk full"));
  EXPECT_NE(result.error.find("disk full"), std::string::npos) << result.error;
  EXPECT_EQ(responder_.Handshakes(), 0);
  // Two orders with a pending authorization each (one, should Pebble reuse
  // it): read while authorizing, then read and deactivated by the background
  // task. Without that task there would be two requests.
  std::string log = pebble->Log();
  EXPECT_EQ(count(log, "POST /order-plz"), 2U);
  EXPECT_GE(count(log, "POST /authZ/"), 4U) << log;
}

TEST_F(AcmeClientTest, ChainOfFiveIsAcceptedAndOfSixRefused) {
  struct Case {
    int intermediates;
    std::size_t certificates;  // 0: refused
  };
  for (const Case c : {Case{4, 5}, Case{5, 0}}) {
    PebbleOptions options;
    options.chainLength = c.intermediates;
    auto pebble = startPebble(options);
    AcmeClient client(*http_, pebble->DirectoryUrl(), UserAgent);
    ObtainResult result = Obtain(client, NewP256(), responder_.Hooks());
    EXPECT_EQ(result.chainDer.size(), c.certificates) << c.intermediates << ": " << result.error;
    if (c.certificates == 0) {
      EXPECT_NE(result.error.find("more than 5 certificates"), std::string::npos) << result.error;
    }
  }
}

class AcmeDirectoryTest : public testing::Test {
 protected:
  httpclient::Client http_;
  Responder responder_;
};

TEST_F(AcmeDirectoryTest, ADirectoryWithoutNewOrderIsRefused) {
  http::Router router;
  std::string userAgent;
  router.Handle("/dir", [&](http::Request& request, http::Response& response) -> http::Task<void> {
    userAgent = std::string(request.Header("User-Agent"));
    co_await response.Write(std::string_view(
        R"({"newNonce":"http://127.0.0.1:1/nonce","newAccount":"http://127.0.0.1:1/acct"})"));
  });
  http::ServerSettings settings;
  settings.threads = 1;
  vorn::test::ServerFixture server(router, settings);
  AcmeClient client(http_, "http://127.0.0.1:" + std::to_string(server.Port()) + "/dir", UserAgent);
  ObtainResult result = Obtain(client, NewP256(), responder_.Hooks());
  EXPECT_TRUE(result.chainDer.empty());
  EXPECT_NE(result.error.find("newOrder"), std::string::npos) << result.error;
  EXPECT_EQ(responder_.Prepares(), 0);
  EXPECT_EQ(userAgent, UserAgent);
}

// A directory server that answers its first `failures` requests with the given
// status (and Retry-After when given), and every later one with a directory
// that has no newOrder.
class FlakyDirectory {
 public:
  FlakyDirectory(int failures, int status, std::string retryAfter) {
    router_.Handle("/dir", [=, this](http::Request&, http::Response& response) -> http::Task<void> {
      if (requests_++ < failures) {
        response.SetStatus(static_cast<http::Status>(status));
        if (!retryAfter.empty()) response.Header().set("Retry-After", retryAfter);
        co_await response.Write(std::string_view(
            R"({"type":"urn:ietf:params:acme:error:serverInternal","detail":"try later"})"));
        co_return;
      }
      co_await response.Write(std::string_view(
          R"({"newNonce":"http://127.0.0.1:1/nonce","newAccount":"http://127.0.0.1:1/acct"})"));
    });
    http::ServerSettings settings;
    settings.threads = 1;
    server_ = std::make_unique<vorn::test::ServerFixture>(router_, settings);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/dir"; }
  int Requests() const { return requests_; }

 private:
  http::Router router_;
  std::atomic<int> requests_{0};
  std::unique_ptr<vorn::test::ServerFixture> server_;
};

TEST_F(AcmeDirectoryTest, ServerErrorsAndRateLimitsAreRepeatedOtherClientErrorsEndIt) {
  struct Case {
    int status;
    const char* retryAfter;
    int requests;  // that the directory gets: 3 when both failures are repeated
  };
  const Case cases[] = {
      {503, "0", 3}, {500, "0", 3}, {429, "0", 3}, {400, "", 1}, {403, "", 1}, {404, "", 1},
  };
  for (const auto& c : cases) {
    FlakyDirectory directory(2, c.status, c.retryAfter);
    AcmeClient client(http_, directory.Url(), UserAgent);
    ObtainResult result = Obtain(client, NewP256(), responder_.Hooks());
    EXPECT_EQ(directory.Requests(), c.requests) << c.status;
    std::string expected = c.requests == 3 ? "newOrder" : "status " + std::to_string(c.status);
    EXPECT_NE(result.error.find(expected), std::string::npos) << c.status << ": " << result.error;
  }
}

TEST_F(AcmeDirectoryTest, RepetitionsStopAtTheDeadline) {
  FlakyDirectory directory(1000, 503, "1");
  AcmeClient client(http_, directory.Url(), UserAgent);
  ObtainResult result = Obtain(client, NewP256(), responder_.Hooks(), NewP256(), Host, 3s);
  EXPECT_NE(result.error.find("deadline passed"), std::string::npos) << result.error;
  EXPECT_NE(result.error.find("status 503"), std::string::npos) << result.error;
}

TEST_F(AcmeDirectoryTest, AnUnreachableDirectoryEndsAtOnce) {
  // A port that nothing listens on: the connection is refused, and a request
  // without any reply is not repeated.
  AcmeClient client(http_, "https://127.0.0.1:" + std::to_string(vorn::test::FreePort()) + "/dir",
                    UserAgent);
  ObtainResult result = Obtain(client, NewP256(), responder_.Hooks());
  EXPECT_TRUE(result.chainDer.empty());
  EXPECT_NE(result.error.find("directory"), std::string::npos) << result.error;
  EXPECT_EQ(responder_.Prepares(), 0);
}

}  // namespace
}  // namespace vorn::acme
