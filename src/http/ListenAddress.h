#pragma once

#include <string>
#include <string_view>

namespace vorn::http {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits a listening address "host:port" as it is joined from the node's
// settings. An IPv6 host must stand in brackets ("[::1]:8080"); without them
// the address is malformed ("::1:8080" has too many colons). The host may be
// empty (":8080": every local address). Returns false with a reason in `error`.
bool SplitHostPort(std::string_view address, HostPort& out, std::string& error);

}  // namespace vorn::http
