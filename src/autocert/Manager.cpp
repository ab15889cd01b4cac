/*
 * Serves TLS handshakes for one host with a certificate from memory, else from the cache
 * directory, else from a new ACME order. The first handshake to find nothing in memory starts one
 * acquisition on the manager's loop, and later ones wait for the same outcome; blocking work goes
 * through offLoop to the pool and back. Once a certificate is installed, a renewal loop for its
 * entry name keeps replacing it. During an order, hooks put challenge certificates in the registry
 * and the cache, where handshakes offering only the challenge protocol look for them. The entries
 * and the account key are guarded by mutex_, which is not held across any co_await.
 */
#include "autocert/Manager.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "autocert/ChallengeCertificate.h"
#include "autocert/Keys.h"
#include "autocert/Pem.h"
#include "autocert/Renewal.h"
#include "autocert/ServerName.h"
#include "log/Log.h"

namespace vorn::autocert {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// How long a handshake's certificate may take, issuance included.
constexpr auto handshakeDeadline = 5min;
// After a failed issuance, handshakes for the entry fail at once for this long.
constexpr auto holdOff = 60s;
// One budget for a whole renewal round: the cache read, the order and the cache write all count
// against the same end point.
constexpr auto renewalDeadline = 10min;
// Removing a challenge certificate is a clean-up of its own, also after the
// issuance's deadline has passed.
constexpr auto cleanupDeadline = 5min;
constexpr std::string_view challengeProtocol = "acme-tls/1";

http::CertificateChoice failure(std::string why) {
  return {nullptr, std::move(why)};
}

}  // namespace

// The work travels to the pool behind a plain pointer, so that nothing but trivially
// copyable values passes through Asio's coroutine-based initiation.
template <typename Fn, typename... Args>
auto bindJob(Fn fn, Args... args) {
  // The closure holds the arguments by value, so a job on the pool does not depend on the caller's
  // variables. The function may take them by reference, since they live as long as the job.
  return [fn, ... args = std::move(args)]() mutable { return fn(args...); };
}

template <typename F>
auto Manager::offLoop(F&& work) {
  using Job = std::decay_t<F>;
  using Result = std::invoke_result_t<Job&>;
  // The raw pointer owns the job until the pool handler takes it into a unique_ptr.
  auto* job = new Job(std::forward<F>(work));
  // The work runs on the pool and its result is posted back to the awaiting coroutine's own
  // executor, which is kept busy meanwhile.
  return net::async_initiate<decltype(net::use_awaitable), void(Result)>(
      [this, job](auto handler) {
        // Read before the next statement moves the handler away.
        auto executor = net::get_associated_executor(handler);
        net::post(pool_, [handler = std::move(handler), job,
                          busy = net::make_work_guard(executor)]() mutable {
          std::unique_ptr<Job> owned(job);
          Result result = (*owned)();
          // Destroys the job and its captured arguments on the pool thread, before the coroutine
          // can resume.
          owned.reset();
          // Fetched in a statement of its own: the call below also moves `busy` into the lambda,
          // and the order in which arguments are evaluated is not fixed.
          auto target = busy.get_executor();
          net::post(target,
                    [handler = std::move(handler), result = std::move(result),
                     busy = std::move(busy)]() mutable { std::move(handler)(std::move(result)); });
        });
      },
      net::use_awaitable);
}

// A refused host name does not fail the construction: its reason is kept, and choose then turns
// down every handshake but a validation. The host fields are written only here, so choose reads
// them without the lock. The work guard keeps run() from returning while the loop is idle.
Manager::Manager(acme::AcmeClient& acme, std::string cacheDir, const std::string& host,
                 ManagerTiming timing)
    : acme_(acme),
      cache_(std::move(cacheDir)),
      timing_(std::move(timing)),
      work_(loop_.get_executor()) {
  NormalisedName normalised = NormaliseServerName(host);
  host_ = normalised.name;
  hostError_ = normalised.error;
  thread_ = std::thread([this] {
    // Nothing escapes the manager's tasks, which catch their own failures; a
    // stray exception would otherwise end the loop, and renewals with it.
    for (int restarts = 0; restarts < 1000; ++restarts) {
      try {
        loop_.run();
        // A normal return means that the destructor has stopped the loop. After an exception,
        // run() may be called again without a restart().
        return;
      } catch (const std::exception& e) {
        log::Printf("autocert: unexpected failure: {}", e.what());
      }
    }
  });
}

