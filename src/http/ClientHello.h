#pragma once

// Reads the TLS ClientHello from the first bytes of a connection, before any TLS library sees
// them, so that the server certificate can be chosen (possibly after a long wait) from what the
// client offers. The bytes are only inspected: the caller later replays them, unchanged, into
// the real TLS handshake.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vorn::http {

enum class HelloStatus {
  NeedMore,   // The bytes so far are a valid start; the ClientHello is not complete yet.
  Complete,   // A whole ClientHello has arrived and was read.
  NotTls,     // The first byte is not a TLS handshake record (e.g. plain HTTP on a TLS port).
  Malformed,  // TLS framing, but broken or oversized; the handshake cannot succeed.
};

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

struct HelloParseResult {
  HelloStatus status = HelloStatus::NeedMore;
  // Complete: the number of leading bytes that carried the ClientHello, up to the end of the
  // record holding its last byte. Bytes after that (if any) belong to later records.
  std::size_t consumed = 0;
  // NeedMore: a lower bound on the buffer size at which the ClientHello can be complete, always
  // greater than the size passed in. Parsing again with fewer bytes cannot complete, so a caller
  // that waits for this many keeps re-parsing cheap even when a peer drips tiny records.
  std::size_t needed = 0;
};

// Largest accepted handshake message, header included. Real ClientHellos are a few hundred
// bytes to a few KiB; the cap bounds what a peer can make the server buffer.
inline constexpr std::size_t MaxClientHelloMessage = std::size_t{64} * 1024;
// Largest accepted record payload: 2^14 plus the slack TLS allows for protected records.
inline constexpr std::size_t MaxTlsRecordPayload = (1u << 14) + 2048;

// Parses `bytes`, everything received on the connection so far, from its first byte. Never
// throws on bad input and never reads outside `bytes`. `out` is overwritten: it holds the
// ClientHello when the status is Complete and is left empty otherwise. The result depends only
// on the bytes it looks at, so a caller may call again with a longer buffer at any time.
HelloParseResult ParseClientHello(std::span<const std::uint8_t> bytes, ClientHelloInfo& out);

}  // namespace vorn::http
