#pragma once

// Opens a TLS 1.3 connection's incoming records in the stream itself.
//
// OpenSSL 3.0 hands over no keys for reading TLS 1.3 (it does for writing,
// see RecordSealer). Left to it, every received byte is copied from the
// stream into OpenSSL's record buffer, decrypted there, and copied out again
// to the reader. The stream instead decrypts each record straight from what
// it received into the reader's buffer: one pass over an upload's bytes
// instead of three. It derives the keys from the client's traffic secret
// (RFC 8446, 7.1 to 7.3), and follows the client's key updates.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "http/RecordProtection.h"

namespace vorn::http {

class RecordOpener {
 public:
  static constexpr std::size_t headerSize = RecordProtection::headerSize;
  static constexpr std::size_t tagSize = RecordProtection::tagSize;
  static constexpr std::size_t largestPlaintext = RecordProtection::largestPlaintext;
  // The largest body a record may have: its content, content type and
  // padding, at most 256 bytes more than the largest plaintext, with the tag.
  static constexpr std::size_t largestBody = largestPlaintext + 256;
  static constexpr std::size_t largestSecret = 48;
  // The inner content types the stream acts on.
  static constexpr std::uint8_t alert = RecordProtection::alert;
  static constexpr std::uint8_t handshake = RecordProtection::handshake;
  static constexpr std::uint8_t applicationData = RecordProtection::applicationData;

  // An opener for the peer's traffic secret under the TLS 1.3 suite with
  // the two-byte code `suite`: TLS_AES_128_GCM_SHA256 (0x1301),
  // TLS_AES_256_GCM_SHA384 (0x1302) or TLS_CHACHA20_POLY1305_SHA256
  // (0x1303). Null for any other suite, for a secret that is not of the
  // suite's hash length, or when the keys cannot be set up.
  static std::unique_ptr<RecordOpener> FromSecret(std::uint16_t suite, const unsigned char* secret,
                                                  std::size_t size);
  ~RecordOpener();
  RecordOpener(const RecordOpener&) = delete;
  RecordOpener& operator=(const RecordOpener&) = delete;

  enum class Result {
    opened,
    // The record fails authentication, or is too short to hold a tag.
    badRecordMac,
    // The body is longer than TLS 1.3 allows, or its content is.
    tooLong,
    // The content is all padding: no content type is left.
    noContentType,
    // The record sequence is used up under this key.
    exhausted,
  };

  // Opens the record whose header is at `record`, with `bodySize` bytes of
  // body behind it (the header's length). The content goes to `out`, which
  // has room for bodySize - tagSize bytes and may be the body itself
  // (record + headerSize). When opened, `length` and `type` are the
  // content's length and its inner content type. Any other result leaves
  // the connection unusable: the same record cannot be opened again.
  Result Open(const unsigned char* record, std::size_t bodySize, unsigned char* out,
              std::size_t& length, std::uint8_t& type);

  // Moves to the peer's next traffic secret, and its keys, after its key
  // update. False when they cannot be derived.
  bool Update();

 private:
  RecordOpener() = default;
  bool setKeys();

  const EVP_CIPHER* cipher_ = nullptr;
  bool sha384_ = false;  // the suite's hash: SHA-384 or else SHA-256
  std::size_t keySize_ = 0;
  unsigned char secret_[largestSecret] = {};
  std::size_t secretSize_ = 0;
  RecordProtection protection_;
};

}  // namespace vorn::http
