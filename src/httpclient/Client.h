#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The asynchronous HTTP client: one request in, a reply (status, header
// fields, body) or the reason there is none out. Exchanges run on libcurl's
// multi interface, driven by the Asio event loop that awaits them, so that any
// number of them can wait at once without a thread each.
namespace vorn::httpclient {

template <typename T>
using Task = boost::asio::awaitable<T>;

struct Request {
  std::string method = "GET";                                // "GET", "HEAD" or "POST"
  std::string url;                                           // used exactly as given
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given, in order
  std::string body;       // for POST: sent with its Content-Length (Content-Length: 0 when empty)
  bool insecure = false;  // no certificate or host-name verification, no proxy, and a connection
                          // of its own that is neither taken from nor left to the shared pool
  int maxRedirects = 10;  // redirects followed in a row; one more is a failure; 0: none followed,
                          // the redirect reply itself is returned
  std::chrono::milliseconds timeout{10000};        // the whole exchange, redirects included
  std::size_t maxBodySize = std::size_t{1} << 20;  // a longer reply body is a failure
};

struct Reply {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final reply, in order
  std::string body;
  // The first value of a header field (name compared without case), "" when absent.
  std::string_view Header(std::string_view name) const;
};

// Either a reply or the reason there is none (libcurl's words, e.g. "Timeout was reached"), never
// both.
struct Result {
  std::optional<Reply> reply;
  std::string error;
};

struct ClientOptions {
  // PEM file of trust anchors used INSTEAD of the system store (tests only); empty: the system
  // store.
  std::string caFile;
  // Sent as User-Agent; empty: no User-Agent header at all.
  std::string userAgent;
};

namespace detail {
struct ClientSettings;
}

// The process-wide client. Proxy settings are read from the environment when it is constructed:
// HTTP_PROXY/http_proxy for http URLs, HTTPS_PROXY/https_proxy for https URLs, NO_PROXY/no_proxy
// (libcurl alone ignores upper-case HTTP_PROXY, so the client applies them itself). Where both
// forms of a variable are set and not empty, the lower-case one wins, as with curl.
// Thread-safe: any number of exchanges at once, from any Asio event loop.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  // Must be co_awaited on an io_context executor (e.g. a server loop or a test's io_context). The
  // exchange is driven by that loop through libcurl's multi interface (socket and timer callbacks
  // mapped onto Asio descriptors and a steady timer; one multi handle per io_context, held by an
  // Asio service of that io_context so that it dies with it). Nothing blocks the loop. Never
  // throws.
  //
  // The returned task holds everything it needs: the client may be destroyed before it is
  // awaited or while the exchange runs. Cancelling the awaiting coroutine does not stop a started
  // exchange; it runs to its end (or to its time limit).
  Task<Result> Fetch(Request request) const;

 private:
  std::shared_ptr<const detail::ClientSettings> settings_;
};

}  // namespace vorn::httpclient
