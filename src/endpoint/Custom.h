#pragma once

#include <string>

#include "http/Router.h"

namespace vorn::endpoint {

// The custom endpoint: the configured text, byte for byte, as the whole body.
// It sets no header, so the server names the content type by sniffing (and
// sends an empty body without one).
http::Handler customEndpoint(bool debug, std::string content);

}  // namespace vorn::endpoint
