#include "acme/AcmeClient.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "acme/Backoff.h"
#include "acme/Documents.h"
#include "acme/PemChain.h"
#include "httpclient/Client.h"

namespace vorn::acme {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What every Obtain of one client shares: the HTTP client, the nonces the
// authority handed out and not used yet, and the account registered so far.
struct ClientState {
  ClientState(const httpclient::Client& client, std::string directory, std::string agent,
              boost::asio::any_io_executor executor)
      : http(client), directoryUrl(std::move(directory)), userAgent(std::move(agent)) {
    if (executor) {
      cpu = std::move(executor);
    } else {
      ownPool = std::make_unique<boost::asio::thread_pool>(1);
      cpu = ownPool->get_executor();
    }
  }

  const httpclient::Client& http;
  const std::string directoryUrl;
  const std::string userAgent;
  std::unique_ptr<boost::asio::thread_pool> ownPool;
  boost::asio::any_io_executor cpu;

  std::mutex mutex;
  std::vector<std::string> nonces;  // guarded by mutex
  // The account URL of the key with this thumbprint, once registered.
  std::string accountThumbprint;  // guarded by mutex
  std::string accountUrl;         // guarded by mutex
};

namespace {

// Limits that keep every loop finite even when the deadline is far away.
constexpr int MaxAttempts = 32;        // repetitions of one request after back-off
constexpr int MaxBadNonces = 20;       // repetitions of one request after badNonce
constexpr int MaxPolls = 1000;         // status requests while waiting for one object
constexpr int MaxOrders = 3;           // orders created by one Obtain (starting over)
constexpr std::size_t MaxNonces = 16;  // nonces kept for later requests
constexpr auto RequestLimit = 10s;
constexpr auto PollInterval = 1s;
constexpr auto DeactivationLimit = 5min;
constexpr std::size_t MaxReplyBytes = std::size_t{1} << 20;

// The statuses a request expects: up to three. (Not an initializer list: g++ 12
// cannot keep its array in a coroutine frame across co_await.)
struct Expected {
  long first = 0;
  long second = 0;
  long third = 0;
  bool Has(long status) const {
    return status != 0 && (status == first || status == second || status == third);
  }
};

// A reply the caller asked for, or why there is none.
struct Outcome {
  std::optional<httpclient::Reply> reply;
  std::string error;
};

// One HTTP exchange with the authority as a request of RFC 8555 section 6:
// signed POSTs (or, without a key, a GET or HEAD), nonces, back-off and
// badNonce handling, all within one deadline.
class Session {
 public:
  Session(std::shared_ptr<ClientState> state, KeyPtr key, Clock::time_point deadline)
      : state_(std::move(state)), key_(std::move(key)), deadline_(deadline) {}

  void SetDirectory(Directory directory) { directory_ = std::move(directory); }
  const Directory& Dir() const { return directory_; }
  void SetKeyId(std::string keyId) { keyId_ = std::move(keyId); }
  Clock::time_point Deadline() const { return deadline_; }
  EVP_PKEY* Key() const { return key_.get(); }
  const KeyPtr& KeyOwner() const { return key_; }

  // A GET or HEAD without signature (directory, nonce).
  Task<Outcome> Plain(std::string method, std::string url, Expected expected) {
    return send(std::move(method), std::move(url), std::nullopt, std::move(expected), false,
                MaxReplyBytes, {});
  }

  // A signed POST; `payload` "" is POST-as-GET. `useJwk` sends the public key
  // instead of the account URL (newAccount).
  Task<Outcome> Post(std::string url, std::string payload, Expected expected, bool useJwk = false,
                     std::size_t maxBody = MaxReplyBytes, std::string accept = {}) {
    return send("POST", std::move(url), std::move(payload), std::move(expected), useJwk, maxBody,
                std::move(accept));
  }

  // Waits the given time, or fails when that would pass the deadline.
  Task<bool> Sleep(std::chrono::milliseconds wait) {
    if (Clock::now() + wait >= deadline_) co_return false;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return true;
  }

