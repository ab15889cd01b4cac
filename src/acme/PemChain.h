#pragma once

// The certificate chain an ACME server hands out ("application/pem-certificate-chain",
// RFC 8555 section 9.1), split into DER certificates.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::acme {

// The most certificates and bytes a chain may have.
inline constexpr std::size_t MaxChainCertificates = 5;
inline constexpr std::size_t MaxChainBytes = 5401755;

struct PemChain {
  std::vector<std::string> der;  // leaf first; empty on failure
  std::string error;             // "" on success
};

// Splits PEM text into its certificates. The text must hold 1 to
// MaxChainCertificates "CERTIFICATE" blocks and nothing else but white space,
// at most MaxChainBytes in all, and each block must be one whole X.509
// certificate.
PemChain SplitPemChain(std::string_view pem);

}  // namespace vorn::acme
