/*
 * Keeps a list of certificates per host name, tagged with tickets from one counter, all under one
 * mutex. An Issuance remembers the tickets it was given, and End or the destructor passes them to
 * remove, which deletes exactly those. A host whose list becomes empty is erased.
 */
#include "autocert/ChallengeRegistry.h"

#include <algorithm>

namespace vorn::autocert {

ChallengeRegistry::Issuance::~Issuance() {
  // An issuance that ends without its clean-up (an exception on its way) leaves nothing behind
  // that a later challenge handshake could be answered with.
  for (const Held& held : held_) registry_.remove(held.host, held.ticket);
}

void ChallengeRegistry::Issuance::Add(const std::string& host, Certificate certificate) {
  held_.push_back(Held{host, registry_.add(host, std::move(certificate))});
}

bool ChallengeRegistry::Issuance::End(const std::string& host) {
  bool last = false;
  std::erase_if(held_, [&](const Held& held) {
    if (held.host != host) return false;
    // The last call decides. With tickets 4 and 5 held here and no others, the first call gives
    // false and the second true; if another issuance holds ticket 6, both give false.
    last = registry_.remove(held.host, held.ticket);
    return true;
  });
  return last;
}

ChallengeRegistry::Certificate ChallengeRegistry::Find(const std::string& host) const {
  std::lock_guard lock(mutex_);
  auto found = hosts_.find(host);
  if (found == hosts_.end() || found->second.empty()) return nullptr;
  // The returned shared_ptr keeps the certificate alive for a handshake even if it is removed
  // meanwhile.
  return found->second.back().certificate;
}

std::uint64_t ChallengeRegistry::add(const std::string& host, Certificate certificate) {
  std::lock_guard lock(mutex_);
  std::uint64_t ticket = nextTicket_++;
  hosts_[host].push_back(Registration{ticket, std::move(certificate)});
  return ticket;
}

bool ChallengeRegistry::remove(const std::string& host, std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  auto entry = hosts_.find(host);
  if (entry == hosts_.end()) return false;
  std::erase_if(entry->second, [ticket](const Registration& r) { return r.ticket == ticket; });
  if (!entry->second.empty()) return false;
  hosts_.erase(entry);
  return true;
}

}  // namespace vorn::autocert
