// "/state" through the node's real routes on an in-process server, with a real
// token service on loopback (plain, or TLS with a certificate made here).

#include <gtest/gtest.h>

#include <thread>

#include "endpoint/Routes.h"
#include "support/TestSupport.h"
#include "support/TokenService.h"

namespace vorn::endpoint {
namespace {

using namespace vorn::test;

constexpr std::size_t mebibyte = std::size_t{1} << 20;
// The cases build near misses from this value, such as other capitals or one extra byte, so a
// change here must be carried over to the upper-case literal.
const std::string localToken = "local-token-1";

// The node's routes on an in-process server, talking to the token service at apiUrl.
class Node {
 public:
  // The routes are registered and the cache is filled before the server starts, so the first
  // request already meets one entry out of 1000. The options reach only the HTTP client that talks
  // to the token service.
  Node(const std::string& apiUrl, const std::string& token, bool insecure = false,
       httpclient::ClientOptions options = {})
      : cache_(1000), client_(std::move(options)) {
    EXPECT_FALSE(
        processEndpoints(router_, false, apiUrl, token, insecure, "", "", cache_, client_));
    cache_.Set("key1", "record<1>");
    http::ServerSettings settings;
    settings.threads = 2;
    server_ = std::make_unique<ServerFixture>(router_, settings);
  }
  // Hands out the cache that the routes work on, so a test can see whether a request emptied it.
  cache::Cache& Cache() { return cache_; }
  unsigned short Port() const { return server_->Port(); }

  // Opens a new connection for each call. Every header line passed in must end in CRLF, because
  // only the blank line that closes the header block is added here. The 30 s wait outlasts the 10
  // s limit of the token exchange, so a slow service is seen as the node's refusal and not as a
  // read timeout.
  std::optional<HttpResponse> Get(const std::string& headers) {
    RawClient client("127.0.0.1", Port());
    client.Send("GET /state HTTP/1.1\r\nHost: node\r\n" + headers + "\r\n");
    return client.ReadResponse(false, 30s);
  }