// The loop's thread is joined before the pool is stopped, so no coroutine of that loop is still
// running when the pool goes. A job already running is waited for; it may be using cache_ or
// mutex_, which must outlive it.
Manager::~Manager() {
  work_.reset();
  loop_.stop();
  if (thread_.joinable()) thread_.join();
  pool_.stop();
  pool_.join();
}

// The selector holds a plain pointer to the manager, which must outlive every use of it.
http::CertificateSelector Manager::Selector() {
  return [this](const http::ClientHelloInfo& hello) { return GetCertificate(hello); };
}

// Turns a standard exception from choose into a choice with an error text, so that the handshake
// fails with a reason. `hello` is taken by value because it must live in the coroutine's frame
// across suspensions.
Task<http::CertificateChoice> Manager::GetCertificate(http::ClientHelloInfo hello) {
  std::string unexpected;
  try {
    co_return co_await choose(std::move(hello));
  } catch (const std::exception& e) {
    unexpected = e.what();
  }
  co_return failure("autocert: " + unexpected);
}

// Checks the name, then answers a validation, then applies the host policy, and only then looks at
// the entry. Under the lock there are four cases: a certificate at hand, an acquisition to join, a
// recent failure to repeat, or a new acquisition to start.
Task<http::CertificateChoice> Manager::choose(http::ClientHelloInfo hello) {
  if (!hello.hasServerName || hello.serverName.empty()) {
    co_return failure("autocert: missing server name");
  }
  NormalisedName normalised = NormaliseServerName(hello.serverName);
  if (!normalised.error.empty()) co_return failure(normalised.error);
  const std::string& host = normalised.name;
  // This bounds the acquisition that this handshake may start. One that joins a pending
  // acquisition waits under the deadline of the handshake that started it.
  Deadline deadline = SteadyClock::now() + handshakeDeadline;

  // A validation by the certificate authority: it offers this one protocol only, and the
  // host policy does not apply to it.
  if (hello.hasAlpn && hello.alpn.size() == 1 && hello.alpn.front() == challengeProtocol) {
    co_return co_await challengeCertificate(host, deadline);
  }
  if (!hostError_.empty() || host != host_) {
    co_return failure("autocert: host \"" + host + "\" not allowed");
  }
  KeyType type = ChooseKeyType(hello);
  std::string name = EntryName(host, type);
  std::shared_ptr<SharedOutcome<http::CertificateChoice>> outcome;
  bool start = false;
  {
    // Looking and marking the entry as pending happen under one lock, so two event loops cannot
    // both start an acquisition for the same name.
    std::lock_guard lock(mutex_);
    // Creates an empty entry on first use. The host check above keeps entries for other hosts out
    // of the map.
    Entry& entry = entries_[name];
    // A renewal does not set `pending`, so handshakes keep getting the current certificate while
    // it is being renewed.
    if (entry.current.certificate && !entry.pending) {
      co_return http::CertificateChoice{entry.current.certificate, {}};
    }
    if (entry.pending) {
      outcome = entry.pending;
    } else if (entry.failedAt && SteadyClock::now() - *entry.failedAt < holdOff) {
      // With a failure at 12:00:00, a handshake at 12:00:40 gets the stored reason at once, while
      // one at 12:01:00 is no longer within the 60 seconds and starts a new attempt.
      co_return failure(entry.failure);
    } else {
      outcome = std::make_shared<SharedOutcome<http::CertificateChoice>>();
      entry.pending = outcome;
      entry.failedAt.reset();
      start = true;
    }
  }
  if (start) {
    // Runs on the manager's loop, so the acquisition does not depend on the connection that asked
    // for it. The local `outcome` keeps the shared object alive even if acquire clears `pending`
    // before this coroutine begins to wait.
    net::co_spawn(loop_, acquire(name, host, type, deadline, outcome), net::detached);
  }
  co_return co_await outcome->Wait();
}

