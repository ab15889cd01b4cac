/*
 * Fills the node's configuration from environment variables and formats the line that announces
 * it. ReadConfig stops at the first required value that is missing, so the fields it has not
 * reached keep what the caller passed in.
 */
#include "main/Config.h"

#include <fmt/format.h>

#include <cstdlib>

namespace vorn::startup {
namespace {

#ifndef VORN_DEFAULT_API_URL
#error "VORN_DEFAULT_API_URL is set by the build"
#endif

// An unset variable and an empty one are the same.
std::string readVariable(const char* name) {
  const char* value = std::getenv(name);
  // Constructing a std::string from a null pointer is undefined, so an unset variable is mapped to
  // an empty string here.
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

bool IsOn(const std::string& value) {
  // The comparison is case-sensitive: "TRUE", "1" and "yes" all leave a flag off.
  return value == "true";
}

std::optional<std::string> ReadConfig(Config& config) {
  config.debug = IsOn(readVariable("DEBUG"));
  config.host = readVariable("HOST");
  config.ssl = IsOn(readVariable("SSL"));
  // Without SSL an empty host is accepted.
  if (config.ssl && config.host.empty()) return "Error: Environment variable HOST not set.";
  config.tlsCertFile = readVariable("TLS_CERT_FILE");
  config.tlsKeyFile = readVariable("TLS_KEY_FILE");
  config.interface = readVariable("INTERFACE");
  config.port = readVariable("PORT");
  if (config.port.empty()) return "Error: Environment variable PORT not set.";
  config.token = readVariable("TOKEN");
  config.insecureTls = IsOn(readVariable("INSECURE_TLS"));
  config.customEndpoint = readVariable("CUSTOM_ENDPOINT");
  config.customContent = readVariable("CUSTOM_CONTENT");
  config.apiUrl = readVariable("API_URL");
  if (config.apiUrl.empty()) config.apiUrl = VORN_DEFAULT_API_URL;
  return std::nullopt;
}

std::string StartupLine(const Config& config) {
  return fmt::format("VORN Node v{} started. Debug: {}, host: {}, interface: {}:{}, ssl: {}",
                     NodeVersion, config.debug, config.host, config.interface, config.port,
                     config.ssl);
}

}  // namespace vorn::startup
