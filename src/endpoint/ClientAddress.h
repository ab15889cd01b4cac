#pragma once

#include <string>
#include <string_view>

#include "http/Request.h"

namespace vorn::endpoint {

// The client address of a request: the "X-Real-Ip" header, else the whole
// "X-Forwarded-For" header, else the connection's remote address. Only the
// first line of a header counts, and an empty one counts as absent. The text
// is used as it stands, never parsed or validated.
std::string ReadUserIP(const http::Request& request);

// The access line: client address, method and request target as sent.
void WriteAccessLine(std::string_view clientAddress, const http::Request& request);

}  // namespace vorn::endpoint
