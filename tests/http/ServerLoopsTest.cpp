// The server's accept path and its event loops: how accepted connections are
// shared out, and that each is counted from its start to its end.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/MemoryTrim.h"
#include "http/OpenCount.h"
#include "http/Request.h"
#include "http/Response.h"
#include "http/Router.h"
#include "support/TestSupport.h"

namespace vorn::http {
namespace {

using namespace vorn::test;

// "/thread" answers with an identity of the thread that serves it.
Router threadRouter() {
  Router router;
  auto refusal = router.Handle("/thread", [](Request&, Response& response) -> Task<void> {
    co_await response.Write(
        std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  });
  if (refusal) throw std::logic_error(*refusal);
  // "/body" reads the request's body whole before it answers.
  refusal = router.Handle("/body", [](Request& request, Response& response) -> Task<void> {
    ErrorCode ec = co_await request.DiscardBody();
    co_await response.Write(ec ? "body cut" : "body read");
  });
  if (refusal) throw std::logic_error(*refusal);
  return router;
}

// Waits (at most 5 s) until `count` connections are open.
bool openBecomes(std::size_t count) {
  for (int i = 0; i < 500 && OpenCount::Now() != count; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return OpenCount::Now() == count;
}

class ServerLoopsTest : public testing::TestWithParam<std::string> {
 protected:
  ServerLoopsTest() : server_(router_, twoLoops(), GetParam()) {}

  std::unique_ptr<RawClient> connect() const {
    auto client = std::make_unique<RawClient>(GetParam(), server_.Port());
    EXPECT_TRUE(client->Connected());
    return client;
  }

  // The thread that serves a request on this connection.
  static std::string servingThread(RawClient& client) {
    if (!client.Send("GET /thread HTTP/1.1\r\nHost: x\r\n\r\n")) return "send failed";
    auto response = client.ReadResponse();
    return response && response->status == 200 ? response->body : "no answer";
  }

 private:
  static ServerSettings twoLoops() {
    ServerSettings settings;
    settings.threads = 2;
    return settings;
  }

  Router router_ = threadRouter();
  ServerFixture server_;
};

INSTANTIATE_TEST_SUITE_P(Loopback, ServerLoopsTest, testing::ValuesIn(LoopbackHosts),
                         [](const auto& info) { return LoopbackName(info.param); });

TEST_P(ServerLoopsTest, ConnectionsTakeTheLoopsInTurn) {
  // Accepted one after another, four connections land on the two loops in
  // turn, and every request of a connection is served by its loop's thread.
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<std::string> threads;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(connect());
    threads.push_back(servingThread(*clients.back()));
  }
  EXPECT_NE(threads[0], threads[1]);
  EXPECT_EQ(threads[0], threads[2]);
  EXPECT_EQ(threads[1], threads[3]);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(servingThread(*clients[i]), threads[i]) << i;
}

TEST_P(ServerLoopsTest, ABurstOfConnectionsIsSharedOutInTurn) {
  // Six clients connect before any is accepted, as a browser's parallel
  // transfers do. They are shared out one at a time in turn, so both loops
  // serve three. The requests go out in the reverse order: a connection's
  // loop follows from the order it was accepted in.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 6; ++i) clients.push_back(connect());
  std::vector<std::string> threads(clients.size());
  for (int i = 5; i >= 0; --i) threads[i] = servingThread(*clients[i]);
  EXPECT_NE(threads[0], threads[1]);
  for (int i = 2; i < 6; ++i) EXPECT_EQ(threads[i], threads[i % 2]) << i;
}

TEST_P(ServerLoopsTest, ConnectionsAreCountedUntilTheyEnd) {
  const std::size_t before = OpenCount::Now();
  std::vector<std::unique_ptr<RawClient>> clients;
  // Three kept alive after a request, one silent from the start.
  for (int i = 0; i < 3; ++i) {
    clients.push_back(connect());
    EXPECT_NE(servingThread(*clients.back()), "no answer");
  }
  clients.push_back(connect());
  EXPECT_TRUE(openBecomes(before + 4)) << OpenCount::Now();
  clients.clear();
  EXPECT_TRUE(openBecomes(before)) << OpenCount::Now();

  // A client that only half-closes is ended by the server.
  auto halfClosed = connect();
  EXPECT_NE(servingThread(*halfClosed), "no answer");
  halfClosed->ShutdownWrite();
  EXPECT_TRUE(halfClosed->ClosedWithin(5s));
  EXPECT_TRUE(openBecomes(before)) << OpenCount::Now();
}

TEST_P(ServerLoopsTest, AClientThatResetsBehindItsBytesIsEndedAtOnce) {
  // After a first request, the client sends the start of its next one and
  // resets the connection right behind it. The wait between requests reads
  // those bytes in one go, and the kernel counts nothing left to read: the
  // reset is not counted, and no readiness will report it later. The
  // connection must end now, not at the header or body deadline (a minute).
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"cut head", "GET /thread HTTP/1.1\r\nHo"},
      {"head of a body", "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = OpenCount::Now();
    auto client = connect();
    EXPECT_NE(servingThread(*client), "no answer");
    ASSERT_TRUE(openBecomes(before + 1)) << OpenCount::Now();
    ASSERT_TRUE(client->Send(c.bytes));
    client->Reset();
    EXPECT_TRUE(openBecomes(before)) << OpenCount::Now();
  }
}

TEST(MemoryTrimTest, TrimsOnlyOnceABurstHasPassed) {
  struct Case {
    std::size_t peak;
    std::size_t now;
    bool passed;
  };
  const Case cases[] = {
      {0, 0, false},   {5, 0, false},     {31, 0, false},     {32, 0, true},    {64, 32, true},
      {64, 33, false}, {1000, 500, true}, {1000, 501, false}, {10000, 0, true}, {40, 20, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BurstHasPassed(c.peak, c.now), c.passed) << c.peak << " -> " << c.now;
  }
}

}  // namespace
}  // namespace vorn::http