 private:
  // Members are destroyed in reverse order, so the server goes first, while the router, client and
  // cache behind its routes still exist. Keep server_ last.
  cache::Cache cache_;
  const httpclient::Client client_;
  http::Router router_;
  std::unique_ptr<ServerFixture> server_;
};

// A failed ASSERT_TRUE returns from this helper only, which protects the dereferences below; the
// calling test carries on with its next statement.
void expectRefusal(const std::optional<HttpResponse>& response) {
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 401);
  EXPECT_EQ(response->Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response->Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(response->body, "Unauthorized\n");
}

// Document leaves out the stored results and the cache's key list, FullDocument contains them, and
// FullDocumentCleared also expects an empty cache afterwards.
enum class Answer { Refused, Document, FullDocument, FullDocumentCleared };

struct AccessCase {
  std::string name;
  std::string localToken;
  // Complete lines, each with its CRLF; an empty string sends no token header at all.
  std::string headers;  // request header lines
  TokenReply reply;
  Answer expected;
  // Empty when the node must decide without asking the service.
  std::vector<std::string> tokensSent;  // what the service received, in order
};

void PrintTo(const AccessCase& c, std::ostream* out) {
  *out << c.name;
}

class StateAccessTest : public testing::TestWithParam<AccessCase> {};

// Each case gets its own service and node, so neither recorded exchanges nor a cleared cache carry
// over to the next. The test first checks what the service was asked, then what the caller
// received, and last what was left in the cache.
TEST_P(StateAccessTest, DecidesAsTheTokenAndTheReplySay) {
  const AccessCase& c = GetParam();
  TokenService service;
  service.SetReply(c.reply);
  Node node(service.Url(), c.localToken);
  auto response = node.Get(c.headers);
  ASSERT_TRUE(response);

  std::vector<std::string> tokensSent;
  for (const auto& exchange : service.Received()) {
    tokensSent.push_back(exchange.token);
    EXPECT_EQ(exchange.method, "POST");
    EXPECT_EQ(exchange.target, "/v1/token");
    // The token travels in exactly one header and the request has no body, yet it still states a
    // length of 0.
    EXPECT_EQ(exchange.tokenHeaders, 1);
    EXPECT_EQ(exchange.contentLength, "0");
    EXPECT_EQ(exchange.bodySize, 0u);
  }
  EXPECT_EQ(tokensSent, c.tokensSent);

  if (c.expected == Answer::Refused) {
    expectRefusal(response);
    // The entry from the constructor must survive a refusal, even where the service's prepared
    // reply would grant clearing.
    EXPECT_EQ(node.Cache().Stats().size, 1);
    return;
  }
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->Get("Content-Type"), "application/json");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(response->body.rfind(R"({"version":"0.12","loadavg":{"Loadavg1":)", 0), 0u)
      << response->body;
  const bool full = c.expected != Answer::Document;
  // The result of the search is compared with full, so the passage must be present in a full
  // document and absent from a plain one.
  EXPECT_EQ(
      response->body.find(R"("speedtests":{"key1":"record\u003c1\u003e"},)") != std::string::npos,
      full)
      << response->body;
  // One entry of 1000 leaves 999 free. The same numbers are expected when the cache is cleared, so
  // the document has to describe the cache as it was before clearing.
  EXPECT_EQ(response->body.find(R"("cache":{"free_space":999,"keys":["key1"],)"
                                R"("max_size":1000,"size":1}})") != std::string::npos,
            full);
  EXPECT_EQ(node.Cache().Stats().size, c.expected == Answer::FullDocumentCleared ? 0 : 1);
}

TokenReply json(std::string body, int status = 200) {
  return {status, std::move(body)};
}

const TokenReply grantsAll =
    json(R"({"success":true,"data":{"valid":true,"full":true,"clear":true}})");

// A valid reply of exactly n bytes: the object padded with white space.
TokenReply paddedTo(std::size_t n) {
  // The object takes 38 bytes, so a reply of 1048576 bytes gets 1048538 spaces. White space after
  // the object keeps the JSON valid, which leaves size as the only reason to refuse. n must not be
  // below 38, or the unsigned subtraction wraps round.
  std::string body = R"({"success":true,"data":{"valid":true}})";
  body.append(n - body.size(), ' ');
  return json(body);
}

// The first token header decides. An exact match with a non-empty local token gives a plain
// document without an exchange; any other non-empty token goes to the service. Its reply admits
// only if success and valid are both the boolean true, whatever the HTTP status and the capitals
// in the member names. Clear takes effect only together with full, as ValidWithoutFull shows: that
// cache keeps its entry. A reply of 1048576 bytes is still read, and one byte more is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, StateAccessTest,
    testing::Values(
        AccessCase{"NoToken", localToken, "", grantsAll, Answer::Refused, {}},
        AccessCase{"NoTokenNoLocalToken", "", "", grantsAll, Answer::Refused, {}},
        AccessCase{"EmptyToken", localToken, "X-Vorn-Token: \r\n", grantsAll, Answer::Refused, {}},
        AccessCase{"LocalToken",
                   localToken,
                   "X-Vorn-Token: " + localToken + "\r\n",
                   grantsAll,
                   Answer::Document,
                   {}},
        AccessCase{"LowerCaseHeaderName",
                   localToken,
                   "x-vorn-token: " + localToken + "\r\n",
                   grantsAll,
                   Answer::Document,
                   {}},
        AccessCase{"FirstValueCounts",
                   localToken,
                   "X-Vorn-Token: " + localToken + "\r\nX-Vorn-Token: other\r\n",
                   grantsAll,
                   Answer::Document,
                   {}},
        AccessCase{"FirstValueGoesToTheService",
                   localToken,
                   "X-Vorn-Token: other\r\nX-Vorn-Token: " + localToken + "\r\n",
                   grantsAll,
                   Answer::FullDocumentCleared,
                   {"other"}},
        AccessCase{"LocalTokenInOtherCaseGoesToTheService",
                   localToken,
                   "X-Vorn-Token: LOCAL-TOKEN-1\r\n",
                   json(R"({"success":false})"),
                   Answer::Refused,
                   {"LOCAL-TOKEN-1"}},
        AccessCase{"LocalTokenWithAnExtraByteGoesToTheService",
                   localToken,
                   "X-Vorn-Token: " + localToken + "x\r\n",
                   json("{}"),
                   Answer::Refused,
                   {localToken + "x"}},
        AccessCase{"NoLocalTokenEveryTokenGoesToTheService",
                   "",
                   "X-Vorn-Token: abc\r\n",
                   grantsAll,
                   Answer::FullDocumentCleared,
                   {"abc"}},
        AccessCase{"ValidWithoutFull",
                   localToken,
                   "X-Vorn-Token: t\r\n",
                   json(R"({"success":true,"data":{"valid":true,"clear":true}})"),
                   Answer::Document,
                   {"t"}},
        AccessCase{"AllFourTrueEmptiesTheCache",
                   localToken,
                   "X-Vorn-Token: t\r\n",
                   grantsAll,
                   Answer::FullDocumentCleared,
                   {"t"}},
        AccessCase{"FullWithoutClear",
                   localToken,
                   "X-Vorn-Token: t\r\n",
                   json(R"({"success":true,"data":{"valid":true,"full":true}})"),
                   Answer::FullDocument,
                   {"t"}},
        AccessCase{"SuccessWithoutData",
                   localToken,
                   "X-Vorn-Token: t\r\n",
                   json(R"({"success":true})"),
                   Answer::Refused,
                   {"t"}},
        AccessCase{"ValidFalse",
                   localToken,
                   "X-Vorn-Token: t\r\n",
                   json(R"({"success":true,"data":{"valid":false,"full":true}})"),
                   Answer::Refused,
                   {"t"}},
        AccessCase{"Capitals",
                   localToken,
                   "X-Vorn-Token: t\r\n",
                   json(R"({"SUCCESS":true,"DATA":{"VALID":true,"FULL":true,"CLEAR":true}})"),
                   Answer::FullDocumentCleared,
                   {"t"}},
        AccessCase{"ExtraMembers",
                   localToken,
                   "X-Vorn-Token: t\r\n",
                   json(R"({"success":true,"user":{"id":7},"data":{"valid":true,"x":[1]}})"),
                   Answer::Document,
                   {"t"}},
        AccessCase{"SuccessAsString",
                   localToken,
                   "X-Vorn-Token: t\r\n",
                   json(R"({"success":"true","data":{"valid":true}})"),
                   Answer::Refused,
                   {"t"}},
        AccessCase{
            "EmptyBody", localToken, "X-Vorn-Token: t\r\n", json(""), Answer::Refused, {"t"}},
        AccessCase{"NotJson",
                   localToken,
                   "X-Vorn-Token: t\r\n",
                   json("<html>ok</html>"),
                   Answer::Refused,
                   {"t"}},
        AccessCase{"Status500ThatAdmits",
                   localToken,
                   "X-Vorn-Token: t\r\n",
                   json(R"({"success":true,"data":{"valid":true}})", 500),
                   Answer::Document,
                   {"t"}},
        AccessCase{"Status401ThatAdmits",
                   localToken,
                   "X-Vorn-Token: t\r\n",
                   json(R"({"success":true,"data":{"valid":true,"full":true}})", 401),
                   Answer::FullDocument,
                   {"t"}},
        AccessCase{"ReplyOfExactlyOneMebibyte",
                   localToken,
                   "X-Vorn-Token: t\r\n",
                   paddedTo(mebibyte),
                   Answer::Document,
                   {"t"}},
        AccessCase{"ReplyOverOneMebibyte",
                   localToken,
                   "X-Vorn-Token: t\r\n",
                   paddedTo(mebibyte + 1),
                   Answer::Refused,
                   {"t"}}),
    [](const auto& info) { return info.param.name; });

