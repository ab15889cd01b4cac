#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "http/ChunkedBody.h"
#include "http/Router.h"
#include "support/TestSupport.h"

namespace vorn::http {
namespace {

using namespace vorn::test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---------------------------------------------------------------------------
// Test handlers and what they report.

// What a handler saw of its own run, which the client cannot observe: how far
// it got and how its body reads or writes ended.
struct Report {
  std::string route;
  std::size_t count = 0;  // body bytes read, or chunks written
  ErrorCode error;
  Clock::time_point at;
};

// Reports from handlers running on the server's threads, for the test thread.
class Reports {
 public:
  void Add(std::string route, std::size_t count, ErrorCode error) {
    std::lock_guard lock(mutex_);
    reports_.push_back({std::move(route), count, error, Clock::now()});
    changed_.notify_all();
  }

  // The first report of the route, waiting for it at most `limit`.
  std::optional<Report> WaitFor(std::string_view route, milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    std::optional<Report> found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& r : reports_) {
        if (r.route == route) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::size_t Count(std::string_view route) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        reports_.begin(), reports_.end(), [route](const Report& r) { return r.route == route; }));
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Report> reports_;
};

std::size_t queryNumber(Request& request, std::string_view name, std::size_t otherwise) {
  std::string_view text = request.QueryParams().Get(name);
  std::size_t value = otherwise;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Reads the request body into `into`, at most `limit` bytes; the error of the
// read that failed, or none when the body ended (or the limit was reached).
Task<ErrorCode> readBody(Request& request, std::string& into,
                         std::size_t limit = std::numeric_limits<std::size_t>::max()) {
  std::array<char, 4096> buffer{};
  while (into.size() < limit) {
    std::size_t want = std::min(buffer.size(), limit - into.size());
    BodyRead read = co_await request.ReadBody(net::buffer(buffer.data(), want));
    into.append(buffer.data(), read.size);
    if (read.error) co_return read.error;
    if (read.size == 0) break;
  }
  co_return ErrorCode{};
}

// The routes every server test runs against:
//   /echo           reads the whole body and writes it back (no Content-Type,
//                   so it is sniffed); a failed read answers 400, as the
//                   upload handler does
//   /stream?n=&size= writes n chunks of `size` bytes, chunk i filled with the
//                   letter 'a' + i % 26, stopping at the first failed write
//   /empty          writes nothing
//   /partial?n=     reads the first n body bytes only
//   /ignore         never touches the body
//   /throw?after=   writes `after` bytes, then throws
//   /typed          sets its own Content-Type, then writes HTML
//   /known?typed=&size= names its body's type ahead instead of having it sniffed
//   /target         writes the request target, as a request's identity
//   /count          counts its runs: a request smuggled inside a body lands here
//   /write-then-read writes more than the hold-back buffer, then reads the body
//   /slow?n=&pause= writes n pieces that each go out at once, pausing between them
Router testRouter(Reports& reports) {
  Router router;
  auto add = [&router](std::string_view pattern, Handler handler) {
    auto refusal = router.Handle(pattern, std::move(handler));
    if (refusal) throw std::logic_error(*refusal);
  };
  add("/echo", [&reports](Request& request, Response& response) -> Task<void> {
    std::string body;
    ErrorCode ec = co_await readBody(request, body);
    reports.Add("/echo", body.size(), ec);
    if (ec) {
      response.SetStatus(Status::bad_request);
      std::string text = "body read failed: " + ec.message();
      co_await response.Write(text);
      co_return;
    }
    co_await response.Write(body);
  });
  add("/stream", [&reports](Request& request, Response& response) -> Task<void> {
    std::size_t n = queryNumber(request, "n", 1);
    std::string chunk(queryNumber(request, "size", 1024), 'a');
    std::size_t written = 0;
    ErrorCode ec;
    for (; written < n; ++written) {
      std::fill(chunk.begin(), chunk.end(), static_cast<char>('a' + written % 26));
      if ((ec = co_await response.Write(chunk))) break;
    }
    reports.Add("/stream", written, ec);
  });
  add("/empty", [](Request&, Response&) -> Task<void> { co_return; });
  add("/partial", [&reports](Request& request, Response& response) -> Task<void> {
    std::string body;
    ErrorCode ec = co_await readBody(request, body, queryNumber(request, "n", 1));
    reports.Add("/partial", body.size(), ec);
    co_await response.Write("read " + std::to_string(body.size()));
  });
  add("/ignore", [&reports](Request&, Response& response) -> Task<void> {
    reports.Add("/ignore", 0, {});
    co_await response.Write(std::string_view("ignored"));
  });
  add("/throw", [](Request& request, Response& response) -> Task<void> {
    std::string text(queryNumber(request, "after", 0), 'x');
    co_await response.Write(text);
    throw std::runtime_error("test handler failure");
  });
  add("/typed", [](Request&, Response& response) -> Task<void> {
    response.Header().set(bhttp::field::content_type, "application/x-test");
    co_await response.Write(std::string_view("<html><body>typed</body></html>"));
  });
  // A handler that knows its body's type ahead; typed=1 also sets the field,
  // and size= gives the body's length (plain words, which sniff as text).
  add("/known", [](Request& request, Response& response) -> Task<void> {
    response.SetBodyType("application/x-known");
    if (queryNumber(request, "typed", 0) == 1) {
      response.Header().set(bhttp::field::content_type, "application/x-test");
    }
    co_await response.Write(std::string(queryNumber(request, "size", 11), 'w'));
  });
  add("/target", [](Request& request, Response& response) -> Task<void> {
    co_await response.Write(request.Target());
  });
  add("/count", [&reports](Request&, Response& response) -> Task<void> {
    reports.Add("/count", 0, {});
    co_await response.Write(std::string_view("counted"));
  });
  add("/write-then-read", [&reports](Request& request, Response& response) -> Task<void> {
    std::string head(Response::holdBackLimit + 1, 'h');
    co_await response.Write(head);
    std::string body;
    ErrorCode ec = co_await readBody(request, body);
    reports.Add("/write-then-read", body.size(), ec);
    co_await response.Write("read " + body);
  });
  add("/slow", [&reports](Request& request, Response& response) -> Task<void> {
    std::size_t n = queryNumber(request, "n", 1);
    milliseconds pause(queryNumber(request, "pause", 50));
    std::string piece(Response::holdBackLimit + 1, 's');
    net::steady_timer timer(co_await net::this_coro::executor);
    std::size_t written = 0;
    ErrorCode ec;
    for (; written < n; ++written) {
      if ((ec = co_await response.Write(piece))) break;
      timer.expires_after(pause);
      co_await timer.async_wait(net::use_awaitable);
    }
    reports.Add("/slow", written, ec);
  });
  return router;
}

// ---------------------------------------------------------------------------
// Helpers for the client side.

long long ms(Clock::duration d) {
  return std::chrono::duration_cast<milliseconds>(d).count();
}

// Compares bodies without printing megabytes when they differ.
testing::AssertionResult sameBody(const std::optional<std::string>& actual,
                                  const std::string& expected) {
  if (!actual) return testing::AssertionFailure() << "the body's framing is broken";
  if (*actual == expected) return testing::AssertionSuccess();
  auto [a, e] = std::mismatch(actual->begin(), actual->end(), expected.begin(), expected.end());
  return testing::AssertionFailure()
         << "body of " << actual->size() << " bytes, expected " << expected.size()
         << "; first difference at byte " << (a - actual->begin());
}

std::string statusLine(const HttpResponse& response) {
  return response.raw.substr(0, response.raw.find("\r\n"));
}

// The body bytes of a response as they went over the wire, framing included.
std::string wireBody(const HttpResponse& response) {
  return response.raw.substr(response.raw.find("\r\n\r\n") + 4);
}

// Decodes a chunked body strictly: every size line bare hex digits, every
// chunk followed by CR LF, ended by the last chunk "0" and an empty trailer,
// nothing behind it. Nothing when any byte is out of place.
std::optional<std::string> decodeChunked(std::string_view wire) {
  std::string body;
  for (;;) {
    auto lineEnd = wire.find("\r\n");
    if (lineEnd == std::string_view::npos || lineEnd == 0) return std::nullopt;
    std::size_t size = 0;
    auto [end, error] = std::from_chars(wire.data(), wire.data() + lineEnd, size, 16);
    if (error != std::errc() || end != wire.data() + lineEnd) return std::nullopt;
    wire.remove_prefix(lineEnd + 2);
    if (size == 0) return wire == "\r\n" ? std::optional(body) : std::nullopt;
    if (wire.size() < size + 2 || wire.substr(size, 2) != "\r\n") return std::nullopt;
    body.append(wire.substr(0, size));
    wire.remove_prefix(size + 2);
  }
}

// What /stream writes for n chunks of `size` bytes.
std::string streamBody(std::size_t n, std::size_t size) {
  std::string body;
  for (std::size_t i = 0; i < n; ++i) body.append(size, static_cast<char>('a' + i % 26));
  return body;
}

std::string request(std::string_view method, std::string_view target, std::string_view extra = "",
                    std::string_view body = "") {
  std::string text = std::string(method) + " " + std::string(target) +
                     " HTTP/1.1\r\nHost: node.test\r\n" + std::string(extra);
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + std::string(body);
}

// A running server with the test routes, and clients for it.
class Harness {
 public:
  void Start(const std::string& host, ServerSettings settings = {}) {
    host_ = host;
    server_ = std::make_unique<ServerFixture>(router_, settings, host);
  }

  std::unique_ptr<RawClient> Connect() const {
    auto client = std::make_unique<RawClient>(host_, server_->Port());
    EXPECT_TRUE(client->Connected());
    return client;
  }

  // One request on a connection of its own.
  std::optional<HttpResponse> Exchange(std::string_view bytes, bool head = false) const {
    auto client = Connect();
    if (!client->Send(bytes)) return std::nullopt;
    return client->ReadResponse(head);
  }

  // The peer closes the connection, sending nothing more.
  static testing::AssertionResult ClosesQuietly(RawClient& client) {
    if (!client.ClosedWithin(5s)) return testing::AssertionFailure() << "still open after 5 s";
    std::string more = client.ReadUntilClose(0ms);
    if (!more.empty()) return testing::AssertionFailure() << "then sent: " << more.substr(0, 200);
    return testing::AssertionSuccess();
  }

  // The server still answers on a fresh connection.
  void ExpectServing() const {
    auto response = Exchange(request("GET", "/target?alive=1"));
    ASSERT_TRUE(response) << "no answer on a fresh connection";
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "/target?alive=1");
  }

  Reports reports;

 private:
  Router router_ = testRouter(reports);
  std::string host_;
  std::unique_ptr<ServerFixture> server_;  // last: goes first, before the routes
};

template <typename Case>
std::string caseName(const testing::TestParamInfo<std::tuple<std::string, Case>>& info) {
  return LoopbackName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
}

std::string hostName(const testing::TestParamInfo<std::string>& info) {
  return LoopbackName(info.param);
}

// A server with the default settings.
class ServerTest : public testing::TestWithParam<std::string>, protected Harness {
 protected:
  void SetUp() override { Start(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Loopback, ServerTest, testing::ValuesIn(LoopbackHosts), hostName);

// ---------------------------------------------------------------------------
// Response framing.

enum class Framing { Length, Chunked, UntilClose };

struct FramingCase {
  const char* name;
  const char* version;  // of the request line
  const char* extra;    // header lines
  std::size_t chunks;   // what /stream writes
  std::size_t size;
  Framing framing;
  bool keepsConnection;
};
void PrintTo(const FramingCase& c, std::ostream* os) {
  *os << c.name;
}

const FramingCase kFramingCases[] = {
    {"Small", "1.1", "", 1, 5, Framing::Length, true},
    {"NoBody", "1.1", "", 0, 5, Framing::Length, true},
    {"ExactlyHoldBack", "1.1", "", 1, 8192, Framing::Length, true},
    {"HoldBackInTwoWrites", "1.1", "", 2, 4096, Framing::Length, true},
    {"OneByteOverHoldBack", "1.1", "", 1, 8193, Framing::Chunked, true},
    {"OverflowOnThirdWrite", "1.1", "", 3, 5000, Framing::Chunked, true},
    {"ManyChunks", "1.1", "", 200, 4096, Framing::Chunked, true},
    {"CloseRequestedSmall", "1.1", "Connection: close\r\n", 1, 5, Framing::Length, false},
    {"CloseRequestedLarge", "1.1", "Connection: close\r\n", 3, 5000, Framing::Chunked, false},
    {"Http10Small", "1.0", "", 1, 5, Framing::Length, false},
    {"Http10Large", "1.0", "", 3, 5000, Framing::UntilClose, false},
    {"Http10KeepAliveSmall", "1.0", "Connection: keep-alive\r\n", 1, 5, Framing::Length, true},
    {"Http10KeepAliveLarge", "1.0", "Connection: keep-alive\r\n", 3, 5000, Framing::UntilClose,
     false},
};

class FramingTest : public testing::TestWithParam<std::tuple<std::string, FramingCase>>,
                    protected Harness {
 protected:
  void SetUp() override { Start(std::get<0>(GetParam())); }
};

TEST_P(FramingTest, FramesTheBody) {
  const FramingCase& c = std::get<1>(GetParam());
  auto client = Connect();
  std::string target = "/stream?n=" + std::to_string(c.chunks) + "&size=" + std::to_string(c.size);
  ASSERT_TRUE(client->Send("GET " + target + " HTTP/" + c.version + "\r\nHost: node.test\r\n" +
                           c.extra + "\r\n"));
  auto response = client->ReadResponse();
  ASSERT_TRUE(response);
  ASSERT_TRUE(response->complete) << response->raw.substr(0, 300);
  EXPECT_EQ(response->status, 200);
  std::string expected = streamBody(c.chunks, c.size);
  EXPECT_TRUE(sameBody(response->body, expected));
  EXPECT_THAT(response->Get("Date"),
              testing::MatchesRegex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                                    "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                                    "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT"));
  switch (c.framing) {
    case Framing::Length:
      EXPECT_EQ(response->Values("Content-Length"),
                std::vector<std::string>{std::to_string(expected.size())});
      EXPECT_FALSE(response->Has("Transfer-Encoding"));
      EXPECT_TRUE(sameBody(wireBody(*response), expected));
      break;
    case Framing::Chunked:
      EXPECT_EQ(response->Values("Transfer-Encoding"), std::vector<std::string>{"chunked"});
      EXPECT_FALSE(response->Has("Content-Length"));
      EXPECT_TRUE(sameBody(decodeChunked(wireBody(*response)), expected));
      break;
    case Framing::UntilClose:
      EXPECT_FALSE(response->Has("Content-Length"));
      EXPECT_FALSE(response->Has("Transfer-Encoding"));
      EXPECT_TRUE(sameBody(wireBody(*response), expected));
      break;
  }
  if (c.keepsConnection) {
    EXPECT_NE(response->Get("Connection"), "close");
    if (std::string_view(c.version) == "1.0") {
      EXPECT_EQ(response->Get("Connection"), "keep-alive");
    }
    ASSERT_TRUE(client->Send(request("GET", "/target?second")));
    auto second = client->ReadResponse();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "/target?second");
  } else {
    EXPECT_EQ(response->Get("Connection"), "close");
    EXPECT_TRUE(ClosesQuietly(*client));
  }
}

INSTANTIATE_TEST_SUITE_P(Loopback, FramingTest,
                         testing::Combine(testing::ValuesIn(LoopbackHosts),
                                          testing::ValuesIn(kFramingCases)),
                         caseName<FramingCase>);

TEST_P(ServerTest, ChunkFramingIsExact) {
  auto response = Exchange(request("GET", "/stream?n=1&size=8193"));
  ASSERT_TRUE(response);
  EXPECT_EQ(statusLine(*response), "HTTP/1.1 200 OK");
  EXPECT_EQ(wireBody(*response), "2001\r\n" + std::string(8193, 'a') + "\r\n0\r\n\r\n");
}

TEST_P(ServerTest, HeadGetsHeadersButNoBody) {
  for (const char* target : {"/stream?n=1&size=5", "/stream?n=3&size=5000"}) {
    SCOPED_TRACE(target);
    auto client = Connect();
    // The GET behind the HEAD, sent in the same write, must be the next
    // bytes after the HEAD's header block: no body bytes in between.
    ASSERT_TRUE(client->Send(request("HEAD", target) + request("GET", "/target?after-head")));
    auto head = client->ReadResponse(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(statusLine(*head), "HTTP/1.1 200 OK");
    EXPECT_TRUE(head->Has("Date"));
    EXPECT_EQ(head->Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_NE(head->Get("Connection"), "close");
    auto next = client->ReadResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(statusLine(*next), "HTTP/1.1 200 OK");
    EXPECT_EQ(next->body, "/target?after-head");
  }
  // A small body's length is announced all the same.
  auto head = Exchange(request("HEAD", "/stream?n=1&size=5"), true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Get("Content-Length"), "5");
}

TEST_P(ServerTest, ServesSeveralRequestsOnOneConnection) {
  auto client = Connect();
  for (int i = 0; i < 5; ++i) {
    std::string target = "/target?i=" + std::to_string(i);
    ASSERT_TRUE(client->Send(request("GET", target)));
    auto response = client->ReadResponse();
    ASSERT_TRUE(response) << "request " << i;
    EXPECT_EQ(response->body, target);
    EXPECT_FALSE(response->Has("Connection"));
  }
}

TEST_P(ServerTest, NextRequestIsReadWhicheverWayItArrives) {
  // A kept-alive connection reads the start of its next request into a small
  // buffer of its own, and the rest into the request buffer: heads that fit,
  // heads far longer, heads that arrive a byte at a time and two requests in
  // one piece must all come out whole.
  std::string longHead =
      request("GET", "/target?long", "X-Filler: " + std::string(4000, 'f') + "\r\n");
  std::string bodied = request("POST", "/echo", "", std::string(3000, 'b'));
  auto client = Connect();
  ASSERT_TRUE(client->Send(request("GET", "/target?first")));
  ASSERT_TRUE(client->ReadResponse());

  ASSERT_TRUE(client->Send(longHead));
  auto response = client->ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "/target?long");

  ASSERT_TRUE(client->Send(bodied));
  response = client->ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, std::string(3000, 'b'));

  // Cut around the size of the small buffer (192 bytes), the rest sent
  // after a pause: the connection must not take the first part for all of
  // the head when it finds nothing more waiting.
  std::string split =
      request("GET", "/target?split", "X-Filler: " + std::string(300, 'f') + "\r\n");
  for (std::size_t cut : {100, 191, 192, 193, 250}) {
    ASSERT_TRUE(client->Send(split.substr(0, cut)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(client->Send(split.substr(cut)));
    response = client->ReadResponse();
    ASSERT_TRUE(response) << cut;
    EXPECT_EQ(response->body, "/target?split") << cut;
  }

  std::string slow = request("GET", "/target?slow");
  for (char c : slow) {
    ASSERT_TRUE(client->Send(std::string(1, c)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  response = client->ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "/target?slow");

  ASSERT_TRUE(client->Send(request("GET", "/target?a") + request("GET", "/target?b")));
  for (const char* target : {"/target?a", "/target?b"}) {
    response = client->ReadResponse();
    ASSERT_TRUE(response) << target;
    EXPECT_EQ(response->body, target);
  }
}

TEST_P(ServerTest, AnswersPipelinedRequestsInOrder) {
  auto client = Connect();
  std::string chunkedBody = "3\r\ntwo\r\n0\r\n\r\n";
  ASSERT_TRUE(
      client->Send(request("GET", "/target?1") + request("POST", "/echo", "", "first body") +
                   request("HEAD", "/target?3") + request("POST", "/ignore", "", "ignored body") +
                   request("POST", "/echo", "Transfer-Encoding: chunked\r\n") + chunkedBody +
                   request("GET", "/stream?n=3&size=5000") +
                   request("GET", "/target?last", "Connection: close\r\n")));
  std::vector<std::pair<bool, std::string>> expected = {
      {false, "/target?1"},   {false, "first body"}, {true, ""},
      {false, "ignored"},     {false, "two"},        {false, streamBody(3, 5000)},
      {false, "/target?last"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto response = client->ReadResponse(expected[i].first);
    ASSERT_TRUE(response) << "response " << i;
    EXPECT_EQ(response->status, 200) << "response " << i;
    EXPECT_TRUE(sameBody(response->body, expected[i].second)) << "response " << i;
  }
  EXPECT_TRUE(ClosesQuietly(*client));
}

// One event loop for every connection.
class OneLoopTest : public testing::TestWithParam<std::string>, protected Harness {
 protected:
  void SetUp() override {
    ServerSettings settings;
    settings.threads = 1;
    Start(GetParam(), settings);
  }
};

INSTANTIATE_TEST_SUITE_P(Loopback, OneLoopTest, testing::ValuesIn(LoopbackHosts), hostName);

TEST_P(OneLoopTest, PipeliningClientDoesNotStarveAnother) {
  // A client that keeps its connection full of pipelined requests, and reads
  // the answers as fast as they come, must still let another connection on
  // the same loop be served meanwhile.
  constexpr int kBatches = 50;
  constexpr int kPerBatch = 1000;
  std::string batch;
  for (int i = 0; i < kPerBatch; ++i) batch += request("GET", "/target?greedy");
  auto greedy = Connect();
  std::atomic<int> answered{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < kBatches && !stop; ++i) {
      if (!greedy->Send(batch)) break;
    }
  });
  std::thread reader([&] {
    while (answered < kBatches * kPerBatch && !stop) {
      if (!greedy->ReadResponse(false, 10s)) break;
      ++answered;
    }
  });
  while (answered < 100 && !stop) std::this_thread::sleep_for(1ms);
  auto other = Exchange(request("GET", "/target?other"));
  int answeredMeanwhile = answered;
  stop = true;
  writer.join();
  reader.join();
  ASSERT_TRUE(other) << "the other connection got no answer";
  EXPECT_EQ(other->body, "/target?other");
  EXPECT_LT(answeredMeanwhile, kBatches * kPerBatch)
      << "the other connection was served only once the pipelining one ran dry";
}

TEST_P(ServerTest, NothingIsServedAfterTheLastRequest) {
  // Requests pipelined behind one that ends the connection are never served.
  for (const char* last : {"GET /target?last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                           "GET /target?last HTTP/1.0\r\n\r\n"}) {
    SCOPED_TRACE(last);
    auto client = Connect();
    ASSERT_TRUE(client->Send(std::string(last) + request("GET", "/count")));
    auto response = client->ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "/target?last");
    EXPECT_EQ(response->Get("Connection"), "close");
    EXPECT_TRUE(ClosesQuietly(*client));
  }
  EXPECT_EQ(reports.Count("/count"), 0U);
}

TEST_P(ServerTest, HalfClosedClientStillGetsItsResponse) {
  for (const char* target : {"/target?half", "/stream?n=3&size=5000"}) {
    SCOPED_TRACE(target);
    auto client = Connect();
    ASSERT_TRUE(client->Send(request("GET", target)));
    // The client has nothing more to say; that ends no answer.
    client->ShutdownWrite();
    auto response = client->ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->complete);
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(ClosesQuietly(*client));
  }
}

TEST_P(ServerTest, ConnectionCloseIsHonoured) {
  auto client = Connect();
  ASSERT_TRUE(client->Send(request("GET", "/target", "Connection: close\r\n")));
  auto response = client->ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "/target");
  EXPECT_EQ(response->Values("Connection"), std::vector<std::string>{"close"});
  EXPECT_TRUE(ClosesQuietly(*client));
}

// How a connection ends once its last response is out. A server that has
// closed its socket completely answers any later byte from the client with
// a reset; one that only half-closed, and reads on for a moment, takes it
// quietly. The server closes at once only when nothing can follow the
// request: the client asked for the close, and every byte it sent is read.
struct LastResponseCase {
  const char* name;
  std::string bytes;
  bool closedAtOnce;
};
void PrintTo(const LastResponseCase& c, std::ostream* os) {
  *os << c.name;
}

const LastResponseCase kLastResponseCases[] = {
    {"CloseAsked", request("GET", "/target", "Connection: close\r\n"), true},
    {"Http10", "GET /target HTTP/1.0\r\n\r\n", true},
    {"CloseAskedWithABody", request("POST", "/echo", "Connection: close\r\n", "hello"), true},
    // Bytes behind the request, read with it or still in the socket.
    {"BytesBehind", request("GET", "/target", "Connection: close\r\n") + "x", false},
    {"BodyLeftUnread",
     request("POST", "/ignore", "Connection: close\r\nContent-Length: 100000\r\n") + "part", false},
    // The server, not the client, ends the connection.
    {"Refused", "GET /target HTTP/1.1\r\nHost: node.test\r\nBad Field\r\n\r\n", false},
    {"UnknownLengthBody",
     request("POST", "/ignore", "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n",
     false},
};

class LastResponseTest : public testing::TestWithParam<std::tuple<std::string, LastResponseCase>>,
                         protected Harness {
 protected:
  void SetUp() override { Start(std::get<0>(GetParam())); }
};

TEST_P(LastResponseTest, ClosesAtOnceOnlyWhenNothingCanFollow) {
  const LastResponseCase& c = std::get<1>(GetParam());
  auto client = Connect();
  ASSERT_TRUE(client->Send(c.bytes));
  auto response = client->ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Get("Connection"), "close");
  ASSERT_TRUE(client->ClosedWithin(5s));
  // The reset comes back at once over loopback, and the client's next send
  // fails. A server that reads on does so for half a second, so the probes
  // stop well before that.
  ASSERT_EQ(::send(client->Fd(), "y", 1, MSG_NOSIGNAL), 1);
  bool reset = false;
  for (auto end = Clock::now() + 200ms; !reset && Clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
    reset =
        ::send(client->Fd(), "z", 1, MSG_NOSIGNAL) < 0 && (errno == EPIPE || errno == ECONNRESET);
  }
  EXPECT_EQ(reset, c.closedAtOnce);
}

INSTANTIATE_TEST_SUITE_P(Loopback, LastResponseTest,
                         testing::Combine(testing::ValuesIn(LoopbackHosts),
                                          testing::ValuesIn(kLastResponseCases)),
                         caseName<LastResponseCase>);

// ---------------------------------------------------------------------------
// Content-Type sniffing of bodies that the handler did not type.

struct SniffCase {
  const char* name;
  std::string body;
  const char* contentType;  // nullptr: no Content-Type at all
};
void PrintTo(const SniffCase& c, std::ostream* os) {
  *os << c.name;
}

const SniffCase kSniffCases[] = {
    {"Html", "<html><body>hello</body></html>", "text/html; charset=utf-8"},
    {"HtmlAfterBlanks", "\r\n  <!DOCTYPE html><p>x", "text/html; charset=utf-8"},
    {"PlainText", "just some text, nothing more", "text/plain; charset=utf-8"},
    {"Binary", std::string("\x00\x01\x02\x03 data", 9), "application/octet-stream"},
    {"Empty", "", nullptr},
    // A body that goes out chunked is sniffed from its first bytes.
    {"LargeHtml", "<html>" + std::string(20000, 'x'), "text/html; charset=utf-8"},
    {"LargeText", std::string(20000, 't'), "text/plain; charset=utf-8"},
};

class SniffTest : public testing::TestWithParam<std::tuple<std::string, SniffCase>>,
                  protected Harness {
 protected:
  void SetUp() override { Start(std::get<0>(GetParam())); }
};

TEST_P(SniffTest, TypesAnUntypedBody) {
  const SniffCase& c = std::get<1>(GetParam());
  auto response = Exchange(request("POST", "/echo", "", c.body));
  ASSERT_TRUE(response);
  ASSERT_TRUE(response->complete);
  EXPECT_TRUE(sameBody(response->body, c.body));
  if (c.contentType == nullptr) {
    EXPECT_FALSE(response->Has("Content-Type"));
    EXPECT_EQ(response->Get("Content-Length"), "0");
  } else {
    EXPECT_EQ(response->Values("Content-Type"), std::vector<std::string>{c.contentType});
  }
}

INSTANTIATE_TEST_SUITE_P(Loopback, SniffTest,
                         testing::Combine(testing::ValuesIn(LoopbackHosts),
                                          testing::ValuesIn(kSniffCases)),
                         caseName<SniffCase>);

TEST_P(ServerTest, KeepsTheHandlersContentType) {
  auto response = Exchange(request("GET", "/typed"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Values("Content-Type"), std::vector<std::string>{"application/x-test"});
  auto empty = Exchange(request("GET", "/empty"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(statusLine(*empty), "HTTP/1.1 200 OK");
  EXPECT_FALSE(empty->Has("Content-Type"));
  EXPECT_EQ(empty->Get("Content-Length"), "0");
}

// A type named ahead takes the place of sniffing, whatever the framing, but
// not of a Content-Type field the handler set, and a body without content
// still gets no type.
TEST_P(ServerTest, UsesABodyTypeNamedAhead) {
  struct Case {
    std::string target;
    const char* contentType;  // nullptr: no Content-Type at all
  };
  const Case cases[] = {
      {"/known", "application/x-known"},
      {"/known?size=20000", "application/x-known"},  // chunked
      {"/known?typed=1", "application/x-test"},
      {"/known?size=0", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto response = Exchange(request("GET", c.target));
    ASSERT_TRUE(response);
    ASSERT_TRUE(response->complete);
    if (c.contentType == nullptr) {
      EXPECT_FALSE(response->Has("Content-Type"));
    } else {
      EXPECT_EQ(response->Values("Content-Type"), std::vector<std::string>{c.contentType});
    }
  }
}

// ---------------------------------------------------------------------------
// Request bodies.

TEST_P(ServerTest, ReadsALengthDelimitedBodyWhole) {
  std::string body;
  for (int i = 0; body.size() < 300000; ++i) body += std::to_string(i) + ",";
  auto client = Connect();
  // The header alone first, then the body in pieces.
  std::string head =
      request("POST", "/echo", "Content-Length: " + std::to_string(body.size()) + "\r\n");
  ASSERT_TRUE(client->Send(head));
  for (std::size_t at = 0; at < body.size(); at += 70000) {
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(client->Send(std::string_view(body).substr(at, 70000)));
  }
  auto response = client->ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(sameBody(response->body, body));
  auto report = reports.WaitFor("/echo");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->count, body.size());
  EXPECT_FALSE(report->error);
}

TEST_P(ServerTest, ReadsAChunkedBodyWithExtensionsAndTrailer) {
  auto client = Connect();
  ASSERT_TRUE(client->Send(request("POST", "/echo", "Transfer-Encoding: chunked\r\n") +
                           "5;name=value\r\nhello\r\n"
                           "6;a=b;quoted=\"x y\"\r\n world\r\n"
                           "A\r\n, and more\r\n"
                           "0;last\r\nX-Trailer: one\r\nX-Other: two\r\n\r\n" +
                           request("GET", "/target?after-trailer")));
  auto response = client->ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "hello world, and more");
  // The trailer was read to its end: the next request parses.
  auto next = client->ReadResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "/target?after-trailer");
}

TEST_P(ServerTest, SendsContinueWhenTheHandlerReads) {
  auto client = Connect();
  ASSERT_TRUE(
      client->Send(request("POST", "/echo", "Expect: 100-continue\r\nContent-Length: 5\r\n")));
  // A client that waits for the interim answer before sending gets it.
  EXPECT_EQ(client->ReadBytes(25, 5s), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client->Send("hello"));
  auto response = client->ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(statusLine(*response), "HTTP/1.1 200 OK");
  EXPECT_EQ(response->body, "hello");
  // The body was read whole, so the connection stays.
  ASSERT_TRUE(client->Send(request("GET", "/target?next")));
  auto next = client->ReadResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "/target?next");
}

TEST_P(ServerTest, SendsNoContinueWhenTheHandlerIgnoresTheBody) {
  auto client = Connect();
  ASSERT_TRUE(
      client->Send(request("POST", "/ignore", "Expect: 100-continue\r\nContent-Length: 5\r\n")));
  auto response = client->ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(statusLine(*response), "HTTP/1.1 200 OK");
  EXPECT_EQ(response->body, "ignored");
  // The client never sent the body, so the connection cannot go on.
  EXPECT_EQ(response->Get("Connection"), "close");
  EXPECT_TRUE(ClosesQuietly(*client));
}

TEST_P(ServerTest, NoContinueForHttp10) {
  auto client = Connect();
  ASSERT_TRUE(client->Send(
      "POST /echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello"));
  std::string all = client->ReadUntilClose(5s);
  EXPECT_EQ(all.find("100 Continue"), std::string::npos) << all;
  EXPECT_THAT(all, testing::StartsWith("HTTP/1."));
  EXPECT_THAT(all, testing::HasSubstr(" 200 OK\r\n"));
  EXPECT_THAT(all, testing::EndsWith("\r\n\r\nhello"));
}

TEST_P(ServerTest, ContinueIsNotSentInsideAResponse) {
  auto client = Connect();
  ASSERT_TRUE(client->Send(
      request("POST", "/write-then-read", "Expect: 100-continue\r\nContent-Length: 5\r\n")));
  // The handler's response header goes out before it reads; this client,
  // having a final answer, sends the body anyway.
  auto first = client->ReadBytes(12, 5s);
  ASSERT_EQ(first, "HTTP/1.1 200");
  ASSERT_TRUE(client->Send("hello"));
  std::string rest = client->ReadUntilClose(5s);
  std::string all = first + rest;
  EXPECT_EQ(all.find("100 Continue"), std::string::npos);
  auto headerEnd = all.find("\r\n\r\n");
  ASSERT_NE(headerEnd, std::string::npos);
  EXPECT_TRUE(sameBody(decodeChunked(std::string_view(all).substr(headerEnd + 4)),
                       std::string(Response::holdBackLimit + 1, 'h') + "read hello"));
}

// A handler that leaves a body unread, and a body that carries a request of
// its own: if the server did not skip the body, it would serve that request.
struct UnreadBodyCase {
  const char* name;
  const char* route;
  std::size_t bodySize;
  bool bodyAfterResponse;  // the client sends the body once the response is in
  bool keepsConnection;
};
void PrintTo(const UnreadBodyCase& c, std::ostream* os) {
  *os << c.name;
}

const UnreadBodyCase kUnreadBodyCases[] = {
    {"IgnoredSmallBody", "/ignore", 1000, false, true},
    {"IgnoredSmallBodySentLate", "/ignore", 1000, true, true},
    {"PartlyReadBody", "/partial?n=10", 1000, false, true},
    {"IgnoredMediumBody", "/ignore", 100 * 1024, false, true},
    {"IgnoredLargeBody", "/ignore", 300 * 1024, false, false},
    {"PartlyReadLargeBody", "/partial?n=10", 300 * 1024, false, false},
};

class UnreadBodyTest : public testing::TestWithParam<std::tuple<std::string, UnreadBodyCase>>,
                       protected Harness {
 protected:
  void SetUp() override { Start(std::get<0>(GetParam())); }
};

TEST_P(UnreadBodyTest, NeverServesTheBodyAsARequest) {
  const UnreadBodyCase& c = std::get<1>(GetParam());
  std::string smuggled = request("GET", "/count");
  std::string body;
  while (body.size() + smuggled.size() <= c.bodySize) body += smuggled;
  body.append(c.bodySize - body.size(), ' ');
  std::string head =
      request("POST", c.route, "Content-Length: " + std::to_string(body.size()) + "\r\n");

  auto client = Connect();
  std::optional<HttpResponse> response;
  if (c.bodyAfterResponse) {
    ASSERT_TRUE(client->Send(head));
    response = client->ReadResponse();
    ASSERT_TRUE(client->Send(body + request("GET", "/target?next")));
  } else {
    ASSERT_TRUE(client->Send(head + body));
    response = client->ReadResponse();
    client->Send(request("GET", "/target?next"));
  }
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  if (c.keepsConnection) {
    EXPECT_NE(response->Get("Connection"), "close");
    auto next = client->ReadResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "/target?next");
  } else {
    EXPECT_EQ(response->Get("Connection"), "close");
    EXPECT_TRUE(ClosesQuietly(*client));
  }
  EXPECT_EQ(reports.Count("/count"), 0U);
  ExpectServing();
}

INSTANTIATE_TEST_SUITE_P(Loopback, UnreadBodyTest,
                         testing::Combine(testing::ValuesIn(LoopbackHosts),
                                          testing::ValuesIn(kUnreadBodyCases)),
                         caseName<UnreadBodyCase>);

TEST_P(ServerTest, UnreadChunkedBodyClosesTheConnectionCleanly) {
  auto client = Connect();
  ASSERT_TRUE(client->Send(request("POST", "/ignore", "Transfer-Encoding: chunked\r\n") +
                           "5\r\nhello\r\n0\r\n\r\n" + request("GET", "/count")));
  auto response = client->ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "ignored");
  // A body of unknown length is not skipped: the connection ends instead.
  EXPECT_EQ(response->Get("Connection"), "close");
  EXPECT_TRUE(ClosesQuietly(*client));
  EXPECT_EQ(reports.Count("/count"), 0U);
}

// A body that ends before its framing says gives the handler an error.
struct CutBodyCase {
  const char* name;
  std::string head;
  std::string sent;  // body bytes sent before the client half-closes
};
void PrintTo(const CutBodyCase& c, std::ostream* os) {
  *os << c.name;
}

const CutBodyCase kCutBodyCases[] = {
    {"LengthBodyCutShort", request("POST", "/echo", "Content-Length: 100\r\n"), "0123456789"},
    {"LengthBodyNothingSent", request("POST", "/echo", "Content-Length: 100\r\n"), ""},
    {"ChunkCutShort", request("POST", "/echo", "Transfer-Encoding: chunked\r\n"), "a\r\nhello"},
    {"LastChunkMissing", request("POST", "/echo", "Transfer-Encoding: chunked\r\n"),
     "5\r\nhello\r\n"},
    {"TrailerCutShort", request("POST", "/echo", "Transfer-Encoding: chunked\r\n"),
     "5\r\nhello\r\n0\r\nX-Trailer: y\r\n"},
};

class CutBodyTest : public testing::TestWithParam<std::tuple<std::string, CutBodyCase>>,
                    protected Harness {
 protected:
  void SetUp() override { Start(std::get<0>(GetParam())); }
};

TEST_P(CutBodyTest, HandlerSeesPartialMessage) {
  const CutBodyCase& c = std::get<1>(GetParam());
  auto client = Connect();
  ASSERT_TRUE(client->Send(c.head));
  // The header alone first, so that the body's end arrives on its own.
  std::this_thread::sleep_for(50ms);
  if (!c.sent.empty()) {
    ASSERT_TRUE(client->Send(c.sent));
  }
  client->ShutdownWrite();
  auto report = reports.WaitFor("/echo");
  ASSERT_TRUE(report) << "the handler's read never ended";
  EXPECT_EQ(report->error, ErrorCode(bhttp::error::partial_message)) << report->error.message();
  EXPECT_TRUE(client->ClosedWithin(5s));
  ExpectServing();
}

INSTANTIATE_TEST_SUITE_P(Loopback, CutBodyTest,
                         testing::Combine(testing::ValuesIn(LoopbackHosts),
                                          testing::ValuesIn(kCutBodyCases)),
                         caseName<CutBodyCase>);

// ---------------------------------------------------------------------------
// Requests the server refuses: an error status, then the connection closes.

struct RefusalCase {
  const char* name;
  std::string bytes;
  const char* statusLine;
};
void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr const char* k400 = "HTTP/1.1 400 Bad Request";
constexpr const char* k417 = "HTTP/1.1 417 Expectation Failed";
constexpr const char* k431 = "HTTP/1.1 431 Request Header Fields Too Large";
// The refusal server's header block limit.
constexpr std::size_t kShortHeaderLimit = 4096;

std::string paddedHeaders(std::size_t total) {
  std::string lines;
  for (int i = 0; lines.size() < total; ++i) {
    lines += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
  }
  return lines;
}

const RefusalCase kRefusalCases[] = {
    {"HeaderBlockOverLimit", request("GET", "/count", paddedHeaders(2 * kShortHeaderLimit)), k431},
    {"RequestLineOverLimit",
     "GET /count?" + std::string(2 * kShortHeaderLimit, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n",
     k431},
    {"LengthWithChunked",
     request("POST", "/count", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n",
     k400},
    {"ChunkedWithLength",
     request("POST", "/count", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n") + "0\r\n\r\n",
     k400},
    {"TwoEqualLengths",
     request("POST", "/count", "Content-Length: 5\r\nContent-Length: 5\r\n") + "hello", k400},
    {"TwoDifferentLengths",
     request("POST", "/count", "Content-Length: 5\r\nContent-Length: 6\r\n") + "hello!", k400},
    {"LengthListOfEqualValues", request("POST", "/count", "Content-Length: 5, 5\r\n") + "hello",
     k400},
    {"LengthListOfDifferentValues",
     request("POST", "/count", "Content-Length: 5, 6\r\n") + "hello!", k400},
    {"LengthNotANumber", request("POST", "/count", "Content-Length: five\r\n") + "hello", k400},
    {"LengthNegative", request("POST", "/count", "Content-Length: -5\r\n") + "hello", k400},
    {"LengthWithSign", request("POST", "/count", "Content-Length: +5\r\n") + "hello", k400},
    {"Gzip", request("POST", "/count", "Transfer-Encoding: gzip\r\n") + "hello", k400},
    {"ChunkedThenGzip",
     request("POST", "/count", "Transfer-Encoding: chunked, gzip\r\n") + "0\r\n\r\n", k400},
    {"GzipThenChunked",
     request("POST", "/count", "Transfer-Encoding: gzip, chunked\r\n") + "0\r\n\r\n", k400},
    {"ChunkedTwiceInOneLine",
     request("POST", "/count", "Transfer-Encoding: chunked, chunked\r\n") + "0\r\n\r\n", k400},
    {"ChunkedOnTwoLines",
     request("POST", "/count", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") +
         "0\r\n\r\n",
     k400},
    {"ChunkedOnHttp10",
     "POST /count HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", k400},
    // The body reader fails, and the body-reading handler answers 400.
    {"BadChunkSize",
     request("POST", "/echo", "Transfer-Encoding: chunked\r\n") + "zz\r\nhello\r\n0\r\n\r\n", k400},
    {"NoHostOnHttp11", "GET /count HTTP/1.1\r\n\r\n", k400},
    {"TwoHosts", "GET /count HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", k400},
    {"GarbageRequestLine", "HELLO THERE\r\n\r\n", k400},
    {"MethodOnly", "GET\r\n\r\n", k400},
    {"BinaryGarbage", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\r\n\r\n", 15),
     k400},
    {"BlankInTarget", "GET /co unt HTTP/1.1\r\nHost: x\r\n\r\n", k400},
    {"TargetWithoutSlash", "GET count HTTP/1.1\r\nHost: x\r\n\r\n", k400},
    {"StarTargetForGet", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", k400},
    {"BlankBeforeColon", "GET /count HTTP/1.1\r\nHost : x\r\n\r\n", k400},
    // A folded line would join "chunked" to the coding field, hiding the
    // request behind the empty body from a reader that does not unfold.
    {"FoldedTransferEncoding",
     request("POST", "/count", "Transfer-Encoding:\r\n chunked\r\n") + "0\r\n\r\n" +
         request("GET", "/count", ""),
     k400},
    {"FoldedFieldWithTab", request("GET", "/count", "X-A: a\r\n\tb\r\n"), k400},
    {"UnsupportedExpect", request("POST", "/count", "Expect: something-else\r\n") + "", k417},
    {"UnsupportedExpectWithBody",
     request("POST", "/count", "Expect: 200-ok\r\nContent-Length: 5\r\n") + "hello", k417},
    // Request lines refused as soon as their line end is in, rather than
    // left to wait for bytes that cannot come.
    {"BlankAfterTargetNoVersion", "GET /count \r\n\r\n", k400},
    {"BlankAfterTargetLineOnly", "GET /count \r\n", k400},
    {"TargetOnlyLineOnly", "GET /count\r\n", k400},
    {"BareLfLineEnds", "GET /count HTTP/1.1\nHost: x\n\n", k400},
    {"TwoBlanksBeforeVersion", "GET /count  HTTP/1.1\r\nHost: x\r\n\r\n", k400},
    {"BlankAfterVersion", "GET /count HTTP/1.1 \r\nHost: x\r\n\r\n", k400},
    {"LowerCaseProtocol", "GET /count http/1.1\r\nHost: x\r\n\r\n", k400},
    {"ControlInTarget", "GET /co\x01unt HTTP/1.1\r\nHost: x\r\n\r\n", k400},
    // Chunked framing past its limits: the body read fails, and the
    // body-reading handler answers 400.
    {"ChunkLineOverLimit",
     request("POST", "/echo", "Transfer-Encoding: chunked\r\n") + "1;" +
         std::string(chunkLineLimit - 1, 'e') + "\r\na\r\n0\r\n\r\n",
     k400},
    {"TrailerLineOverLimit",
     request("POST", "/echo", "Transfer-Encoding: chunked\r\n") +
         "1\r\na\r\n0\r\nX-T: " + std::string(chunkLineLimit, 't') + "\r\n\r\n",
     k400},
    {"TrailersOverHeaderLimit",
     request("POST", "/echo", "Transfer-Encoding: chunked\r\n") + "1\r\na\r\n0\r\n" +
         paddedHeaders(2 * kShortHeaderLimit) + "\r\n",
     k400},
};

class RefusalTest : public testing::TestWithParam<std::tuple<std::string, RefusalCase>>,
                    protected Harness {
 protected:
  void SetUp() override {
    ServerSettings settings;
    settings.headerLimit = kShortHeaderLimit;
    Start(std::get<0>(GetParam()), settings);
  }
};

TEST_P(RefusalTest, AnswersWithAnErrorAndCloses) {
  const RefusalCase& c = std::get<1>(GetParam());
  auto client = Connect();
  ASSERT_TRUE(client->Send(c.bytes));
  auto response = client->ReadResponse();
  ASSERT_TRUE(response) << "no answer";
  EXPECT_EQ(statusLine(*response), c.statusLine);
  EXPECT_EQ(response->Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response->Get("Connection"), "close");
  EXPECT_TRUE(ClosesQuietly(*client));
  EXPECT_EQ(reports.Count("/count"), 0U) << "a refused request reached its handler";
  ExpectServing();
}

INSTANTIATE_TEST_SUITE_P(Loopback, RefusalTest,
                         testing::Combine(testing::ValuesIn(LoopbackHosts),
                                          testing::ValuesIn(kRefusalCases)),
                         caseName<RefusalCase>);

// Beast's field container holds a name or value of at most 65533 bytes and
// throws beyond; a longer one is refused like a header block over the limit,
// however far below the limit the whole block is.
struct FieldSizeCase {
  const char* name;
  std::string field;
  const char* statusLine;
};
void PrintTo(const FieldSizeCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr std::size_t kLargestField = 65533;

const FieldSizeCase kFieldSizeCases[] = {
    {"LargestValue", "X-A: " + std::string(kLargestField, 'a'), "HTTP/1.1 200 OK"},
    {"LargestName", std::string(kLargestField, 'n') + ": a", "HTTP/1.1 200 OK"},
    {"ValueOneOver", "X-A: " + std::string(kLargestField + 1, 'a'), k431},
    {"NameOneOver", std::string(kLargestField + 1, 'n') + ": a", k431},
    {"Value64KiB", "X-A: " + std::string(std::size_t{64} * 1024, 'a'), k431},
    {"Name64KiB", std::string(std::size_t{64} * 1024, 'n') + ": a", k431},
    {"Value900KiB", "X-A: " + std::string(std::size_t{900} * 1024, 'a'), k431},
    {"LongHostValue", "Host: " + std::string(std::size_t{100} * 1024, 'h'), k431},
};

class FieldSizeTest : public testing::TestWithParam<std::tuple<std::string, FieldSizeCase>>,
                      protected Harness {
 protected:
  void SetUp() override { Start(std::get<0>(GetParam())); }
};

TEST_P(FieldSizeTest, RefusesFieldsTooLongToHold) {
  const FieldSizeCase& c = std::get<1>(GetParam());
  auto client = Connect();
  // A request line of its own, so that a second Host line is not the question.
  ASSERT_TRUE(client->Send("GET /target?field HTTP/1.1\r\n" + c.field + "\r\n" +
                           (c.field.starts_with("Host:") ? "" : "Host: x\r\n") + "\r\n"));
  auto response = client->ReadResponse();
  ASSERT_TRUE(response) << "no answer";
  EXPECT_EQ(statusLine(*response), c.statusLine);
  if (response->status == 200) {
    EXPECT_EQ(response->body, "/target?field");
  } else {
    EXPECT_TRUE(ClosesQuietly(*client));
  }
  ExpectServing();
}

INSTANTIATE_TEST_SUITE_P(Loopback, FieldSizeTest,
                         testing::Combine(testing::ValuesIn(LoopbackHosts),
                                          testing::ValuesIn(kFieldSizeCases)),
                         caseName<FieldSizeCase>);

// Chunk-size lines, extensions and trailers at and past their limits, with a
// server of the default header limit.
struct ChunkLimitCase {
  const char* name;
  std::string body;  // as sent, chunked
  int status;
};
void PrintTo(const ChunkLimitCase& c, std::ostream* os) {
  *os << c.name;
}

// A trailer section of about `size` bytes in lines of about 1000.
std::string trailers(std::size_t size) {
  return paddedHeaders(size) + "\r\n";
}

const ChunkLimitCase kChunkLimitCases[] = {
    {"ExtensionLineAtLimit", "1;" + std::string(chunkLineLimit - 2, 'e') + "\r\na\r\n0\r\n\r\n",
     200},
    {"ExtensionLineOverLimit", "1;" + std::string(chunkLineLimit - 1, 'e') + "\r\na\r\n0\r\n\r\n",
     400},
    {"SizeDigitsAtLimit", std::string(chunkLineLimit - 1, '0') + "1\r\na\r\n0\r\n\r\n", 200},
    {"SizeDigitsOverLimit", std::string(chunkLineLimit, '0') + "1\r\na\r\n0\r\n\r\n", 400},
    {"TrailerLineAtLimit",
     "1\r\na\r\n0\r\nX-T:" + std::string(chunkLineLimit - 4, 't') + "\r\n\r\n", 200},
    {"TrailerLineOverLimit",
     "1\r\na\r\n0\r\nX-T:" + std::string(chunkLineLimit - 3, 't') + "\r\n\r\n", 400},
    {"TrailersWithinHeaderLimit", "1\r\na\r\n0\r\n" + trailers(1000 * 1000), 200},
    {"TrailersOverHeaderLimit", "1\r\na\r\n0\r\n" + trailers(1100 * 1024), 400},
};

class ChunkLimitTest : public testing::TestWithParam<std::tuple<std::string, ChunkLimitCase>>,
                       protected Harness {
 protected:
  void SetUp() override { Start(std::get<0>(GetParam())); }
};

TEST_P(ChunkLimitTest, AcceptsUpToTheLimitAndRefusesPastIt) {
  const ChunkLimitCase& c = std::get<1>(GetParam());
  auto client = Connect();
  ASSERT_TRUE(client->Send(request("POST", "/echo", "Transfer-Encoding: chunked\r\n") + c.body));
  auto response = client->ReadResponse();
  ASSERT_TRUE(response) << "no answer";
  EXPECT_EQ(response->status, c.status);
  if (c.status == 200) {
    EXPECT_EQ(response->body, "a");
    EXPECT_NE(response->Get("Connection"), "close");
  } else {
    EXPECT_EQ(response->Get("Connection"), "close");
    EXPECT_TRUE(ClosesQuietly(*client));
  }
  ExpectServing();
}

INSTANTIATE_TEST_SUITE_P(Loopback, ChunkLimitTest,
                         testing::Combine(testing::ValuesIn(LoopbackHosts),
                                          testing::ValuesIn(kChunkLimitCases)),
                         caseName<ChunkLimitCase>);

// Framing lines that never end: the server answers once a line passes its
// limit, while the client is still sending, instead of holding what arrives.
struct EndlessLineCase {
  const char* name;
  std::string start;  // the body's first bytes
  char filler;        // then this byte, over and over
};
void PrintTo(const EndlessLineCase& c, std::ostream* os) {
  *os << c.name;
}

const EndlessLineCase kEndlessLineCases[] = {
    {"Extension", "1;", 'a'},
    {"SizeDigits", "", '0'},
    {"TrailerLine", "0\r\nX-T: ", 'b'},
};

class EndlessLineTest : public testing::TestWithParam<std::tuple<std::string, EndlessLineCase>>,
                        protected Harness {
 protected:
  void SetUp() override { Start(std::get<0>(GetParam())); }
};

TEST_P(EndlessLineTest, IsRefusedWhileStillArriving) {
  const EndlessLineCase& c = std::get<1>(GetParam());
  auto client = Connect();
  ASSERT_TRUE(client->Send(request("POST", "/echo", "Transfer-Encoding: chunked\r\n") + c.start));
  const std::string piece(64 * 1024, c.filler);
  // At most 200 MiB, the size of the attacks this stops; an answer ends it.
  std::optional<HttpResponse> response;
  std::size_t sent = 0;
  for (int i = 0; i < 3200 && !response; ++i) {
    if (!client->Send(piece)) break;
    sent += piece.size();
    response = client->ReadResponse(false, 0ms);
  }
  if (!response) response = client->ReadResponse();
  ASSERT_TRUE(response) << "no answer after " << sent << " bytes";
  EXPECT_EQ(response->status, 400);
  EXPECT_LT(sent, std::size_t{64} << 20) << "the server read on far past the line's limit";
  EXPECT_EQ(response->Get("Connection"), "close");
  auto report = reports.WaitFor("/echo");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->error, ErrorCode(ChunkError::lineTooLong)) << report->error.message();
  ExpectServing();
}

INSTANTIATE_TEST_SUITE_P(Loopback, EndlessLineTest,
                         testing::Combine(testing::ValuesIn(LoopbackHosts),
                                          testing::ValuesIn(kEndlessLineCases)),
                         caseName<EndlessLineCase>);

TEST(ServerSettingsTest, DefaultsAreTheNodesLimits) {
  // The tests shorten the time-outs; the node runs with these.
  const ServerSettings defaults;
  EXPECT_EQ(defaults.readTimeout, std::chrono::seconds(60));
  EXPECT_EQ(defaults.writeTimeout, std::chrono::seconds(60));
  EXPECT_EQ(defaults.idleTimeout, std::chrono::seconds(60));
  EXPECT_EQ(defaults.headerLimit, std::size_t{1} << 20);
}

TEST_P(ServerTest, HeaderLimitIsOneMebibyteByDefault) {
  // Just under the limit is served...
  auto under = Exchange(request("GET", "/target?under", paddedHeaders(900 * 1024)));
  ASSERT_TRUE(under);
  EXPECT_EQ(statusLine(*under), "HTTP/1.1 200 OK");
  EXPECT_EQ(under->body, "/target?under");
  // ...and over it refused.
  auto client = Connect();
  ASSERT_TRUE(client->Send(request("GET", "/count", paddedHeaders(1100 * 1024))));
  auto over = client->ReadResponse();
  ASSERT_TRUE(over);
  EXPECT_EQ(statusLine(*over), k431);
  EXPECT_TRUE(client->ClosedWithin(5s));
  EXPECT_EQ(reports.Count("/count"), 0U);
  ExpectServing();
}

// ---------------------------------------------------------------------------
// Handlers that fail, and clients that go away.

TEST_P(ServerTest, HandlerThatThrowsEndsTheConnectionOnly) {
  auto client = Connect();
  ASSERT_TRUE(client->Send(request("GET", "/throw")));
  // Nothing was written: no answer, just the end of the connection.
  EXPECT_TRUE(ClosesQuietly(*client));
  ExpectServing();
}

TEST_P(ServerTest, HandlerThatThrowsMidStreamLeavesTheBodyIncomplete) {
  auto client = Connect();
  ASSERT_TRUE(client->Send(request("GET", "/throw?after=20000")));
  auto response = client->ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  // The client must not take the cut body for a whole one.
  EXPECT_FALSE(response->complete);
  EXPECT_TRUE(client->ClosedWithin(5s));
  ExpectServing();
}

TEST_P(ServerTest, ClientLeavingMidStreamFailsTheHandlersWrites) {
  auto client = Connect();
  // Far more than the socket buffers hold: 64 GiB.
  ASSERT_TRUE(client->Send(request("GET", "/stream?n=1048576&size=65536")));
  ASSERT_EQ(client->ReadBytes(100).size(), 100U);
  client->Close();
  auto report = reports.WaitFor("/stream", 10s);
  ASSERT_TRUE(report) << "the handler kept writing to a closed connection";
  EXPECT_TRUE(report->error);
  EXPECT_LT(report->count, 1048576U);
  ExpectServing();
}

// ---------------------------------------------------------------------------
// Time-outs, shortened. Each check allows generous slack above the time-out,
// and a lower bound only where an early close would be the fault.

constexpr milliseconds kTimeout = 400ms;

class TimeoutTest : public testing::TestWithParam<std::string>, protected Harness {
 protected:
  void SetUp() override {
    ServerSettings settings;
    settings.readTimeout = kTimeout;
    settings.writeTimeout = kTimeout;
    settings.idleTimeout = kTimeout;
    Start(GetParam(), settings);
  }
};

INSTANTIATE_TEST_SUITE_P(Loopback, TimeoutTest, testing::ValuesIn(LoopbackHosts), hostName);

TEST_P(TimeoutTest, IdleConnectionIsClosed) {
  auto client = Connect();
  ASSERT_TRUE(client->Send(request("GET", "/target?1")));
  ASSERT_TRUE(client->ReadResponse());
  // Still open at half the idle time, and usable: this request restarts it.
  EXPECT_FALSE(client->ClosedWithin(kTimeout / 2));
  ASSERT_TRUE(client->Send(request("GET", "/target?2")));
  auto second = client->ReadResponse();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "/target?2");
  EXPECT_FALSE(client->ClosedWithin(kTimeout / 2));
  EXPECT_TRUE(client->ClosedWithin(3 * kTimeout));
}

TEST_P(TimeoutTest, EveryRequestGetsTimeOfItsOwn) {
  // A busy connection lives well past every time-out: the read and write
  // times start again with each request, and it is never idle for long.
  auto client = Connect();
  auto start = Clock::now();
  for (int i = 0; Clock::now() - start < 3 * kTimeout; ++i) {
    std::string target = "/stream?n=1&size=" + std::to_string(i + 1);
    ASSERT_TRUE(client->Send(request("GET", target))) << "request " << i;
    auto response = client->ReadResponse();
    ASSERT_TRUE(response) << "request " << i << " after " << ms(Clock::now() - start) << " ms";
    EXPECT_EQ(response->body.size(), static_cast<std::size_t>(i + 1));
    std::this_thread::sleep_for(kTimeout / 4);
  }
}

TEST_P(TimeoutTest, SilentNewConnectionIsClosed) {
  auto client = Connect();
  EXPECT_FALSE(client->ClosedWithin(kTimeout / 2));
  EXPECT_TRUE(client->ClosedWithin(3 * kTimeout));
}

TEST_P(TimeoutTest, StalledHeaderIsCutOff) {
  auto client = Connect();
  ASSERT_TRUE(client->Send("GET /count HTTP/1.1\r\nHost: node.test\r\nX-Half: "));
  EXPECT_FALSE(client->ClosedWithin(kTimeout / 2));
  EXPECT_TRUE(client->ClosedWithin(3 * kTimeout));
  EXPECT_EQ(reports.Count("/count"), 0U);
  ExpectServing();
}

TEST_P(TimeoutTest, ReadTimeOnAKeptConnectionStartsWithTheFirstByte) {
  auto client = Connect();
  ASSERT_TRUE(client->Send(request("GET", "/target?1")));
  ASSERT_TRUE(client->ReadResponse());
  // Idle for a while, then a request that takes a while to arrive: each part
  // is within its limit, though together they exceed either.
  std::this_thread::sleep_for(kTimeout * 2 / 3);
  ASSERT_TRUE(client->Send("GET /target?2 HTTP/1.1\r\n"));
  std::this_thread::sleep_for(kTimeout * 2 / 3);
  ASSERT_TRUE(client->Send("Host: node.test\r\n\r\n"));
  auto second = client->ReadResponse();
  ASSERT_TRUE(second) << "the connection was closed";
  EXPECT_EQ(second->body, "/target?2");
}

// A body still arriving when the read time is up: the handler's read fails
// with a time-out, and its answer (400, as the upload handler gives) still
// reaches the client, since the write time is separate.
struct TrickleCase {
  const char* name;
  const char* framing;  // header line
  const char* piece;    // sent every 50 ms
};
void PrintTo(const TrickleCase& c, std::ostream* os) {
  *os << c.name;
}

const TrickleCase kTrickleCases[] = {
    {"Length", "Content-Length: 100000\r\n", "x"},
    {"Chunked", "Transfer-Encoding: chunked\r\n", "1\r\nx\r\n"},
};

class TrickleTest : public testing::TestWithParam<std::tuple<std::string, TrickleCase>>,
                    protected Harness {
 protected:
  void SetUp() override {
    ServerSettings settings;
    settings.readTimeout = kTimeout;
    settings.writeTimeout = kTimeout;
    settings.idleTimeout = kTimeout;
    Start(std::get<0>(GetParam()), settings);
  }
};

TEST_P(TrickleTest, BodyStillArrivingAtTheReadDeadlineIsAnswered400) {
  const TrickleCase& c = std::get<1>(GetParam());
  auto client = Connect();
  ASSERT_TRUE(client->Send(request("POST", "/echo", c.framing)));
  auto start = Clock::now();
  std::optional<Report> report;
  // The data keeps coming, but the whole body would take far longer than
  // the read time.
  while (!report && Clock::now() - start < 10 * kTimeout) {
    if (!client->Send(c.piece)) break;
    report = reports.WaitFor("/echo", 50ms);
  }
  if (!report) report = reports.WaitFor("/echo", 3 * kTimeout);
  ASSERT_TRUE(report) << "the handler was still reading";
  EXPECT_EQ(report->error, ErrorCode(beast::error::timeout)) << report->error.message();
  EXPECT_LT(ms(report->at - start), ms(3 * kTimeout));
  EXPECT_GT(report->count, 0U);
  auto response = client->ReadResponse(false, 3 * kTimeout);
  ASSERT_TRUE(response) << "no answer";
  EXPECT_EQ(response->status, 400);
  EXPECT_EQ(response->body, "body read failed: " + report->error.message());
  EXPECT_EQ(response->Get("Connection"), "close");
  EXPECT_TRUE(client->ClosedWithin(3 * kTimeout));
  ExpectServing();
}

INSTANTIATE_TEST_SUITE_P(Loopback, TrickleTest,
                         testing::Combine(testing::ValuesIn(LoopbackHosts),
                                          testing::ValuesIn(kTrickleCases)),
                         caseName<TrickleCase>);

TEST_P(TimeoutTest, SlowResponseIsCutOffAtTheWriteDeadline) {
  auto client = Connect();
  auto start = Clock::now();
  // Every piece goes out at once and is read at once, but the whole response
  // would take 2 s: the write time covers the response, not each write.
  ASSERT_TRUE(client->Send(request("GET", "/slow?n=40&pause=50")));
  auto response = client->ReadResponse(false, 10 * kTimeout);
  ASSERT_TRUE(response);
  EXPECT_FALSE(response->complete);
  auto report = reports.WaitFor("/slow", 10 * kTimeout);
  ASSERT_TRUE(report) << "the handler was still writing";
  EXPECT_EQ(report->error, ErrorCode(beast::error::timeout)) << report->error.message();
  EXPECT_GT(ms(report->at - start), ms(kTimeout / 2));
  EXPECT_LT(ms(report->at - start), ms(5 * kTimeout));
  EXPECT_GT(report->count, 0U);
  EXPECT_LT(report->count, 40U);
}

TEST_P(TimeoutTest, ResponseCutByTheWriteDeadlineNeverLooksComplete) {
  for (const char* version : {"1.1", "1.0"}) {
    SCOPED_TRACE(version);
    auto client = Connect();
    // 256 MiB, read only once the write time is over: what the client then
    // finds is a cut body, never one that its framing calls whole.
    ASSERT_TRUE(client->Send(std::string("GET /stream?n=4096&size=65536 HTTP/") + version +
                             "\r\nHost: node.test\r\n\r\n"));
    std::this_thread::sleep_for(3 * kTimeout);
    std::string all = client->ReadUntilClose(10 * kTimeout);
    auto headerEnd = all.find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos);
    EXPECT_THAT(
        all, testing::StartsWith(
                 "HTTP/1." + std::string(version == std::string("1.1") ? "1" : "0") + " 200 OK"));
    std::string_view wire = std::string_view(all).substr(headerEnd + 4);
    EXPECT_LT(wire.size(), std::size_t{4096} * 65536);
    EXPECT_FALSE(wire.ends_with("\r\n0\r\n\r\n"));
    EXPECT_FALSE(decodeChunked(wire));
  }
}

TEST_P(TimeoutTest, UnreadResponseIsCutOff) {
  auto client = Connect();
  auto start = Clock::now();
  // 256 MiB that the client never reads.
  ASSERT_TRUE(client->Send(request("GET", "/stream?n=4096&size=65536")));
  // Others are served meanwhile...
  ExpectServing();
  auto report = reports.WaitFor("/stream", 10 * kTimeout);
  ASSERT_TRUE(report) << "the handler was still writing";
  EXPECT_EQ(report->error, ErrorCode(beast::error::timeout)) << report->error.message();
  EXPECT_GT(ms(report->at - start), ms(kTimeout / 2));
  EXPECT_LT(ms(report->at - start), ms(5 * kTimeout));
  EXPECT_LT(report->count, 4096U);
  // ...and afterwards.
  ExpectServing();
}

}  // namespace
}  // namespace vorn::http