// Looks in memory, then in the cache directory, and never starts an issuance. A missing, damaged
// or unreadable cache entry all end in the same failure.
Task<http::CertificateChoice> Manager::challengeCertificate(std::string host, Deadline deadline) {
  if (auto certificate = challenges_.Find(host)) {
    co_return http::CertificateChoice{std::move(certificate), {}};
  }
  // Another process sharing the cache directory may be validating.
  EntryRead read = co_await offLoop(
      bindJob([this](const std::string& h,
                     Deadline d) { return readEntry(ChallengeEntryName(h), h, std::nullopt, d); },
              host, deadline));
  if (read.status == EntryStatus::Valid) {
    co_return http::CertificateChoice{read.entry.certificate, {}};
  }
  co_return failure("autocert: no challenge certificate for \"" + host + "\"");
}

// Loads the entry from the cache or else issues it, on the manager's loop, and hands the
// result to every handshake waiting for it.
Task<void> Manager::acquire(std::string name, std::string host, KeyType type, Deadline deadline,
                            std::shared_ptr<SharedOutcome<http::CertificateChoice>> outcome) {
  http::CertificateChoice choice;
  // Stays false when the cache entry is in error, so no hold-off applies then and the next
  // handshake reads the file again, finding a repaired one at once.
  bool issuanceFailed = false;
  try {
    EntryRead read =
        co_await offLoop(bindJob([this](const std::string& n, const std::string& h, KeyType t,
                                        Deadline d) { return readEntry(n, h, t, d); },
                                 name, host, type, deadline));
    if (read.status == EntryStatus::Error) {
      // A damaged entry is not replaced behind the operator's back: every handshake for it
      // fails until the file is repaired or removed.
      choice.error = read.error;
    } else if (read.status == EntryStatus::Valid) {
      choice.certificate = read.entry.certificate;
      // Must come before scheduleRenewal, because renewLoop takes its first renewal time from the
      // installed entry's dates.
      install(name, std::move(read.entry));
      scheduleRenewal(name, host, type);
    } else {
      KeyPtr key = co_await offLoop([type] { return GenerateKey(type); });
      // No co_await inside a conditional expression: g++ 12 destroys its result too early.
      EntryRead obtained{EntryStatus::Error, {}, "autocert: key generation failed"};
      if (key) obtained = co_await obtain(key, host, type, deadline);
      if (obtained.status == EntryStatus::Valid) {
        std::string text = EncodeEntry(obtained.entry.key.get(), obtained.entry.chainDer);
        // A certificate that cannot be stored is served from memory all the same.
        std::string stored =
            co_await offLoop(bindJob([this](const std::string& n, const std::string& t,
                                            Deadline d) { return cache_.Write(n, t, d); },
                                     name, std::move(text), deadline));
        if (!stored.empty())
          log::Printf("autocert: cannot store the certificate of {}: {}", name, stored);
        choice.certificate = obtained.entry.certificate;
        install(name, std::move(obtained.entry));
        scheduleRenewal(name, host, type);
      } else {
        choice.error = obtained.error;
        issuanceFailed = true;
      }
    }
  } catch (const std::exception& e) {
    choice = failure(std::string("autocert: ") + e.what());
    // An exception starts the hold-off whichever step it came from, the cache read included.
    issuanceFailed = true;
  }
  {
    // Clearing `pending` and recording the failure are one step under the lock, so a new handshake
    // sees either the running acquisition or its final state.
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[name];
    entry.pending.reset();
    if (issuanceFailed) {
      entry.failedAt = SteadyClock::now();
      entry.failure = choice.error;
    }
  }
  // Reached after success, error and caught exception alike, since the waiting handshakes depend
  // on it to resume. It runs after the lock is released.
  outcome->Set(std::move(choice));
}

