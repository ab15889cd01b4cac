/*
 * Cuts an address at the colon before its port, one way for a bracketed host and another for a
 * bare one, then puts either result through the same port check. Nothing is resolved: a host is
 * judged only by where its colons and brackets stand. `out` is written after the last check, so a
 * refused address leaves it untouched.
 */
#include "http/ListenAddress.h"

#include <cctype>
#include <string>

namespace vorn::http {

bool SplitHostPort(std::string_view address, HostPort& out, std::string& error) {
  std::string_view host;
  std::string_view port;
  if (address.starts_with('[')) {
    auto close = address.find(']');
    if (close == std::string_view::npos) {
      error = "missing ']' in address";
      return false;
    }
    if (close + 1 == address.size()) {
      error = "missing port in address";
      return false;
    }
    // "[::1]]:80" has a second bracket and gets the first reason; "[::1]80" has none and gets the
    // other.
    if (address[close + 1] != ':') {
      error = address.find(']', close + 1) != std::string_view::npos ? "unexpected ']' in address"
                                                                     : "missing port in address";
      return false;
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    // The last colon is taken, so "::1:8080" yields the host "::1", whose own colons then get it
    // refused.
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      error = "missing port in address";
      return false;
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      error = "too many colons in address";
      return false;
    }
    if (host.find_first_of("[]") != std::string_view::npos) {
      error = "unexpected bracket in address";
      return false;
    }
  }
  // A port is a decimal number up to 65535 or a service name ("http"); the
  // system's resolver would read other texts leniently (a leading blank, a
  // number past the range folded into it), so they are refused here.
  bool digits = !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos;
  if (digits) {
    // The length test runs first, so std::stoul never sees a number too large for it and cannot
    // throw.
    if (port.size() > 5 || std::stoul(std::string(port)) > 65535) {
      error = "invalid port \"" + std::string(port) + "\"";
      return false;
    }
  } else if (port.empty() || !std::isalpha(static_cast<unsigned char>(port.front())) ||
             port.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                    "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") !=
                 std::string_view::npos) {
    error = "invalid port \"" + std::string(port) + "\"";
    return false;
  }
  out.host = std::string(host);
  out.port = std::string(port);
  return true;
}

}  // namespace vorn::http
