/*
 * Converts between an entry's file text and a key with its certificate chain. ParseEntry splits
 * the text and passes the pieces to CheckEntry, which also takes newly obtained ones, so both go
 * through the same tests. CheckEntry builds the ServerCertificate only after the tests have
 * passed. EncodeEntry writes the blocks in the order ParseEntry expects.
 */
#include "autocert/Entry.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>

#include "autocert/Pem.h"

namespace vorn::autocert {
namespace {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

EntryRead absent(std::string why) {
  EntryRead read;
  read.status = EntryStatus::Absent;
  read.error = std::move(why);
  return read;
}

// Gives null for bytes that do not parse and also when more bytes follow the certificate, since
// d2i_X509 advances p only to the certificate's end.
X509Ptr parseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  return cert;
}

std::optional<SystemClock::time_point> toTimePoint(const ASN1_TIME* time) {
  struct tm parts = {};
  if (ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
  // The clock counts nanoseconds and ends in 2262, while a certificate may say 9999-12-31 for
  // "no well-defined expiration" (RFC 5280): such times are read as the year 2200.
  constexpr std::time_t latest = 7258118400;  // 2200-01-01 00:00:00 UTC
  // The mirrored bound, about the year 1740, keeps very early dates within the clock's range as
  // well.
  constexpr std::time_t earliest = -latest;
  return SystemClock::from_time_t(std::clamp(timegm(&parts), earliest, latest));
}

}  // namespace

EntryRead CheckEntry(KeyPtr key, std::vector<std::string> chainDer, const std::string& host,
                     std::optional<KeyType> type, SystemClock::time_point now) {
  if (chainDer.empty()) return absent("no certificate in the entry");
  std::vector<X509Ptr> chain;
  for (const auto& der : chainDer) {
    X509Ptr cert = parseCertificate(der);
    if (!cert) {
      ERR_clear_error();
      return absent("a certificate of the chain cannot be read");
    }
    chain.push_back(std::move(cert));
  }
  X509* leaf = chain.front().get();
  auto notBefore = toTimePoint(X509_get0_notBefore(leaf));
  auto notAfter = toTimePoint(X509_get0_notAfter(leaf));
  if (!notBefore || !notAfter) return absent("the certificate's validity cannot be read");
  // Both ends count as valid: a `now` equal to notBefore or notAfter passes.
  if (now < *notBefore) return absent("the certificate is not valid yet");
  if (now > *notAfter) return absent("the certificate has expired");
  if (X509_check_host(leaf, host.data(), host.size(), 0, nullptr) != 1) {
    ERR_clear_error();
    return absent("the certificate is not valid for " + host);
  }
  if (X509_check_private_key(leaf, key.get()) != 1) {
    ERR_clear_error();
    return absent("the certificate does not belong to the private key");
  }
  KeyKind kind = KindOf(key.get());
  // Without a requested type, both supported kinds pass. With one, the kind must match, so an RSA
  // key is refused under KeyType::Ecdsa.
  bool typeOk = type ? (*type == KeyType::Ecdsa ? kind == KeyKind::EcdsaP256 : kind == KeyKind::Rsa)
                     : kind != KeyKind::Other;
  if (!typeOk) return absent("the key is of another type");

  // The stack is a raw pointer that owns what is pushed, so the failure paths below must free it
  // together with its certificates.
  STACK_OF(X509)* intermediates = sk_X509_new_null();
  if (intermediates == nullptr) return absent("out of memory");
  for (std::size_t i = 1; i < chain.size(); ++i) {
    // Release comes only after a successful push: when the push fails, the certificate still
    // belongs to chain[i], which frees it.
    if (sk_X509_push(intermediates, chain[i].get()) == 0) {
      sk_X509_pop_free(intermediates, X509_free);
      return absent("out of memory");
    }
    chain[i].release();
  }
  // The ServerCertificate is given a raw key pointer while entry.key keeps its own hold, so the
  // key needs a second reference first.
  if (EVP_PKEY_up_ref(key.get()) != 1) {
    sk_X509_pop_free(intermediates, X509_free);
    return absent("out of memory");
  }
  EntryRead read;
  read.status = EntryStatus::Valid;
  read.entry.certificate = std::make_shared<const http::ServerCertificate>(
      chain.front().release(), intermediates, key.get());
  read.entry.key = std::move(key);
  read.entry.chainDer = std::move(chainDer);
  read.entry.notBefore = *notBefore;
  read.entry.notAfter = *notAfter;
  return read;
}

EntryRead ParseEntry(std::string_view text, const std::string& host, std::optional<KeyType> type,
                     SystemClock::time_point now) {
  // DecodePem moves text past the block it returns, so the later calls go on with the chain.
  auto keyBlock = DecodePem(text);
  if (!keyBlock || keyBlock->type.find("PRIVATE") == std::string::npos) {
    return absent("the entry does not start with a private key");
  }
  KeyPtr key = ParsePrivateKey(keyBlock->der);
  // The decoded private key is wiped as soon as parsing is done, whether it succeeded or not.
  OPENSSL_cleanse(keyBlock->der.data(), keyBlock->der.size());
  // ParsePrivateKey also gives null for a readable key of an unsupported kind, such as P-384, so
  // that is an Error too. A supported key of the wrong type becomes Absent in CheckEntry.
  if (!key) {
    EntryRead read;
    read.status = EntryStatus::Error;
    read.error = "autocert: the private key of the cached entry cannot be read";
    return read;
  }
  std::vector<std::string> chain;
  // Each round consumes one block, so the loop ends with the text.
  while (auto block = DecodePem(text)) chain.push_back(std::move(block->der));
  // An entry with a key but no certificates passes here and is refused by CheckEntry.
  if (!text.empty()) return absent("text after the last certificate");
  return CheckEntry(std::move(key), std::move(chain), host, type, now);
}

std::string EncodeEntry(EVP_PKEY* key, const std::vector<std::string>& chainDer) {
  std::string text = PrivateKeyPem(key);
  // Stop here, or the text would hold a chain without its key.
  if (text.empty()) return {};
  for (const auto& der : chainDer) text += EncodePem("CERTIFICATE", der);
  return text;
}

}  // namespace vorn::autocert
