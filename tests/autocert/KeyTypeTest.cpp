/*
 * Checks which kind of certificate key is chosen for a TLS client, from the signature algorithms,
 * groups and cipher suites in its hello, and how cache entries are named by kind. ECDSA needs an
 * ECDHE-ECDSA suite, and the two extensions must not speak against it; otherwise the choice is
 * RSA.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "autocert/KeyType.h"

namespace vorn::autocert {
namespace {

using List = std::optional<std::vector<std::uint16_t>>;

struct KeyTypeCase {
  std::string label;
  // An absent list and an empty one are different cases: without the extension nothing is ruled
  // out, while an empty list offers no ECDSA algorithm and leads to RSA.
  List signatures;  // nothing: the extension is not sent
  List groups;
  std::vector<std::uint16_t> suites;
  KeyType expected;
};

constexpr std::uint16_t tls13Aes128 = 0x1301;
constexpr std::uint16_t tls13Aes256 = 0x1302;
constexpr std::uint16_t ecdheRsaAes128Gcm = 0xC02F;
constexpr std::uint16_t ecdheEcdsaAes128Gcm = 0xC02B;
constexpr std::uint16_t x25519 = 29;
constexpr std::uint16_t secp256r1 = 23;
constexpr std::uint16_t secp384r1 = 24;
constexpr std::uint16_t rsaPssSha256 = 0x0804;

class KeyTypeTest : public ::testing::TestWithParam<KeyTypeCase> {};

TEST_P(KeyTypeTest, Chooses) {
  const KeyTypeCase& c = GetParam();
  http::ClientHelloInfo hello;
  hello.cipherSuites = c.suites;
  // The flag is set even for an empty list, since it tells that the extension was sent, not that
  // it holds anything.
  if (c.signatures) {
    hello.hasSignatureAlgorithms = true;
    hello.signatureAlgorithms = *c.signatures;
  }
  if (c.groups) {
    hello.hasSupportedGroups = true;
    hello.supportedGroups = *c.groups;
  }
  EXPECT_EQ(ChooseKeyType(hello), c.expected);
}

std::vector<KeyTypeCase> cases() {
  // Most RSA cases take away one condition: NoP256Group lists groups but not secp256r1, and
  // Ed25519Only lists a signature algorithm that does not count as ECDSA. Tls13SuitesOnly has a
  // fitting signature and group, yet gets RSA because TLS 1.3 suites are not ECDHE-ECDSA suites.
  std::vector<KeyTypeCase> all = {
      {"ModernBrowser",
       List{{0x0403, rsaPssSha256}},
       List{{x25519, secp256r1}},
       {tls13Aes128, ecdheEcdsaAes128Gcm, ecdheRsaAes128Gcm},
       KeyType::Ecdsa},
      {"NoExtensionsAtAll", std::nullopt, std::nullopt, {ecdheEcdsaAes128Gcm}, KeyType::Ecdsa},
      {"Tls13SuitesOnly",
       List{{0x0403}},
       List{{secp256r1}},
       {tls13Aes128, tls13Aes256},
       KeyType::Rsa},
      {"RsaSuitesOnly", List{{0x0403}}, List{{secp256r1}}, {ecdheRsaAes128Gcm}, KeyType::Rsa},
      {"NoEcdsaSignature",
       List{{rsaPssSha256, 0x0401}},
       List{{secp256r1}},
       {ecdheEcdsaAes128Gcm},
       KeyType::Rsa},
      {"EmptySignatureList",
       List{std::vector<std::uint16_t>{}},
       List{{secp256r1}},
       {ecdheEcdsaAes128Gcm},
       KeyType::Rsa},
      {"NoP256Group",
       List{{0x0403}},
       List{{x25519, secp384r1}},
       {ecdheEcdsaAes128Gcm},
       KeyType::Rsa},
      {"NoGroupListButEcdsa", List{{0x0503}}, std::nullopt, {ecdheEcdsaAes128Gcm}, KeyType::Ecdsa},
      {"Ed25519Only", List{{0x0807}}, List{{secp256r1}}, {ecdheEcdsaAes128Gcm}, KeyType::Rsa},
      {"NoSuites", List{{0x0403}}, List{{secp256r1}}, {}, KeyType::Rsa},
  };
  // Every listed ECDSA signature algorithm and every ECDHE-ECDSA suite counts on its own.
  for (std::uint16_t signature : {0x0203, 0x0403, 0x0503, 0x0603}) {
    // The number is written in decimal to keep the name unique and valid: 0x0403 gives
    // Signature1027.
    all.push_back({"Signature" + std::to_string(signature),
                   List{{signature}},
                   List{{secp256r1}},
                   {ecdheEcdsaAes128Gcm},
                   KeyType::Ecdsa});
  }
  // A TLS 1.3 suite stands before each of these, so the search must go on past a first suite that
  // does not count.
  for (std::uint16_t suite : {0xC007, 0xC009, 0xC00A, 0xC023, 0xC02B, 0xC02C, 0xCCA9}) {
    all.push_back({"Suite" + std::to_string(suite),
                   List{{0x0403}},
                   List{{secp256r1}},
                   {tls13Aes128, suite},
                   KeyType::Ecdsa});
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Hellos, KeyTypeTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.label; });

TEST(EntryNameTest, NamesEachKindOfEntry) {
  // The bare host name is the ECDSA entry; the other two add a suffix. A plus sign cannot occur in
  // a host name, so no suffixed name can be another host's entry.
  EXPECT_EQ(EntryName("node.example.com", KeyType::Ecdsa), "node.example.com");
  EXPECT_EQ(EntryName("node.example.com", KeyType::Rsa), "node.example.com+rsa");
  EXPECT_EQ(ChallengeEntryName("node.example.com"), "node.example.com+token");
}

}  // namespace
}  // namespace vorn::autocert
