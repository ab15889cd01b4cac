/*
 * Turns a request into an awaitable that hands the work to the libcurl service of the event loop
 * awaiting it, and resumes with that service's result. Client holds just an immutable, shared
 * settings object, which every fetch copies a pointer to, so concurrent fetches need no lock.
 * Set-up failures, an unusable executor and standard exceptions all come back as an error in the
 * Result.
 */
#include "httpclient/Client.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>

#include "httpclient/CurlService.h"
#include "httpclient/Exchange.h"
#include "httpclient/Settings.h"

namespace vorn::httpclient {
namespace {

namespace net = boost::asio;
using detail::ClientSettings;
using detail::CurlService;
using detail::Exchange;

// libcurl's process-wide set-up, done once, by whichever client comes first.
CURLcode initGlobal() {
  // The first outcome is kept: later calls return the same code without trying again, and
  // concurrent first calls wait until it is set.
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code;
}

// Folds ASCII letters only, independent of the locale. The size check must come first, since
// std::equal reads as many characters of b as a has.
bool equalNoCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// The io_context behind a coroutine's executor: its own executor, or a strand of it.
net::io_context* ioContextOf(const net::any_io_executor& executor) {
  using Plain = net::io_context::executor_type;
  // target() matches the exact type, so a strand needs its own test and any other executor yields
  // null.
  if (const auto* plain = executor.target<Plain>()) return &plain->context();
  if (const auto* strand = executor.target<net::strand<Plain>>()) {
    return &strand->get_inner_executor().context();
  }
  return nullptr;
}

template <typename Token>
auto asyncFetch(net::io_context& context, std::shared_ptr<const ClientSettings> settings,
                Request request, Token&& token) {
  return net::async_initiate<Token, void(Result)>(
      [&context](auto handler, std::shared_ptr<const ClientSettings> settings, Request request) {
        auto exchange = std::make_unique<Exchange>(std::move(request), std::move(settings),
                                                   Exchange::Handler(std::move(handler)));
        // use_service creates the service on the first fetch in this context and returns the same
        // one afterwards.
        net::use_service<CurlService>(context).Start(std::move(exchange));
      },
      token, std::move(settings), std::move(request));
}

// The coroutine behind Fetch. It takes its arguments by value, so it owns all
// it needs however long it waits.
Task<Result> fetch(std::shared_ptr<const ClientSettings> settings, Request request) {
  try {
    if (CURLcode code = initGlobal(); code != CURLE_OK) {
      co_return Result{std::nullopt, curl_easy_strerror(code)};
    }
    if (!settings) co_return Result{std::nullopt, "the client has been moved from"};
    net::io_context* context = ioContextOf(co_await net::this_coro::executor);
    if (context == nullptr) {
      co_return Result{std::nullopt, "the exchange is not awaited on an io_context executor"};
    }
    co_return co_await asyncFetch(*context, std::move(settings), std::move(request),
                                  net::use_awaitable);
  } catch (const std::exception& e) {
    co_return Result{std::nullopt, e.what()};
  }
}

}  // namespace

// The view points into this reply's headers and must not outlive them. A field with an empty value
// looks the same as an absent one.
std::string_view Reply::Header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (equalNoCase(field, name)) return value;
  }
  return {};
}

Client::Client(ClientOptions options)
    : settings_(std::make_shared<const ClientSettings>(
          ClientSettings{std::move(options), ProxySettings::FromEnvironment()})) {
  // The code is ignored here because fetch asks again and reports a failure in its Result.
  initGlobal();
}

Task<Result> Client::Fetch(Request request) const {
  return fetch(settings_, std::move(request));
}

}  // namespace vorn::httpclient
