/*
 * Checks when the HTTP client accepts a service's self-signed certificate. One suite crosses the
 * loopback hosts with a table of trust sources and the insecure flag, and expects either a reply
 * or an error about the certificate. The other tests send several exchanges through one client, to
 * show that the flag applies to a single request and leaves nothing behind for the next. Each test
 * creates TlsFiles before the service and the client, so the files are removed only after both are
 * gone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "httpclient/Client.h"
#include "httpclient/Fetching.h"
#include "httpclient/TestService.h"
#include "support/TestCertificates.h"

namespace {

using namespace vorn::test;
using vorn::httpclient::Client;
using vorn::httpclient::ClientOptions;
using vorn::httpclient::Request;
using vorn::httpclient::Result;

// The service's self-signed certificate, and another one that has nothing to do with it.
class TlsFiles {
 public:
  // Both certificates are made for the same name, so a refusal with the other one as CA file does
  // not hinge on a difference in names.
  TlsFiles() : dir_(MakeTempDir()) {
    TestCertificate own = MakeSelfSigned("localhost");
    TestCertificate other = MakeSelfSigned("localhost");
    WriteFile(Cert(), own.certPem);
    WriteFile(Key(), own.keyPem);
    WriteFile(OtherCert(), other.certPem);
  }
  ~TlsFiles() {
    // With an error code, a failed removal does not throw out of the destructor, which would end
    // the test process.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string Cert() const { return dir_ + "/service.pem"; }
  std::string Key() const { return dir_ + "/service.key"; }
  std::string OtherCert() const { return dir_ + "/other.pem"; }

 private:
  std::string dir_;
};

enum class Trust { SystemStore, ServiceCertificate, OtherCertificate };

// One row of the table: trust is set on the client, insecure on the single request, and accepted
// is the expected outcome.
struct TlsCase {
  std::string name;
  Trust trust;
  bool insecure;
  bool accepted;
};

// The last two rows show that insecure wins both over a missing CA file and over a wrong one.
const std::vector<TlsCase> tlsCases = {
    {"SystemStoreRefuses", Trust::SystemStore, false, false},
    {"CaFileAccepts", Trust::ServiceCertificate, false, true},
    {"OtherCaFileRefuses", Trust::OtherCertificate, false, false},
    {"InsecureAccepts", Trust::SystemStore, true, true},
    {"InsecureAcceptsDespiteOtherCaFile", Trust::OtherCertificate, true, true},
};

class TlsService : public testing::TestWithParam<std::tuple<std::string, TlsCase>> {};

TEST_P(TlsService, IsVerifiedUnlessInsecure) {
  const auto& [host, c] = GetParam();
  TlsFiles files;
  TestService service(host, files.Cert(), files.Key());
  ClientOptions options;
  // For SystemStore neither line applies and caFile keeps its default.
  if (c.trust == Trust::ServiceCertificate) options.caFile = files.Cert();
  if (c.trust == Trust::OtherCertificate) options.caFile = files.OtherCert();
  Client client(options);
  Request request;
  request.method = "POST";
  request.url = service.Url("/reply?body=secret");
  request.insecure = c.insecure;
  Result result = FetchOne(client, request);
  if (c.accepted) {
    ASSERT_TRUE(result.reply) << Describe(result);
    // /reply sends back its body parameter, so this text shows that the whole exchange went
    // through.
    EXPECT_EQ(result.reply->body, "secret");
    EXPECT_EQ(service.RequestCount(), 1u);
  } else {
    EXPECT_FALSE(result.reply) << Describe(result);
    EXPECT_NE(result.error.find("certificate"), std::string::npos) << result.error;
    // The refusal must come before the request is sent; otherwise the target with its body
    // parameter would have been recorded.
    EXPECT_EQ(service.RequestCount(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(HttpClient, TlsService,
                         testing::Combine(testing::ValuesIn(LoopbackHosts),
                                          testing::ValuesIn(tlsCases)),
                         [](const auto& info) {
                           return LoopbackName(std::get<0>(info.param)) + "_" +
                                  std::get<1>(info.param).name;
                         });

Request onService(const TestService& service, bool insecure) {
  Request request = Get(service.Url("/reply"));
  request.insecure = insecure;
  return request;
}

// An insecure exchange has a connection of its own: none is taken from the
// loop's pool and none is left to it, while verified exchanges do share
// theirs. Each connection shows as the client's address and port.
TEST(HttpClientTls, InsecureConnectionsAreNeverShared) {
  TlsFiles files;
  TestService service("127.0.0.1", files.Cert(), files.Key());
  Client client({.caFile = files.Cert(), .userAgent = ""});
  // The indices below rely on the requests arriving in the order of this list: 0, 3 and 4 are
  // verified, 1 and 2 insecure.
  auto results = FetchAll(
      client, {onService(service, false), onService(service, true), onService(service, true),
               onService(service, false), onService(service, false)});
  // Fatal assertions, because the checks that follow index into the vectors.
  ASSERT_EQ(results.size(), 5u);
  for (const auto& result : results) ASSERT_TRUE(result.reply) << Describe(result);
  auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 5u);
  // The verified connection is pooled: the last two verified exchanges use the first one's.
  EXPECT_EQ(requests[0].remoteAddress, requests[3].remoteAddress);
  EXPECT_EQ(requests[3].remoteAddress, requests[4].remoteAddress);
  // The insecure ones took neither it nor each other's.
  EXPECT_NE(requests[1].remoteAddress, requests[0].remoteAddress);
  EXPECT_NE(requests[2].remoteAddress, requests[0].remoteAddress);
  EXPECT_NE(requests[2].remoteAddress, requests[1].remoteAddress);
}

// A service accepted without verification stays refused to verified exchanges on the same loop.
TEST(HttpClientTls, VerifiedExchangeAfterAnInsecureOneIsStillVerified) {
  TlsFiles files;
  TestService service("127.0.0.1", files.Cert(), files.Key());
  // No CA file is given, so a verified exchange could succeed here only by profiting from the
  // insecure one before it.
  Client client;
  // The order matters: the insecure exchange has to come first to have anything to leave behind.
  auto results = FetchAll(client, {onService(service, true), onService(service, false)});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].reply) << Describe(results[0]);
  EXPECT_FALSE(results[1].reply) << Describe(results[1]);
  EXPECT_NE(results[1].error.find("certificate"), std::string::npos) << results[1].error;
}

}  // namespace
