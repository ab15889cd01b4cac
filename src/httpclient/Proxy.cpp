/*
 * Picks the proxy for a URL from variables read out of the process environment. The URL is first
 * reduced to its lower-cased scheme, and that scheme selects the stored value.
 */
#include "httpclient/Proxy.h"

#include <cstdlib>

namespace vorn::httpclient {
namespace {

std::string fromEnvironment(const char* lowerName, const char* upperName) {
  for (const char* name : {lowerName, upperName}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

ProxySettings ProxySettings::FromEnvironment() {
  ProxySettings settings;
  settings.http = fromEnvironment("http_proxy", "HTTP_PROXY");
  settings.https = fromEnvironment("https_proxy", "HTTPS_PROXY");
  settings.noProxy = fromEnvironment("no_proxy", "NO_PROXY");
  return settings;
}

const std::string& ProxySettings::For(std::string_view url) const {
  // The result is a reference, so the "no proxy" answer needs a string that outlives the call.
  static const std::string none;
  std::string scheme = UrlScheme(url);
  if (scheme == "http") return http;
  if (scheme == "https") return https;
  return none;
}

std::string UrlScheme(std::string_view url) {
  std::size_t end = url.find("://");
  if (end == std::string_view::npos || end == 0) return "";
  std::string scheme;
  for (char c : url.substr(0, end)) {
    bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (!scheme.empty() && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!allowed) return "";
    scheme += lower(c);
  }
  return scheme;
}

}  // namespace vorn::httpclient