// Runs one whole order: account key, certificate request, ACME exchange, check of the result.
// acquire passes a new key, renewOnce the current one. Every failure comes back with status Error
// and a text, and nothing is installed or stored here.
Task<EntryRead> Manager::obtain(KeyPtr key, std::string host, std::optional<KeyType> type,
                                Deadline deadline) {
  auto failed = [](std::string why) { return EntryRead{EntryStatus::Error, {}, std::move(why)}; };
  std::string error;
  KeyPtr account = co_await accountKey(deadline, error);
  if (!account) co_return failed(error);
  std::string csr = co_await offLoop(bindJob(
      [](const KeyPtr& k, const std::string& h) { return BuildCsr(k.get(), h); }, key, host));
  if (csr.empty()) co_return failed("autocert: cannot make the certificate request");
  // The hooks of this issuance share what it registers, so that its clean-up removes its own
  // challenge certificates and nothing of another issuance's.
  auto issuance = std::make_shared<ChallengeRegistry::Issuance>(challenges_);
  acme::ChallengeHooks hooks;
  // The hooks are plain lambdas calling coroutines that take their arguments by value, so neither
  // the captures nor `name` need to outlive the call.
  hooks.prepare = [this, issuance, deadline](const std::string& name, std::string digest) {
    return prepareChallenge(issuance, name, std::move(digest), deadline);
  };
  hooks.cleanup = [this, issuance](const std::string& name) {
    return cleanupChallenge(issuance, name);
  };
  acme::ObtainResult result =
      co_await acme_.Obtain(account, host, std::move(csr), std::move(hooks), deadline);
  if (!result.error.empty()) co_return failed(result.error);
  // The chain is checked with the key, host and key type of this order before a caller can install
  // or store it.
  EntryRead checked =
      CheckEntry(std::move(key), std::move(result.chainDer), host, type, SystemClock::now());
  if (checked.status != EntryStatus::Valid) {
    co_return failed("autocert: the issued certificate is unusable: " + checked.error);
  }
  co_return checked;
}

// Looks for the key under the lock, loads it on the pool without the lock, then publishes it.
// `error` refers to a variable of the awaiting coroutine, which stays alive meanwhile, and is set
// only when the result is null.
Task<KeyPtr> Manager::accountKey(Deadline deadline, std::string& error) {
  {
    std::lock_guard lock(mutex_);
    if (accountKey_) co_return accountKey_;
  }
  struct Loaded {
    KeyPtr key;
    std::string error;
  };
  Loaded loaded = co_await offLoop([this, deadline] {
    Loaded result;
    result.key = loadAccountKey(deadline, result.error);
    return result;
  });
  if (!loaded.key) {
    error = loaded.error;
    co_return nullptr;
  }
  std::lock_guard lock(mutex_);
  // Two issuances may load the key at the same time; the first to get here sets it and both return
  // that one.
  if (!accountKey_) accountKey_ = loaded.key;
  co_return accountKey_;
}

