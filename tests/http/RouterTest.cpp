#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "http/Router.h"
#include "support/TestSupport.h"

namespace vorn::http {
namespace {

using namespace vorn::test;

// A handler that answers with its own name, so a reply shows which route ran,
// and counts its runs, so a test can tell that none ran.
Handler named(std::string name, std::atomic<int>* runs = nullptr) {
  return [name = std::move(name), runs](Request&, Response& response) -> Task<void> {
    if (runs != nullptr) ++*runs;
    co_await response.Write(std::string_view(name));
  };
}

// Exact routes, subtrees nested in each other, an exact route inside a
// subtree, and an exact route beside a subtree of the same name. With
// `catchAll` the "/" subtree takes every path that no other route takes.
Router makeRouter(bool catchAll, std::atomic<int>* runs = nullptr) {
  Router router;
  for (const char* pattern :
       {"/download", "/sub/", "/sub/deep/", "/sub/exact", "/both", "/both/"}) {
    EXPECT_EQ(router.Handle(pattern, named(pattern, runs)), std::nullopt) << pattern;
  }
  if (catchAll) {
    EXPECT_EQ(router.Handle("/", named("/", runs)), std::nullopt);
  }
  return router;
}

std::string statusLine(const HttpResponse& response) {
  return response.raw.substr(0, response.raw.find("\r\n"));
}

// ---------------------------------------------------------------------------
// Matching, redirects and the not-found answer, over a real connection so that
// the percent-decoding of the request path takes part.

struct RouteCase {
  const char* name;
  bool catchAll;
  const char* target;  // as sent in the request line
  int status;
  // 200: the route that answered; 307: the Location header; 404: unused.
  const char* expected;
  const char* method = "GET";
};
void PrintTo(const RouteCase& c, std::ostream* os) {
  *os << c.name;
}

const RouteCase kRouteCases[] = {
    // Exact routes match their path with any query, and nothing else.
    {"ExactPath", false, "/download", 200, "/download"},
    {"ExactPathWithQuery", false, "/download?ckSize=8", 200, "/download"},
    {"ExactPathAnyMethod", false, "/download", 200, "/download", "POST"},
    {"ExactPathPut", false, "/download", 200, "/download", "PUT"},
    {"ExactNotWithTrailingSlash", false, "/download/", 404, ""},
    {"ExactNotOtherCase", false, "/Download", 404, ""},
    {"ExactNotBelow", false, "/download/x", 404, ""},
    {"ExactNotPrefix", false, "/downloads", 404, ""},
    {"UnknownPath", false, "/nothing", 404, ""},
    {"RootWithoutCatchAll", false, "/", 404, ""},
    // Subtrees match their root and everything below; the longest one wins.
    {"SubtreeRoot", false, "/sub/", 200, "/sub/"},
    {"SubtreeBelow", false, "/sub/x/y", 200, "/sub/"},
    {"NestedSubtreeRoot", false, "/sub/deep/", 200, "/sub/deep/"},
    {"NestedSubtreeBelow", false, "/sub/deep/z?q=1", 200, "/sub/deep/"},
    {"ExactInsideSubtree", false, "/sub/exact", 200, "/sub/exact"},
    {"ExactInsideSubtreeWithSlash", false, "/sub/exact/", 200, "/sub/"},
    {"ExactBesideSameSubtree", false, "/both", 200, "/both"},
    {"SubtreeBesideSameExact", false, "/both/", 200, "/both/"},
    {"BelowSubtreeBesideExact", false, "/both/x", 200, "/both/"},
    // A subtree root asked for without its "/" is redirected to it.
    {"SubtreeWithoutSlash", false, "/sub", 307, "/sub/"},
    {"SubtreeWithoutSlashKeepsQuery", false, "/sub?a=1&b=%20", 307, "/sub/?a=1&b=%20"},
    {"NestedSubtreeWithoutSlash", false, "/sub/deep", 307, "/sub/deep/"},
    {"SubtreeWithoutSlashPost", false, "/sub", 307, "/sub/", "POST"},
    // Non-canonical paths are redirected to their clean form, query kept.
    {"RepeatedSlash", false, "//download", 307, "/download"},
    {"RepeatedSlashKeepsQuery", false, "//download?ckSize=8", 307, "/download?ckSize=8"},
    {"DotDotSegment", false, "/x/../download", 307, "/download"},
    {"DotSegment", false, "/./download", 307, "/download"},
    {"DotInsideSubtree", false, "/sub/./x", 307, "/sub/x"},
    {"RepeatedSlashKeepsTrailingSlash", false, "/sub//x/", 307, "/sub/x/"},
    {"DotDotAboveRoot", false, "/..", 307, "/"},
    {"DotDotToUnknownPath", false, "/download/../nothing", 307, "/nothing"},
    {"RedirectForPost", false, "//download", 307, "/download", "POST"},
    {"RedirectForHead", false, "/x/../download", 307, "/download", "HEAD"},
    {"RedirectEscapesThePath", false, "//a%20b?c=%20", 307, "/a%20b?c=%20"},
    // Percent escapes are decoded before matching.
    {"EscapedLetter", false, "/%64ownload", 200, "/download"},
    {"EscapedDotDot", false, "/sub/%2e%2e/download", 307, "/download"},
    {"InvalidEscape", false, "/%zz", 400, ""},
    {"TruncatedEscape", false, "/download%4", 400, ""},
    // A target in absolute form, as sent to a proxy.
    {"AbsoluteForm", false, "http://node.example/download?x=1", 200, "/download"},
    // The "/" subtree takes what no other route takes, and nothing else.
    {"CatchAllRoot", true, "/", 200, "/"},
    {"CatchAllUnknown", true, "/nothing/x", 200, "/"},
    {"CatchAllTrailingSlashOfExact", true, "/download/", 200, "/"},
    {"CatchAllOtherCase", true, "/Download", 200, "/"},
    {"CatchAllLeavesExact", true, "/download", 200, "/download"},
    {"CatchAllLeavesSubtree", true, "/sub/x", 200, "/sub/"},
    {"CatchAllStillRedirects", true, "/sub", 307, "/sub/"},
    {"CatchAllStillCleans", true, "//nothing", 307, "/nothing"},
};

class RouteTest : public testing::TestWithParam<std::tuple<std::string, RouteCase>> {};

TEST_P(RouteTest, AnswersByRoute) {
  const auto& [host, c] = GetParam();
  std::atomic<int> runs{0};
  Router router = makeRouter(c.catchAll, &runs);
  ServerFixture server(router, ServerSettings{}, host);
  RawClient client(host, server.Port());
  ASSERT_TRUE(client.Connected());
  bool head = std::string_view(c.method) == "HEAD";
  ASSERT_TRUE(client.Send(std::string(c.method) + " " + c.target +
                          " HTTP/1.1\r\nHost: node.example\r\nContent-Length: 0\r\n\r\n"));
  auto response = client.ReadResponse(head);
  ASSERT_TRUE(response);
  ASSERT_TRUE(response->complete);
  // Only a matched route runs a handler; redirects and refusals run none.
  EXPECT_EQ(runs.load(), c.status == 200 ? 1 : 0);
  switch (c.status) {
    case 200:
      EXPECT_EQ(statusLine(*response), "HTTP/1.1 200 OK");
      EXPECT_EQ(response->body, head ? "" : c.expected);
      break;
    case 307:
      EXPECT_EQ(statusLine(*response), "HTTP/1.1 307 Temporary Redirect");
      EXPECT_EQ(response->Values("Location"), std::vector<std::string>{c.expected});
      break;
    case 404:
      EXPECT_EQ(statusLine(*response), "HTTP/1.1 404 Not Found");
      EXPECT_EQ(response->body, "404 page not found\n");
      EXPECT_FALSE(response->Has("Location"));
      break;
    case 400:
      EXPECT_EQ(statusLine(*response), "HTTP/1.1 400 Bad Request");
      EXPECT_EQ(response->Get("Connection"), "close");
      EXPECT_TRUE(client.ClosedWithin(5s));
      break;
    default:
      FAIL() << "no check for status " << c.status;
  }
  if (c.status != 400) {
    // Routing answers keep the connection: a second request on it works.
    ASSERT_TRUE(client.Send("GET /download HTTP/1.1\r\nHost: node.example\r\n\r\n"));
    auto next = client.ReadResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, "/download");
  }
}

INSTANTIATE_TEST_SUITE_P(Loopback, RouteTest,
                         testing::Combine(testing::ValuesIn(LoopbackHosts),
                                          testing::ValuesIn(kRouteCases)),
                         [](const auto& info) {
                           return LoopbackName(std::get<0>(info.param)) + "_" +
                                  std::get<1>(info.param).name;
                         });

// The exact bytes of the two answers that the router writes itself.
class RouterReplyTest : public testing::TestWithParam<std::string> {};

TEST_P(RouterReplyTest, NotFoundReplyIsExact) {
  Router router = makeRouter(false);
  ServerFixture server(router, ServerSettings{}, GetParam());
  RawClient client(GetParam(), server.Port());
  ASSERT_TRUE(client.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(statusLine(*response), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(response->Values("Content-Type"),
            std::vector<std::string>{"text/plain; charset=utf-8"});
  EXPECT_EQ(response->Values("X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
  EXPECT_EQ(response->Values("Content-Length"), std::vector<std::string>{"19"});
  EXPECT_FALSE(response->Has("Transfer-Encoding"));
  EXPECT_FALSE(response->Has("Connection"));
  EXPECT_EQ(response->body, "404 page not found\n");
  EXPECT_TRUE(response->raw.ends_with("\r\n\r\n404 page not found\n"));
}

TEST_P(RouterReplyTest, NotFoundReplyToHeadHasNoBody) {
  Router router = makeRouter(false);
  ServerFixture server(router, ServerSettings{}, GetParam());
  RawClient client(GetParam(), server.Port());
  // The GET behind the HEAD shows that no body bytes followed the HEAD reply.
  ASSERT_TRUE(
      client.Send("HEAD /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
                  "GET /download HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = client.ReadResponse(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(statusLine(*head), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(head->Get("Content-Type"), "text/plain; charset=utf-8");
  auto next = client.ReadResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(statusLine(*next), "HTTP/1.1 200 OK");
  EXPECT_EQ(next->body, "/download");
}

TEST_P(RouterReplyTest, RedirectReplyIsExact) {
  Router router = makeRouter(false);
  ServerFixture server(router, ServerSettings{}, GetParam());
  RawClient client(GetParam(), server.Port());
  ASSERT_TRUE(client.Send("GET /x/../download?ckSize=8&a=%2F HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  ASSERT_TRUE(response->complete);
  EXPECT_TRUE(response->raw.starts_with("HTTP/1.1 307 Temporary Redirect\r\n")) << response->raw;
  EXPECT_EQ(response->Values("Location"), std::vector<std::string>{"/download?ckSize=8&a=%2F"});
  EXPECT_EQ(response->Get("Content-Length"), std::to_string(response->body.size()));
}

// A header block of several kilobytes is written as it is built, in order,
// as a short one is.
TEST_P(RouterReplyTest, LongRedirectArrivesWhole) {
  Router router = makeRouter(false);
  ServerFixture server(router, ServerSettings{}, GetParam());
  RawClient client(GetParam(), server.Port());
  const std::string query = "x=" + std::string(6000, 'a');
  ASSERT_TRUE(client.Send("GET //download?" + query + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  ASSERT_TRUE(response->complete);
  EXPECT_EQ(statusLine(*response), "HTTP/1.1 307 Temporary Redirect");
  EXPECT_EQ(response->Values("Location"), std::vector<std::string>{"/download?" + query});
  EXPECT_EQ(response->Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(response->Has("Date"));
  EXPECT_EQ(response->Get("Content-Length"), std::to_string(response->body.size()));
  EXPECT_EQ(response->body, "<a href=\"/download?" + query + "\">Temporary Redirect</a>.\n");
  // The connection goes on: the next answer starts where this one ended.
  ASSERT_TRUE(client.Send("GET /download HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto next = client.ReadResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(statusLine(*next), "HTTP/1.1 200 OK");
  EXPECT_EQ(next->body, "/download");
}

TEST_P(RouterReplyTest, RefusedDuplicateLeavesTheFirstRoute) {
  Router router;
  ASSERT_EQ(router.Handle("/a", named("first")), std::nullopt);
  ASSERT_EQ(router.Handle("/t/", named("first tree")), std::nullopt);
  EXPECT_NE(router.Handle("/a", named("second")), std::nullopt);
  EXPECT_NE(router.Handle("/t/", named("second tree")), std::nullopt);
  ServerFixture server(router, ServerSettings{}, GetParam());
  RawClient client(GetParam(), server.Port());
  ASSERT_TRUE(
      client.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /t/x HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto exact = client.ReadResponse();
  auto tree = client.ReadResponse();
  ASSERT_TRUE(exact && tree);
  EXPECT_EQ(exact->body, "first");
  EXPECT_EQ(tree->body, "first tree");
}

INSTANTIATE_TEST_SUITE_P(Loopback, RouterReplyTest, testing::ValuesIn(LoopbackHosts),
                         [](const auto& info) { return LoopbackName(info.param); });

// ---------------------------------------------------------------------------
// Registration: patterns that the router refuses, and ones it takes.

struct PatternCase {
  const char* name;
  const char* pattern;
  bool refused;
};
void PrintTo(const PatternCase& c, std::ostream* os) {
  *os << c.name;
}

const PatternCase kPatternCases[] = {
    {"Empty", "", true},
    {"NoLeadingSlash", "download", true},
    {"NoSlashAtAll", "custom", true},
    {"Star", "*", true},
    {"RepeatedSlashAtStart", "//x", true},
    {"RepeatedSlashInside", "/x//y", true},
    {"DotDotSegment", "/x/../y", true},
    {"DotSegmentAtStart", "/./x", true},
    {"TrailingDot", "/x/.", true},
    {"TrailingDotDot", "/x/..", true},
    {"DuplicateExact", "/download", true},
    {"DuplicateSubtree", "/sub/", true},
    {"ExactBesideSubtree", "/sub", false},
    {"SubtreeBesideExact", "/download/", false},
    {"Root", "/", false},
    {"NewExact", "/custom", false},
    {"NewSubtreeInsideSubtree", "/sub/inner/", false},
    {"OtherCaseIsAnotherPath", "/Download", false},
};

class PatternTest : public testing::TestWithParam<PatternCase> {};

TEST_P(PatternTest, RefusesInvalidAndConflictingPatterns) {
  const PatternCase& c = GetParam();
  Router router;
  ASSERT_EQ(router.Handle("/download", named("download")), std::nullopt);
  ASSERT_EQ(router.Handle("/sub/", named("sub")), std::nullopt);
  auto refusal = router.Handle(c.pattern, named("new"));
  if (c.refused) {
    ASSERT_TRUE(refusal.has_value());
    EXPECT_FALSE(refusal->empty());
  } else {
    EXPECT_EQ(refusal, std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(Patterns, PatternTest, testing::ValuesIn(kPatternCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::http
