/*
 * Builds signed request bodies and challenge values from an EC key. SignJws encodes header and
 * payload, has SignEs256 sign the joined text and wraps the three parts in JSON. The challenge
 * values form a chain: Jwk feeds JwkThumbprint, which feeds KeyAuthorization, which feeds
 * KeyAuthorizationDigest. Failure travels along both paths as an empty string, so each step tests
 * the result of the one before. Keys are borrowed from the caller and never freed here.
 */
#include "acme/Jws.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/sha.h>

#include <array>
#include <memory>
#include <nlohmann/json.hpp>

namespace vorn::acme {
namespace {

// A character's position is its 6-bit value; encoder and decoder both rely on this order.
constexpr std::string_view Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Bytes in a P-256 field element or scalar, used for x and y as well as for r and s.
constexpr std::size_t CoordinateSize = 32;

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// Whether the key is an EC key on P-256 (OpenSSL calls the curve prime256v1).
bool isP256(EVP_PKEY* key) {
  // The null test makes a missing key an ordinary failure for Jwk and SignEs256, which both start
  // with this check.
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  std::array<char, 64> group{};
  std::size_t length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(),
                                     &length) != 1) {
    return false;
  }
  return std::string_view(group.data(), length) == "prime256v1";
}

// A big number as exactly `size` big-endian bytes; "" when it does not fit.
std::string padded(const BIGNUM* bn, std::size_t size) {
  std::string out(size, '\0');
  // BN_bn2binpad fills with leading zeros. A plain conversion would drop them, so a value whose
  // top byte is zero would come out as 31 bytes and shift whatever follows it.
  if (BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(size)) !=
      static_cast<int>(size)) {
    return {};
  }
  return out;
}

std::string coordinate(EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number; the caller then owns it, hence BnPtr.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return {};
  BnPtr bn(raw);
  return padded(bn.get(), CoordinateSize);
}

std::string sha256(std::string_view data) {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

}  // namespace

std::string Base64Url(std::string_view bytes) {
  std::string out;
  // Rounded up to whole groups of four: 32 bytes reserve 44 characters, of which 43 are used as
  // there is no padding.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (byte(i) << 16U) | (byte(i + 1) << 8U) | byte(i + 2);
    out += Alphabet[(v >> 18U) & 63U];
    out += Alphabet[(v >> 12U) & 63U];
    out += Alphabet[(v >> 6U) & 63U];
    out += Alphabet[v & 63U];
  }
  // One byte left gives two characters, two bytes give three. For "M" (0x4D), v is 0x4D0000, whose
  // top 6-bit groups are 19 and 16: "TQ".
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned v = byte(i) << 16U;
    out += Alphabet[(v >> 18U) & 63U];
    out += Alphabet[(v >> 12U) & 63U];
  } else if (rest == 2) {
    unsigned v = (byte(i) << 16U) | (byte(i + 1) << 8U);
    out += Alphabet[(v >> 18U) & 63U];
    out += Alphabet[(v >> 12U) & 63U];
    out += Alphabet[(v >> 6U) & 63U];
  }
  return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  // One leftover character cannot carry a whole byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  // `buffer` collects 6 bits per character and the low `bits` of it are still unwritten, 12 at the
  // most; older bits may fall off the top harmlessly. "TQ" gives 19, then 19 * 64 + 16 = 0x4D0:
  // the byte 0x4D goes out and four zero bits remain. "TR" would leave 0001 and is refused.
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    auto position = Alphabet.find(c);
    if (position == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 6U) | static_cast<unsigned>(position);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> static_cast<unsigned>(bits)) & 0xFFU);
    }
  }
  // The bits left over must be zero, so that every text has one decoding.
  if ((buffer & ((1U << static_cast<unsigned>(bits)) - 1U)) != 0) return std::nullopt;
  return out;
}

