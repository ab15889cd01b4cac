#include "http/Tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "http/TlsStream.h"

namespace vorn::http {
namespace {

// Takes the newest entry of the thread's OpenSSL error queue and empties the queue, so that a
// later failure is not explained by an old entry. Some codes have no reason text, hence the second
// fallback.
std::string lastOpenSslError() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "unknown error";
}

// Whether the default library context draws on no other provider than
// OpenSSL's default one. A library context of the node's own, which loads no
// configuration file, then offers exactly the same algorithms.
bool onlyDefaultProvider() {
  bool others = false;
  OSSL_PROVIDER_do_all(
      nullptr,
      [](OSSL_PROVIDER* provider, void* data) {
        if (std::string_view(OSSL_PROVIDER_get0_name(provider)) != "default") {
          *static_cast<bool*>(data) = true;
        }
        return 1;
      },
      &others);
  return !others;
}

}  // namespace

// Takes over the caller's references without raising their counts; the destructor drops them.
ServerCertificate::ServerCertificate(X509* leaf, STACK_OF(X509) * chain, EVP_PKEY* key)
    : leaf_(leaf), chain_(chain), key_(key) {}

ServerCertificate::~ServerCertificate() {
  X509_free(leaf_);
  sk_X509_pop_free(chain_, X509_free);
  EVP_PKEY_free(key_);
}

std::shared_ptr<const ServerCertificate> ServerCertificate::FromPem(std::string_view chainPem,
                                                                    std::string_view keyPem,
                                                                    std::string& error) {
  ERR_clear_error();
  // The BIO reads the caller's bytes in place, without a copy.
  std::unique_ptr<BIO, decltype(&BIO_free)> chainBio(
      BIO_new_mem_buf(chainPem.data(), static_cast<int>(chainPem.size())), &BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
      BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> leaf(
      PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!leaf) {
    error = "tls: no certificate in PEM data";
    return nullptr;
  }
  auto freeChain = [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); };
  std::unique_ptr<STACK_OF(X509), decltype(freeChain)> chain(sk_X509_new_null(), freeChain);
  // Reading goes on where the leaf ended: three certificates in the text give a leaf and a chain
  // of two, a single one gives an empty chain.
  while (X509* next = PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr)) {
    sk_X509_push(chain.get(), next);
  }
  ERR_clear_error();  // The end of the chain reads as an error.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) {
    error = "tls: no private key in PEM data: " + lastOpenSslError();
    return nullptr;
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    error = "tls: private key does not match public key";
    ERR_clear_error();
    return nullptr;
  }
  return std::make_shared<const ServerCertificate>(leaf.release(), chain.release(), key.release());
}

// The final 1 lets this certificate replace one already set on the connection. OpenSSL takes its
// own references, so the connection does not depend on this object's lifetime afterwards.
bool ServerCertificate::Use(SSL* ssl) const {
  return SSL_use_cert_and_key(ssl, leaf_, key_, chain_, 1) == 1;
}

TlsContext::TlsContext(const std::vector<std::string>& protocols)
    : context_(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free) {
  if (!context_) throw std::runtime_error("tls: cannot make a context: " + lastOpenSslError());
  for (const auto& p : protocols) {
    alpnWire_.push_back(static_cast<char>(p.size()));
    alpnWire_.append(p);
  }
  configure(context_.get(), nullptr);
}

void TlsContext::configure(SSL_CTX* ctx, OSSL_LIB_CTX* library) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A client that closes its side without close_notify ends the stream like
  // one that sends it: HTTP's own framing tells a cut body from a whole one,
  // and the connection stays usable for the answer (OpenSSL would otherwise
  // refuse every later write).
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Idle keep-alive connections should not hold OpenSSL's record buffers.
  //
  // The chain sent is the one loaded with the certificate: OpenSSL would
  // otherwise try to build one from the context's trust store in every
  // handshake whose certificate came without a chain, and a server's store
  // is empty, so the attempt only costs.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_NO_AUTO_CHAIN);
  // One TLS 1.3 session ticket per handshake rather than OpenSSL's two:
  // each costs about 6 % of a full handshake (its key derivation, its
  // sealing and the session's encoding), and one lets the client resume its
  // next connection, which brings a new ticket in turn.
  // A speed test's parallel connections open together, before any ticket
  // could be used.
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_set_alpn_select_cb(ctx, &TlsContext::selectProtocol, this);
  if (selector_) SSL_CTX_set_client_hello_cb(ctx, &TlsStream::OnClientHello, nullptr);
  TlsStream::PrepareContext(ctx, library);
}

