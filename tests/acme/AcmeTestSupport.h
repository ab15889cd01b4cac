#pragma once

// What the ACME client tests against Pebble share: certificate requests, the
// TLS server that answers Pebble's TLS-ALPN-01 validations with challenge
// certificates made here, and a way to run one Obtain to its end.

#include <openssl/evp.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "acme/AcmeClient.h"
#include "http/Router.h"
#include "http/Tls.h"
#include "support/TestSupport.h"

namespace vorn::acme::test {

inline constexpr const char* Host = "node.vorn.test";
inline constexpr const char* UserAgent = "vorn-node/0.12";

KeyPtr NewP256();

// A DER certificate request for the host: CN and one DNS name, signed with `key`.
std::string CsrFor(const std::string& host, EVP_PKEY* key);

// A TLS-ALPN-01 challenge certificate (RFC 8737 section 3): self-signed, the
// host as its one DNS name, and the critical acmeIdentifier extension whose
// value is the DER OCTET STRING of the key authorization's digest.
std::shared_ptr<const http::ServerCertificate> ChallengeCertificate(const std::string& host,
                                                                    const std::string& digest);

// The TLS server (on 127.0.0.1, offering only "acme-tls/1") that answers
// Pebble's validation handshakes, and the hooks that give it its challenge
// certificates.
class Responder {
 public:
  Responder();
  unsigned short Port() const { return server_->Port(); }

  // Hooks that install a correct challenge certificate, one for another digest
  // (`wrongDigest`), or fail with `prepareError`.
  ChallengeHooks Hooks(bool wrongDigest = false, std::string prepareError = "");

  int Prepares() const { return prepares_; }
  int Cleanups() const { return cleanups_; }
  int Handshakes() const { return handshakes_; }
  std::size_t Installed();
  std::vector<std::string> Digests();

 private:
  http::Router router_;
  std::unique_ptr<vorn::test::ServerFixture> server_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const http::ServerCertificate>> certificates_;  // mutex_
  std::vector<std::string> digests_;                                                    // mutex_
  std::atomic<int> prepares_{0};
  std::atomic<int> cleanups_{0};
  std::atomic<int> handshakes_{0};
};

// Runs one Obtain (deadline one minute) on an event loop of its own, until the
// loop has nothing left to do, background deactivation included.
ObtainResult Obtain(AcmeClient& client, const KeyPtr& accountKey, const ChallengeHooks& hooks,
                    const KeyPtr& certificateKey = NewP256(), const std::string& host = Host);

}  // namespace vorn::acme::test
