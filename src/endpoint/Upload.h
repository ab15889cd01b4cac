#pragma once

#include <string>

#include "cache/Cache.h"
#include "http/Request.h"
#include "http/Response.h"

namespace vorn::endpoint {

// The upload test: reads the request body to its end and throws it away,
// answering 200 with no body. On the way, when the first 8192 bytes of the
// body hold the marker named by the query's "r", the result record is stored
// in the cache under the key taken from "r". A body that cannot be read to its
// declared end (the client broke off or ran out of time) gets 400.
http::Task<void> uploadEndpoint(http::Request& request, http::Response& response,
                                cache::Cache& cache, const std::string& clientAddress);

}  // namespace vorn::endpoint
