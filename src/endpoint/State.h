#pragma once

#include <string>

#include "cache/Cache.h"
#include "http/Request.h"
#include "http/Response.h"
#include "http/Router.h"
#include "httpclient/Client.h"
#include "state/Stats.h"

namespace vorn::endpoint {

// What the "/state" route holds, copied at registration.
struct StateSettings {
  bool debug = false;
  std::string apiUrl;  // the token service
  std::string token;   // the local token; empty: none
  bool insecureTls = false;
};

// The state access handler. The token comes from "X-Vorn-Token" (first value;
// empty counts as none). No token: 401 at once. The local token admits to the
// document without results. Any other token goes to the token service (POST,
// the token header, an empty body); its reply admits only with "success" and
// "valid" both true, and says whether the document is full and the cache
// cleared. With debug on, exactly one line per request: the access line on
// admission, "<address> <method> <target>: Unauthorized[, <error>]" on refusal.
// The token never appears in a line.
http::Handler stateHandler(StateSettings settings, cache::Cache& cache,
                           const httpclient::Client& client, state::HostSources sources = {});

// Writes the state document: host figures and, when full, the cache's
// Snapshot(clear). A document that cannot be encoded is replaced by
// {"error":"..."}; either way status 200, "application/json", one write.
http::Task<void> stateEndpoint(http::Request& request, http::Response& response,
                               cache::Cache& cache, bool full, bool clear,
                               const state::HostSources& sources);

}  // namespace vorn::endpoint
