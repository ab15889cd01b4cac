#include "endpoint/Custom.h"

#include "endpoint/ClientAddress.h"
#include "http/MimeSniff.h"

namespace vorn::endpoint {

http::Handler customEndpoint(bool debug, std::string content) {
  // The text never changes, so neither does the type sniffed from it.
  std::string type(http::SniffContentType(content));
  return [debug, content = std::move(content), type = std::move(type)](
             http::Request& request, http::Response& response) -> http::Task<void> {
    if (debug) WriteAccessLine(ReadUserIP(request), request);
    response.SetBodyType(type);
    // A failed write means the client has gone; there is nothing to do about it.
    co_await response.Write(content);
  };
}

}  // namespace vorn::endpoint
