#pragma once

#include "httpclient/Client.h"
#include "httpclient/Proxy.h"

namespace vorn::httpclient::detail {

// What every exchange of one Client shares, fixed when the client is made.
struct ClientSettings {
  ClientOptions options;
  ProxySettings proxy;
};

}  // namespace vorn::httpclient::detail
