#include "http/ClientHello.h"

#include <algorithm>
#include <optional>

namespace vorn::http {
namespace {

constexpr std::uint8_t handshakeRecord = 22;
constexpr std::uint8_t recordVersionMajor = 3;
constexpr std::size_t recordHeader = 5;
constexpr std::uint8_t clientHelloType = 1;
constexpr std::size_t handshakeHeader = 4;
constexpr std::size_t randomSize = 32;
constexpr std::size_t maxSessionId = 32;

constexpr std::uint16_t extServerName = 0;
constexpr std::uint16_t extSupportedGroups = 10;
constexpr std::uint16_t extSignatureAlgorithms = 13;
constexpr std::uint16_t extAlpn = 16;
constexpr std::uint16_t extSupportedVersions = 43;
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

  bool bytes(std::size_t n, Bytes& v) {
    if (data_.size() < n) return false;
    v = data_.first(n);
    data_ = data_.subspan(n);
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

bool readExtensions(Bytes block, ClientHelloInfo& out) {
  Reader r(block);
  std::vector<std::uint16_t> seen;
  while (!r.empty()) {
    std::uint16_t type = 0;
    Bytes data;
    if (!r.u16(type) || !r.prefixed16(data)) return false;
    seen.push_back(type);
    bool ok = true;
    switch (type) {
      case extServerName:
        ok = readServerName(data, out);
        break;
      case extAlpn:
        ok = readAlpn(data, out);
        break;
      case extSignatureAlgorithms:
        ok = readU16ListExt(data, out.signatureAlgorithms);
        out.hasSignatureAlgorithms = ok;
        break;
      case extSupportedGroups:
        ok = readU16ListExt(data, out.supportedGroups);
        out.hasSupportedGroups = ok;
        break;
      case extSupportedVersions:
        ok = readSupportedVersions(data, out);
        break;
      default:
        break;
    }
    if (!ok) return false;
  }
  // A repeated extension is forbidden, and TLS libraries refuse such a hello; refusing it here
  // keeps this reading and theirs from disagreeing about which copy counts.
  std::sort(seen.begin(), seen.end());
  return std::adjacent_find(seen.begin(), seen.end()) == seen.end();
}

bool readClientHelloBody(Bytes body, ClientHelloInfo& out) {
  Reader r(body);
  Bytes random;
  Bytes sessionId;
  Bytes suites;
  Bytes compression;
  if (!r.u16(out.legacyVersion) || !r.bytes(randomSize, random) || !r.prefixed8(sessionId) ||
      sessionId.size() > maxSessionId || !r.prefixed16(suites) ||
      !readU16Values(suites, out.cipherSuites) || !r.prefixed8(compression) ||
      compression.empty()) {
    return false;
  }
  // Hellos from before extensions existed simply end here.
  if (r.empty()) return true;
  Bytes extensions;
  return r.prefixed16(extensions) && r.empty() && readExtensions(extensions, out);
}

HelloParseResult needMore(std::size_t needed) {
  return {HelloStatus::NeedMore, 0, needed};
}

HelloParseResult malformed() {
  return {HelloStatus::Malformed, 0, 0};
}

}  // namespace

HelloParseResult ParseClientHello(Bytes bytes, ClientHelloInfo& out) {
  out = ClientHelloInfo{};
  const std::size_t size = bytes.size();
  if (size == 0) return needMore(recordHeader + handshakeHeader);
  if (bytes[0] != handshakeRecord) return {HelloStatus::NotTls, 0, 0};

  // The handshake message may be cut into any number of records; its bytes are gathered here.
  std::vector<std::uint8_t> message;
  std::optional<std::size_t> messageSize;  // Known once the 4-byte handshake header is in.
  // The fewest message bytes still to come, for the NeedMore lower bound.
  auto missingMessageBytes = [&]() -> std::size_t {
    return messageSize ? *messageSize - message.size() : handshakeHeader - message.size();
  };

  std::size_t pos = 0;
  for (;;) {
    // Each header field is checked as soon as it has arrived, so garbage fails early.
    const std::size_t avail = size - pos;
    if (avail >= 1 && bytes[pos] != handshakeRecord) return malformed();
    if (avail >= 2 && bytes[pos + 1] != recordVersionMajor) return malformed();
    // Every missing message byte comes in a record with a header of its own.
    if (avail < recordHeader) return needMore(pos + recordHeader + missingMessageBytes());
    const std::size_t length = static_cast<std::size_t>(bytes[pos + 3]) << 8 | bytes[pos + 4];
    // Empty handshake records are forbidden; refusing them also bounds how many records a
    // peer can make this loop walk.
    if (length == 0 || length > MaxTlsRecordPayload) return malformed();
    const std::size_t recordEnd = pos + recordHeader + length;
    const std::size_t present = std::min(length, avail - recordHeader);
    const auto fragment = bytes.subspan(pos + recordHeader, present);
    message.insert(message.end(), fragment.begin(), fragment.end());

    if (!message.empty() && message[0] != clientHelloType) return malformed();
    if (!messageSize && message.size() >= handshakeHeader) {
      const std::size_t bodyLength = static_cast<std::size_t>(message[1]) << 16 |
                                     static_cast<std::size_t>(message[2]) << 8 | message[3];
      if (handshakeHeader + bodyLength > MaxClientHelloMessage) return malformed();
      messageSize = handshakeHeader + bodyLength;
    }

    if (messageSize && message.size() >= *messageSize) {
      // The whole record is waited for, not just the message, so that the caller replays
      // complete records only. Bytes after the message in its last record are left to the
      // TLS library.
      if (recordEnd > size) return needMore(recordEnd);
      ClientHelloInfo info;
      const auto body = Bytes(message).subspan(handshakeHeader, *messageSize - handshakeHeader);
      if (!readClientHelloBody(body, info)) return malformed();
      out = std::move(info);
      return {HelloStatus::Complete, recordEnd, 0};
    }

    if (recordEnd > size) {
      const std::size_t missingInRecord = recordEnd - size;
      const std::size_t missing = missingMessageBytes();
      if (missing <= missingInRecord) return needMore(recordEnd);
      return needMore(recordEnd + recordHeader + (missing - missingInRecord));
    }
    pos = recordEnd;
  }
}

}  // namespace vorn::http
