/*
 * Picks the address text that access lines show and upload records store, trying the headers
 * before the connection.
 */
#include "endpoint/ClientAddress.h"

#include "log/Log.h"

namespace vorn::endpoint {

std::string ReadUserIP(const http::Request& request) {
  // Copying into a string frees the result from the request's header storage.
  if (auto realIp = request.Header("X-Real-Ip"); !realIp.empty()) return std::string(realIp);
  if (auto forwarded = request.Header("X-Forwarded-For"); !forwarded.empty()) {
    return std::string(forwarded);
  }
  return request.RemoteAddress();
}

void WriteAccessLine(std::string_view clientAddress, const http::Request& request) {
  log::Printf("{} {} {}", clientAddress, request.Method(), request.Target());
}

}  // namespace vorn::endpoint
