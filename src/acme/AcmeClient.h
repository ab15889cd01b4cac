#pragma once

// The ACME client (RFC 8555) that obtains certificates by the TLS-ALPN-01
// challenge (RFC 8737). It speaks to the authority through the asynchronous
// HTTP client and knows nothing of TLS handshakes or of where certificates are
// kept: the caller answers challenges through ChallengeHooks.

#include <openssl/evp.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "acme/Jws.h"

namespace vorn::httpclient {
class Client;
}

namespace vorn::acme {

template <typename T>
using Task = boost::asio::awaitable<T>;

// An owned OpenSSL key (RAII).
using KeyPtr = std::shared_ptr<EVP_PKEY>;  // made with EVP_PKEY_free as deleter

// What the certificate manager does for a TLS-ALPN-01 challenge. `prepare` makes the challenge
// certificate for `host` (whose acmeIdentifier extension holds `keyAuthorizationDigest`, the
// 32-byte SHA-256 of the key authorization) available to handshakes, and returns "" or an error
// text; it is awaited before the challenge is announced. `cleanup` drops it when the
// authorization ends (success or failure).
struct ChallengeHooks {
  std::function<Task<std::string>(const std::string& host, std::string keyAuthorizationDigest)>
      prepare;
  std::function<Task<void>(const std::string& host)> cleanup;
};

struct ObtainResult {
  std::vector<std::string> chainDer;  // leaf first, 1 to 5 certificates; empty on failure
  std::string error;                  // why not; "" on success
};

struct ClientState;

class AcmeClient {
 public:
  // `directoryUrl`: fixed at build time (CMake cache variable VORN_ACME_DIRECTORY_URL).
  // `http` outlives the client. `cpuExecutor` runs the signing of requests, off the event
  // loops; without one the client keeps a thread of its own for it.
  AcmeClient(const httpclient::Client& http, std::string directoryUrl, std::string userAgent,
             boost::asio::any_io_executor cpuExecutor = {});
  ~AcmeClient();
  AcmeClient(const AcmeClient&) = delete;
  AcmeClient& operator=(const AcmeClient&) = delete;

  // Obtains a certificate for `host` (already normalised, one DNS identifier) from a DER
  // certificate request, within `deadline`: the directory (no newOrder: error), the account
  // (registered on first use in the process; "already exists" counts; a failure is retried at
  // the next call), the order, its authorizations by tls-alpn-01 (prepare, announce, poll until
  // valid; a failure starts over once with a new order), the order polled until ready, finalize,
  // the chain downloaded (at most 5 certificates and 5,401,755 bytes). Pending authorizations
  // left behind are deactivated in the background (their own 5-minute deadline, not awaited).
  // Must be co_awaited on an io_context executor. Never throws.
  Task<ObtainResult> Obtain(KeyPtr accountKey, std::string host, std::string csrDer,
                            ChallengeHooks hooks, std::chrono::steady_clock::time_point deadline);

 private:
  // Shared with background tasks (deactivation) that may outlive one Obtain.
  std::shared_ptr<ClientState> state_;
};

}  // namespace vorn::acme
