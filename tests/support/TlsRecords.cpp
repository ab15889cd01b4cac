#include "support/TlsRecords.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <stdexcept>

namespace vorn::test {

namespace {

bool isSha384(std::uint16_t suite) {
  return suite == 0x1302;
}

// HKDF-Expand-Label with an empty context, by OpenSSL's TLS 1.3 KDF.
std::string expandLabel(std::uint16_t suite, const std::string& secret, const char* label,
                        std::size_t size) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS13-KDF", nullptr);
  EVP_KDF_CTX* context = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (context == nullptr) throw std::runtime_error("no TLS13-KDF");
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  std::string prefix = "tls13 ";
  std::string name = label;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                       const_cast<char*>(isSha384(suite) ? "SHA384" : "SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PREFIX, prefix.data(), prefix.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_LABEL, name.data(), name.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_DATA, prefix.data(), 0),
      OSSL_PARAM_construct_end(),
  };
  std::string out(size, '\0');
  int derived = EVP_KDF_derive(context, reinterpret_cast<unsigned char*>(out.data()), size, params);
  EVP_KDF_CTX_free(context);
  if (derived != 1) throw std::runtime_error("TLS13-KDF failed");
  return out;
}

const char* cipherName(std::uint16_t suite) {
  switch (suite) {
    case 0x1301:
      return "AES-128-GCM";
    case 0x1302:
      return "AES-256-GCM";
    case 0x1303:
      return "ChaCha20-Poly1305";
    default:
      return nullptr;
  }
}

}  // namespace

std::unique_ptr<ClientRecords> ClientRecords::FromSecret(std::uint16_t suite,
                                                         std::string_view secret,
                                                         std::uint64_t sequence) {
  if (cipherName(suite) == nullptr) return nullptr;
  std::unique_ptr<ClientRecords> records(new ClientRecords());
  records->suite_ = suite;
  records->secret_ = secret;
  records->context_ = EVP_CIPHER_CTX_new();
  records->setKeys();
  records->sequence_ = sequence;
  return records;
}

ClientRecords::~ClientRecords() {
  EVP_CIPHER_CTX_free(context_);
}

void ClientRecords::setKeys() {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, cipherName(suite_), nullptr);
  key_ = expandLabel(suite_, secret_, "key",
                     static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher)));
  iv_ = expandLabel(suite_, secret_, "iv", 12);
  int initialised = EVP_EncryptInit_ex(
      context_, cipher, nullptr, reinterpret_cast<const unsigned char*>(key_.data()), nullptr);
  EVP_CIPHER_free(cipher);
  if (initialised != 1) throw std::runtime_error("cannot set the client's keys");
  sequence_ = 0;
}

void ClientRecords::Update() {
  secret_ = expandLabel(suite_, secret_, "traffic upd", secret_.size());
  setKeys();
}

std::string ClientRecords::Inner(std::string_view content, std::uint8_t type, std::size_t padding) {
  std::string inner(content);
  inner += static_cast<char>(type);
  inner.append(padding, '\0');
  return inner;
}

std::string ClientRecords::Seal(std::string_view inner) {
  std::string record(5 + inner.size() + 16, '\0');
  std::size_t body = inner.size() + 16;
  record[0] = 23;
  record[1] = 3;
  record[2] = 3;
  record[3] = static_cast<char>(body >> 8);
  record[4] = static_cast<char>(body & 0xff);
  unsigned char nonce[12];
  for (std::size_t i = 0; i < 12; ++i) nonce[i] = static_cast<unsigned char>(iv_[i]);
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<unsigned char>(sequence_ >> (8 * i));
  ++sequence_;
  auto* out = reinterpret_cast<unsigned char*>(record.data());
  int n = 0;
  if (EVP_EncryptInit_ex(context_, nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_EncryptUpdate(context_, nullptr, &n, out, 5) != 1 ||
      EVP_EncryptUpdate(context_, out + 5, &n, reinterpret_cast<const unsigned char*>(inner.data()),
                        static_cast<int>(inner.size())) != 1 ||
      EVP_EncryptFinal_ex(context_, out + 5 + inner.size(), &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(context_, EVP_CTRL_AEAD_GET_TAG, 16, out + 5 + inner.size()) != 1) {
    throw std::runtime_error("cannot seal a client record");
  }
  return record;
}

void ClientSecretLog::Callback(const SSL* ssl, const char* line) {
  auto* log = static_cast<ClientSecretLog*>(SSL_get_app_data(ssl));
  std::string_view text(line);
  constexpr std::string_view label = "CLIENT_TRAFFIC_SECRET_0 ";
  if (log == nullptr || !text.starts_with(label)) return;
  text.remove_prefix(text.rfind(' ') + 1);
  log->secret.clear();
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    log->secret += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  }
}

}  // namespace vorn::test
