/*
 * Plays scripts of registrations and endings by two issuances that share one registry, and after
 * each step asks the registry which certificate answers for the host. The latest registration
 * still standing answers, and an issuance can take away only what it registered itself. A separate
 * test covers an issuance that is destroyed without ending its authorization.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "autocert/ChallengeRegistry.h"
#include "support/TestCertificates.h"

namespace vorn::autocert {
namespace {

constexpr const char* host = "node.example.com";
constexpr const char* otherHost = "other.example.com";

ChallengeRegistry::Certificate makeCertificate(const std::string& name) {
  test::TestCertificate made = test::MakeSelfSigned(name);
  std::string error;
  auto certificate = http::ServerCertificate::FromPem(made.certPem, made.keyPem, error);
  // A failed conversion is reported with its error text, but the empty certificate is still
  // returned, so the caller's own checks run on it.
  EXPECT_TRUE(certificate) << error;
  return certificate;
}

// One step of two issuances, 0 and 1, sharing a registry: issuance `who` registers its own
// certificate for `name` (add) or sees its authorization for `name` end. Then `host` must be
// answered with the certificate of issuance `answeredBy` (-1: none).
struct Step {
  int who;
  bool add;
  const char* name;
  // True is expected when the call removes the issuance's own registration and no other one is
  // left for that name. It is false while the other issuance still has one, and when the caller
  // had none to remove.
  bool lastExpected;  // what End returns; unused for add
  int answeredBy;
};

struct Script {
  const char* what;
  std::vector<Step> steps;
};

class ChallengeRegistryTest : public ::testing::TestWithParam<Script> {
 protected:
  static void SetUpTestSuite() {
    // Both certificates carry the same host name, so the comparison in the test must tell the
    // objects apart, not their names. They are made once for all scripts.
    for (int i = 0; i < 2; ++i) certificates[i] = makeCertificate(host);
  }
  static void TearDownTestSuite() { certificates = {}; }
  static inline std::array<ChallengeRegistry::Certificate, 2> certificates;
};

TEST_P(ChallengeRegistryTest, EachIssuanceRemovesOnlyItsOwn) {
  ChallengeRegistry registry;
  // Declared after the registry so that the issuances are destroyed before it, as they still have
  // registrations to take back then. The optional lets the array exist before each issuance is
  // given its registry.
  std::array<std::optional<ChallengeRegistry::Issuance>, 2> issuances;
  issuances[0].emplace(registry);
  issuances[1].emplace(registry);
  int index = 0;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    if (step.add) {
      // Both issuances may register the same name. The second does not replace the first for good:
      // it answers until it ends, then the first answers again.
      issuances[step.who]->Add(step.name, certificates[step.who]);
    } else {
      EXPECT_EQ(issuances[step.who]->End(step.name), step.lastExpected);
    }
    // Find is always asked for host, even after a step on otherHost, which shows that such a step
    // leaves host's answer alone.
    auto answer = registry.Find(host);
    if (step.answeredBy < 0) {
      EXPECT_EQ(answer, nullptr);
    } else {
      EXPECT_EQ(answer, certificates[step.answeredBy]);
    }
  }
}

// In laterOneEndsFirst the answers run 0, 1, 0, none; in earlierOneEndsFirst they run 0, 1, 1,
// none, since removing the older registration must not disturb the newer. In endTwiceRemovesOnce
// the second end by issuance 1 finds nothing of its own and must not fall through to issuance 0's.
INSTANTIATE_TEST_SUITE_P(
    Scripts, ChallengeRegistryTest,
    ::testing::Values(
        // The preparation of issuance 1 failed, so it registered nothing; its
        // authorization's end must leave issuance 0's validation answered.
        Script{"failedPreparationTakesNothing",
               {{0, true, host, false, 0}, {1, false, host, false, 0}, {0, false, host, true, -1}}},
        Script{"laterOneEndsFirst",
               {{0, true, host, false, 0},
                {1, true, host, false, 1},
                {1, false, host, false, 0},
                {0, false, host, true, -1}}},
        Script{"earlierOneEndsFirst",
               {{0, true, host, false, 0},
                {1, true, host, false, 1},
                {0, false, host, false, 1},
                {1, false, host, true, -1}}},
        Script{"endTwiceRemovesOnce",
               {{0, true, host, false, 0},
                {1, true, host, false, 1},
                {1, false, host, false, 0},
                {1, false, host, false, 0}}},
        Script{"otherHostsApart",
               {{0, true, host, false, 0},
                {1, true, otherHost, false, 0},
                {0, false, otherHost, false, 0},
                {1, false, otherHost, true, 0},
                {0, false, host, true, -1}}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(ChallengeRegistryLifetimeTest, AnIssuanceGoneWithoutItsEndLeavesNothing) {
  ChallengeRegistry registry;
  auto certificate = makeCertificate(host);
  {
    // The inner block ends the issuance's life without a call to End, so its destructor alone has
    // to remove the registration.
    ChallengeRegistry::Issuance issuance(registry);
    issuance.Add(host, certificate);
    EXPECT_EQ(registry.Find(host), certificate);
  }
  EXPECT_EQ(registry.Find(host), nullptr);
}

}  // namespace
}  // namespace vorn::autocert
