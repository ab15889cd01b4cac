#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/Asio.h"
#include "http/ClientHello.h"

namespace vorn::http {

// A certificate chain, leaf first, and its private key, shared by every
// handshake that presents it.
class ServerCertificate {
 public:
  // Reads the chain and the key from PEM text. Nothing, with the reason in
  // `error`, when either cannot be read or they do not belong together.
  static std::shared_ptr<const ServerCertificate> FromPem(std::string_view chainPem,
                                                          std::string_view keyPem,
                                                          std::string& error);
  ServerCertificate(X509* leaf, STACK_OF(X509) * chain, EVP_PKEY* key);
  ~ServerCertificate();
  ServerCertificate(const ServerCertificate&) = delete;
  ServerCertificate& operator=(const ServerCertificate&) = delete;

  // Makes this certificate the one the handshake of ssl presents.
  bool Use(SSL* ssl) const;

 private:
  X509* leaf_;
  STACK_OF(X509) * chain_;
  EVP_PKEY* key_;
};

// The outcome of choosing a certificate for a handshake: a certificate, or
// why there is none (the handshake then fails with an internal_error alert).
struct CertificateChoice {
  std::shared_ptr<const ServerCertificate> certificate;
  std::string error;
};

// Chooses the certificate for a handshake from its client hello. It runs on
// the connection's event loop and may wait as long as it needs (a certificate
// being obtained), without holding up any other connection.
using CertificateSelector = std::function<Task<CertificateChoice>(const ClientHelloInfo&)>;

// The TLS settings every connection of a TLS server shares: TLS 1.2 and 1.3
// only, and application protocols (ALPN) chosen in the server's order of
// preference. A client whose protocol list shares nothing with the server's
// fails its handshake with the no_application_protocol alert; a client that
// sends no list is served HTTP/1.1.
class TlsContext {
 public:
  // Reads a PEM certificate chain and its PEM private key. Throws
  // std::runtime_error naming the file and the reason when either cannot be
  // read or they do not belong together.
  static std::unique_ptr<TlsContext> FromFiles(const std::string& certFile,
                                               const std::string& keyFile,
                                               const std::vector<std::string>& protocols);

  // A context without a certificate yet, offering the given protocols.
  explicit TlsContext(const std::vector<std::string>& protocols);

  // The context itself: the one every handshake uses until Spread.
  SSL_CTX* Native() { return context_.get(); }

  // Gives each of `loops` event loops a copy of the context in an OpenSSL
  // library context of its own, so that their handshakes share none of the
  // locks and reference counts OpenSSL keeps per library context. The copies
  // share the session ticket keys: a client resumes on any loop. Without
  // another provider than OpenSSL's default (a FIPS provider, say, which only
  // the configuration file sets up), every loop goes on using this context.
  // Call once, before the loops serve; returns an error text or "".
  std::string Spread(std::size_t loops);

  // The context for handshakes on loop `loop`.
  SSL_CTX* ForLoop(std::size_t loop) {
    return copies_.empty() ? context_.get() : copies_[loop % copies_.size()].context.get();
  }

  // Chooses the certificate per handshake instead of one fixed certificate.
  // The choice may take up to `limit`.
  void SetCertificateSelector(CertificateSelector selector,
                              std::chrono::steady_clock::duration limit);
  const CertificateSelector& Selector() const { return selector_; }
  std::chrono::steady_clock::duration SelectorLimit() const { return selectorLimit_; }

 private:
  static int selectProtocol(SSL* ssl, const unsigned char** out, unsigned char* outLength,
                            const unsigned char* in, unsigned int inLength, void* arg);

  // The settings every copy of the context shares.
  void configure(SSL_CTX* ctx, OSSL_LIB_CTX* library);
  std::string loadFiles(SSL_CTX* ctx) const;

  // Destroyed context first, then its library context.
  struct Copy {
    std::unique_ptr<OSSL_LIB_CTX, decltype(&OSSL_LIB_CTX_free)> library{nullptr,
                                                                        &OSSL_LIB_CTX_free};
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context{nullptr, &SSL_CTX_free};
  };

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
  std::vector<Copy> copies_;
  // The files of a context made from files, which its copies load again.
  std::string certFile_;
  std::string keyFile_;
  // The offered protocols in wire form: each name behind its length byte.
  std::string alpnWire_;
  CertificateSelector selector_;
  std::chrono::steady_clock::duration selectorLimit_{};
};

}  // namespace vorn::http
