// Issuances that share one ACME client from several threads at once.

#include <gtest/gtest.h>

#include <thread>

#include "acme/AcmeClient.h"
#include "acme/AcmeTestSupport.h"
#include "httpclient/Client.h"
#include "support/Pebble.h"

namespace vorn::acme {
namespace {

using namespace vorn::acme::test;
using vorn::test::Pebble;
using vorn::test::PebbleOptions;

// Issuances for two names at once, each on an event loop and thread of its
// own, share one client: its nonces and its account.
TEST(AcmeClientConcurrencyTest, ConcurrentIssuancesShareOneClient) {
  Responder responder;
  PebbleOptions options;
  options.tlsPort = responder.Port();
  options.nonceReject = 20;
  Pebble pebble(options);
  httpclient::Client http(httpclient::ClientOptions{pebble.CaFile(), ""});
  AcmeClient client(http, pebble.DirectoryUrl(), UserAgent);
  KeyPtr accountKey = NewP256();
  const std::vector<std::string> hosts = {"a.vorn.test", "b.vorn.test"};
  std::vector<ObtainResult> results(hosts.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    threads.emplace_back([&, i] {
      results[i] = Obtain(client, accountKey, responder.Hooks(), NewP256(), hosts[i]);
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    EXPECT_EQ(results[i].error, "") << hosts[i];
    EXPECT_EQ(results[i].chainDer.size(), 2U) << hosts[i];
  }
  EXPECT_EQ(responder.Prepares(), 2);
}

}  // namespace
}  // namespace vorn::acme