 private:
  Task<Outcome> send(std::string method, std::string url, std::optional<std::string> payload,
                     Expected expected, bool useJwk, std::size_t maxBody, std::string accept) {
    std::string last;
    int failures = 0;
    int badNonces = 0;
    for (int round = 0; round < MaxAttempts + MaxBadNonces; ++round) {
      auto left = deadline_ - Clock::now();
      if (left <= 0s) co_return Outcome{{}, withLast("deadline passed", last)};
      httpclient::Request request;
      request.method = method;
      request.url = url;
      request.maxRedirects = 0;
      request.maxBodySize = maxBody;
      request.timeout = std::min<std::chrono::milliseconds>(
          RequestLimit, std::chrono::duration_cast<std::chrono::milliseconds>(left));
      if (!state_->userAgent.empty()) request.headers.emplace_back("User-Agent", state_->userAgent);
      if (!accept.empty()) request.headers.emplace_back("Accept", accept);
      if (payload) {
        std::string nonce = takeNonce();
        if (nonce.empty()) {
          Outcome fresh = co_await Plain("HEAD", directory_.newNonce, Expected{200, 204});
          if (!fresh.reply) co_return Outcome{{}, "new nonce: " + fresh.error};
          // The reply left its nonce with the others, where a request on
          // another thread may have taken it meanwhile. This one then uses
          // the reply's nonce too: the authority refuses whichever of the
          // two comes second as a bad nonce, and that one is repeated.
          nonce = takeNonce();
          if (nonce.empty()) nonce = std::string(fresh.reply->Header("Replay-Nonce"));
          if (nonce.empty()) co_return Outcome{{}, "new nonce: reply has no Replay-Nonce"};
        }
        request.headers.emplace_back("Content-Type", "application/jose+json");
        std::string keyId = useJwk ? std::string() : keyId_;
        request.body = co_await sign(keyId, nonce, url, *payload);
        if (request.body.empty()) co_return Outcome{{}, "cannot sign the request"};
      }
      httpclient::Result result = co_await state_->http.Fetch(std::move(request));
      if (!result.reply) co_return Outcome{{}, method + " " + url + ": " + result.error};
      httpclient::Reply& reply = *result.reply;
      keepNonce(reply);
      if (expected.Has(reply.status)) co_return Outcome{std::move(reply), {}};
      auto problem = ParseProblem(reply.body);
      last = method + " " + url + ": status " + std::to_string(reply.status);
      if (problem) last += ": " + problem->Describe();
      bool clientError = reply.status >= 400 && reply.status < 500;
      if (clientError && payload && problem && problem->Is("badNonce")) {
        // The reply carried a fresh nonce (kept above); repeat at once.
        if (++badNonces > MaxBadNonces) break;
        continue;
      }
      if (clientError && payload && !useJwk && problem && problem->Is("accountDoesNotExist")) {
        forgetAccount(keyId_);
      }
      if (clientError && reply.status != 429) co_return Outcome{{}, last};
      if (++failures > MaxAttempts) break;
      auto retryAfter =
          ParseRetryAfter(reply.Header("Retry-After"), std::chrono::system_clock::now());
      if (!co_await Sleep(BackoffDelay(failures, retryAfter, BackoffJitter()))) {
        co_return Outcome{{}, withLast("deadline passed", last)};
      }
    }
    co_return Outcome{{}, withLast("too many attempts", last)};
  }

  static std::string withLast(std::string what, const std::string& last) {
    return last.empty() ? what : what + " (last reply " + last + ")";
  }

  // The authority no longer knows the account (it lost its records, or the account was
  // deactivated): the next operation registers the key again instead of failing for good.
  void forgetAccount(const std::string& keyId) {
    std::lock_guard lock(state_->mutex);
    if (state_->accountUrl == keyId) state_->accountUrl.clear();
  }

  std::string takeNonce() {
    std::lock_guard lock(state_->mutex);
    if (state_->nonces.empty()) return {};
    std::string nonce = std::move(state_->nonces.back());
    state_->nonces.pop_back();
    return nonce;
  }

  void keepNonce(const httpclient::Reply& reply) {
    std::string_view nonce = reply.Header("Replay-Nonce");
    if (nonce.empty()) return;
    std::lock_guard lock(state_->mutex);
    if (state_->nonces.size() >= MaxNonces) state_->nonces.erase(state_->nonces.begin());
    state_->nonces.emplace_back(nonce);
  }

