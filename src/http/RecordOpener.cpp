#include "http/RecordOpener.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <cstring>
#include <string_view>

namespace vorn::http {

namespace {

// An HMAC context for the suite's hash, made once per thread and hash:
// setting the hash fetches it from OpenSSL's provider store, and OpenSSL's
// HKDF makes a new HMAC context for every expansion, each of which costs
// more than the expansion itself.
EVP_MAC_CTX* hmacFor(bool sha384) {
  static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  struct Contexts {
    EVP_MAC_CTX* sha256 = nullptr;
    EVP_MAC_CTX* sha384 = nullptr;
    ~Contexts() {
      EVP_MAC_CTX_free(sha256);
      EVP_MAC_CTX_free(sha384);
    }
  };
  thread_local Contexts contexts;
  EVP_MAC_CTX*& context = sha384 ? contexts.sha384 : contexts.sha256;
  if (context == nullptr && hmac != nullptr) {
    context = EVP_MAC_CTX_new(hmac);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                         const_cast<char*>(sha384 ? "SHA384" : "SHA256"), 0),
        OSSL_PARAM_construct_end(),
    };
    if (context != nullptr && EVP_MAC_CTX_set_params(context, params) != 1) {
      EVP_MAC_CTX_free(context);
      context = nullptr;
    }
  }
  return context;
}

struct Expansion {
  std::string_view label;
  unsigned char* out;
  std::size_t size;
};

// HKDF-Expand-Label of the secret with an empty context (RFC 8446, 7.1),
// for each of the expansions. None is longer than the hash, so each is the
// first block of HKDF-Expand, HMAC(secret, HkdfLabel || 0x01) (RFC 5869,
// 2.3), and the HMAC is keyed once for all of them.
template <std::size_t count>
bool expandLabels(bool sha384, const unsigned char* secret, std::size_t secretSize,
                  const Expansion (&expansions)[count]) {
  EVP_MAC_CTX* context = hmacFor(sha384);
  if (context == nullptr || EVP_MAC_init(context, secret, secretSize, nullptr) != 1) return false;
  bool derived = true;
  for (std::size_t i = 0; derived && i < count; ++i) {
    const Expansion& e = expansions[i];
    constexpr std::string_view prefix = "tls13 ";
    unsigned char info[2 + 1 + 32 + 1 + 1];
    std::size_t labelSize = prefix.size() + e.label.size();
    if (labelSize > 32 || e.size > secretSize) {
      derived = false;
      break;
    }
    std::size_t at = 0;
    info[at++] = static_cast<unsigned char>(e.size >> 8);
    info[at++] = static_cast<unsigned char>(e.size & 0xff);
    info[at++] = static_cast<unsigned char>(labelSize);
    std::memcpy(info + at, prefix.data(), prefix.size());
    at += prefix.size();
    std::memcpy(info + at, e.label.data(), e.label.size());
    at += e.label.size();
    info[at++] = 0;  // the empty context
    info[at++] = 1;  // the block counter
    unsigned char block[EVP_MAX_MD_SIZE];
    std::size_t blockSize = 0;
    // Each expansion after the first starts again from the keyed state.
    derived = (i == 0 || EVP_MAC_init(context, nullptr, 0, nullptr) == 1) &&
              EVP_MAC_update(context, info, at) == 1 &&
              EVP_MAC_final(context, block, &blockSize, sizeof block) == 1 && blockSize >= e.size;
    if (derived) std::memcpy(e.out, block, e.size);
    OPENSSL_cleanse(block, sizeof block);
  }
  // The context keeps the keyed state until the next expansion keys it
  // again. Keying it once more only to wipe it would cost a third of the
  // derivation, and the secret itself stays in the opener (and in OpenSSL)
  // for the connection's key updates.
  return derived;
}

}  // namespace

std::unique_ptr<RecordOpener> RecordOpener::FromSecret(std::uint16_t suite,
                                                       const unsigned char* secret,
                                                       std::size_t size) {
  std::unique_ptr<RecordOpener> opener(new RecordOpener());
  std::size_t hashSize = 32;
  switch (suite) {
    case 0x1301:
      opener->cipher_ = RecordProtection::Aes128Gcm();
      opener->keySize_ = 16;
      break;
    case 0x1302:
      opener->cipher_ = RecordProtection::Aes256Gcm();
      opener->sha384_ = true;
      opener->keySize_ = 32;
      hashSize = 48;
      break;
    case 0x1303:
      opener->cipher_ = RecordProtection::ChaCha20Poly1305();
      opener->keySize_ = 32;
      break;
    default:
      return nullptr;
  }
  if (secret == nullptr || size != hashSize || opener->cipher_ == nullptr) return nullptr;
  std::memcpy(opener->secret_, secret, size);
  opener->secretSize_ = size;
  if (!opener->setKeys()) return nullptr;
  return opener;
}

RecordOpener::~RecordOpener() {
  OPENSSL_cleanse(secret_, sizeof secret_);
}

bool RecordOpener::setKeys() {
  unsigned char key[32];
  unsigned char iv[RecordProtection::nonceSize];
  const Expansion expansions[] = {{"key", key, keySize_}, {"iv", iv, sizeof iv}};
  bool set = expandLabels(sha384_, secret_, secretSize_, expansions) &&
             protection_.Set(cipher_, false, key, iv, 0);
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(iv, sizeof iv);
  return set;
}

bool RecordOpener::Update() {
  unsigned char next[largestSecret];
  const Expansion expansions[] = {{"traffic upd", next, secretSize_}};
  bool derived = expandLabels(sha384_, secret_, secretSize_, expansions);
  if (derived) std::memcpy(secret_, next, secretSize_);
  OPENSSL_cleanse(next, sizeof next);
  return derived && setKeys();
}

RecordOpener::Result RecordOpener::Open(const unsigned char* record, std::size_t bodySize,
                                        unsigned char* out, std::size_t& length,
                                        std::uint8_t& type) {
  length = 0;
  type = 0;
  if (bodySize > largestBody) return Result::tooLong;
  if (bodySize < tagSize) return Result::badRecordMac;
  const unsigned char* body = record + headerSize;
  const std::size_t sealed = bodySize - tagSize;
  EVP_CIPHER_CTX* context = protection_.Context();
  if (!protection_.Next()) return Result::exhausted;
  int n = 0;
  // The header is the additional data; the tag follows the ciphertext, so
  // decrypting in place leaves it intact.
  if (EVP_DecryptUpdate(context, nullptr, &n, record, static_cast<int>(headerSize)) != 1 ||
      (sealed > 0 && EVP_DecryptUpdate(context, out, &n, body, static_cast<int>(sealed)) != 1) ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagSize),
                          const_cast<unsigned char*>(body + sealed)) != 1 ||
      EVP_DecryptFinal_ex(context, out + sealed, &n) != 1) {
    return Result::badRecordMac;
  }
  // The content type is the last byte that is not zero: zeros behind it
  // are padding (RFC 8446, 5.4).
  std::size_t end = sealed;
  while (end > 0 && out[end - 1] == 0) --end;
  if (end == 0) return Result::noContentType;
  if (end - 1 > largestPlaintext) return Result::tooLong;
  type = out[end - 1];
  length = end - 1;
  return Result::opened;
}

}  // namespace vorn::http
