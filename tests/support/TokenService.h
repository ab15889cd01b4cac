#pragma once

// A token service for the "/state" tests: the project's own HTTP server on a
// loopback address, plain or over TLS with a certificate made at test time.
// Each test sets the reply; the service records every request it receives.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/Router.h"
#include "support/TestCertificates.h"
#include "support/TestSupport.h"

namespace vorn::test {

struct ReceivedExchange {
  std::string method;
  std::string target;
  std::string token;          // the "X-Vorn-Token" value
  int tokenHeaders = 0;       // how many "X-Vorn-Token" lines came
  std::string contentLength;  // as sent; "" when absent
  std::size_t bodySize = 0;   // bytes of body read
};

struct TokenReply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // held back this long before answering
};

class TokenService {
 public:
  // tls: serve HTTPS with a self-signed certificate for "localhost".
  explicit TokenService(bool tls = false, const std::string& host = "127.0.0.1");
  ~TokenService();

  void SetReply(TokenReply reply);
  std::vector<ReceivedExchange> Received() const;
  // The URL of the service's one route, "/v1/token".
  std::string Url() const;
  // The PEM file of the self-signed certificate (TLS only).
  const std::string& CertificateFile() const { return certFile_; }

 private:
  mutable std::mutex mu_;
  TokenReply reply_;
  std::vector<ReceivedExchange> received_;
  http::Router router_;
  std::string dir_;
  std::string certFile_;
  bool tls_;
  std::unique_ptr<ServerFixture> server_;
};

}  // namespace vorn::test
