#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/param_build.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "acme/Jws.h"
#include "acme/KeyTestSupport.h"

namespace vorn::acme {
namespace {

using test::KeyFromJwk;
using test::NewKey;
using test::VerifyEs256;

// The P-256 key of RFC 7517 appendix A.2.
constexpr const char* RfcX = "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU";
constexpr const char* RfcY = "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0";
constexpr const char* RfcD = "jpsQnnGQmL-YBIffH1136cspYG6-0iY7X1fCE9-E9LI";

TEST(Base64Url, EncodesAndDecodesWithoutPadding) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      // The two characters where base64url differs from base64 ("+" and "/").
      {"\xfb\xff", "-_8"},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Url(c.bytes), c.text) << c.text;
    EXPECT_EQ(Base64UrlDecode(c.text), c.bytes) << c.text;
  }
}

TEST(Base64Url, DecodingRefusesWhatNoEncodingMakes) {
  for (const char* text : {"Zg==", "Z", "Zh", "Zm9", "a+b/", "Zm 9v", "Zm9v\n"}) {
    EXPECT_FALSE(Base64UrlDecode(text).has_value()) << text;
  }
}

TEST(Jwk, CanonicalFormAndThumbprintOfAKnownKey) {
  KeyPtrForTest key = KeyFromJwk(RfcX, RfcY, RfcD);
  ASSERT_TRUE(key);
  EXPECT_EQ(Jwk(key.get()), std::string(R"({"crv":"P-256","kty":"EC","x":")") + RfcX +
                                R"(","y":")" + RfcY + R"("})");
  // SHA-256 of the canonical JWK, computed apart with openssl dgst.
  EXPECT_EQ(JwkThumbprint(key.get()), "oKIywvGUpTVTyxMQ3bwIIeQUudfr_CkLMjCE19ECD-U");
  EXPECT_EQ(KeyAuthorization("tokenXYZ", key.get()),
            "tokenXYZ.oKIywvGUpTVTyxMQ3bwIIeQUudfr_CkLMjCE19ECD-U");
  std::string digest = KeyAuthorizationDigest("tokenXYZ", key.get());
  ASSERT_EQ(digest.size(), 32U);
  static constexpr char Hex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : digest) {
    hex += Hex[c >> 4U];
    hex += Hex[c & 15U];
  }
  EXPECT_EQ(hex, "85655f1f6d829d9759df9c583fdc5d80bf038a8e1f5ce25864161b113fd68c2a");
}

// About one key in 128 has a coordinate below 2^248, whose big-endian form is
// a byte short unless padded.
TEST(Jwk, CoordinatesAreLeftPaddedTo32Bytes) {
  bool sawShort = false;
  for (int i = 0; i < 4000 && !sawShort; ++i) {
    KeyPtrForTest key = NewKey("P-256");
    // The uncompressed point 04 || x || y, read by another path than Jwk's.
    unsigned char point[65];
    std::size_t length = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                              sizeof point, &length),
              1);
    ASSERT_EQ(length, 65U);
    std::string x(reinterpret_cast<char*>(point + 1), 32);
    std::string y(reinterpret_cast<char*>(point + 33), 32);
    if (x[0] != '\0' && y[0] != '\0') continue;
    sawShort = true;
    auto jwk = nlohmann::json::parse(Jwk(key.get()));
    EXPECT_EQ(Base64UrlDecode(jwk["x"].get<std::string>()), x);
    EXPECT_EQ(Base64UrlDecode(jwk["y"].get<std::string>()), y);
  }
  EXPECT_TRUE(sawShort);
}

TEST(Jwk, OtherKeysHaveNone) {
  for (const char* curve : {"P-384", "RSA"}) {
    KeyPtrForTest key = NewKey(curve);
    ASSERT_TRUE(key) << curve;
    EXPECT_EQ(Jwk(key.get()), "") << curve;
    EXPECT_EQ(JwkThumbprint(key.get()), "") << curve;
    EXPECT_EQ(SignEs256(key.get(), "data"), "") << curve;
    EXPECT_EQ(SignJws(key.get(), "", "n", "u", "{}"), "") << curve;
  }
}

// Signatures with an r or s below 2^248 (about one in 128) must still be 64
// bytes with each half padded.
TEST(SignEs256, RawSignaturesVerifyIncludingShortHalves) {
  KeyPtrForTest key = NewKey("P-256");
  bool sawShort = false;
  for (int i = 0; i < 4000 && !sawShort; ++i) {
    std::string data = "message " + std::to_string(i);
    std::string signature = SignEs256(key.get(), data);
    ASSERT_EQ(signature.size(), 64U);
    ASSERT_TRUE(VerifyEs256(key.get(), data, signature)) << i;
    ASSERT_FALSE(VerifyEs256(key.get(), data + ".", signature)) << i;
    sawShort = signature[0] == '\0' || signature[32] == '\0';
  }
  EXPECT_TRUE(sawShort);
}

TEST(SignJws, ProtectedHeaderPayloadAndSignature) {
  KeyPtrForTest key = NewKey("P-256");
  struct Case {
    std::string keyId;
    std::string payload;
  };
  const Case cases[] = {
      {"", R"({"termsOfServiceAgreed":true})"},
      {"https://ca.test/acct/1", R"({"identifiers":[{"type":"dns","value":"a.test"}]})"},
      // POST-as-GET: the payload is the empty text, not "{}".
      {"https://ca.test/acct/1", ""},
  };
  for (const auto& c : cases) {
    std::string text = SignJws(key.get(), c.keyId, "nonce-1", "https://ca.test/x", c.payload);
    auto jws = nlohmann::json::parse(text);
    ASSERT_EQ(jws.size(), 3U) << text;
    std::string protectedPart = jws["protected"].get<std::string>();
    std::string payloadPart = jws["payload"].get<std::string>();
    EXPECT_EQ(Base64UrlDecode(payloadPart), c.payload);
    auto header = nlohmann::json::parse(Base64UrlDecode(protectedPart).value_or("null"));
    EXPECT_EQ(header["alg"], "ES256");
    EXPECT_EQ(header["nonce"], "nonce-1");
    EXPECT_EQ(header["url"], "https://ca.test/x");
    if (c.keyId.empty()) {
      EXPECT_FALSE(header.contains("kid"));
      EXPECT_EQ(header["jwk"].dump(), Jwk(key.get()));
    } else {
      EXPECT_FALSE(header.contains("jwk"));
      EXPECT_EQ(header["kid"], c.keyId);
    }
    auto signature = Base64UrlDecode(jws["signature"].get<std::string>());
    ASSERT_TRUE(signature);
    EXPECT_TRUE(VerifyEs256(key.get(), protectedPart + "." + payloadPart, *signature));
  }
}

}  // namespace
}  // namespace vorn::acme
