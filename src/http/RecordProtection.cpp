/*
 * Holds one direction's AEAD key in an OpenSSL context and gives each record its own nonce. Set
 * must succeed before Next, and Next must run before a record's bytes go through Context(). The
 * sequence number is kept here, so callers do not choose nonces themselves.
 */
#include "http/RecordProtection.h"

#include <openssl/crypto.h>

#include <cstring>
#include <limits>

namespace vorn::http {

namespace {

const EVP_CIPHER* cipherNamed(const char* name) {
  return EVP_CIPHER_fetch(nullptr, name, nullptr);
}

}  // namespace

const EVP_CIPHER* RecordProtection::Aes128Gcm() {
  static const EVP_CIPHER* const cipher = cipherNamed("AES-128-GCM");
  return cipher;
}

const EVP_CIPHER* RecordProtection::Aes256Gcm() {
  static const EVP_CIPHER* const cipher = cipherNamed("AES-256-GCM");
  return cipher;
}

const EVP_CIPHER* RecordProtection::ChaCha20Poly1305() {
  static const EVP_CIPHER* const cipher = cipherNamed("ChaCha20-Poly1305");
  return cipher;
}

RecordProtection::~RecordProtection() {
  EVP_CIPHER_CTX_free(context_);  // Cleanses the key schedule.
  OPENSSL_cleanse(iv_, sizeof iv_);
}

bool RecordProtection::Set(const EVP_CIPHER* cipher, bool encrypt, const unsigned char* key,
                           const unsigned char (&iv)[nonceSize], std::uint64_t sequence) {
  if (cipher == nullptr) return false;
  if (context_ == nullptr) context_ = EVP_CIPHER_CTX_new();
  if (context_ == nullptr ||
      EVP_CipherInit_ex(context_, cipher, nullptr, key, nullptr, encrypt ? 1 : 0) != 1) {
    return false;
  }
  std::memcpy(iv_, iv, nonceSize);
  sequence_ = sequence;
  return true;
}

bool RecordProtection::Next() {
  // The highest value is never used: the last record takes 2^64 - 2, so the increment below cannot
  // wrap to 0.
  if (context_ == nullptr || sequence_ == std::numeric_limits<std::uint64_t>::max()) return false;
  // The record's nonce: the nonce base with the sequence number, big-endian,
  // XORed into its last eight bytes.
  unsigned char nonce[nonceSize];
  std::memcpy(nonce, iv_, nonceSize);
  for (int i = 0; i < 8; ++i) {
    // With sequence_ 0x0102, 0x02 goes into byte 11 and 0x01 into byte 10; bytes 0 to 3 keep the
    // nonce base.
    nonce[nonceSize - 1 - i] ^= static_cast<unsigned char>(sequence_ >> (8 * i));
  }
  // Null cipher and key keep the key schedule from Set, and -1 keeps its direction.
  if (EVP_CipherInit_ex(context_, nullptr, nullptr, nullptr, nonce, -1) != 1) return false;
  ++sequence_;
  return true;
}

}  // namespace vorn::http
