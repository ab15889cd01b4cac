#pragma once

#include <string>
#include <string_view>

namespace vorn::httpclient {

// The proxies that the environment names, read once. Each variable comes in an
// upper-case and a lower-case form; where both are set and not empty, the
// lower-case form wins, as curl and most other tools decide. A form set to the
// empty text counts as unset.
struct ProxySettings {
  std::string http;     // for http URLs: http_proxy, else HTTP_PROXY
  std::string https;    // for https URLs: https_proxy, else HTTPS_PROXY
  std::string noProxy;  // hosts reached directly: no_proxy, else NO_PROXY

  static ProxySettings FromEnvironment();

  // The proxy for a URL by its scheme ("" for none, and for a scheme that is neither http nor
  // https).
  const std::string& For(std::string_view url) const;
};

// The scheme of a URL in lower case ("http", "https"), or "" when the URL does
// not begin with a scheme and "://".
std::string UrlScheme(std::string_view url);

}  // namespace vorn::httpclient
