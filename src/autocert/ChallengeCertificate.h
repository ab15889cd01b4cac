#pragma once

#include <chrono>
#include <string>

#include "autocert/Keys.h"

namespace vorn::autocert {

// The certificate that answers a TLS-ALPN-01 validation (RFC 8737) for one host name.
struct ChallengeCertificate {
  KeyPtr key;       // a new ECDSA P-256 key
  std::string der;  // the self-signed certificate
};

// Makes the challenge certificate for `host`: serial number 1, valid from `now` for 24
// hours, key usage digitalSignature and keyEncipherment, extended key usage serverAuth,
// basic constraints without the CA flag, common name and one DNS subject-alternative name
// equal to the host, and the critical id-pe-acmeIdentifier extension holding the 32-byte
// SHA-256 digest of the key authorization as an OCTET STRING. Nothing (an empty key) on
// failure, such as a digest of the wrong length.
ChallengeCertificate MakeChallengeCertificate(const std::string& host,
                                              const std::string& keyAuthorizationDigest,
                                              std::chrono::system_clock::time_point now);

}  // namespace vorn::autocert
