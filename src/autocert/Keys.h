#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "autocert/KeyType.h"

namespace vorn::autocert {

// An owned OpenSSL key, freed with EVP_PKEY_free.
using KeyPtr = std::shared_ptr<EVP_PKEY>;

// A new ECDSA P-256 or RSA 2048 key from OpenSSL's random source; empty on failure.
// RSA takes tens of milliseconds of CPU: call it off the event loops.
KeyPtr GenerateKey(KeyType type);

// The key type of a key: ECDSA P-256 or RSA; nothing for any other key.
enum class KeyKind { EcdsaP256, Rsa, Other };
KeyKind KindOf(EVP_PKEY* key);

// The private key as one PEM block in its type's own form: "EC PRIVATE KEY" (SEC 1) for
// ECDSA, "RSA PRIVATE KEY" (PKCS #1) for RSA. Empty on failure.
std::string PrivateKeyPem(EVP_PKEY* key);

// Reads a private key in PKCS #1 (RSA), PKCS #8 (RSA or ECDSA) or SEC 1 (EC) DER form.
// Empty when it cannot be read or is of another kind.
KeyPtr ParsePrivateKey(std::string_view der);

// A certificate request for `host`, signed with `key`: subject common name and one DNS
// subject-alternative name, both the host name, and no other extension. DER; empty on failure.
std::string BuildCsr(EVP_PKEY* key, const std::string& host);

}  // namespace vorn::autocert
