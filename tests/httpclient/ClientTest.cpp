/*
 * Sends one request per test through FetchOne to a TestService started for that test, then checks
 * the exchange from both ends: the Result handed to the caller and the requests the service
 * recorded. Three tables hold the cases, for request fidelity, for replies and for failures, and
 * each table is crossed with LoopbackHosts so that every row runs once per host. The service has
 * to exist before the request is built, because its URL comes from the running service. A result
 * carries either a reply, whatever its status, or an error text, and the tests check that the two
 * don't mix.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "httpclient/Client.h"
#include "httpclient/Fetching.h"
#include "httpclient/TestService.h"

namespace {

using namespace vorn::test;
using vorn::httpclient::Client;
using vorn::httpclient::Request;
using vorn::httpclient::Result;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The fields of `received` whose names occur in `given`, in the order received.
Fields sentOf(const Received& received, const Fields& given) {
  // A match ignores the case of the name, but the field is kept exactly as received. Comparing the
  // outcome with `given` therefore fails on a missing, reordered, altered, repeated or respelled
  // field, while fields the caller did not give go unnoticed.
  Fields sent;
  for (const auto& field : received.headers) {
    for (const auto& wanted : given) {
      // The sizes must be compared before std::equal, which reads as many characters from
      // `wanted.first` as `field.first` has and would run past the end of a shorter name.
      if (!received.Values(wanted.first).empty() && field.first.size() == wanted.first.size() &&
          std::equal(field.first.begin(), field.first.end(), wanted.first.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        // Stops at the first match, so a received field is added once even if `given` lists its
        // name twice.
        sent.push_back(field);
        break;
      }
    }
  }
  return sent;
}

// ---------------------------------------------------------------------------
// The request as the service receives it, and the reply as the caller gets it.

struct RoundTripCase {
  std::string name;
  std::string method;
  std::string target;
  Fields headers;
  std::string body;
  std::optional<std::string> contentLength;  // the value the service must see; nothing: absent
  std::string replyBody;
};

// The query `x=%41+b` shows that the target travels untouched: decoding would make `%41` an `A`
// and fail the comparison. An empty POST must still announce a length of "0", whereas GET and HEAD
// must send no Content-Length at all. The large body is 2 << 20 = 2097152 bytes. The HEAD row asks
// for `hello` but expects an empty body, since a reply to HEAD has none.
const std::vector<RoundTripCase> roundTripCases = {
    {"Get",
     "GET",
     "/reply?body=hello&x=%41+b",
     {{"X-Vorn-Token", "t0k"}, {"X-Second", "2"}},
     "",
     std::nullopt,
     "hello"},
    {"PostEmptyBody", "POST", "/reply?body=ok", {{"X-Vorn-Token", "t0k"}}, "", "0", "ok"},
    {"PostBody", "POST", "/reply?body=ok", {{"X-Vorn-Token", "t0k"}}, "abc", "3", "ok"},
    // Large enough that libcurl would ask for 100-continue on its own.
    {"PostLargeBody", "POST", "/reply", {}, std::string(std::size_t{2} << 20, 'b'), "2097152", ""},
    {"PostOwnContentType",
     "POST",
     "/reply",
     {{"Content-Type", "application/jose+json"}},
     "{}",
     "2",
     ""},
    {"Head", "HEAD", "/reply?body=hello", {{"X-Vorn-Token", "t0k"}}, "", std::nullopt, ""},
    {"EmptyHeaderValue", "GET", "/reply", {{"X-Empty", ""}, {"X-Full", "1"}}, "", std::nullopt, ""},
};

// The parameter is a pair of loopback host and table row, as testing::Combine produces it.
class RoundTrip : public testing::TestWithParam<std::tuple<std::string, RoundTripCase>> {};

TEST_P(RoundTrip, SendsTheRequestAsGivenAndReturnsTheReply) {
  const auto& [host, c] = GetParam();
  TestService service(host);
  Client client;
  Request request;
  request.method = c.method;
  request.url = service.Url(c.target);
  request.headers = c.headers;
  request.body = c.body;
  Result result = FetchOne(client, request);

  // Has to be fatal, because the checks below dereference the reply.
  ASSERT_TRUE(result.reply) << Describe(result);
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.reply->status, 200);
  EXPECT_EQ(result.reply->body, c.replyBody);
  // The odd spelling checks that reply fields are looked up without regard to case; the next
  // check, that an absent field reads as an empty string instead of failing.
  EXPECT_EQ(result.reply->Header("x-REPLY"), "one");
  EXPECT_EQ(result.reply->Header("X-Absent"), "");

  auto requests = service.Requests();
  // Fatal as well, since `requests[0]` needs an element. It also rules out a silent retry, which
  // would show up as a second request.
  ASSERT_EQ(requests.size(), 1u);
  const Received& received = requests[0];
  EXPECT_EQ(received.method, c.method);
  EXPECT_EQ(received.target, c.target);
  EXPECT_EQ(sentOf(received, c.headers), c.headers);
  EXPECT_EQ(received.body.size(), c.body.size());
  if (c.contentLength) {
    // Compares the whole list of values, so a Content-Length sent twice fails even if both values
    // are right.
    EXPECT_EQ(received.Values("Content-Length"), std::vector<std::string>{*c.contentLength});
  } else {
    EXPECT_TRUE(received.Values("Content-Length").empty());
  }
  // Nothing that libcurl would add on its own, unless the caller gave it.
  EXPECT_TRUE(received.Values("Expect").empty());
  EXPECT_TRUE(received.Values("Accept").empty());
  EXPECT_TRUE(received.Values("User-Agent").empty());
  EXPECT_TRUE(received.Values("Transfer-Encoding").empty());
  if (sentOf(received, {{"Content-Type", ""}}).empty()) {
    EXPECT_TRUE(received.Values("Content-Type").empty());
  }
}

// Test names may hold only letters, digits and underscores, so a host with its dots or colons
// can't be used directly; LoopbackName supplies the printable part, and the row's name makes the
// whole unique.
INSTANTIATE_TEST_SUITE_P(HttpClient, RoundTrip,
                         testing::Combine(testing::ValuesIn(LoopbackHosts),
                                          testing::ValuesIn(roundTripCases)),
                         [](const auto& info) {
                           return LoopbackName(std::get<0>(info.param)) + "_" +
                                  std::get<1>(info.param).name;
                         });

// The counterpart to the User-Agent check in RoundTrip, where a client made without options must
// send none. Here the given text has to arrive as a single field, with its space and slash
// unchanged.
TEST(HttpClientOptions, UserAgentIsSentWhenGiven) {
  TestService service("127.0.0.1");
  Client client({.caFile = "", .userAgent = "VORN Node/0.12"});
  Result result = FetchOne(client, Get(service.Url("/reply")));
  ASSERT_TRUE(result.reply) << Describe(result);
  auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Values("User-Agent"), std::vector<std::string>{"VORN Node/0.12"});
}

// ---------------------------------------------------------------------------
// Replies: every status is data, redirects are followed within the limit.

struct ReplyCase {
  std::string name;
  std::string method;
  std::string target;
  std::string body;
  int maxRedirects;
  std::size_t maxBodySize;
  long status;
  std::string replyBody;
  std::size_t requests;       // that the service receives
  std::string finalMethod;    // of the last request the service receives
  std::size_t finalBodySize;  // of that request
};

// Following n redirects takes n + 1 requests: `/redirect/10` is answered by ten redirects and then
// `landed`, hence 11. A limit of 0 is not an error but hands the 302 itself to the caller. The
// size limit is inclusive: 1000 bytes pass under a limit of 1000, and an empty body passes under a
// limit of 0.
const std::vector<ReplyCase> replyCases = {
    {"Status500", "POST", "/reply?status=500&body=fault", "", 10, 1 << 20, 500, "fault", 1, "POST",
     0},
    {"Status404", "GET", "/reply?status=404&body=none", "", 10, 1 << 20, 404, "none", 1, "GET", 0},
    {"TenRedirects", "POST", "/redirect/10", "", 10, 1 << 20, 200, "landed", 11, "GET", 0},
    {"TwoRedirectsWithinTwo", "GET", "/redirect/2", "", 2, 1 << 20, 200, "landed", 3, "GET", 0},
    {"NoRedirectFollowed", "GET", "/redirect/1", "", 0, 1 << 20, 302, "moved", 1, "GET", 0},
    // 307 and 308 keep the method and the body; 301, 302 and 303 turn a POST into a GET.
    {"PostKeptBy307", "POST", "/redirect/1?code=307", "abc", 10, 1 << 20, 200, "landed", 2, "POST",
     3},
    {"PostKeptBy308", "POST", "/redirect/1?code=308", "abc", 10, 1 << 20, 200, "landed", 2, "POST",
     3},
    {"PostTurnedToGetBy303", "POST", "/redirect/1?code=303", "abc", 10, 1 << 20, 200, "landed", 2,
     "GET", 0},
    {"BodyAtItsLimit", "GET", "/big?size=1000", "", 10, 1000, 200, std::string(1000, 'x'), 1, "GET",
     0},
    {"EmptyBody", "GET", "/big?size=0", "", 10, 0, 200, "", 1, "GET", 0},
};

class Replies : public testing::TestWithParam<std::tuple<std::string, ReplyCase>> {};

// Location must be present exactly when the final status is a 3xx (302 / 100 == 3). After followed
// redirects the final status is 200, so a Location left over from an earlier hop would fail the
// test.
TEST_P(Replies, AreReturnedAsData) {
  const auto& [host, c] = GetParam();
  TestService service(host);
  Client client;
  Request request;
  request.method = c.method;
  request.url = service.Url(c.target);
  request.body = c.body;
  request.maxRedirects = c.maxRedirects;
  request.maxBodySize = c.maxBodySize;
  Result result = FetchOne(client, request);

  ASSERT_TRUE(result.reply) << Describe(result);
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.reply->status, c.status);
  EXPECT_EQ(result.reply->body, c.replyBody);
  // The header fields are those of the final reply alone.
  EXPECT_EQ(result.reply->Header("Location") != "", c.status / 100 == 3);
  auto requests = service.Requests();
  // Fatal, because `back()` needs an element; every row expects at least one request.
  ASSERT_EQ(requests.size(), c.requests);
  EXPECT_EQ(requests.back().method, c.finalMethod);
  EXPECT_EQ(requests.back().body.size(), c.finalBodySize);
}

INSTANTIATE_TEST_SUITE_P(HttpClient, Replies,
                         testing::Combine(testing::ValuesIn(LoopbackHosts),
                                          testing::ValuesIn(replyCases)),
                         [](const auto& info) {
                           return LoopbackName(std::get<0>(info.param)) + "_" +
                                  std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------------------
// Failures: no reply, and libcurl's (or the client's) reason.

struct FailureCase {
  std::string name;
  // Builds the request inside the test, since the URL depends on a service that does not exist yet
  // when the table is initialized.
  std::function<Request(const TestService&)> make;
  // A part of the error text, not the whole of it.
  std::string errorHas;
  std::size_t requests;  // that reach the service
};

// Edits its own copy of the request and returns it, so a row can start from Get and state just
// what differs.
Request with(Request request, const std::function<void(Request&)>& change) {
  change(request);
  return request;
}

// The request count tells where an exchange failed: 0 means that it never reached the service, 1
// or more that the service's answer, or its silence, was the cause. With the default limit,
// `/redirect/11` gets eleven redirects; the eleventh is not followed, so 11 requests arrive.
const std::vector<FailureCase> failureCases = {
    {"HeldPastTheTimeLimit",
     [](const TestService& s) {
       return with(Get(s.Url("/hold?ms=5000")),
                   [](Request& r) { r.timeout = std::chrono::milliseconds(300); });
     },
     "timed out", 1},
    {"ElevenRedirects", [](const TestService& s) { return Get(s.Url("/redirect/11")); },
     "Maximum (10) redirects followed", 11},
    {"ThreeRedirectsOverTwo",
     [](const TestService& s) {
       // The first two redirects are followed, and the third request is answered by one more,
       // which exceeds the limit: three requests, and `landed` is never reached.
       return with(Get(s.Url("/redirect/3")), [](Request& r) { r.maxRedirects = 2; });
     },
     "Maximum (2) redirects followed", 3},
    {"ConnectionClosed", [](const TestService& s) { return Get(s.Url("/close")); },
     "Empty reply from server", 1},
    {"BodyOverItsLimit",
     [](const TestService& s) {
       // One byte more than the BodyAtItsLimit row of the replies, which succeeds.
       return with(Get(s.Url("/big?size=1001")), [](Request& r) { r.maxBodySize = 1000; });
     },
     "reply body larger than 1000 bytes", 1},
    {"BodyOverTheDefaultLimit",
     [](const TestService& s) { return Get(s.Url("/big?size=1048577")); },
     "reply body larger than 1048576 bytes", 1},
    {"UnsupportedMethod",
     [](const TestService& s) {
       return with(Get(s.Url("/reply")), [](Request& r) { r.method = "PUT"; });
     },
     "unsupported request method", 0},
    {"HeaderValueWithLineBreak",
     [](const TestService& s) {
       return with(Get(s.Url("/reply")), [](Request& r) {
         // Sent as it stands, the line break would end this field and start a second one named
         // X-Injected.
         r.headers = {{"X-Vorn-Token", "a\r\nX-Injected: 1"}};
       });
     },
     "invalid header field", 0},
    {"HeaderValueWithNul",
     [](const TestService& s) {
       return with(Get(s.Url("/reply")), [](Request& r) {
         // The explicit length is needed: built from the literal alone, the string would end at
         // the NUL and be the valid value `ab`.
         r.headers = {{"X-Vorn-Token", std::string("ab\0cd", 5)}};
       });
     },
     "invalid header field", 0},
    {"HeaderNameWithColon",
     [](const TestService& s) {
       return with(Get(s.Url("/reply")), [](Request& r) { r.headers = {{"X-A: b", "c"}}; });
     },
     "invalid header field", 0},
    {"UrlWithoutScheme",
     [](const TestService& s) {
       // Leaves host, port and path. libcurl by default guesses a scheme for such a URL; this row
       // demands an error and no request instead.
       return Get(s.Url("/reply").substr(std::string("http://").size()));
     },
     "Unsupported protocol", 0},
    {"UrlOfAnotherScheme",
     [](const TestService& s) { return Get("ftp" + s.Url("/reply").substr(4)); },
     "Unsupported protocol", 0},
    {"EmptyUrl", [](const TestService&) { return Get(""); }, "URL", 0},
    {"NothingListening",
     [](const TestService& s) {
       // The service's own host, on a port nobody listens on.
       std::string origin = s.Origin();
       std::string host = origin.substr(7, origin.rfind(':') - 7);
       // FreePort gets the address without brackets, `::1` for `[::1]`, while the URL below keeps
       // them.
       std::string bare = host.front() == '[' ? host.substr(1, host.size() - 2) : host;
       return Get("http://" + host + ":" + std::to_string(FreePort(bare)) + "/");
     },
     "connect", 0},
};

class Failures : public testing::TestWithParam<std::tuple<std::string, FailureCase>> {};

TEST_P(Failures, GiveAnErrorAndNoReply) {
  const auto& [host, c] = GetParam();
  TestService service(host);
  Client client;
  Result result = FetchOne(client, c.make(service));
  EXPECT_FALSE(result.reply) << Describe(result);
  // FetchOne reports a missing result as an error too, but its text contains none of the expected
  // parts, so an exchange that never finishes can't pass for the failure wanted here.
  EXPECT_NE(result.error.find(c.errorHas), std::string::npos) << result.error;
  EXPECT_EQ(service.RequestCount(), c.requests);
}

INSTANTIATE_TEST_SUITE_P(HttpClient, Failures,
                         testing::Combine(testing::ValuesIn(LoopbackHosts),
                                          testing::ValuesIn(failureCases)),
                         [](const auto& info) {
                           return LoopbackName(std::get<0>(info.param)) + "_" +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
