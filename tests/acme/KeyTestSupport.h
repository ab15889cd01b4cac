#pragma once

// Keys and signature checks for the ACME tests, made with OpenSSL directly.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace vorn::acme {

using KeyPtrForTest = std::shared_ptr<EVP_PKEY>;

namespace test {

// A new key: "P-256", "P-384" or "RSA" (1024 bits, quick to make).
KeyPtrForTest NewKey(const std::string& kind);
// The P-256 key with the base64url coordinates and private scalar of a JWK.
KeyPtrForTest KeyFromJwk(const std::string& x, const std::string& y, const std::string& d);
// Whether a raw 64-byte r || s signature of the data verifies with the key.
bool VerifyEs256(EVP_PKEY* key, std::string_view data, std::string_view signature);

}  // namespace test
}  // namespace vorn::acme
