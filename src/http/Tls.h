#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "http/Asio.h"

namespace vorn::http {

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
                                               std::vector<std::string> protocols);

  // A context without a certificate yet, offering the given protocols.
  explicit TlsContext(std::vector<std::string> protocols);

  net::ssl::context& Native() { return context_; }

 private:
  static int selectProtocol(SSL* ssl, const unsigned char** out, unsigned char* outLength,
                            const unsigned char* in, unsigned int inLength, void* arg);

  net::ssl::context context_;
  // The offered protocols in wire form: each name behind its length byte.
  std::string alpnWire_;
};

}  // namespace vorn::http
