// The server's accept path and its event loops: how accepted connections are
// shared out, that the loops keep their address to themselves, and that each
// connection is counted from its start to its end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "http/MemoryTrim.h"
#include "http/OpenCount.h"
#include "http/Request.h"
#include "http/Response.h"
#include "http/Router.h"
#include "http/Server.h"
#include "support/TestSupport.h"

namespace vorn::http {
namespace {

using namespace vorn::test;

// Set while "/busy" holds its loop's thread, and what ends it.
std::atomic<bool> busyRunning{false};
std::atomic<bool> busyRelease{false};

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
  // "/busy" keeps its loop's thread to itself until released (at most 10 s),
  // as a long computation would.
  refusal = router.Handle("/busy", [](Request&, Response& response) -> Task<void> {
    busyRunning = true;
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!busyRelease && std::chrono::steady_clock::now() < end) {
    }
    busyRunning = false;
    co_await response.Write("released");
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

// A server with the thread routes on the address under test, and its clients.
class LoopsTest : public testing::TestWithParam<std::string> {
 protected:
  explicit LoopsTest(ServerSettings settings) : server_(router_, settings, GetParam()) {}

  unsigned short port() const { return server_.Port(); }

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

  static ServerSettings loops(unsigned threads, unsigned perListener) {
    ServerSettings settings;
    settings.threads = threads;
    settings.loopsPerListener = perListener;
    return settings;
  }

 private:
  Router router_ = threadRouter();
  ServerFixture server_;
};

// Two loops on one listening socket.
class ServerLoopsTest : public LoopsTest {
 protected:
  ServerLoopsTest() : LoopsTest(loops(2, 2)) {}
};

INSTANTIATE_TEST_SUITE_P(Loopback, ServerLoopsTest, testing::ValuesIn(LoopbackHosts),
                         [](const auto& info) { return LoopbackName(info.param); });

TEST_P(ServerLoopsTest, NewConnectionsGoToTheLoopWithFewest) {
  // Whichever loop is free first takes a connection, and when both are
  // idle either may: only the hand-over to the loop with fewer open
  // connections makes the loops share long transfers evenly.
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<std::string> threads;
  std::map<std::string, int> served;
  auto open = [&] {
    clients.push_back(connect());
    threads.push_back(servingThread(*clients.back()));
    return threads.back();
  };
  for (int i = 0; i < 4; ++i) ++served[open()];
  ASSERT_EQ(served.size(), 2U);
  for (const auto& [thread, count] : served) EXPECT_EQ(count, 2) << thread;
  // Every request of a connection is served by its loop's thread.
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(servingThread(*clients[i]), threads[i]) << i;
  }

  // Once the connections of one loop have gone, the next two go there.
  const std::string emptied = threads[0];
  const std::size_t before = OpenCount::Now();
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (threads[i] == emptied) clients[i].reset();
  }
  ASSERT_TRUE(openBecomes(before - 2)) << OpenCount::Now();
  EXPECT_EQ(open(), emptied);
  EXPECT_EQ(open(), emptied);
}

TEST_P(ServerLoopsTest, ABurstOfConnectionsIsServedByBothLoops) {
  // Six clients connect before any is accepted, as a browser's parallel
  // transfers do, and all are served, on both loops.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 6; ++i) clients.push_back(connect());
  std::set<std::string> threads;
  for (int i = 5; i >= 0; --i) {
    std::string thread = servingThread(*clients[i]);
    EXPECT_NE(thread, "no answer") << i;
    threads.insert(thread);
  }
  EXPECT_EQ(threads.size(), 2U);
}

TEST_P(ServerLoopsTest, AFreeLoopTakesNewConnectionsWhileTheOtherIsBusy) {
  // One loop is held by a request that keeps its thread. The loops wait on
  // one listening socket, as a TLS server's do, so new connections are taken
  // by the free loop at once; none waits for the busy one, whichever loop the
  // kernel's hash of the connection's addresses would have named.
  busyRelease = false;
  struct Release {
    ~Release() { busyRelease = true; }
  } releaseAtEnd;
  auto busy = connect();
  ASSERT_TRUE(busy->Send("GET /busy HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 500 && !busyRunning; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(busyRunning) << "the busy request never started";
  for (int i = 0; i < 8; ++i) {
    auto client = connect();
    ASSERT_TRUE(client->Send("GET /thread HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto response = client->ReadResponse(false, 3s);
    ASSERT_TRUE(response && response->status == 200)
        << "connection " << i << " waited for the busy loop";
    // Gone before the next arrives, so that the loops' counts of open
    // connections never send the next one to the busy loop.
    client.reset();
    ASSERT_TRUE(openBecomes(1)) << OpenCount::Now();
  }
  busyRelease = true;
  auto released = busy->ReadResponse();
  ASSERT_TRUE(released);
  EXPECT_EQ(released->body, "released");
}

// One loop alone, so that connections can pile up while it is busy.
class SingleLoopTest : public LoopsTest {
 protected:
  SingleLoopTest() : LoopsTest(loops(1, 1)) {}
};

INSTANTIATE_TEST_SUITE_P(Loopback, SingleLoopTest, testing::ValuesIn(LoopbackHosts),
                         [](const auto& info) { return LoopbackName(info.param); });

TEST_P(SingleLoopTest, ConnectionsThatPiledUpAreAllTaken) {
  // While the loop is held, the kernel completes connections that nobody
  // accepts. Once it is free, the loop must take every one of them, more
  // than it takes in a row, before any client sends a byte.
  busyRelease = false;
  struct Release {
    ~Release() { busyRelease = true; }
  } releaseAtEnd;
  const std::size_t before = OpenCount::Now();
  auto busy = connect();
  ASSERT_TRUE(busy->Send("GET /busy HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 500 && !busyRunning; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(busyRunning) << "the busy request never started";
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 24; ++i) waiting.push_back(connect());
  busyRelease = true;
  ASSERT_TRUE(busy->ReadResponse());
  EXPECT_TRUE(openBecomes(before + 1 + waiting.size())) << OpenCount::Now() - before;
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    ASSERT_TRUE(waiting[i]->Send("GET /thread HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
    auto response = waiting[i]->ReadResponse(false, 5s);
    EXPECT_TRUE(response && response->status == 200) << "connection " << i << " was never taken";
  }
}

TEST_P(ServerLoopsTest, AnotherServerCannotTakeTheAddress) {
  // The loops share their address among themselves only: a second server on
  // the same port is refused, as a second node started by mistake must be.
  Router router;
  ServerSettings settings;
  settings.threads = 2;
  Server other(router, settings);
  std::string error = other.Listen(JoinHostPort(GetParam(), port()));
  EXPECT_THAT(error, testing::HasSubstr("in use"));
}

// The server's end of a connection whose client end is `client`: the
// process's socket whose peer is the client's own address, or -1.
int serverEndOf(int client) {
  sockaddr_storage own{};
  socklen_t ownLength = sizeof own;
  if (::getsockname(client, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0) return -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    if (fd == client || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
      continue;
    }
    if (peerLength == ownLength && std::memcmp(&peer, &own, ownLength) == 0) return fd;
  }
  return -1;
}

struct GroupCase {
  unsigned loops;
  unsigned perListener;
  std::size_t sockets;
};

class ListenerGroupsTest : public testing::TestWithParam<std::tuple<std::string, GroupCase>> {};

// Loops share a listening socket in groups of the size set, or have one each,
// and the sockets share the port. Every loop still serves connections, each
// with Nagle's algorithm off, and the port stays the server's alone.
TEST_P(ListenerGroupsTest, LoopsShareSocketsInSmallGroups) {
  const auto& [host, groupCase] = GetParam();
  Router router = threadRouter();
  ServerSettings settings;
  settings.threads = groupCase.loops;
  settings.loopsPerListener = groupCase.perListener;
  ServerFixture server(router, settings, host);
  EXPECT_EQ(ListeningSocketInodes(server.Port()).size(), groupCase.sockets);

  std::vector<std::unique_ptr<RawClient>> clients;
  std::map<std::string, int> served;
  for (unsigned i = 0; i < 2 * groupCase.loops; ++i) {
    clients.push_back(std::make_unique<RawClient>(host, server.Port()));
    ASSERT_TRUE(clients.back()->Connected());
    ASSERT_TRUE(clients.back()->Send("GET /thread HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto response = clients.back()->ReadResponse();
    ASSERT_TRUE(response && response->status == 200) << i;
    ++served[response->body];
    // Nagle's algorithm is off on every connection, as its listening socket
    // passes it on.
    int end = serverEndOf(clients.back()->Fd());
    ASSERT_GE(end, 0) << "no server end found for connection " << i;
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    ASSERT_EQ(::getsockopt(end, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_EQ(noDelay, 1) << "connection " << i;
  }
  EXPECT_EQ(served.size(), groupCase.loops);
  for (const auto& [thread, count] : served) EXPECT_EQ(count, 2) << thread;

  Router otherRouter;
  Server other(otherRouter, settings);
  EXPECT_THAT(other.Listen(JoinHostPort(host, server.Port())), testing::HasSubstr("in use"));
}

INSTANTIATE_TEST_SUITE_P(Loopback, ListenerGroupsTest,
                         testing::Combine(testing::ValuesIn(LoopbackHosts),
                                          testing::Values(GroupCase{1, 4, 1}, GroupCase{4, 4, 1},
                                                          GroupCase{5, 4, 2}, GroupCase{9, 4, 3},
                                                          GroupCase{2, 1, 2}, GroupCase{3, 1, 3})),
                         [](const auto& info) {
                           const GroupCase& c = std::get<1>(info.param);
                           return LoopbackName(std::get<0>(info.param)) + "_" +
                                  std::to_string(c.loops) + "loops_" +
                                  std::to_string(c.perListener) + "each";
                         });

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

// The server starts a loop for each core it may run on, not for each core
// of the machine: under a narrower affinity mask the loops would only take
// turns on the same cores.
TEST(UsableCoresTest, CountsTheCoresOfTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
  }
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(UsableCores(), allowed.size());
  // Each count runs on a thread of its own, whose mask it narrows.
  for (std::size_t count : {std::size_t{1}, std::size_t{2}}) {
    if (count > allowed.size()) continue;
    SCOPED_TRACE(testing::Message() << count << " cores");
    unsigned seen = 0;
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < count; ++i) CPU_SET(allowed[i], &some);
      if (::sched_setaffinity(0, sizeof some, &some) == 0) seen = UsableCores();
    }).join();
    EXPECT_EQ(seen, count);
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
