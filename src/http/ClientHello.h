#pragma once

// What a TLS client offers in its client hello, as the certificate choice
// sees it. OpenSSL frames and checks the hello; the extensions it hands out
// as raw bytes are read here.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vorn::http {

// What the client offered. A list member is meaningful only when its has* flag is set: a client
// that omits an extension differs from one that sends it (the certificate choice treats a
// missing signature-algorithms list as "anything goes").
struct ClientHelloInfo {
  std::uint16_t legacyVersion = 0;
  std::vector<std::uint16_t> cipherSuites;

  bool hasServerName = false;
  std::string serverName;  // The first host_name entry, bytes as sent (not validated).

  bool hasAlpn = false;
  std::vector<std::string> alpn;  // In the client's order of preference.

  bool hasSignatureAlgorithms = false;
  std::vector<std::uint16_t> signatureAlgorithms;

  bool hasSupportedGroups = false;
  std::vector<std::uint16_t> supportedGroups;

  bool hasSupportedVersions = false;
  std::vector<std::uint16_t> supportedVersions;

  bool operator==(const ClientHelloInfo&) const = default;
};

// The extensions read into ClientHelloInfo: server_name, supported_groups,
// signature_algorithms, application_layer_protocol_negotiation and
// supported_versions.
inline constexpr std::array<std::uint16_t, 5> HelloExtensions = {0, 10, 13, 16, 43};

// Reads the cipher suite list (two bytes each). False, leaving the list
// empty or partial, when it is empty or of odd length.
bool ReadCipherSuites(std::span<const std::uint8_t> suites, ClientHelloInfo& out);

// Reads the body of one extension of the given type into `out` (other types
// are ignored). False when the body is malformed: such a hello is refused.
// Never reads outside `body`.
bool ReadHelloExtension(std::uint16_t type, std::span<const std::uint8_t> body,
                        ClientHelloInfo& out);

}  // namespace vorn::http
