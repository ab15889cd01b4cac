#pragma once

#include <string>
#include <string_view>

#include "http/ClientHello.h"

namespace vorn::autocert {

// The two kinds of certificate the node keeps per host name, each its own entry.
enum class KeyType { Ecdsa, Rsa };

// ECDSA P-256 for a client that can verify an ECDSA certificate in the TLS 1.2 way: it allows
// an ECDSA signature algorithm and the P-256 group (or sends no list of them) and offers an
// ECDHE-ECDSA cipher suite. Anything else, including a client offering only TLS 1.3 suites,
// gets RSA 2048.
KeyType ChooseKeyType(const http::ClientHelloInfo& hello);

// The cache entry name of a host's certificate of that type: the host name itself for
// ECDSA, the host name followed by "+rsa" for RSA.
std::string EntryName(std::string_view host, KeyType type);

// The cache entry name of a host's challenge certificate.
std::string ChallengeEntryName(std::string_view host);

// The cache entry holding the account key, and its older name that is read but never written.
inline constexpr std::string_view AccountKeyEntry = "acme_account+key";
inline constexpr std::string_view LegacyAccountKeyEntry = "acme_account.key";

}  // namespace vorn::autocert
