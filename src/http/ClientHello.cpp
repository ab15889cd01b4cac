#include "http/ClientHello.h"

namespace vorn::http {
namespace {

constexpr std::uint16_t extServerName = HelloExtensions[0];
constexpr std::uint16_t extSupportedGroups = HelloExtensions[1];
constexpr std::uint16_t extSignatureAlgorithms = HelloExtensions[2];
constexpr std::uint16_t extAlpn = HelloExtensions[3];
constexpr std::uint16_t extSupportedVersions = HelloExtensions[4];
constexpr std::uint8_t hostNameType = 0;

using Bytes = std::span<const std::uint8_t>;

// Bounds-checked big-endian reads. Every read either succeeds whole or fails and leaves the
// reader where it was, so a short buffer can never be read past its end.
class Reader {
 public:
  explicit Reader(Bytes data) : data_(data) {}

  bool empty() const { return data_.empty(); }

  bool u8(std::uint8_t& v) {
    if (data_.empty()) return false;
    v = data_[0];
    data_ = data_.subspan(1);
    return true;
  }

  bool u16(std::uint16_t& v) {
    if (data_.size() < 2) return false;
    v = static_cast<std::uint16_t>(data_[0] << 8 | data_[1]);
    data_ = data_.subspan(2);
    return true;
  }

  bool prefixed8(Bytes& v) {
    if (data_.empty() || data_.size() - 1 < data_[0]) return false;
    v = data_.subspan(1, data_[0]);
    data_ = data_.subspan(1 + v.size());
    return true;
  }

  bool prefixed16(Bytes& v) {
    if (data_.size() < 2) return false;
    const std::size_t n = static_cast<std::size_t>(data_[0]) << 8 | data_[1];
    if (data_.size() - 2 < n) return false;
    v = data_.subspan(2, n);
    data_ = data_.subspan(2 + n);
    return true;
  }

 private:
  Bytes data_;
};

// A list of 16-bit code points that must fill `list` exactly and hold at least one entry.
bool readU16Values(Bytes list, std::vector<std::uint16_t>& out) {
  if (list.empty() || list.size() % 2 != 0) return false;
  out.reserve(list.size() / 2);
  for (std::size_t i = 0; i < list.size(); i += 2) {
    out.push_back(static_cast<std::uint16_t>(list[i] << 8 | list[i + 1]));
  }
  return true;
}

bool readU16ListExt(Bytes data, std::vector<std::uint16_t>& out) {
  Reader r(data);
  Bytes list;
  return r.prefixed16(list) && r.empty() && readU16Values(list, out);
}

// server_name: a non-empty list of (type, 16-bit length, name). Every entry carries the 16-bit
// length whatever its type, so unknown types can be stepped over; the first host_name wins.
bool readServerName(Bytes data, ClientHelloInfo& out) {
  Reader r(data);
  Bytes list;
  if (!r.prefixed16(list) || !r.empty() || list.empty()) return false;
  Reader entries(list);
  while (!entries.empty()) {
    std::uint8_t type = 0;
    Bytes name;
    if (!entries.u8(type) || !entries.prefixed16(name)) return false;
    if (type != hostNameType) continue;
    if (name.empty()) return false;
    if (!out.hasServerName) {
      out.serverName.assign(name.begin(), name.end());
      out.hasServerName = true;
    }
  }
  return true;
}

// ALPN: a non-empty list of non-empty protocol names, each with an 8-bit length.
bool readAlpn(Bytes data, ClientHelloInfo& out) {
  Reader r(data);
  Bytes list;
  if (!r.prefixed16(list) || !r.empty() || list.empty()) return false;
  Reader names(list);
  while (!names.empty()) {
    Bytes name;
    if (!names.prefixed8(name) || name.empty()) return false;
    out.alpn.emplace_back(name.begin(), name.end());
  }
  out.hasAlpn = true;
  return true;
}

bool readSupportedVersions(Bytes data, ClientHelloInfo& out) {
  Reader r(data);
  Bytes list;
  if (!r.prefixed8(list) || !r.empty() || !readU16Values(list, out.supportedVersions)) {
    return false;
  }
  out.hasSupportedVersions = true;
  return true;
}

}  // namespace

bool ReadCipherSuites(Bytes suites, ClientHelloInfo& out) {
  out.cipherSuites.clear();
  return readU16Values(suites, out.cipherSuites);
}

bool ReadHelloExtension(std::uint16_t type, Bytes data, ClientHelloInfo& out) {
  switch (type) {
    case extServerName:
      return readServerName(data, out);
    case extAlpn:
      return readAlpn(data, out);
    case extSignatureAlgorithms:
      out.hasSignatureAlgorithms = readU16ListExt(data, out.signatureAlgorithms);
      return out.hasSignatureAlgorithms;
    case extSupportedGroups:
      out.hasSupportedGroups = readU16ListExt(data, out.supportedGroups);
      return out.hasSupportedGroups;
    case extSupportedVersions:
      return readSupportedVersions(data, out);
    default:
      return true;
  }
}

}  // namespace vorn::http
