#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "autocert/KeyType.h"
#include "autocert/Keys.h"
#include "http/Tls.h"

namespace vorn::autocert {

using SystemClock = std::chrono::system_clock;

// A private key with its certificate chain, ready to be presented.
struct CertificateEntry {
  KeyPtr key;
  std::vector<std::string> chainDer;  // leaf first
  std::shared_ptr<const http::ServerCertificate> certificate;
  SystemClock::time_point notBefore;
  SystemClock::time_point notAfter;
};

// How reading an entry went. Absent covers everything that makes the node obtain a new
// certificate (no file, no key block first, a chain that is unusable or not valid now);
// Error is a key block that cannot be read, which no new certificate would mend.
enum class EntryStatus { Valid, Absent, Error };

struct EntryRead {
  EntryStatus status = EntryStatus::Absent;
  CertificateEntry entry;
  std::string error;  // why, for Absent and Error
};

// Reads an entry's text: a private key block first (a type containing "PRIVATE"), then one
// certificate block per chain certificate, leaf first, and nothing after the last block.
// The entry is valid when the chain is not empty, `now` lies within the leaf's validity, the
// leaf is valid for `host`, its public key belongs to the private key, and the key is of
// `type` (any type when none is given, as for a challenge certificate).
EntryRead ParseEntry(std::string_view text, const std::string& host, std::optional<KeyType> type,
                     SystemClock::time_point now);

// Checks a key and a chain just obtained in the same way.
EntryRead CheckEntry(KeyPtr key, std::vector<std::string> chainDer, const std::string& host,
                     std::optional<KeyType> type, SystemClock::time_point now);

// The entry's file text: the private key block, then the chain, leaf first. Empty on failure.
std::string EncodeEntry(EVP_PKEY* key, const std::vector<std::string>& chainDer);

}  // namespace vorn::autocert
