#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "httpclient/Client.h"
#include "httpclient/Fetching.h"
#include "httpclient/TestService.h"

namespace {

namespace net = boost::asio;
using namespace vorn::test;
using vorn::httpclient::Client;
using vorn::httpclient::Request;
using vorn::httpclient::Result;

std::size_t threadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// Starts `count` exchanges with /gather on the loop; each result lands in `results`.
void spawnGathering(net::io_context& loop, const Client& client, const TestService& service,
                    int count, int gatherTotal, std::vector<Result>& results) {
  results.resize(results.size() + static_cast<std::size_t>(count));
  std::size_t first = results.size() - static_cast<std::size_t>(count);
  for (int i = 0; i < count; ++i) {
    Request request = Get(service.Url("/gather?n=" + std::to_string(gatherTotal)));
    request.timeout = std::chrono::seconds(60);
    net::co_spawn(net::make_strand(loop), client.Fetch(std::move(request)),
                  [&results, index = first + static_cast<std::size_t>(i)](
                      std::exception_ptr, Result result) { results[index] = std::move(result); });
  }
}

void expectAllGathered(const std::vector<Result>& results) {
  std::size_t gathered = 0;
  for (const auto& result : results) {
    if (result.reply && result.reply->body == "gathered") ++gathered;
  }
  EXPECT_EQ(gathered, results.size());
  for (const auto& result : results) {
    if (!result.reply || result.reply->body != "gathered") {
      ADD_FAILURE() << "for example: " << Describe(result);
      break;
    }
  }
}

// The service answers none of them until all have arrived: they can only
// complete if they all wait at once. One thread drives them all, and the
// process gains no thread per exchange.
TEST(HttpClientConcurrency, ManyExchangesWaitAtOnceOnOneThread) {
  constexpr int count = 200;
  TestService service("127.0.0.1");
  Client client;
  net::io_context loop;
  std::vector<Result> results;
  spawnGathering(loop, client, service, count, count, results);
  std::size_t threadsBefore = threadCount();
  std::size_t threadsMost = threadsBefore;
  // Samples the thread count while the exchanges wait.
  net::co_spawn(
      loop,
      [&]() -> net::awaitable<void> {
        net::steady_timer timer(loop);
        for (int i = 0; i < 3000 && service.RequestCount() < count; ++i) {
          threadsMost = std::max(threadsMost, threadCount());
          timer.expires_after(std::chrono::milliseconds(10));
          co_await timer.async_wait(net::use_awaitable);
        }
        threadsMost = std::max(threadsMost, threadCount());
      },
      net::detached);
  loop.run_for(std::chrono::seconds(60));
  expectAllGathered(results);
  EXPECT_EQ(service.RequestCount(), static_cast<std::size_t>(count));
  EXPECT_LT(threadsMost, threadsBefore + 10) << "threads before: " << threadsBefore;
}

// One client shared by several loops, each on its own thread, and a loop run
// by several threads at once.
TEST(HttpClientConcurrency, OneClientServesSeveralLoopsAndThreads) {
  constexpr int loops = 3;
  constexpr int perLoop = 20;
  constexpr int sharedLoopExchanges = 30;
  constexpr int total = loops * perLoop + sharedLoopExchanges;
  TestService service("127.0.0.1");
  Client client;
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::vector<std::vector<Result>> results(loops + 1);
  for (int i = 0; i <= loops; ++i) {
    contexts.push_back(std::make_unique<net::io_context>());
    spawnGathering(*contexts.back(), client, service, i < loops ? perLoop : sharedLoopExchanges,
                   total, results[static_cast<std::size_t>(i)]);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < loops; ++i) {
    threads.emplace_back(
        [&, i] { contexts[static_cast<std::size_t>(i)]->run_for(std::chrono::seconds(60)); });
  }
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] { contexts.back()->run_for(std::chrono::seconds(60)); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& some : results) expectAllGathered(some);
  EXPECT_EQ(service.RequestCount(), static_cast<std::size_t>(total));
}

// The task carries all it needs: the client may be gone before it runs.
TEST(HttpClientLifetime, ExchangeOutlivesItsClient) {
  TestService service("::1");
  net::io_context loop;
  std::optional<Result> result;
  {
    Client client;
    net::co_spawn(loop, client.Fetch(Get(service.Url("/hold?ms=100"))),
                  [&](std::exception_ptr, Result r) { result = std::move(r); });
  }
  loop.run_for(std::chrono::seconds(30));
  ASSERT_TRUE(result);
  ASSERT_TRUE(result->reply) << Describe(*result);
  EXPECT_EQ(result->reply->body, "held");
}

// A loop destroyed with exchanges still waiting ends them: the waiting
// coroutines are destroyed without being resumed, and nothing is left behind
// (AddressSanitizer would report a leak or a use after free).
TEST(HttpClientLifetime, LoopDestroyedWithExchangesPending) {
  constexpr int count = 10;
  TestService service("127.0.0.1");
  Client client;
  auto owned = std::make_shared<int>(0);
  int completed = 0;
  {
    net::io_context loop;
    for (int i = 0; i < count; ++i) {
      net::co_spawn(
          loop,
          [&client, &service, &completed, owned]() -> net::awaitable<void> {
            Result result = co_await client.Fetch(Get(service.Url("/hold?ms=30000")));
            ++completed;
          },
          net::detached);
    }
    for (int i = 0; i < 1000 && service.RequestCount() < count; ++i) {
      loop.run_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(service.RequestCount(), static_cast<std::size_t>(count));
  }
  EXPECT_EQ(completed, 0);
  EXPECT_EQ(owned.use_count(), 1);

  // Another loop, afterwards, works as before.
  Result result = FetchOne(client, Get(service.Url("/reply?body=again")));
  ASSERT_TRUE(result.reply) << Describe(result);
  EXPECT_EQ(result.reply->body, "again");
}

}  // namespace
