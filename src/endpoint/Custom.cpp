#include "endpoint/Custom.h"

#include "endpoint/ClientAddress.h"

namespace vorn::endpoint {

http::Handler customEndpoint(bool debug, std::string content) {
  return [debug, content = std::move(content)](http::Request& request,
                                               http::Response& response) -> http::Task<void> {
    if (debug) WriteAccessLine(ReadUserIP(request), request);
    // A failed write means the client has gone; there is nothing to do about it.
    co_await response.Write(content);
  };
}

}  // namespace vorn::endpoint