  // Signs on the CPU executor and comes back to the caller's loop. The work
  // refers to this frame's variables, which live while the frame waits.
  Task<std::string> sign(const std::string& keyId, const std::string& nonce, const std::string& url,
                         const std::string& payload) {
    std::string signedBody;
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [&](auto handler) {
          boost::asio::post(state_->cpu, [&, handler = std::move(handler)]() mutable {
            signedBody = SignJws(key_.get(), keyId, nonce, url, payload);
            auto home = boost::asio::get_associated_executor(handler);
            boost::asio::post(home, std::move(handler));
          });
        },
        boost::asio::use_awaitable);
    co_return signedBody;
  }

  std::shared_ptr<ClientState> state_;
  KeyPtr key_;
  Clock::time_point deadline_;
  Directory directory_;
  std::string keyId_;
};

// The polled object's document once its status is none of `waiting`.
template <typename Document>
struct Polled {
  std::optional<Document> document;
  std::string error;
};

// POST-as-GET on `url` until the status leaves `waiting`, waiting between
// requests as long as the last reply's Retry-After says, else a second.
template <typename Document, typename Parse>
Task<Polled<Document>> poll(Session& session, const std::string& url, const char* what,
                            Parse parse) {
  for (int round = 0; round < MaxPolls; ++round) {
    Outcome outcome = co_await session.Post(url, "", Expected{200});
    if (!outcome.reply) co_return Polled<Document>{{}, outcome.error};
    std::string error;
    std::optional<Document> document = parse(outcome.reply->body, error);
    if (!document) co_return Polled<Document>{{}, std::string(what) + ": " + error};
    if (document->status != "pending" && document->status != "processing") {
      co_return Polled<Document>{std::move(document), {}};
    }
    std::chrono::milliseconds wait = PollInterval;
    if (auto retryAfter = ParseRetryAfter(outcome.reply->Header("Retry-After"),
                                          std::chrono::system_clock::now())) {
      wait = *retryAfter;
    }
    if (!co_await session.Sleep(wait)) {
      co_return Polled<Document>{
          {}, std::string("deadline passed while ") + what + " was " + document->status};
    }
  }
  co_return Polled<Document>{{}, std::string("gave up waiting: ") + what};
}

std::string orderError(const Order& order) {
  std::string text = "order is " + order.status;
  if (order.error) text += ": " + order.error->Describe();
  return text;
}

// Sets every authorization that is still pending to "deactivated", so that
// the authority does not keep it open; failures are of no consequence.
Task<void> deactivate(std::shared_ptr<ClientState> state, KeyPtr key, Directory directory,
                      std::string keyId, std::vector<std::string> urls) {
  try {
    Session session(std::move(state), std::move(key), Clock::now() + DeactivationLimit);
    session.SetDirectory(std::move(directory));
    session.SetKeyId(std::move(keyId));
    for (const auto& url : urls) {
      Outcome current = co_await session.Post(url, "", Expected{200});
      if (!current.reply) continue;
      std::string error;
      auto authorization = ParseAuthorization(current.reply->body, error);
      if (!authorization || authorization->status != "pending") continue;
      co_await session.Post(url, R"({"status":"deactivated"})", Expected{200});
    }
  } catch (const std::exception&) {
    // Nothing waits for this task; an exception must not reach the loop.
  }
}

// One run of Obtain.
class Issuance {
 public:
  Issuance(std::shared_ptr<ClientState> state, KeyPtr key, std::string host, ChallengeHooks hooks,
           Clock::time_point deadline)
      : state_(state),
        session_(std::move(state), std::move(key), deadline),
        host_(std::move(host)),
        hooks_(std::move(hooks)) {}

  Task<ObtainResult> Run(std::string csrDer) {
    ObtainResult result;
    std::string error = co_await directory();
    if (error.empty()) error = co_await account();
    std::string orderUrl;
    Order order;
    if (error.empty()) {
      error = co_await authorize(orderUrl, order);
      startDeactivation(co_await boost::asio::this_coro::executor);
    }
    if (error.empty()) error = co_await finalize(orderUrl, order, csrDer);
    if (error.empty()) error = co_await download(order.certificate, result.chainDer);
    if (!error.empty()) {
      result.chainDer.clear();
      result.error = "acme: " + error;
    }
    co_return result;
  }

 private:
  Task<std::string> directory() {
    Outcome outcome = co_await session_.Plain("GET", state_->directoryUrl, Expected{200});
    if (!outcome.reply) co_return "directory: " + outcome.error;
    std::string error;
    auto directory = ParseDirectory(outcome.reply->body, error);
    if (!directory) co_return "directory: " + error;
    if (directory->newOrder.empty()) {
      co_return "directory has no newOrder: the authority does not speak RFC 8555";
    }
    session_.SetDirectory(std::move(*directory));
    co_return "";
  }

