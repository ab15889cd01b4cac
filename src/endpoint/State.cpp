#include "endpoint/State.h"

#include <openssl/crypto.h>

#include <memory>

#include "endpoint/ClientAddress.h"
#include "log/Log.h"
#include "state/TokenStatus.h"

namespace vorn::endpoint {
namespace {

constexpr std::string_view tokenHeader = "X-Vorn-Token";

// Same length and same bytes, in time that does not depend on where they differ.
bool sameToken(std::string_view presented, std::string_view local) {
  return !local.empty() && presented.size() == local.size() &&
         CRYPTO_memcmp(presented.data(), local.data(), local.size()) == 0;
}

// An error text with every copy of the token taken out. The client's texts
// name the host and the URL, which never carry the token; this holds even if
// a library's wording changes.
std::string withoutToken(std::string text, std::string_view token) {
  for (std::size_t at = text.find(token); !token.empty() && at != std::string::npos;
       at = text.find(token, at)) {
    text.replace(at, token.size(), "[token]");
    at += 7;
  }
  return text;
}

struct Decision {
  bool admitted = false;
  bool full = false;
  bool clear = false;
  std::string error;  // why the exchange failed, when it did
};

http::Task<Decision> askTokenService(const StateSettings& settings,
                                     const httpclient::Client& client, std::string token) {
  httpclient::Request request;
  request.method = "POST";
  request.url = settings.apiUrl;
  request.headers.emplace_back(tokenHeader, token);
  request.insecure = settings.insecureTls;
  // The client's defaults are the exchange's limits: 10 redirects, 10 s for
  // the whole exchange, 1 MiB of reply body.
  httpclient::Result result = co_await client.Fetch(std::move(request));
  if (!result.reply) co_return Decision{false, false, false, withoutToken(result.error, token)};
  // Only the body decides; the status is not examined.
  auto status = state::ReadTokenStatus(result.reply->body);
  if (!status.value) co_return Decision{false, false, false, withoutToken(status.error, token)};
  if (!status.value->Success || !status.value->Data.Valid) co_return Decision{};
  co_return Decision{true, status.value->Data.Full, status.value->Data.Clear, {}};
}

http::Task<void> refuse(http::Response& response) {
  response.Header().set(http::bhttp::field::content_type, "text/plain; charset=utf-8");
  response.Header().set("X-Content-Type-Options", "nosniff");
  response.SetStatus(http::Status::unauthorized);
  co_await response.Write(std::string_view("Unauthorized\n"));
}

void writeRefusalLine(std::string_view clientAddress, const http::Request& request,
                      std::string_view error) {
  if (error.empty()) {
    log::Printf("{} {} {}: Unauthorized", clientAddress, request.Method(), request.Target());
  } else {
    log::Printf("{} {} {}: Unauthorized, {}", clientAddress, request.Method(), request.Target(),
                error);
  }
}

}  // namespace

http::Task<void> stateEndpoint(http::Request& /*request*/, http::Response& response,
                               cache::Cache& cache, bool full, bool clear,
                               const state::HostSources& sources) {
  response.Header().set(http::bhttp::field::content_type, "application/json");
  // The kernel's files are made from memory when read; they never wait on a device.
  state::Stats stats = state::BuildStats(sources, cache, full, clear,
                                         [](const std::string& line) { log::Write(line); });
  state::Encoded encoded = state::EncodeStats(stats);
  const std::string body =
      encoded.error.empty() ? std::move(encoded.text) : state::EncodeError(encoded.error);
  // A failed write means the caller has gone; the cache was cleared all the same.
  co_await response.Write(body);
}

http::Handler stateHandler(StateSettings settings, cache::Cache& cache,
                           const httpclient::Client& client, state::HostSources sources) {
  auto held = std::make_shared<const StateSettings>(std::move(settings));
  auto hostSources = std::make_shared<const state::HostSources>(std::move(sources));
  return [held, hostSources, &cache, &client](http::Request& request,
                                              http::Response& response) -> http::Task<void> {
    const StateSettings& s = *held;
    const std::string clientAddress = ReadUserIP(request);
    const std::string_view token = request.Header(tokenHeader);
    Decision decision;
    if (token.empty()) {
      // Refused without consulting anything.
    } else if (sameToken(token, s.token)) {
      decision.admitted = true;
    } else {
      // The exchange is not tied to the caller's connection: a caller that
      // goes away does not end it, and a granted clear still empties the cache.
      decision = co_await askTokenService(s, client, std::string(token));
    }
    if (!decision.admitted) {
      if (s.debug) writeRefusalLine(clientAddress, request, decision.error);
      co_await refuse(response);
      co_return;
    }
    if (s.debug) WriteAccessLine(clientAddress, request);
    co_await stateEndpoint(request, response, cache, decision.full, decision.clear, *hostSources);
  };
}

}  // namespace vorn::endpoint
