#pragma once

#include <cstdint>
#include <string_view>

#include "http/Request.h"
#include "http/Response.h"

namespace vorn::endpoint {

// The download test: streams a number of 1 MiB chunks of zero bytes (4 unless
// the query's "ckSize" asks for 1 to 1024), as an uncacheable file download.
// It looks at the query alone, never at the method, headers or body.
http::Task<void> downloadEndpoint(http::Request& request, http::Response& response);

// The chunk count for a "ckSize" value: a signed 64-bit decimal number
// (optional sign, digits, nothing else) from 1 to 1024 counts as given, a
// larger one as 1024, anything else (unparsable, out of range, 0 or less) as 4.
std::int64_t ChunkCount(std::string_view ckSize);

}  // namespace vorn::endpoint
