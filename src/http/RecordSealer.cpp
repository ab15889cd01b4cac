/*
 * Turns plaintext into protected TLS 1.3 records. FromKeys reads the key struct, rebuilds the
 * nonce base and sequence number and loads them into the RecordProtection; Seal then cuts the data
 * into parts and sealOne writes each as a record under a fresh nonce. Callers size the output with
 * SealedSize, which must count records exactly as Seal produces them.
 */
#include "http/RecordSealer.h"

#include <linux/tls.h>
#include <openssl/crypto.h>

#include <cstring>

namespace vorn::http {

namespace {

// Points into the caller's struct and copies nothing, so it is valid only as long as that struct.
struct Keys {
  const EVP_CIPHER* cipher = nullptr;
  const unsigned char* key = nullptr;
  // The 12-byte nonce base is the salt followed by the iv: the kernel's
  // split of TLS 1.3's write_iv.
  const unsigned char* salt = nullptr;
  std::size_t saltSize = 0;
  const unsigned char* iv = nullptr;
  std::size_t ivSize = 0;
  const unsigned char* sequence = nullptr;
};

// The kernel's structs name these fields alike but size them differently, so the sizes come from
// the type.
template <typename Info>
Keys keysOf(const void* keys, const EVP_CIPHER* cipher) {
  const auto* info = static_cast<const Info*>(keys);
  return Keys{cipher,   info->key,       info->salt,   sizeof info->salt,
              info->iv, sizeof info->iv, info->rec_seq};
}

}  // namespace

std::unique_ptr<RecordSealer> RecordSealer::FromKeys(const void* keys) {
  if (keys == nullptr) return nullptr;
  const auto* info = static_cast<const tls_crypto_info*>(keys);
  if (info->version != TLS_1_3_VERSION) return nullptr;
  Keys chosen;
  switch (info->cipher_type) {
    case TLS_CIPHER_AES_GCM_128:
      chosen = keysOf<tls12_crypto_info_aes_gcm_128>(keys, RecordProtection::Aes128Gcm());
      break;
    case TLS_CIPHER_AES_GCM_256:
      chosen = keysOf<tls12_crypto_info_aes_gcm_256>(keys, RecordProtection::Aes256Gcm());
      break;
    case TLS_CIPHER_CHACHA20_POLY1305:
      // Its whole nonce base is the iv: the struct's salt has no bytes.
      chosen =
          keysOf<tls12_crypto_info_chacha20_poly1305>(keys, RecordProtection::ChaCha20Poly1305());
      break;
    default:
      return nullptr;
  }
  constexpr std::size_t nonceSize = RecordProtection::nonceSize;
  // 4 + 8 bytes for AES-GCM, 0 + 12 for ChaCha20-Poly1305; the check keeps the copies below inside
  // iv.
  if (chosen.saltSize + chosen.ivSize != nonceSize) return nullptr;
  unsigned char iv[nonceSize];
  if (chosen.saltSize > 0) std::memcpy(iv, chosen.salt, chosen.saltSize);
  std::memcpy(iv + chosen.saltSize, chosen.iv, chosen.ivSize);
  std::uint64_t sequence = 0;
  // Read as big-endian: zeros ending in 01 02 give 258.
  for (int i = 0; i < 8; ++i) sequence = (sequence << 8) | chosen.sequence[i];
  std::unique_ptr<RecordSealer> sealer(new RecordSealer());
  bool set = sealer->protection_.Set(chosen.cipher, true, chosen.key, iv, sequence);
  // The stack copy is wiped whether or not Set succeeded.
  OPENSSL_cleanse(iv, sizeof iv);
  return set ? std::move(sealer) : nullptr;
}

std::size_t RecordSealer::SealedSize(std::size_t length) {
  // Rounds up: 16385 bytes make 2 records, 16385 + 2 * 22 = 16429 bytes in all. Empty data still
  // makes one record, of 22 bytes.
  std::size_t records = length == 0 ? 1 : (length + largestPlaintext - 1) / largestPlaintext;
  return length + records * overhead;
}

bool RecordSealer::Seal(std::uint8_t type, const unsigned char* data, std::size_t length,
                        unsigned char* out) {
  // Runs once even for length 0, as SealedSize assumes.
  do {
    std::size_t part = length < largestPlaintext ? length : largestPlaintext;
    if (!sealOne(type, data, part, out)) return false;
    data += part;
    length -= part;
    out += part + overhead;
  } while (length > 0);
  return true;
}

bool RecordSealer::sealOne(std::uint8_t type, const unsigned char* data, std::size_t length,
                           unsigned char* out) {
  // Every protected record goes out as application data of TLS 1.2, its
  // real content type sealed behind the plaintext (RFC 8446, 5.2). The
  // header is the additional data.
  const std::size_t sealed = length + 1 + tagSize;
  out[0] = applicationData;
  out[1] = 0x03;
  out[2] = 0x03;
  // The length covers the type byte and tag: a full 16384 bytes gives 16401, sent as 0x40 0x11.
  out[3] = static_cast<unsigned char>(sealed >> 8);
  out[4] = static_cast<unsigned char>(sealed & 0xff);
  unsigned char* body = out + headerSize;
  EVP_CIPHER_CTX* context = protection_.Context();
  int n = 0;
  // The order matters: Next sets the nonce, the call with null output feeds in the header, then
  // content and type are encrypted back to back and the tag follows them. After a failure `out`
  // may hold part of a record.
  if (!protection_.Next() ||
      EVP_EncryptUpdate(context, nullptr, &n, out, static_cast<int>(headerSize)) != 1 ||
      (length > 0 && EVP_EncryptUpdate(context, body, &n, data, static_cast<int>(length)) != 1) ||
      EVP_EncryptUpdate(context, body + length, &n, &type, 1) != 1 ||
      EVP_EncryptFinal_ex(context, body + length + 1, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagSize),
                          body + length + 1) != 1) {
    return false;
  }
  return true;
}

}  // namespace vorn::http
