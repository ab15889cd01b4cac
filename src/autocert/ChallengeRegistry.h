#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/Tls.h"

namespace vorn::autocert {

// The challenge certificates of the validations under way, which challenge handshakes get.
//
// Several issuances may validate the same host name at once (its ECDSA and RSA entries, say),
// each with a certificate of its own. Every registration belongs to the issuance that made it,
// and only that issuance's end removes it: an issuance whose preparation failed, and which so
// registered nothing, takes nothing away from another. A host name is answered with its most
// recent registration still in place. Any thread may call it.
class ChallengeRegistry {
 public:
  using Certificate = std::shared_ptr<const http::ServerCertificate>;

  // The registrations of one issuance. Not for use by two threads at once; the registry it
  // belongs to outlives it.
  class Issuance {
   public:
    explicit Issuance(ChallengeRegistry& registry) : registry_(registry) {}
    ~Issuance();
    Issuance(const Issuance&) = delete;
    Issuance& operator=(const Issuance&) = delete;

    // Registers the challenge certificate this issuance prepared for `host`.
    void Add(const std::string& host, Certificate certificate);
    // The authorization for `host` ended: drops what this issuance registered for it. True
    // when this removed the host's last registration, so its cache entry may go as well;
    // false when this issuance had registered nothing for the host or another one remains.
    bool End(const std::string& host);

   private:
    struct Held {
      std::string host;
      std::uint64_t ticket;
    };
    ChallengeRegistry& registry_;
    std::vector<Held> held_;
  };

  ChallengeRegistry() = default;
  ChallengeRegistry(const ChallengeRegistry&) = delete;
  ChallengeRegistry& operator=(const ChallengeRegistry&) = delete;

  // The certificate for a challenge handshake for `host`, or null.
  Certificate Find(const std::string& host) const;

 private:
  struct Registration {
    std::uint64_t ticket;
    Certificate certificate;
  };

  std::uint64_t add(const std::string& host, Certificate certificate);
  // Removes one registration; true when it was `host`'s last.
  bool remove(const std::string& host, std::uint64_t ticket);

  mutable std::mutex mutex_;
  std::uint64_t nextTicket_ = 1;
  std::map<std::string, std::vector<Registration>> hosts_;  // oldest first
};

}  // namespace vorn::autocert
