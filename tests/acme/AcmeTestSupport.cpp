/*
 * Builds keys, requests and certificates with OpenSSL and serves the certificates to validation
 * handshakes. The prepare hook stores a certificate under its host name, the TLS server's selector
 * looks it up by the server name of the handshake, and the cleanup hook removes it. Hooks and
 * selector can run on different threads, so the map and the digest list are used under the mutex
 * while the counters are atomic. Obtain drives the client's coroutine, and with it the hooks, on
 * the calling thread.
 */
#include "acme/AcmeTestSupport.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace vorn::acme::test {
namespace {

using namespace std::chrono_literals;

// The free function is part of the type, so the deleter holds no state and the pointer needs no
// second constructor argument.
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;

// The memory still belongs to the BIO and has no terminating zero, so it is copied by length
// before the caller frees the BIO.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return {data, static_cast<std::size_t>(length)};
}

std::string pemOf(X509* cert) {
  Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bioText(bio.get());
}

std::string pemOf(EVP_PKEY* key) {
  Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio.get());
}

}  // namespace

KeyPtr NewP256() {
  return {EVP_EC_gen("P-256"), EVP_PKEY_free};
}

std::shared_ptr<const http::ServerCertificate> ChallengeCertificate(const std::string& host,
                                                                    const std::string& digest) {
  KeyPtr key = NewP256();
  Owned<X509, X509_free> cert(X509_new());
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, ("DNS:" + host).c_str());
  // X509_add_ext stores a copy, so the extension made here must still be freed; -1 appends it.
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  // The extension's value is itself DER: an OCTET STRING of the 32 digest bytes.
  std::string value = std::string("\x04\x20", 2) + digest;
  Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> octets(ASN1_OCTET_STRING_new());
  ASN1_OCTET_STRING_set(octets.get(), reinterpret_cast<const unsigned char*>(value.data()),
                        static_cast<int>(value.size()));
  // The 1 accepts only the dotted number, not a name. In the next call, the 1 marks the extension
  // critical.
  Owned<ASN1_OBJECT, ASN1_OBJECT_free> oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1));
  X509_EXTENSION* acme = X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, octets.get());
  X509_add_ext(cert.get(), acme, -1);
  X509_EXTENSION_free(acme);
  // Signing comes last because the signature covers all fields and extensions set above.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  std::string error;
  return http::ServerCertificate::FromPem(pemOf(cert.get()), pemOf(key.get()), error);
}

std::string CsrFor(const std::string& host, EVP_PKEY* key) {
  Owned<X509_REQ, X509_REQ_free> request(X509_REQ_new());
  X509_REQ_set_version(request.get(), 0);
  X509_NAME* name = X509_REQ_get_subject_name(request.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
  X509_REQ_set_pubkey(request.get(), key);
  // A request has no extension field of its own; the list is packed into an attribute. That copies
  // the content, so the list and its element are freed afterwards.
  STACK_OF(X509_EXTENSION)* extensions = sk_X509_EXTENSION_new_null();
  sk_X509_EXTENSION_push(extensions, X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name,
                                                         ("DNS:" + host).c_str()));
  X509_REQ_add_extensions(request.get(), extensions);
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  X509_REQ_sign(request.get(), key, EVP_sha256());
  // With a null pointer, i2d allocates the buffer itself, and the caller has to release it with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int length = i2d_X509_REQ(request.get(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

Responder::Responder() {
  auto tls = std::make_unique<http::TlsContext>(std::vector<std::string>{"acme-tls/1"});
  tls->SetCertificateSelector(
      [this](const http::ClientHelloInfo& hello) -> http::Task<http::CertificateChoice> {
        std::lock_guard lock(mutex_);
        auto found = certificates_.find(hello.serverName);
        // The client must offer exactly this one protocol; a list that merely contains it gets no
        // certificate.
        if (hello.alpn != std::vector<std::string>{"acme-tls/1"} || found == certificates_.end()) {
          co_return http::CertificateChoice{nullptr, "no challenge certificate"};
        }
        // Counts handshakes that are given a certificate, whether or not the peer then accepts it;
        // refused ones leave the number unchanged.
        ++handshakes_;
        co_return http::CertificateChoice{found->second, ""};
      },
      std::chrono::seconds(10));
  http::ServerSettings settings;
  settings.threads = 1;
  server_ =
      std::make_unique<vorn::test::ServerFixture>(router_, settings, "127.0.0.1", std::move(tls));
}

ChallengeHooks Responder::Hooks(bool wrongDigest, std::string prepareError) {
  ChallengeHooks hooks;
  hooks.prepare = [this, wrongDigest, prepareError](const std::string& host,
                                                    std::string digest) -> Task<std::string> {
    // Counted before anything can fail, so a preparation that reports an error is included.
    ++prepares_;
    std::lock_guard lock(mutex_);
    // Recorded before the digest is altered below, so Digests() shows what the client passed in.
    digests_.push_back(digest);
    if (!prepareError.empty()) co_return prepareError;
    // Flipping one bit, say 0x41 to 0x40, keeps the length at 32, so the certificate stays well
    // formed and only the comparison of digests can fail.
    if (wrongDigest) digest[0] = static_cast<char>(digest[0] ^ 1);
    certificates_[host] = ChallengeCertificate(host, digest);
    co_return "";
  };
  hooks.cleanup = [this](const std::string& host) -> Task<void> {
    ++cleanups_;
    std::lock_guard lock(mutex_);
    certificates_.erase(host);
    co_return;
  };
  return hooks;
}

std::size_t Responder::Installed() {
  std::lock_guard lock(mutex_);
  return certificates_.size();
}

std::vector<std::string> Responder::Digests() {
  std::lock_guard lock(mutex_);
  return digests_;
}

ObtainResult Obtain(AcmeClient& client, const KeyPtr& accountKey, const ChallengeHooks& hooks,
                    const KeyPtr& certificateKey, const std::string& host) {
  boost::asio::io_context loop;
  ObtainResult result;
  // Stays in place if the coroutine ends by an exception, which `detached` discards, so such a run
  // cannot look like a success.
  result.error = "Obtain did not finish";
  boost::asio::co_spawn(
      loop,
      [&]() -> Task<void> {
        result = co_await client.Obtain(accountKey, host, CsrFor(host, certificateKey.get()), hooks,
                                        std::chrono::steady_clock::now() + 60s);
      },
      boost::asio::detached);
  // Returns once no work remains; until then the coroutine uses this frame's variables by
  // reference.
  loop.run();
  return result;
}

}  // namespace vorn::acme::test
