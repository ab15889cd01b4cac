#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "acme/AcmeClient.h"
#include "autocert/CacheDir.h"
#include "autocert/ChallengeRegistry.h"
#include "autocert/Entry.h"
#include "autocert/KeyType.h"
#include "autocert/Renewal.h"
#include "autocert/SharedOutcome.h"
#include "http/ClientHello.h"
#include "http/Tls.h"

namespace vorn::autocert {

template <typename T>
using Task = boost::asio::awaitable<T>;

// The manager's waits that tests shorten; every node runs with the defaults.
struct ManagerTiming {
  // The wait after a failed renewal, given a uniform draw from [0, 1).
  std::function<std::chrono::seconds(double)> renewalRetryDelay = RetryDelay;
};

// Obtains, caches and renews the node's certificates for one host name over ACME with the
// TLS-ALPN-01 challenge, answered in the node's own handshakes.
//
// Its certificate callback runs on the connections' event loops and never blocks them: a
// handshake that needs a certificate still being obtained waits as a suspended coroutine.
// Key generation, signing and every file operation run on a small pool of the manager's own;
// issuances and renewals run on an event loop of its own, on its own thread. The manager
// guards its own state, so any number of loops may call it at once.
class Manager {
 public:
  // `acme` outlives the manager; the terms of service are taken as accepted. `cacheDir` is
  // the certificate cache directory; `host` the one host name (as configured, normalised
  // here) for which certificates are obtained. Does no input or output.
  Manager(acme::AcmeClient& acme, std::string cacheDir, const std::string& host,
          ManagerTiming timing = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The certificate for a handshake, or why it fails.
  Task<http::CertificateChoice> GetCertificate(http::ClientHelloInfo hello);

  // GetCertificate as the TLS server's certificate selector.
  http::CertificateSelector Selector();

 private:
  struct Entry {
    CertificateEntry current;  // what handshakes get; empty until first loaded or issued
    std::shared_ptr<SharedOutcome<http::CertificateChoice>> pending;  // issuance under way
    std::optional<std::chrono::steady_clock::time_point> failedAt;
    std::string failure;
    bool renewalScheduled = false;
  };
  using Deadline = std::chrono::steady_clock::time_point;

  Task<http::CertificateChoice> choose(http::ClientHelloInfo hello);
  Task<http::CertificateChoice> challengeCertificate(std::string host, Deadline deadline);
  Task<void> acquire(std::string name, std::string host, KeyType type, Deadline deadline,
                     std::shared_ptr<SharedOutcome<http::CertificateChoice>> outcome);
  Task<EntryRead> obtain(KeyPtr key, std::string host, std::optional<KeyType> type,
                         Deadline deadline);
  Task<KeyPtr> accountKey(Deadline deadline, std::string& error);
  Task<std::string> prepareChallenge(std::shared_ptr<ChallengeRegistry::Issuance> issuance,
                                     std::string host, std::string digest, Deadline deadline);
  Task<void> cleanupChallenge(std::shared_ptr<ChallengeRegistry::Issuance> issuance,
                              std::string host);
  void install(const std::string& name, CertificateEntry entry);
  void scheduleRenewal(const std::string& name, const std::string& host, KeyType type);
  Task<void> renewLoop(std::string name, std::string host, KeyType type);
  Task<SystemClock::time_point> renewOnce(std::string name, std::string host, KeyType type);
  EntryRead readEntry(const std::string& name, const std::string& host, std::optional<KeyType> type,
                      Deadline deadline) const;
  KeyPtr loadAccountKey(Deadline deadline, std::string& error);

  // Runs `work` on the pool and resumes the calling coroutine on its own executor.
  template <typename F>
  auto offLoop(F&& work);

  acme::AcmeClient& acme_;
  const CacheDir cache_;
  const ManagerTiming timing_;
  std::string host_;       // normalised; empty when the configured name is refused
  std::string hostError_;  // why the configured name is refused

  std::mutex mutex_;
  std::map<std::string, Entry> entries_;  // by cache entry name
  KeyPtr accountKey_;
  ChallengeRegistry challenges_;
  // Held while the account key is read or made, so that it is made once.
  std::mutex accountMutex_;

  boost::asio::thread_pool pool_{2};
  boost::asio::io_context loop_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace vorn::autocert
