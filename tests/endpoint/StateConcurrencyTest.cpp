// Uploads store results while full-and-clear state documents are taken: every
// stored result is reported exactly once, by one document or by the cache
// that remains. Runs under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "endpoint/Routes.h"
#include "support/TestSupport.h"
#include "support/TokenService.h"

namespace vorn::endpoint {
namespace {

using namespace vorn::test;

TEST(StateConcurrency, EveryResultReportedExactlyOnce) {
  TokenService service;
  // Full and clear together make each state document list the stored results and empty the cache.
  service.SetReply({200, R"({"success":true,"data":{"valid":true,"full":true,"clear":true}})"});
  // The capacity of 1000 exceeds the 4 * 40 = 160 results, so a missing key cannot be put down to
  // a full cache.
  cache::Cache cache(1000);
  const httpclient::Client client;
  http::Router router;
  ASSERT_FALSE(processEndpoints(router, false, service.Url(), "", false, "", "", cache, client));
  http::ServerSettings settings;
  settings.threads = 2;
  ServerFixture node(router, settings);

  constexpr int uploaders = 4;
  constexpr int uploadsEach = 40;
  std::atomic<int> uploadsLeft = uploaders;
  std::vector<std::thread> threads;
  for (int t = 0; t < uploaders; ++t) {
    threads.emplace_back([&, t] {
      RawClient c("127.0.0.1", node.Port());
      for (int i = 0; i < uploadsEach; ++i) {
        // Every second character of r makes the key.
        std::string r;
        // For t = 1 and i = 12 this gives "-1-_-1-2" and, with the two trailing characters, the
        // key "1_12". Each upload thus has a key of its own.
        for (char ch : std::to_string(t) + "_" + std::to_string(i)) r += std::string("-") + ch;
        r += "zz";
        // The body has to contain r, the marker that is searched for; otherwise there is no record
        // to store.
        const std::string body = "--" + r;
        c.Send("POST /upload?r=" + r + " HTTP/1.1\r\nHost: n\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
        auto response = c.ReadResponse();
        // A failed assertion leaves only this lambda and skips the countdown below. The state
        // threads then end at their limit of 400 documents.
        ASSERT_TRUE(response);
        ASSERT_EQ(response->status, 200);
      }
      --uploadsLeft;
    });
  }

  // Guards the counts, which both state threads update.
  std::mutex mu;
  std::map<std::string, int> reported;
  const auto collect = [&](const std::string& document) {
    // With exceptions turned off, malformed text yields a discarded value, which fails the object
    // check below.
    auto parsed = nlohmann::json::parse(document, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << document;
    ASSERT_TRUE(parsed.contains("cache"));
    std::lock_guard lock(mu);
    if (parsed.contains("speedtests")) {
      for (const auto& [key, record] : parsed["speedtests"].items()) ++reported[key];
    }
  };
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      RawClient c("127.0.0.1", node.Port());
      // Bounded: at most 400 documents per thread, ending once uploads are done.
      for (int n = 0; n < 400 && uploadsLeft > 0; ++n) {
        c.Send("GET /state HTTP/1.1\r\nHost: n\r\nX-Vorn-Token: t\r\n\r\n");
        auto response = c.ReadResponse(false, 30s);
        ASSERT_TRUE(response);
        ASSERT_EQ(response->status, 200);
        collect(response->body);
      }
    });
  }
  // All threads must have ended before the cache's remainder is added and the counts are read
  // without the lock.
  for (auto& thread : threads) thread.join();

  for (const auto& [key, record] : cache.GetAll()) ++reported[key];
  // The number of keys shows that no result was lost; the count of 1 for each key shows that none
  // was reported twice.
  EXPECT_EQ(reported.size(), static_cast<std::size_t>(uploaders * uploadsEach));
  for (const auto& [key, count] : reported) EXPECT_EQ(count, 1) << key;
}

}  // namespace
}  // namespace vorn::endpoint
