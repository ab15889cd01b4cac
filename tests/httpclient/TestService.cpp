/*
 * Runs an HTTP or HTTPS server whose handlers shape each reply from the request's own path or
 * query and keep a copy of what arrived. Both constructors fill the router before they start the
 * fixture with it, so no request meets a half-built table. Each handler first reads the whole
 * request with receive() and stores it with record(), and only then answers or fails, so a test
 * that has its reply also finds the request in Requests(). The list is guarded by a mutex because
 * it can be read while handlers append to it.
 */
#include "httpclient/TestService.h"

#include <algorithm>
#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "http/Tls.h"

namespace vorn::test {
namespace {

namespace net = boost::asio;
using http::Request;
using http::Response;
using http::Status;
using http::Task;

// An empty value gives the fallback. Text without a leading number makes std::stoul throw, which
// ends the handler with an exception.
std::size_t number(const Request& request, std::string_view name, std::size_t otherwise) {
  std::string_view value = request.QueryParams().Get(name);
  if (value.empty()) return otherwise;
  return std::stoul(std::string(value));
}

std::string text(const Request& request, std::string_view name) {
  return std::string(request.QueryParams().Get(name));
}

// Suspends only the calling coroutine, so other requests go on being served during the wait.
Task<void> pause(std::chrono::milliseconds duration) {
  net::steady_timer timer(co_await net::this_coro::executor, duration);
  // A cancelled wait reports through this code instead of throwing, and the handler carries on as
  // if the time had passed.
  boost::system::error_code ignored;
  co_await timer.async_wait(net::redirect_error(net::use_awaitable, ignored));
}

Task<Received> receive(Request& request) {
  Received received;
  // Everything is copied into strings because the record outlives the request.
  received.method = std::string(request.Method());
  received.target = std::string(request.Target());
  received.remoteAddress = request.RemoteAddress();
  for (const auto& field : request.Fields()) {
    received.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  std::array<char, 16384> buffer{};
  for (;;) {
    http::BodyRead read = co_await request.ReadBody(net::buffer(buffer));
    // Appended before the error check, so bytes that come together with an error are kept and a
    // body cut short is recorded as far as it got.
    received.body.append(buffer.data(), read.size);
    if (read.error || read.size == 0) break;
  }
  co_return received;
}

}  // namespace

std::vector<std::string> Received::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [field, value] : headers) {
    // The sizes must be compared first: std::equal reads as many characters of name as field has.
    if (field.size() == name.size() &&
        std::equal(field.begin(), field.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      values.push_back(value);
    }
  }
  return values;
}

TestService::TestService(const std::string& host) {
  addRoutes();
  server_ = std::make_unique<ServerFixture>(router_, http::ServerSettings{}, host);
}

TestService::TestService(const std::string& host, const std::string& certFile,
                         const std::string& keyFile)
    : tls_(true) {
  addRoutes();
  server_ =
      std::make_unique<ServerFixture>(router_, http::ServerSettings{}, host,
                                      http::TlsContext::FromFiles(certFile, keyFile, {"http/1.1"}));
}

TestService::~TestService() = default;

std::string TestService::Origin() const {
  return std::string(tls_ ? "https://" : "http://") +
         JoinHostPort(server_->Host(), server_->Port());
}

std::vector<Received> TestService::Requests() const {
  // The list is copied under the lock, so the caller can walk it freely while later requests are
  // added.
  std::lock_guard lock(shared_->mutex);
  return shared_->requests;
}

std::size_t TestService::RequestCount() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->requests.size();
}

void TestService::record(Received received) {
  std::lock_guard lock(shared_->mutex);
  shared_->requests.push_back(std::move(received));
}

void TestService::addRoutes() {
  auto add = [this](std::string_view pattern, http::Handler handler) {
    // Handle() returns a text when it refuses a pattern; throwing here makes the constructor fail
    // instead of leaving a route out.
    if (auto refusal = router_.Handle(pattern, std::move(handler)))
      throw std::logic_error(*refusal);
  };
  add("/reply", [this](Request& request, Response& response) -> Task<void> {
    record(co_await receive(request));
    response.SetStatus(static_cast<Status>(number(request, "status", 200)));
    // insert() adds a second field of the same name where set() would replace the first.
    response.Header().insert("X-Reply", "one");
    response.Header().insert("X-Reply", "two");
    co_await response.Write(text(request, "body"));
  });
  add("/redirect/", [this](Request& request, Response& response) -> Task<void> {
    record(co_await receive(request));
    std::size_t left =
        std::stoul(std::string(request.Path().substr(std::string_view("/redirect/").size())));
    if (left == 0) {
      co_await response.Write("landed");
      co_return;
    }
    std::string location = "/redirect/" + std::to_string(left - 1);
    // The query travels along, so every hop sees the same code: /redirect/2?code=307 leads to
    // /redirect/1?code=307.
    if (!request.RawQuery().empty()) location += "?" + std::string(request.RawQuery());
    response.SetStatus(static_cast<Status>(number(request, "code", 302)));
    response.Header().set(http::bhttp::field::location, location);
    co_await response.Write("moved");
  });
  add("/hold", [this](Request& request, Response& response) -> Task<void> {
    record(co_await receive(request));
    co_await pause(std::chrono::milliseconds(number(request, "ms", 1000)));
    co_await response.Write("held");
  });
  add("/gather", [this](Request& request, Response& response) -> Task<void> {
    record(co_await receive(request));
    auto shared = shared_;
    int wanted = static_cast<int>(number(request, "n", 1));
    // The count only grows during the service's life: after a round with n=3, another request with
    // n=3 is the fourth and is answered at once.
    ++shared->gathered;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (shared->gathered < wanted && std::chrono::steady_clock::now() < deadline) {
      co_await pause(std::chrono::milliseconds(10));
    }
    // Checked again because the loop also ends at the deadline.
    co_await response.Write(shared->gathered >= wanted ? "gathered" : "not gathered");
  });
  add("/close", [this](Request& request, Response&) -> Task<void> {
    record(co_await receive(request));
    // The server closes a connection whose handler fails, without answering.
    throw std::runtime_error("closing on purpose");
  });
  add("/big", [this](Request& request, Response& response) -> Task<void> {
    record(co_await receive(request));
    co_await response.Write(std::string(number(request, "size", 0), 'x'));
  });
}

}  // namespace vorn::test