  // Registers the account once per process and key; an account that exists
  // already is as good as a new one.
  Task<std::string> account() {
    std::string thumbprint = JwkThumbprint(session_.Key());
    if (thumbprint.empty()) co_return "account key is no P-256 key";
    {
      std::lock_guard lock(state_->mutex);
      if (state_->accountThumbprint == thumbprint && !state_->accountUrl.empty()) {
        session_.SetKeyId(state_->accountUrl);
        co_return "";
      }
    }
    nlohmann::json payload = nlohmann::json::object();
    if (session_.Dir().hasTermsOfService) payload["termsOfServiceAgreed"] = true;
    Outcome outcome = co_await session_.Post(session_.Dir().newAccount, payload.dump(),
                                             Expected{200, 201, 409}, true);
    if (!outcome.reply) co_return "account: " + outcome.error;
    std::string url(outcome.reply->Header("Location"));
    if (url.empty()) co_return "account: reply has no Location";
    {
      std::lock_guard lock(state_->mutex);
      state_->accountThumbprint = thumbprint;
      state_->accountUrl = url;
    }
    session_.SetKeyId(url);
    co_return "";
  }

  // Creates orders until one is ready, answering the challenge of each pending
  // authorization; a failure in answering or waiting starts over, but a
  // challenge is answered only once.
  Task<std::string> authorize(std::string& orderUrl, Order& order) {
    std::string error;
    for (int attempt = 0; attempt < MaxOrders; ++attempt) {
      nlohmann::json payload = {
          {"identifiers", nlohmann::json::array({{{"type", "dns"}, {"value", host_}}})}};
      Outcome outcome =
          co_await session_.Post(session_.Dir().newOrder, payload.dump(), Expected{201});
      if (!outcome.reply) co_return "new order: " + outcome.error;
      orderUrl = std::string(outcome.reply->Header("Location"));
      auto parsed = ParseOrder(outcome.reply->body, error);
      if (!parsed) co_return "new order: " + error;
      if (orderUrl.empty()) co_return "new order: reply has no Location";
      order = std::move(*parsed);
      for (const auto& url : order.authorizations) authorizations_.try_emplace(url, "");
      if (order.status == "ready") co_return "";
      if (order.status != "pending") co_return "new order: " + orderError(order);

      bool startOver = false;
      for (const auto& url : order.authorizations) {
        auto step = co_await authorization(url);
        if (step.fatal) {
          // Starting over could not help; the reason it started over matters more.
          co_return error.empty() ? step.error : step.error + ", after " + error;
        }
        if (!step.error.empty()) {
          error = step.error;
          startOver = true;
          break;
        }
      }
      if (startOver) continue;
      auto polled = co_await poll<Order>(session_, orderUrl, "order", ParseOrder);
      if (!polled.document) {
        error = polled.error;
        continue;
      }
      order = std::move(*polled.document);
      if (order.status == "ready" || order.status == "valid") co_return "";
      error = orderError(order);
    }
    co_return error;
  }

  struct Step {
    std::string error;
    bool fatal = false;  // ends the issuance instead of starting over
  };

  Task<Step> authorization(const std::string& url) {
    Outcome outcome = co_await session_.Post(url, "", Expected{200});
    if (!outcome.reply) co_return Step{"authorization: " + outcome.error, false};
    std::string error;
    auto current = ParseAuthorization(outcome.reply->body, error);
    if (!current) co_return Step{"authorization: " + error, false};
    authorizations_[url] = current->status;
    if (current->status == "valid") co_return Step{};
    if (current->status != "pending") {
      co_return Step{"authorization is " + current->status, true};
    }
    const Challenge* challenge = current->Find("tls-alpn-01");
    if (challenge == nullptr || challengeUsed_) {
      co_return Step{"no usable challenge type (tls-alpn-01) for " + host_, true};
    }
    if (challenge->token.empty()) co_return Step{"challenge has no token", true};
    challengeUsed_ = true;
    std::string digest = KeyAuthorizationDigest(challenge->token, session_.Key());
    std::string failure = co_await hooks_.prepare(host_, digest);
    if (!failure.empty()) {
      failure = "preparing the challenge: " + failure;
    } else {
      Outcome announced = co_await session_.Post(challenge->url, "{}", Expected{200});
      if (!announced.reply) {
        failure = "challenge: " + announced.error;
      } else {
        auto polled =
            co_await poll<Authorization>(session_, url, "authorization", ParseAuthorization);
        if (!polled.document) {
          failure = polled.error;
        } else {
          authorizations_[url] = polled.document->status;
          if (polled.document->status != "valid") {
            failure = "authorization is " + polled.document->status;
            const Challenge* answered = polled.document->Find("tls-alpn-01");
            if (answered != nullptr && answered->error) {
              failure += ": " + answered->error->Describe();
            }
          }
        }
      }
    }
    if (hooks_.cleanup) co_await hooks_.cleanup(host_);
    co_return Step{failure, false};
  }