std::string Jwk(EVP_PKEY* p256Key) {
  if (!isP256(p256Key)) return {};
  std::string x = coordinate(p256Key, OSSL_PKEY_PARAM_EC_PUB_X);
  std::string y = coordinate(p256Key, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (x.empty() || y.empty()) return {};
  // nlohmann::json keeps members sorted by name and dumps without white space:
  // exactly the canonical form.
  nlohmann::json jwk = {{"crv", "P-256"}, {"kty", "EC"}, {"x", Base64Url(x)}, {"y", Base64Url(y)}};
  // The thumbprint hashes this exact text, so any change in member order, spacing or extra members
  // would change it.
  return jwk.dump();
}

std::string JwkThumbprint(EVP_PKEY* p256Key) {
  std::string jwk = Jwk(p256Key);
  if (jwk.empty()) return {};
  // Encoded as text because it becomes part of the key authorization, whereas
  // KeyAuthorizationDigest returns its hash as raw bytes.
  return Base64Url(sha256(jwk));
}

std::string KeyAuthorization(std::string_view token, EVP_PKEY* accountKey) {
  std::string thumbprint = JwkThumbprint(accountKey);
  if (thumbprint.empty()) return {};
  return std::string(token) + "." + thumbprint;
}

std::string KeyAuthorizationDigest(std::string_view token, EVP_PKEY* accountKey) {
  std::string keyAuthorization = KeyAuthorization(token, accountKey);
  if (keyAuthorization.empty()) return {};
  return sha256(keyAuthorization);
}

std::string SignEs256(EVP_PKEY* p256Key, std::string_view data) {
  if (!isP256(p256Key)) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, p256Key) != 1) {
    return {};
  }
  std::size_t length = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // The call without an output buffer only asks for the largest possible size. The second call
  // signs and sets `length` to the real size, which may be smaller, so `length` and not der.size()
  // bounds the parsing below.
  if (EVP_DigestSign(context.get(), nullptr, &length, bytes, data.size()) != 1) return {};
  std::string der(length, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(der.data()), &length, bytes,
                     data.size()) != 1) {
    return {};
  }
  // OpenSSL gives the DER ECDSA-Sig-Value; JWS wants r and s side by side.
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_ECDSA_SIG advances the pointer it is given, which is why `in` is a separate variable. The
  // r and s read from the result still belong to `signature` and must not be freed.
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> signature(
      d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(length)), &ECDSA_SIG_free);
  if (!signature) return {};
  std::string r = padded(ECDSA_SIG_get0_r(signature.get()), CoordinateSize);
  std::string s = padded(ECDSA_SIG_get0_s(signature.get()), CoordinateSize);
  if (r.empty() || s.empty()) return {};
  // Always 64 bytes: DER integers vary in length, and the padding makes the split between r and s
  // fixed.
  return r + s;
}

std::string SignJws(EVP_PKEY* p256Key, std::string_view keyId, std::string_view nonce,
                    std::string_view url, std::string_view payload) {
  nlohmann::json header = {{"alg", "ES256"}, {"nonce", nonce}, {"url", url}};
  if (keyId.empty()) {
    std::string jwk = Jwk(p256Key);
    if (jwk.empty()) return {};
    // Parsed again so that the key is nested as a JSON object; assigning the text would store it
    // as a quoted string.
    header["jwk"] = nlohmann::json::parse(jwk);
  } else {
    header["kid"] = keyId;
  }
  // The signature covers these encoded strings, and the same strings go into the result. Dumping
  // or encoding the header anew after signing could break the match.
  std::string protectedPart = Base64Url(header.dump());
  std::string payloadPart = Base64Url(payload);
  // With an empty payload the signed text simply ends in the dot.
  std::string signature = SignEs256(p256Key, protectedPart + "." + payloadPart);
  if (signature.empty()) return {};
  nlohmann::json jws = {
      {"protected", protectedPart}, {"payload", payloadPart}, {"signature", Base64Url(signature)}};
  return jws.dump();
}

}  // namespace vorn::acme