// OpenSSL calls this when the client sends an ALPN list. With h2 before http/1.1 on the server, a
// client listing them the other way round still gets h2.
int TlsContext::selectProtocol(SSL* /*ssl*/, const unsigned char** out, unsigned char* outLength,
                               const unsigned char* in, unsigned int inLength, void* arg) {
  const auto* self = static_cast<const TlsContext*>(arg);
  unsigned char* chosen = nullptr;
  // The first protocol of the server's list that the client offers too.
  int result = SSL_select_next_proto(
      &chosen, outLength, reinterpret_cast<const unsigned char*>(self->alpnWire_.data()),
      static_cast<unsigned int>(self->alpnWire_.size()), in, inLength);
  // Without a match OpenSSL may still point chosen at a fallback, so the result decides, not the
  // pointer.
  if (result != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

void TlsContext::SetCertificateSelector(CertificateSelector selector,
                                        std::chrono::steady_clock::duration limit) {
  selector_ = std::move(selector);
  selectorLimit_ = limit;
  // The handshake stops at the client hello until the certificate is chosen.
  SSL_CTX_set_client_hello_cb(context_.get(), &TlsStream::OnClientHello, nullptr);
  for (auto& copy : copies_) {
    SSL_CTX_set_client_hello_cb(copy.context.get(), &TlsStream::OnClientHello, nullptr);
  }
}

std::string TlsContext::loadFiles(SSL_CTX* ctx) const {
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile_.c_str()) != 1) {
    return "tls: cannot load certificate file " + certFile_ + ": " + lastOpenSslError();
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile_.c_str(), SSL_FILETYPE_PEM) != 1) {
    return "tls: cannot load key file " + keyFile_ + ": " + lastOpenSslError();
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return "tls: private key does not match public key: " + lastOpenSslError();
  }
  return {};
}

std::unique_ptr<TlsContext> TlsContext::FromFiles(const std::string& certFile,
                                                  const std::string& keyFile,
                                                  const std::vector<std::string>& protocols) {
  auto tls = std::make_unique<TlsContext>(protocols);
  tls->certFile_ = certFile;
  tls->keyFile_ = keyFile;
  std::string error = tls->loadFiles(tls->context_.get());
  if (!error.empty()) throw std::runtime_error(error);
  return tls;
}

std::string TlsContext::Spread(std::size_t loops) {
  if (!copies_.empty() || !onlyDefaultProvider()) return {};
  // The ticket keys OpenSSL drew for this context: a ticket that one loop
  // issued opens on every other.
  // (A key name, an HMAC key and an AES key: a length given with no buffer
  // asks for their size.)
  long keysSize = SSL_CTX_get_tlsext_ticket_keys(context_.get(), nullptr, 0);
  std::vector<unsigned char> ticketKeys(keysSize > 0 ? static_cast<std::size_t>(keysSize) : 0);
  if (ticketKeys.empty() ||
      SSL_CTX_get_tlsext_ticket_keys(context_.get(), ticketKeys.data(), ticketKeys.size()) != 1) {
    return "tls: cannot read the session ticket keys: " + lastOpenSslError();
  }
  const long cacheSize = SSL_CTX_sess_get_cache_size(context_.get());
  std::vector<Copy> copies(loops);
  std::string error;
  for (auto& copy : copies) {
    copy.library.reset(OSSL_LIB_CTX_new());
    if (copy.library) {
      copy.context.reset(SSL_CTX_new_ex(copy.library.get(), nullptr, TLS_server_method()));
    }
    if (!copy.context) {
      error = "tls: cannot make a context: " + lastOpenSslError();
      break;
    }
    configure(copy.context.get(), copy.library.get());
    // The loops' session caches (TLS 1.2 sessions without a ticket) hold no
    // more together than the one context would alone (0: no limit).
    if (cacheSize > 0) {
      SSL_CTX_sess_set_cache_size(copy.context.get(),
                                  std::max<long>(1, cacheSize / static_cast<long>(loops)));
    }
    if (!certFile_.empty()) {
      error = loadFiles(copy.context.get());
      // The files were read again: they must still hold what the node
      // started with.
      if (error.empty() && X509_cmp(SSL_CTX_get0_certificate(copy.context.get()),
                                    SSL_CTX_get0_certificate(context_.get())) != 0) {
        error = "tls: certificate file " + certFile_ + " changed while the node started";
      }
      if (!error.empty()) break;
    }
    if (SSL_CTX_set_tlsext_ticket_keys(copy.context.get(), ticketKeys.data(), ticketKeys.size()) !=
        1) {
      error = "tls: cannot set the session ticket keys: " + lastOpenSslError();
      break;
    }
  }
  OPENSSL_cleanse(ticketKeys.data(), ticketKeys.size());
  if (error.empty()) copies_ = std::move(copies);
  return error;
}

}  // namespace vorn::http
