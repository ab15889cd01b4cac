#pragma once

#include <optional>
#include <string>

#include "cache/Cache.h"
#include "http/Router.h"
#include "httpclient/Client.h"

namespace vorn::endpoint {

// Registers the node's routes on a fresh router: "/state" (which puts tokens
// other than the local one to the token service at apiUrl through client),
// "/download", "/upload" and, when customPath is not empty, the custom path
// serving customContent. Returns the router's reason when it refuses the
// custom path, which is so for any of the built-in paths.
std::optional<std::string> processEndpoints(http::Router& router, bool debug,
                                            const std::string& apiUrl, const std::string& token,
                                            bool insecureTls, const std::string& customPath,
                                            const std::string& customContent, cache::Cache& cache,
                                            const httpclient::Client& client);

}  // namespace vorn::endpoint
