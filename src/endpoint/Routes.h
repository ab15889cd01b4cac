#pragma once

#include <optional>
#include <string>

#include "cache/Cache.h"
#include "http/Router.h"

namespace vorn::endpoint {

// Registers the node's routes on a fresh router: "/download", "/upload" and,
// when customPath is not empty, the custom path serving customContent.
// Returns the router's reason when it refuses the custom path.
std::optional<std::string> processEndpoints(http::Router& router, bool debug,
                                            const std::string& apiUrl, const std::string& token,
                                            bool insecureTls, const std::string& customPath,
                                            const std::string& customContent, cache::Cache& cache);

}  // namespace vorn::endpoint
