/*
 * Serves one route that records each request and answers with the reply currently set. The handler
 * runs on the server's thread while tests call SetReply() and Received() from their own, so mu_
 * guards both reply_ and received_. A request is recorded once its body has been read and before
 * any delay, so a test can see it while the answer is still pending.
 */
#include "support/TokenService.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <filesystem>

namespace vorn::test {

TokenService::TokenService(bool tls, const std::string& host) : tls_(tls) {
  router_.Handle(
      "/v1/token", [this](http::Request& request, http::Response& response) -> http::Task<void> {
        ReceivedExchange exchange;
        exchange.method = std::string(request.Method());
        exchange.target = std::string(request.Target());
        exchange.token = std::string(request.Header("X-Vorn-Token"));
        for (const auto& field : request.Fields()) {
          // Counts matching fields one by one, ignoring case, because the single value stored in
          // token can't show that the header was sent twice.
          if (http::beast::iequals(field.name_string(), "X-Vorn-Token")) ++exchange.tokenHeaders;
        }
        exchange.contentLength = std::string(request.Header(http::bhttp::field::content_length));
        char buffer[4096];
        // Reads until an error or an empty read and keeps only the byte count, so a 5000-byte body
        // needs at least two reads of this buffer.
        for (;;) {
          http::BodyRead read = co_await request.ReadBody(http::net::buffer(buffer));
          exchange.bodySize += read.size;
          if (read.error || read.size == 0) break;
        }
        TokenReply reply;
        {
          // The lock covers only the record and the copy of the reply, and is released before the
          // next co_await. Held across the delay, it would block SetReply() and Received(). The
          // copy also means a later SetReply() leaves this answer unchanged.
          std::lock_guard lock(mu_);
          received_.push_back(std::move(exchange));
          reply = reply_;
        }
        if (reply.delay.count() > 0) {
          // Suspends only this coroutine; a sleep would stall the server's single thread and every
          // other connection on it.
          http::net::steady_timer timer(co_await http::net::this_coro::executor, reply.delay);
          co_await timer.async_wait(http::net::use_awaitable);
        }
        response.Header().set(http::bhttp::field::content_type, "application/json");
        response.SetStatus(static_cast<http::Status>(reply.status));
        co_await response.Write(reply.body);
      });
  std::unique_ptr<http::TlsContext> context;
  if (tls) {
    // Set only for TLS; an empty dir_ tells the destructor there is nothing to remove.
    dir_ = MakeTempDir();
    TestCertificate certificate = MakeSelfSigned("localhost");
    certFile_ = dir_ + "/cert.pem";
    WriteFile(certFile_, certificate.certPem);
    WriteFile(dir_ + "/key.pem", certificate.keyPem);
    context = http::TlsContext::FromFiles(certFile_, dir_ + "/key.pem", {"http/1.1"});
  }
  http::ServerSettings settings;
  settings.threads = 1;
  server_ = std::make_unique<ServerFixture>(router_, settings, host, std::move(context));
}

TokenService::~TokenService() {
  // The server goes first, while the router, mutex and records its handler uses still exist and
  // before the certificate files are deleted.
  server_.reset();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

void TokenService::SetReply(TokenReply reply) {
  std::lock_guard lock(mu_);
  reply_ = std::move(reply);
}

std::vector<ReceivedExchange> TokenService::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::string TokenService::Url() const {
  return std::string(tls_ ? "https://" : "http://") +
         JoinHostPort(server_->Host(), server_->Port()) + "/v1/token";
}

}  // namespace vorn::test
