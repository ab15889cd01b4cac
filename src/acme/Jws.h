#pragma once

// The signing side of ACME requests: base64url, the JSON Web Key of the
// account's P-256 key and its thumbprint (RFC 7638), ES256 signatures in the
// raw form JWS wants, flattened JWS objects (RFC 8555 section 6.2) and the
// TLS-ALPN-01 key authorization.

#include <openssl/evp.h>

#include <optional>
#include <string>
#include <string_view>

namespace vorn::acme {

// base64url (RFC 4648 section 5) without padding.
std::string Base64Url(std::string_view bytes);
// The bytes of base64url text without padding; nothing when the text holds
// another character or has an impossible length.
std::optional<std::string> Base64UrlDecode(std::string_view text);

// The public JWK of a P-256 key, members in the canonical order of RFC 7638 and
// no white space: {"crv":"P-256","kty":"EC","x":"...","y":"..."}, each
// coordinate 32 bytes, left-padded with zeros. "" for any other key.
std::string Jwk(EVP_PKEY* p256Key);
// base64url(SHA-256 of the canonical JWK); "" for any other key.
std::string JwkThumbprint(EVP_PKEY* p256Key);

// "token.thumbprint" (RFC 8555 section 8.1).
std::string KeyAuthorization(std::string_view token, EVP_PKEY* accountKey);
// The 32-byte SHA-256 of the key authorization: the value the TLS-ALPN-01
// challenge certificate carries (RFC 8737 section 3).
std::string KeyAuthorizationDigest(std::string_view token, EVP_PKEY* accountKey);

// An ES256 signature of `data`: r and s of the ECDSA signature over its SHA-256,
// each 32 bytes big-endian, left-padded (RFC 7518 section 3.4). "" on failure.
std::string SignEs256(EVP_PKEY* p256Key, std::string_view data);

// A flattened JWS (JSON) for an ACME request: protected header with "alg"
// "ES256", the nonce, the URL and either the account URL as "kid" or, when
// `keyId` is empty, the public key as "jwk"; the payload as given ("" for
// POST-as-GET). "" when signing fails.
std::string SignJws(EVP_PKEY* p256Key, std::string_view keyId, std::string_view nonce,
                    std::string_view url, std::string_view payload);

}  // namespace vorn::acme