// Blocks on files and on accountMutex_, so it belongs on the pool. The lock order is
// accountMutex_, then mutex_, the latter held only for a moment so that handshakes are not held up
// by file access. A second caller finds the published key or the file that the first one wrote.
KeyPtr Manager::loadAccountKey(Deadline deadline, std::string& error) {
  std::lock_guard lock(accountMutex_);
  {
    std::lock_guard stateLock(mutex_);
    if (accountKey_) return accountKey_;
  }
  // The first entry found decides. One that cannot be read is an error and not a reason to make a
  // new key, since an ACME account is bound to its key. A key under the legacy name is used from
  // there and not copied to the current name.
  for (std::string_view name : {AccountKeyEntry, LegacyAccountKeyEntry}) {
    CacheDir::ReadResult read = cache_.Read(name, deadline);
    if (!read.error.empty()) {
      error = read.error;
      return nullptr;
    }
    if (!read.found) continue;
    std::string_view text = read.text;
    auto block = DecodePem(text);
    // Any label containing "PRIVATE" will do, such as "EC PRIVATE KEY" or "PRIVATE KEY";
    // ParsePrivateKey works out the form from the content.
    KeyPtr key = block && block->type.find("PRIVATE") != std::string::npos
                     ? ParsePrivateKey(block->der)
                     : nullptr;
    // The key is parsed by now, so the decoded and the encoded copy can be overwritten, before the
    // check below may return. A plain memset ahead of freeing could be optimised away.
    if (block) OPENSSL_cleanse(block->der.data(), block->der.size());
    OPENSSL_cleanse(read.text.data(), read.text.size());
    if (!key || KindOf(key.get()) != KeyKind::EcdsaP256) {
      error = "autocert: the account key in " + std::string(name) + " cannot be read";
      return nullptr;
    }
    return key;
  }
  KeyPtr key = GenerateKey(KeyType::Ecdsa);
  if (!key) {
    error = "autocert: cannot make an account key";
    return nullptr;
  }
  std::string pem = PrivateKeyPem(key.get());
  // Unlike a certificate, an account key that cannot be stored is not used: the account bound to
  // it would be lost with the process.
  error = cache_.Write(AccountKeyEntry, pem, deadline);
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!error.empty()) return nullptr;
  return key;
}

// Returns an empty string on success, else the reason.
Task<std::string> Manager::prepareChallenge(std::shared_ptr<ChallengeRegistry::Issuance> issuance,
                                            std::string host, std::string digest,
                                            Deadline deadline) {
  struct Made {
    ChallengeCertificate challenge;
    EntryRead entry;
  };
  Made made = co_await offLoop(bindJob(
      [](const std::string& host, const std::string& digest) {
        Made m;
        auto now = SystemClock::now();
        m.challenge = MakeChallengeCertificate(host, digest, now);
        if (m.challenge.key)
          m.entry = CheckEntry(m.challenge.key, {m.challenge.der}, host, std::nullopt, now);
        return m;
      },
      host, digest));
  if (made.entry.status != EntryStatus::Valid) {
    co_return "autocert: cannot make the challenge certificate for \"" + host + "\"";
  }
  // Registered only after the check, and before this hook completes, so that handshakes can find
  // it from then on.
  issuance->Add(host, made.entry.entry.certificate);
  // The copy in the cache lets another process sharing the directory answer the
  // validation; the one in memory is enough for this one, so a failed write is no failure.
  std::string text = EncodeEntry(made.challenge.key.get(), {made.challenge.der});
  co_await offLoop(bindJob([this](const std::string& h, const std::string& t,
                                  Deadline d) { return cache_.Write(ChallengeEntryName(h), t, d); },
                           host, std::move(text), deadline));
  co_return std::string();
}

Task<void> Manager::cleanupChallenge(std::shared_ptr<ChallengeRegistry::Issuance> issuance,
                                     std::string host) {
  // The cache entry goes with the host's last challenge certificate in memory.
  if (!issuance->End(host)) co_return;
  Deadline deadline = SteadyClock::now() + cleanupDeadline;
  // The result is dropped: a file that cannot be removed does not change the outcome of the
  // issuance.
  co_await offLoop(bindJob(
      [this](const std::string& h, Deadline d) { return cache_.Remove(ChallengeEntryName(h), d); },
      host, deadline));
}

void Manager::install(const std::string& name, CertificateEntry entry) {
  std::lock_guard lock(mutex_);
  entries_[name].current = std::move(entry);
}

// The flag is set once and never cleared, so an entry name has at most one renewal loop.
void Manager::scheduleRenewal(const std::string& name, const std::string& host, KeyType type) {
  {
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[name];
    if (entry.renewalScheduled) return;
    entry.renewalScheduled = true;
  }
  net::co_spawn(loop_, renewLoop(name, host, type), net::detached);
}