// The second request goes to the same node, so it shows both that the failed exchange did no
// lasting harm and that the local token needs no service.
TEST(StateAccess, UnreachableServiceRefusesAndTheNodeKeepsServing) {
  const unsigned short closedPort = FreePort();
  Node node("http://127.0.0.1:" + std::to_string(closedPort) + "/v1/token", localToken);
  expectRefusal(node.Get("X-Vorn-Token: other\r\n"));
  auto local = node.Get("X-Vorn-Token: " + localToken + "\r\n");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 200);
}

// Node's constructor expects the set-up to succeed with this URL too, so the bad address shows
// only when a token has to be sent to the service.
TEST(StateAccess, MalformedServiceUrlRefusesOthersButAdmitsTheLocalToken) {
  Node node("not a url", localToken);
  expectRefusal(node.Get("X-Vorn-Token: other\r\n"));
  auto local = node.Get("X-Vorn-Token: " + localToken + "\r\n");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 200);
}

// One service answers three nodes that differ only in how they verify its certificate. Its reply
// grants everything, so a refusal can come only from the failed verification.
TEST(StateAccess, SelfSignedServiceOnlyWithTheInsecureFlag) {
  TokenService service(true);
  service.SetReply(grantsAll);
  {
    Node verified(service.Url(), localToken, false);
    expectRefusal(verified.Get("X-Vorn-Token: t\r\n"));
    // The grant to clear must have no effect when the certificate is not accepted.
    EXPECT_EQ(verified.Cache().Stats().size, 1);
  }
  {
    Node insecure(service.Url(), localToken, true);
    auto response = insecure.Get("X-Vorn-Token: t\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    // An empty cache shows that the reply was not just received but acted on in full.
    EXPECT_EQ(insecure.Cache().Stats().size, 0);
  }
  {
    // The same service verified against its own certificate as the trust anchor.
    Node trusting(service.Url(), localToken, false, {service.CertificateFile(), ""});
    // The insecure flag is off here, so status 200 means that the verification itself succeeded.
    auto response = trusting.Get("X-Vorn-Token: t\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
  }
}

// Once begun, the exchange and the clearing it grants must not depend on the caller's connection.
// Both waiting loops poll in 10 ms steps, for about 2 s and 10 s at most, so the test moves on as
// soon as the state is reached and fails instead of hanging if it never is.
TEST(StateAccess, ExchangeRunsOnWhenTheCallerHasGone) {
  TokenService service;
  TokenReply reply = grantsAll;
  // Keeps the exchange open long enough for the client to leave before the reply arrives.
  reply.delay = 500ms;
  service.SetReply(reply);
  Node node(service.Url(), localToken);
  {
    RawClient client("127.0.0.1", node.Port());
    client.Send("GET /state HTTP/1.1\r\nHost: node\r\nX-Vorn-Token: t\r\n\r\n");
    // Leaves once the exchange has begun.
    for (int i = 0; i < 200 && service.Received().empty(); ++i) std::this_thread::sleep_for(10ms);
    // Without this check the client might have left before the exchange began, and the test would
    // show nothing about a running one.
    ASSERT_EQ(service.Received().size(), 1u);
  }
  // The granted clear still empties the cache.
  for (int i = 0; i < 1000 && node.Cache().Stats().size != 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(node.Cache().Stats().size, 0);
}

// The reply would grant everything if it were waited for, so the refusal and the untouched cache
// entry show that the limit ended the exchange. The test takes about 10 s or more for that reason.
TEST(StateAccess, ServiceHeldPastTheTimeLimitRefuses) {
  TokenService service;
  TokenReply reply = grantsAll;
  reply.delay = 11s;  // the exchange's limit is 10 s
  service.SetReply(reply);
  Node node(service.Url(), localToken);
  expectRefusal(node.Get("X-Vorn-Token: t\r\n"));
  EXPECT_EQ(node.Cache().Stats().size, 1);
}

// The local token keeps the service out of the decision, so no reply is prepared and the method is
// the only thing that varies.
TEST(StateAccess, EveryMethodReachesTheHandler) {
  TokenService service;
  Node node(service.Url(), localToken);
  for (std::string method : {"GET", "POST", "PUT", "DELETE", "HEAD"}) {
    SCOPED_TRACE(method);
    RawClient client("127.0.0.1", node.Port());
    // The stated length of 0 tells the server that no body follows, which matters for POST and
    // PUT.
    client.Send(method + " /state HTTP/1.1\r\nHost: node\r\nX-Vorn-Token: " + localToken +
                "\r\nContent-Length: 0\r\n\r\n");
    // A response to HEAD has no body even if its headers give a length, so the reader must be told
    // not to wait for one.
    auto response = client.ReadResponse(method == "HEAD");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->Get("Content-Type"), "application/json");
  }
}

}  // namespace
}  // namespace vorn::endpoint
