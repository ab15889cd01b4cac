/*
 * Builds a short-lived self-signed certificate that carries the key authorization digest, in a
 * single call that keeps no state. MakeChallengeCertificate makes a fresh key, fills in the
 * certificate through one chain of steps, signs it and encodes it to DER. The chain stops at the
 * first step that fails, and key and der are set together at the end, so a caller gets both or
 * neither.
 */
#include "autocert/ChallengeCertificate.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace vorn::autocert {
namespace {

// The free function is a template argument, so the smart pointers need not store it.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using OctetPtr =
    std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;

constexpr std::size_t digestSize = 32;
constexpr auto lifetime = std::chrono::hours(24);

// Builds an extension from OpenSSL's configuration syntax and appends it. X509_add_ext stores a
// copy, so the local extension is still freed here.
bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are the same certificate because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

// id-pe-acmeIdentifier: the extension value is the DER OCTET STRING that holds the
// digest, itself wrapped in the extension's own OCTET STRING.
bool addAcmeIdentifier(X509* cert, const std::string& digest) {
  // The 1 accepts only the dotted number form, not names.
  ObjectPtr oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1));
  OctetPtr inner(ASN1_OCTET_STRING_new());
  if (!oid || !inner ||
      ASN1_OCTET_STRING_set(inner.get(), reinterpret_cast<const unsigned char*>(digest.data()),
                            static_cast<int>(digest.size())) != 1) {
    return false;
  }
  unsigned char* der = nullptr;
  // With der null, the call allocates the buffer, which is freed below. A 32-byte digest encodes
  // to 34 bytes: tag 0x04, length 0x20, then the digest.
  int length = i2d_ASN1_OCTET_STRING(inner.get(), &der);
  if (length <= 0) return false;
  OctetPtr value(ASN1_OCTET_STRING_new());
  bool ok = value && ASN1_OCTET_STRING_set(value.get(), der, length) == 1;
  OPENSSL_free(der);
  if (!ok) return false;
  // The 1 marks the extension critical. The value is copied into the extension, so oid and value
  // are still freed here.
  ExtensionPtr extension(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, value.get()));
  return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

}  // namespace

ChallengeCertificate MakeChallengeCertificate(const std::string& host,
                                              const std::string& keyAuthorizationDigest,
                                              std::chrono::system_clock::time_point now) {
  ChallengeCertificate result;
  // The digest is expected as raw bytes; its 64-character hex form would be refused.
  if (keyAuthorizationDigest.size() != digestSize) return result;
  KeyPtr key = GenerateKey(KeyType::Ecdsa);
  X509Ptr cert(X509_new());
  if (!key || !cert) return result;
  time_t notBefore = std::chrono::system_clock::to_time_t(now);
  time_t notAfter = std::chrono::system_clock::to_time_t(now + lifetime);
  std::string san = "DNS:" + host;
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The order matters in two places: the issuer is a copy of the subject name and so must follow
  // the common name, and the signature covers the other fields and so comes last. X509_sign
  // returns the signature's length, hence the test for more than 0.
  bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
            ASN1_TIME_set(X509_getm_notBefore(cert.get()), notBefore) != nullptr &&
            ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfter) != nullptr &&
            X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1,
                                       0) == 1 &&
            X509_set_issuer_name(cert.get(), name) == 1 &&
            X509_set_pubkey(cert.get(), key.get()) == 1 &&
            addExtension(cert.get(), NID_key_usage, "digitalSignature,keyEncipherment") &&
            addExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
            addExtension(cert.get(), NID_basic_constraints, "CA:FALSE") &&
            addExtension(cert.get(), NID_subject_alt_name, san.c_str()) &&
            addAcmeIdentifier(cert.get(), keyAuthorizationDigest) &&
            X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  unsigned char* der = nullptr;
  int length = ok ? i2d_X509(cert.get(), &der) : 0;
  // Failed calls leave entries in the thread's OpenSSL error queue, where a later TLS call on the
  // same thread could take them for its own.
  ERR_clear_error();
  if (length <= 0) return result;
  result.der.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  result.key = std::move(key);
  return result;
}

}  // namespace vorn::autocert