Task<void> Manager::renewLoop(std::string name, std::string host, KeyType type) {
  SystemClock::time_point at;
  {
    std::lock_guard lock(mutex_);
    const CertificateEntry& current = entries_[name].current;
    // The time may already be past, for instance for a cached certificate near its end; the timer
    // then fires at once.
    at = RenewalTime(current.notBefore, current.notAfter, RandomFraction());
  }
  // Certificate dates are wall-clock times, hence a system timer here, while the deadlines use the
  // steady clock.
  net::system_timer timer(loop_);
  // Runs for the life of the manager: each round waits for the next renewal time.
  for (;;) {
    timer.expires_at(at);
    boost::system::error_code ec;
    co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    try {
      at = co_await renewOnce(name, host, type);
    } catch (const std::exception& e) {
      log::Printf("autocert: renewal of {} failed: {}", name, e.what());
      // Only exceptions get here; renewOnce handles ordinary failures itself and returns the time
      // of the next attempt.
      at = SystemClock::now() + timing_.renewalRetryDelay(RandomFraction());
    }
  }
}

Task<SystemClock::time_point> Manager::renewOnce(std::string name, std::string host, KeyType type) {
  Deadline deadline = SteadyClock::now() + renewalDeadline;
  // Another process sharing the directory may have renewed the certificate already.
  EntryRead cached =
      co_await offLoop(bindJob([this](const std::string& n, const std::string& h, KeyType t,
                                      Deadline d) { return readEntry(n, h, t, d); },
                               name, host, type, deadline));
  // Unlike in acquire, a damaged or missing cache entry does not stop the work: the renewal goes
  // on to an order and writes the entry anew.
  if (cached.status == EntryStatus::Valid) {
    SystemClock::time_point next =
        RenewalTime(cached.entry.notBefore, cached.entry.notAfter, RandomFraction());
    // A certificate renewed elsewhere has its next renewal well ahead and is adopted without an
    // order. As a new fraction is drawn, the unchanged certificate can also give a time slightly
    // ahead; the loop then just waits again.
    if (next > SystemClock::now()) {
      install(name, std::move(cached.entry));
      co_return next;
    }
  }
  KeyPtr key;
  {
    std::lock_guard lock(mutex_);
    // The renewed certificate keeps the current key. The copy shares ownership, so the key stays
    // alive after the lock is released.
    key = entries_[name].current.key;
  }
  EntryRead obtained = co_await obtain(key, host, type, deadline);
  std::string error = obtained.error;
  if (obtained.status == EntryStatus::Valid) {
    std::string text = EncodeEntry(obtained.entry.key.get(), obtained.entry.chainDer);
    error = co_await offLoop(bindJob([this](const std::string& n, const std::string& t,
                                            Deadline d) { return cache_.Write(n, t, d); },
                                     name, std::move(text), deadline));
  }
  // Covers a failed order and a failed write alike. A renewed certificate that could not be stored
  // is not installed, and the next attempt begins afresh.
  if (!error.empty()) {
    // The current certificate stays in use, also past its end.
    log::Printf("autocert: renewal of {} failed: {}", name, error);
    co_return SystemClock::now() + timing_.renewalRetryDelay(RandomFraction());
  }
  SystemClock::time_point next =
      RenewalTime(obtained.entry.notBefore, obtained.entry.notAfter, RandomFraction());
  install(name, std::move(obtained.entry));
  co_return next;
}

// Blocks on the file, so callers run it through offLoop. A failed read gives Error, a missing file
// Absent, and otherwise ParseEntry decides.
EntryRead Manager::readEntry(const std::string& name, const std::string& host,
                             std::optional<KeyType> type, Deadline deadline) const {
  CacheDir::ReadResult read = cache_.Read(name, deadline);
  if (!read.error.empty()) return EntryRead{EntryStatus::Error, {}, read.error};
  if (!read.found) return EntryRead{EntryStatus::Absent, {}, "no entry"};
  EntryRead parsed = ParseEntry(read.text, host, type, SystemClock::now());
  OPENSSL_cleanse(read.text.data(), read.text.size());
  return parsed;
}

}  // namespace vorn::autocert
