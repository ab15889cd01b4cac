#pragma once

// Seals a TLS 1.3 connection's outgoing records in the stream itself.
//
// With SSL_OP_ENABLE_KTLS, OpenSSL hands the application traffic keys to the
// socket end of the connection as it would hand them to the kernel's TLS,
// and from then on writes each record's plaintext there, straight from the
// caller's buffer. The stream seals those records into its output buffer in
// one pass. Left to itself, OpenSSL would copy the plaintext into its record
// buffer, encrypt it there, and the stream would copy the record out again:
// two copies of every byte of a download that this saves.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "http/RecordProtection.h"

namespace vorn::http {

class RecordSealer {
 public:
  // The content types OpenSSL names for the records it writes.
  static constexpr std::uint8_t handshake = RecordProtection::handshake;
  static constexpr std::uint8_t applicationData = RecordProtection::applicationData;
  static constexpr std::size_t largestPlaintext = RecordProtection::largestPlaintext;

  // A sealer with the keys OpenSSL hands over, in the layout of the
  // kernel's struct tls_crypto_info and the cipher's struct that begins with
  // it (linux/tls.h). Null for anything but TLS 1.3 with AES-128-GCM,
  // AES-256-GCM or ChaCha20-Poly1305, or when the cipher cannot be set up.
  static std::unique_ptr<RecordSealer> FromKeys(const void* keys);

  // The bytes of the records that seal `length` bytes of plaintext.
  static std::size_t SealedSize(std::size_t length);

  // Seals `length` bytes of content type `type` as records of at most
  // largestPlaintext bytes each, written to `out`, which has room for
  // SealedSize(length). False when the cipher fails, or when the record
  // sequence would wrap (TLS 1.3 forbids reusing a sequence number under
  // one key): the connection cannot go on.
  bool Seal(std::uint8_t type, const unsigned char* data, std::size_t length, unsigned char* out);

 private:
  static constexpr std::size_t tagSize = RecordProtection::tagSize;
  static constexpr std::size_t headerSize = RecordProtection::headerSize;
  // What a record adds to its plaintext: the header, the inner content type
  // and the tag.
  static constexpr std::size_t overhead = headerSize + 1 + tagSize;

  RecordSealer() = default;
  bool sealOne(std::uint8_t type, const unsigned char* data, std::size_t length,
               unsigned char* out);

  RecordProtection protection_;
};

}  // namespace vorn::http
