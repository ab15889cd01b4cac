#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/Router.h"
#include "support/TestSupport.h"

namespace vorn::test {

// What the service received in one request.
struct Received {
  std::string method;
  std::string target;                                        // as sent in the request line
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
  std::string remoteAddress;  // the client's address and port: one per connection

  // The values of a header field (name compared without case), in order.
  std::vector<std::string> Values(std::string_view name) const;
};

// The far end of the client's exchanges: the project's own HTTP server on a
// loopback address, plain or over TLS with a certificate made at test time,
// with routes whose replies each request chooses, recording every request.
//
//   /reply?status=&body=  answers with that status (default 200) and body, and
//                         the header fields "X-Reply: one" and "X-Reply: two"
//   /redirect/N?code=     redirects (302, or the code given) to /redirect/N-1,
//                         keeping the query; /redirect/0 answers "landed"
//   /hold?ms=             answers "held" after that many milliseconds
//   /gather?n=            holds each request until n of them have arrived
//                         (at most 30 s), then answers "gathered"
//   /close                closes the connection without an answer
//   /big?size=            answers with that many bytes of 'x'
class TestService {
 public:
  // Plain HTTP on the loopback host.
  explicit TestService(const std::string& host);
  // HTTPS with this certificate and key (PEM files).
  TestService(const std::string& host, const std::string& certFile, const std::string& keyFile);
  ~TestService();

  // "http://127.0.0.1:<port>" or "https://[::1]:<port>", without a path.
  std::string Origin() const;
  std::string Url(std::string_view target) const { return Origin() + std::string(target); }

  std::vector<Received> Requests() const;
  std::size_t RequestCount() const;

 private:
  void addRoutes();
  void record(Received received);

  struct Shared {
    mutable std::mutex mutex;
    std::vector<Received> requests;
    std::atomic<int> gathered{0};
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  http::Router router_;
  bool tls_ = false;
  std::unique_ptr<ServerFixture> server_;  // last: goes first, before the routes
};

}  // namespace vorn::test
