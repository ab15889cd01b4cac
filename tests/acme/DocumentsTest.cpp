/*
 * Feeds JSON bodies to the parsers of the ACME documents and checks which are accepted and what is
 * read from them. Tables cover the line between optional and required members, and single
 * documents check the parsed fields. The parsers return an empty optional for a refused body, so
 * the tests establish that a value is present before they look inside it.
 */
#include <gtest/gtest.h>

#include "acme/Documents.h"

namespace vorn::acme {
namespace {

TEST(ParseDirectory, RequiredMembersAndTermsOfService) {
  struct Case {
    const char* body;
    bool ok;
    std::string newOrder;
    bool terms;
  };
  // Without newNonce or newAccount the directory is refused. A newOrder of the wrong kind, the
  // number 7, reads like a missing one: an empty string, not an error.
  const Case cases[] = {
      {R"({"newNonce":"https://a/n","newAccount":"https://a/a","newOrder":"https://a/o",
           "meta":{"termsOfService":"https://a/tos"}})",
       true, "https://a/o", true},
      {R"({"newNonce":"https://a/n","newAccount":"https://a/a","newOrder":"https://a/o"})", true,
       "https://a/o", false},
      // A directory without newOrder is read; the client refuses it.
      {R"({"newNonce":"https://a/n","newAccount":"https://a/a","meta":{}})", true, "", false},
      {R"({"newNonce":"https://a/n","newAccount":"https://a/a","newOrder":7})", true, "", false},
      {R"({"newAccount":"https://a/a","newOrder":"https://a/o"})", false, "", false},
      {R"({"newNonce":"https://a/n","newOrder":"https://a/o"})", false, "", false},
      {R"(["newNonce"])", false, "", false},
      {"<html>not json</html>", false, "", false},
      {"", false, "", false},
  };
  for (const auto& c : cases) {
    std::string error;
    auto directory = ParseDirectory(c.body, error);
    // ASSERT rather than EXPECT: the lines below dereference the optional, which must not happen
    // when it is unexpectedly empty.
    ASSERT_EQ(directory.has_value(), c.ok) << c.body;
    // A refused body has no fields to compare, but it must explain itself in the error text.
    if (!c.ok) {
      EXPECT_NE(error, "") << c.body;
      continue;
    }
    EXPECT_EQ(directory->newNonce, "https://a/n");
    EXPECT_EQ(directory->newOrder, c.newOrder) << c.body;
    EXPECT_EQ(directory->hasTermsOfService, c.terms) << c.body;
  }
}

TEST(ParseOrder, StatusDecidesWhatIsRequired) {
  struct Case {
    const char* body;
    bool ok;
  };
  // While work remains (pending, ready), an order needs a non-empty list of authorization URLs,
  // and a ready one is refused without finalize. Once it is valid or invalid, neither is demanded.
  // The status itself must be present and a string in every case.
  const Case cases[] = {
      {R"({"status":"pending","authorizations":["https://a/z/1"],"finalize":"https://a/f"})", true},
      {R"({"status":"ready","authorizations":["https://a/z/1"],"finalize":"https://a/f"})", true},
      {R"({"status":"pending","finalize":"https://a/f"})", false},
      {R"({"status":"pending","authorizations":[],"finalize":"https://a/f"})", false},
      {R"({"status":"ready","authorizations":["https://a/z/1"]})", false},
      {R"({"status":"pending","authorizations":[1],"finalize":"https://a/f"})", false},
      {R"({"status":"valid","certificate":"https://a/c"})", true},
      {R"({"status":"invalid","error":{"type":"urn:ietf:params:acme:error:unauthorized"}})", true},
      {R"({"authorizations":["https://a/z/1"],"finalize":"https://a/f"})", false},
      {R"({"status":5})", false},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(ParseOrder(c.body, error).has_value(), c.ok) << c.body << " " << error;
  }
  std::string error;
  // An invalid order still yields the authorizations and the error it does carry, and Describe
  // joins type and detail with a colon.
  auto order = ParseOrder(
      R"({"status":"invalid","authorizations":["https://a/z/1","https://a/z/2"],
          "error":{"type":"urn:ietf:params:acme:error:rejectedIdentifier","detail":"no"}})",
      error);
  ASSERT_TRUE(order);
  EXPECT_EQ(order->authorizations.size(), 2U);
  ASSERT_TRUE(order->error);
  EXPECT_EQ(order->error->Describe(), "urn:ietf:params:acme:error:rejectedIdentifier: no");
}

TEST(ParseAuthorization, ChallengesAndTheirErrors) {
  std::string error;
  // Of the four entries two survive: the dns-01 challenge has no url and the last entry is no
  // object. Such entries are dropped without making the whole authorization unreadable.
  auto authorization = ParseAuthorization(R"({
      "status":"pending","identifier":{"type":"dns","value":"a.test"},
      "challenges":[
        {"type":"http-01","url":"https://a/c/1","status":"pending","token":"t1"},
        {"type":"tls-alpn-01","url":"https://a/c/2","status":"invalid","token":"t2",
         "error":{"type":"urn:ietf:params:acme:error:tls","detail":"refused"}},
        {"type":"dns-01","status":"pending","token":"no url"},
        "not an object"]})",
                                          error);
  ASSERT_TRUE(authorization) << error;
  EXPECT_EQ(authorization->status, "pending");
  EXPECT_EQ(authorization->identifier, "a.test");
  EXPECT_EQ(authorization->challenges.size(), 2U);
  const Challenge* tls = authorization->Find("tls-alpn-01");
  ASSERT_NE(tls, nullptr);
  EXPECT_EQ(tls->url, "https://a/c/2");
  EXPECT_EQ(tls->token, "t2");
  ASSERT_TRUE(tls->error);
  EXPECT_TRUE(tls->error->Is("tls"));
  // A dropped challenge cannot be found, so the caller gets null instead of one without a url.
  EXPECT_EQ(authorization->Find("dns-01"), nullptr);

  // Refused as a whole: an object without a status, an array, and JSON that breaks off.
  for (const char* body : {R"({"challenges":[]})", "[]", "{"}) {
    EXPECT_FALSE(ParseAuthorization(body, error)) << body;
  }
}

TEST(ParseProblem, TypeIsRequiredAndShortNamesMatchWhole) {
  auto problem = ParseProblem(
      R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"JWS has an invalid anti-replay nonce","status":400})");
  ASSERT_TRUE(problem);
  // Is() takes the name without the urn:ietf:params:acme:error: prefix and compares all of it, so
  // neither the ending "Nonce" nor the beginning "badNonc" matches.
  EXPECT_TRUE(problem->Is("badNonce"));
  EXPECT_FALSE(problem->Is("Nonce"));
  EXPECT_FALSE(problem->Is("badNonc"));
  EXPECT_EQ(problem->Describe(),
            "urn:ietf:params:acme:error:badNonce: JWS has an invalid anti-replay nonce");
  // The same short name under another prefix is a different error.
  EXPECT_FALSE((Problem{"urn:other:badNonce", ""}.Is("badNonce")));
  EXPECT_FALSE(ParseProblem(R"({"detail":"no type"})"));
  // A body that is not JSON, such as a plain text error page, yields no problem rather than a
  // failure of its own.
  EXPECT_FALSE(ParseProblem("Service Unavailable"));
}

TEST(ParseAccountStatus, StatusIsRequired) {
  std::string error;
  // The result is an optional string, so this comparison also fails when nothing was read.
  EXPECT_EQ(ParseAccountStatus(R"({"status":"valid","orders":"https://a/o"})", error), "valid");
  EXPECT_FALSE(ParseAccountStatus(R"({"orders":"https://a/o"})", error));
}

}  // namespace
}  // namespace vorn::acme
