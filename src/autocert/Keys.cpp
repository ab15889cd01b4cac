/*
 * Generates, classifies, encodes and parses private keys and builds certificate requests with
 * OpenSSL. KindOf decides which keys are supported, and PrivateKeyPem and ParsePrivateKey both
 * rely on it, so they take only RSA and P-256 keys. Failure is reported as a null key or an empty
 * string.
 */
#include "autocert/Keys.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "autocert/Pem.h"

namespace vorn::autocert {
namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using X509ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using ExtensionsPtr =
    std::unique_ptr<STACK_OF(X509_EXTENSION), decltype([](STACK_OF(X509_EXTENSION) * s) {
                      sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
                    })>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Takes over the caller's reference, so the key must not be freed separately afterwards.
KeyPtr own(EVP_PKEY* key) {
  return KeyPtr(key, EVP_PKEY_free);
}

}  // namespace

KeyPtr GenerateKey(KeyType type) {
  // The RSA size passes through variadic arguments and is read as a size_t, so a plain int literal
  // would be wrong here.
  EVP_PKEY* key = type == KeyType::Ecdsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                         : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  ERR_clear_error();
  if (key == nullptr) return nullptr;
  return own(key);
}

KeyKind KindOf(EVP_PKEY* key) {
  if (key == nullptr) return KeyKind::Other;
  // The modulus size is not looked at: a 4096-bit key counts as Rsa just like a 2048-bit one.
  if (EVP_PKEY_is_a(key, "RSA")) return KeyKind::Rsa;
  if (EVP_PKEY_is_a(key, "EC")) {
    char group[64] = {};
    std::size_t length = 0;
    // OpenSSL reports P-256 under the name prime256v1. Other curves, and keys without a named
    // group, end as Other.
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) == 1 &&
        std::string_view(group, length) == "prime256v1") {
      return KeyKind::EcdsaP256;
    }
  }
  return KeyKind::Other;
}

std::string PrivateKeyPem(EVP_PKEY* key) {
  KeyKind kind = KindOf(key);
  if (kind == KeyKind::Other) return {};
  // i2d_PrivateKey writes the type-specific form: SEC 1 for EC, PKCS #1 for RSA.
  unsigned char* der = nullptr;
  // With der null, the call allocates the buffer, which is wiped as it is freed below.
  int length = i2d_PrivateKey(key, &der);
  if (length <= 0) {
    ERR_clear_error();
    return {};
  }
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_clear_free(der, static_cast<std::size_t>(length));
  std::string pem = EncodePem(kind == KeyKind::Rsa ? "RSA PRIVATE KEY" : "EC PRIVATE KEY", bytes);
  // bytes is a second copy of the private key, so it is wiped too; the returned text still holds
  // the key.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return pem;
}

KeyPtr ParsePrivateKey(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_AutoPrivateKey recognises PKCS #8 as well as the type-specific forms.
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  // Recognising the format can mean trying several, and a failed try may leave errors even when
  // another succeeds.
  ERR_clear_error();
  if (key == nullptr) return nullptr;
  // Owned before the kind test, so that a refused key is freed.
  KeyPtr owned = own(key);
  if (KindOf(key) == KeyKind::Other) return nullptr;
  return owned;
}

// The request carries the public half of the key and is signed with the private half, so a
// certificate issued for it works only with this same key.
std::string BuildCsr(EVP_PKEY* key, const std::string& host) {
  X509ReqPtr request(X509_REQ_new());
  if (!request || X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_pubkey(request.get(), key) != 1) {
    ERR_clear_error();
    return {};
  }
  X509_NAME* subject = X509_REQ_get_subject_name(request.get());
  if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1,
                                 0) != 1) {
    ERR_clear_error();
    return {};
  }
  std::string san = "DNS:" + host;
  ExtensionPtr altNames(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str()));
  ExtensionsPtr extensions(sk_X509_EXTENSION_new_null());
  if (!altNames || !extensions || sk_X509_EXTENSION_push(extensions.get(), altNames.get()) == 0) {
    ERR_clear_error();
    return {};
  }
  // The stack has owned the extension since the push, so without the release it would be freed
  // twice. Releasing before the push would leak it if the push failed.
  altNames.release();
  // The signature covers the extensions, so they must be added first. X509_REQ_sign returns the
  // signature's length rather than 1.
  if (X509_REQ_add_extensions(request.get(), extensions.get()) != 1 ||
      X509_REQ_sign(request.get(), key, EVP_sha256()) <= 0) {
    ERR_clear_error();
    return {};
  }
  unsigned char* der = nullptr;
  int length = i2d_X509_REQ(request.get(), &der);
  if (length <= 0) {
    ERR_clear_error();
    return {};
  }
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

}  // namespace vorn::autocert
