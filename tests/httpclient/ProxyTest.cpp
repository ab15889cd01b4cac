/*
 * Checks which proxy, if any, the client takes from the environment, by running a real tinyproxy
 * and comparing its request log with what should have passed through it. The fixture clears the
 * proxy variables before a test and puts the saved ones back afterwards, so the surrounding
 * environment does not affect the outcome. Within a test the order matters: the variables are set
 * first and the Client is made after them, because it reads them at that moment. A request then
 * goes to a local TestService, over TLS or plain HTTP.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "httpclient/Client.h"
#include "httpclient/Fetching.h"
#include "httpclient/TestService.h"
#include "support/TestCertificates.h"
#include "support/TinyProxy.h"

namespace {

using namespace vorn::test;
using vorn::httpclient::Client;
using vorn::httpclient::Request;
using vorn::httpclient::Result;

// SetUp and TearDown work from this list, so a variable that a case sets must be named here, or it
// would leak into later tests.
const std::vector<std::string> proxyVariables = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                                 "https_proxy", "NO_PROXY",   "no_proxy",
                                                 "ALL_PROXY",   "all_proxy"};

// Placeholders in a case's variables.
const std::string live = "<proxy>";  // the running tinyproxy
// Like `live`, replaced by setVariables, because the ports are not known until the test runs.
const std::string dead = "<dead>";   // a loopback port that nobody listens on

struct ProxyCase {
  std::string name;
  std::map<std::string, std::string> variables;
  bool tls;
  bool insecure;
  bool viaProxy;  // otherwise directly to the service
};

// A dead proxy makes a wrong choice visible as a failed exchange. In LowerCaseWinsForHttp, for
// instance, picking HTTP_PROXY would lead to the dead port, so a reply proves that http_proxy was
// used. Where a live proxy should be bypassed, the exchange would succeed either way, and the
// proxy's log decides.
const std::vector<ProxyCase> proxyCases = {
    {"UpperCaseHttp", {{"HTTP_PROXY", live}}, false, false, true},
    {"LowerCaseHttp", {{"http_proxy", live}}, false, false, true},
    {"UpperCaseHttps", {{"HTTPS_PROXY", live}}, true, false, true},
    {"LowerCaseHttps", {{"https_proxy", live}}, true, false, true},
    {"LowerCaseWinsForHttp", {{"http_proxy", live}, {"HTTP_PROXY", dead}}, false, false, true},
    {"LowerCaseWinsForHttps", {{"https_proxy", live}, {"HTTPS_PROXY", dead}}, true, false, true},
    {"EmptyLowerCaseCountsAsUnset", {{"http_proxy", ""}, {"HTTP_PROXY", live}}, false, false, true},
    {"UpperCaseNoProxyBypasses",
     {{"HTTP_PROXY", dead}, {"NO_PROXY", "127.0.0.1"}},
     false,
     false,
     false},
    {"LowerCaseNoProxyBypasses",
     {{"HTTPS_PROXY", dead}, {"no_proxy", "localhost,127.0.0.1"}},
     true,
     false,
     false},
    {"NoProxyForOtherHosts",
     {{"HTTP_PROXY", live}, {"NO_PROXY", "example.invalid"}},
     false,
     false,
     true},
    {"HttpsProxyNotForHttp", {{"HTTPS_PROXY", dead}}, false, false, false},
    {"HttpProxyNotForHttps", {{"HTTP_PROXY", dead}}, true, false, false},
    // libcurl would take ALL_PROXY from the environment by itself; the client does not.
    {"AllProxyIgnored", {{"ALL_PROXY", dead}, {"all_proxy", dead}}, false, false, false},
    {"InsecureIgnoresTheProxy", {{"HTTPS_PROXY", live}}, true, true, false},
    {"InsecureIgnoresADeadProxy", {{"https_proxy", dead}}, true, true, false},
};

class ProxyEnvironment : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(proxy_.Running()) << proxy_.Log();
    for (const auto& name : proxyVariables) {
      // Copies the value before unsetenv can invalidate the pointer. A variable that is set but
      // empty is saved too, and so comes back empty rather than unset.
      if (const char* value = std::getenv(name.c_str())) saved_[name] = value;
      ::unsetenv(name.c_str());
    }
    // Being self-signed, the certificate is its own issuer: the same cert.pem serves as the
    // service's certificate and as the client's CA file.
    TestCertificate certificate = MakeSelfSigned("localhost");
    WriteFile(dir_ + "/cert.pem", certificate.certPem);
    WriteFile(dir_ + "/key.pem", certificate.keyPem);
  }
  void TearDown() override {
    // Clearing everything first removes variables that the test set but that did not exist before
    // it; restoring alone would leave them.
    for (const auto& name : proxyVariables) ::unsetenv(name.c_str());
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    // With an error code, a failed removal does not throw out of TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Touches just the variables named in the map, so successive calls add up. A value is replaced
  // if it equals a placeholder as a whole; other text, including the empty string, is set as it
  // is.
  void setVariables(const std::map<std::string, std::string>& variables) {
    std::string deadUrl = "http://127.0.0.1:" + std::to_string(FreePort());
    for (const auto& [name, value] : variables) {
      std::string text = value == live ? proxy_.Url() : value == dead ? deadUrl : value;
      ::setenv(name.c_str(), text.c_str(), 1);
    }
  }

  // Belongs to the fixture, which is made anew for each test, so the log holds the requests of one
  // test alone.
  TinyProxy proxy_;
  std::string dir_ = MakeTempDir();
  std::map<std::string, std::string> saved_;
};

class Proxies : public ProxyEnvironment, public testing::WithParamInterface<ProxyCase> {};

TEST_P(Proxies, AreTakenFromTheEnvironment) {
  const ProxyCase& c = GetParam();
  std::unique_ptr<TestService> service =
      c.tls ? std::make_unique<TestService>("127.0.0.1", dir_ + "/cert.pem", dir_ + "/key.pem")
            : std::make_unique<TestService>("127.0.0.1");
  setVariables(c.variables);
  // Must come after setVariables; a client made earlier would not see the case's variables.
  Client client({.caFile = dir_ + "/cert.pem", .userAgent = ""});
  Request request = Get(service->Url("/reply?body=through"));
  request.insecure = c.insecure;
  Result result = FetchOne(client, request);

  ASSERT_TRUE(result.reply) << Describe(result);
  EXPECT_EQ(result.reply->body, "through");
  EXPECT_EQ(service->RequestCount(), 1u);
  std::vector<std::string> expected;
  if (c.viaProxy) {
    std::string origin = service->Origin();
    expected.push_back(c.tls ? "CONNECT " + origin.substr(8) + " HTTP/1.1"
                             : "GET " + request.url + " HTTP/1.1");
  }
  // For a direct exchange `expected` is empty, so even one request at the proxy fails the case.
  EXPECT_EQ(proxy_.Requests(), expected);
}

INSTANTIATE_TEST_SUITE_P(HttpClient, Proxies, testing::ValuesIn(proxyCases),
                         [](const auto& info) { return info.param.name; });

// The environment counts as it was when the client was made.
TEST_F(ProxyEnvironment, IsReadWhenTheClientIsMade) {
  TestService service("127.0.0.1");
  setVariables({{"HTTP_PROXY", live}});
  Client client;
  ::unsetenv("HTTP_PROXY");
  // Both changes point away from the proxy: HTTP_PROXY is gone, and NO_PROXY now covers every
  // host. A client that read either of them at fetch time would connect directly and leave the log
  // empty.
  setVariables({{"NO_PROXY", "*"}});
  Result result = FetchOne(client, Get(service.Url("/reply")));
  ASSERT_TRUE(result.reply) << Describe(result);
  EXPECT_EQ(proxy_.Requests().size(), 1u);
}

}  // namespace
