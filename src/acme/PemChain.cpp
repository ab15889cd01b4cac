/*
 * Turns PEM text into a list of DER certificates, accepting the text only as a whole.
 * SplitPemChain finds the blocks and the white space between them, and blockDer decodes each block
 * and checks that it is one X.509 certificate. A failure at any block returns an empty list with
 * an error, so a partial chain is never handed out.
 */
#include "acme/PemChain.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace vorn::acme {
namespace {

constexpr std::string_view Begin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view End = "-----END CERTIFICATE-----";

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The DER bytes of one PEM certificate block; "" when it is none.
std::string blockDer(std::string_view block) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(block.data(), static_cast<int>(block.size())), &BIO_free);
  if (!bio) return {};
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) return {};
  std::string der;
  // A block with header lines, such as an encrypted one, is refused too. der then stays empty and
  // d2i_X509 below fails on zero bytes, while the three buffers are freed on either path.
  if (std::string_view(name) == "CERTIFICATE" && header[0] == '\0') {
    der.assign(reinterpret_cast<char*>(data), static_cast<std::size_t>(length));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  // The bytes must be one certificate and nothing after it.
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves `in` past what it parsed, so `in` short of the end of der means trailing bytes.
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &in, static_cast<long>(der.size())), &X509_free);
  if (!cert || in != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return {};
  return der;
}

}  // namespace

PemChain SplitPemChain(std::string_view pem) {
  // Checked first, which also keeps each block's size within the int that BIO_new_mem_buf takes.
  if (pem.size() > MaxChainBytes) {
    return {{}, "certificate chain is longer than " + std::to_string(MaxChainBytes) + " bytes"};
  }
  PemChain chain;
  std::size_t at = 0;
  // Each round consumes one block, and there are at most MaxChainCertificates
  // of them, so the loop ends after MaxChainCertificates + 1 rounds at most.
  while (true) {
    while (at < pem.size() && isSpace(pem[at])) ++at;
    if (at == pem.size()) break;
    if (pem.substr(at, Begin.size()) != Begin) {
      return {{}, "certificate chain holds something other than certificates"};
    }
    std::size_t end = pem.find(End, at + Begin.size());
    if (end == std::string_view::npos) return {{}, "certificate chain has an unfinished block"};
    end += End.size();
    // Checked before decoding, so a sixth block is refused without being parsed.
    if (chain.der.size() == MaxChainCertificates) {
      return {{},
              "certificate chain has more than " + std::to_string(MaxChainCertificates) +
                  " certificates"};
    }
    std::string der = blockDer(pem.substr(at, end - at));
    if (der.empty()) return {{}, "certificate chain holds a block that is no certificate"};
    chain.der.push_back(std::move(der));
    at = end;
  }
  if (chain.der.empty()) return {{}, "certificate chain is empty"};
  return chain;
}

}  // namespace vorn::acme
