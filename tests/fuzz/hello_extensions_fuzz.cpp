// Fuzzes the reading of the client hello's cipher suites and extensions, as
// OpenSSL hands them out: the first byte picks what the rest is (one of the
// extensions read, or the cipher suite list), the rest is its body. Beyond
// "no crash, no read outside the body", a list said to be present is never
// empty, and a body that was accepted reads the same a second time.

#include <cstddef>
#include <cstdint>
#include <span>

#include "http/ClientHello.h"

namespace {

using vorn::http::ClientHelloInfo;
using vorn::http::HelloExtensions;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool readOnce(std::size_t kind, std::span<const std::uint8_t> body, ClientHelloInfo& out) {
  if (kind == HelloExtensions.size()) return vorn::http::ReadCipherSuites(body, out);
  return vorn::http::ReadHelloExtension(HelloExtensions[kind], body, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t kind = data[0] % (HelloExtensions.size() + 1);
  std::span<const std::uint8_t> body(data + 1, size - 1);
  ClientHelloInfo info;
  bool ok = readOnce(kind, body, info);
  if (!ok) return 0;
  check(!info.hasServerName || !info.serverName.empty());
  check(!info.hasAlpn || !info.alpn.empty());
  check(!info.hasSignatureAlgorithms || !info.signatureAlgorithms.empty());
  check(!info.hasSupportedGroups || !info.supportedGroups.empty());
  check(!info.hasSupportedVersions || !info.supportedVersions.empty());
  for (const auto& protocol : info.alpn) check(!protocol.empty());
  ClientHelloInfo again;
  check(readOnce(kind, body, again) && again == info);
  return 0;
}