  // Authorizations that may still be pending are deactivated by a task of
  // their own, which the caller does not wait for.
  void startDeactivation(const boost::asio::any_io_executor& executor) {
    std::vector<std::string> urls;
    for (const auto& [url, status] : authorizations_) {
      if (status.empty() || status == "pending") urls.push_back(url);
    }
    if (urls.empty() || session_.Dir().newNonce.empty()) return;
    std::string keyId;
    {
      std::lock_guard lock(state_->mutex);
      keyId = state_->accountUrl;
    }
    boost::asio::co_spawn(
        executor, deactivate(state_, session_.KeyOwner(), session_.Dir(), keyId, std::move(urls)),
        boost::asio::detached);
  }

  Task<std::string> finalize(const std::string& orderUrl, Order& order, const std::string& csr) {
    if (order.status == "ready") {
      nlohmann::json payload = {{"csr", Base64Url(csr)}};
      Outcome outcome = co_await session_.Post(order.finalize, payload.dump(), Expected{200});
      if (!outcome.reply) co_return "finalize: " + outcome.error;
      std::string error;
      auto parsed = ParseOrder(outcome.reply->body, error);
      if (!parsed) co_return "finalize: " + error;
      order = std::move(*parsed);
    }
    if (order.status != "valid") {
      auto polled = co_await poll<Order>(session_, orderUrl, "order", ParseOrder);
      if (!polled.document) co_return polled.error;
      order = std::move(*polled.document);
    }
    if (order.status != "valid") co_return orderError(order);
    if (order.certificate.empty()) co_return "valid order has no certificate URL";
    co_return "";
  }

  Task<std::string> download(const std::string& url, std::vector<std::string>& chainDer) {
    Outcome outcome = co_await session_.Post(url, "", Expected{200}, false, MaxChainBytes,
                                             "application/pem-certificate-chain");
    if (!outcome.reply) co_return "certificate: " + outcome.error;
    PemChain chain = SplitPemChain(outcome.reply->body);
    if (!chain.error.empty()) co_return chain.error;
    chainDer = std::move(chain.der);
    co_return "";
  }

  std::shared_ptr<ClientState> state_;
  Session session_;
  std::string host_;
  ChallengeHooks hooks_;
  bool challengeUsed_ = false;
  // Every authorization of the orders made, with its last known status ("": not read).
  std::map<std::string, std::string> authorizations_;
};

}  // namespace

AcmeClient::AcmeClient(const httpclient::Client& http, std::string directoryUrl,
                       std::string userAgent, boost::asio::any_io_executor cpuExecutor)
    : state_(std::make_shared<ClientState>(http, std::move(directoryUrl), std::move(userAgent),
                                           std::move(cpuExecutor))) {}

AcmeClient::~AcmeClient() = default;

Task<ObtainResult> AcmeClient::Obtain(KeyPtr accountKey, std::string host, std::string csrDer,
                                      ChallengeHooks hooks, Clock::time_point deadline) {
  try {
    if (!accountKey) co_return ObtainResult{{}, "acme: no account key"};
    if (!hooks.prepare) co_return ObtainResult{{}, "acme: no challenge hook"};
    Issuance issuance(state_, accountKey, std::move(host), std::move(hooks), deadline);
    co_return co_await issuance.Run(std::move(csrDer));
  } catch (const std::exception& e) {
    co_return ObtainResult{{}, std::string("acme: ") + e.what()};
  }
}

}  // namespace vorn::acme
