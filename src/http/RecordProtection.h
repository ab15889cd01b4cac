#pragma once

// What the stream's own record sealing and opening share: the AEAD of one
// direction of a TLS 1.3 connection under one key, with its nonce base and
// record sequence (RFC 8446, 5.2 and 5.3).

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

namespace vorn::http {

class RecordProtection {
 public:
  static constexpr std::size_t nonceSize = 12;
  static constexpr std::size_t tagSize = 16;
  static constexpr std::size_t headerSize = 5;
  // The largest plaintext of one record.
  static constexpr std::size_t largestPlaintext = 16384;
  // Content types. Every protected record's header names application data,
  // whatever it holds; the real type is sealed behind the plaintext.
  static constexpr std::uint8_t alert = 21;
  static constexpr std::uint8_t handshake = 22;
  static constexpr std::uint8_t applicationData = 23;

  // The ciphers of the TLS 1.3 suites the stream protects records for,
  // fetched once: an implicit fetch on every connection's key set-up would
  // look the cipher up in OpenSSL's provider store each time.
  static const EVP_CIPHER* Aes128Gcm();
  static const EVP_CIPHER* Aes256Gcm();
  static const EVP_CIPHER* ChaCha20Poly1305();

  RecordProtection() = default;
  ~RecordProtection();
  RecordProtection(const RecordProtection&) = delete;
  RecordProtection& operator=(const RecordProtection&) = delete;

  // Takes a key (of the cipher's length), the nonce base and the sequence
  // number of the next record; replaces what was set before. False when
  // the cipher cannot be set up.
  bool Set(const EVP_CIPHER* cipher, bool encrypt, const unsigned char* key,
           const unsigned char (&iv)[nonceSize], std::uint64_t sequence);

  // Starts the next record: its nonce goes into the context and its
  // sequence number is used up. False when the sequence is exhausted (a
  // nonce must never repeat under one key) or the cipher fails.
  bool Next();

  EVP_CIPHER_CTX* Context() const { return context_; }

 private:
  EVP_CIPHER_CTX* context_ = nullptr;
  unsigned char iv_[nonceSize] = {};
  std::uint64_t sequence_ = 0;
};

}  // namespace vorn::http
