#pragma once

#include <optional>
#include <string>

namespace vorn::startup {

// The node version, shown in the start-up line and reported by "/state".
inline constexpr const char* NodeVersion = "0.12";

// The configuration, read once from the environment at start-up.
struct Config {
  bool debug = false;
  std::string host;
  bool ssl = false;
  std::string tlsCertFile;
  std::string tlsKeyFile;
  std::string interface;
  std::string port;
  std::string token;
  bool insecureTls = false;
  std::string customEndpoint;
  std::string customContent;
  std::string apiUrl;
};

// Reads the twelve variables in their fixed order. Returns the fatal line when
// the configuration cannot be used: HOST missing with SSL on (checked before
// PORT is read), or PORT missing.
std::optional<std::string> ReadConfig(Config& config);

// A flag is on only for the exact text "true".
bool IsOn(const std::string& value);

// The start-up line.
std::string StartupLine(const Config& config);

}  // namespace vorn::startup
