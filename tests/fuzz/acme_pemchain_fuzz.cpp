// Splits arbitrary certificate downloads into their certificates. Checks that a split fails
// exactly when it says why, and that what it accepts keeps to the limits (1 to 5 certificates,
// at most 5,401,755 bytes of text), each part being one whole DER certificate that makes up the
// same chain again when encoded as PEM.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "acme/PemChain.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The PEM block of the very bytes accepted. OpenSSL's own encoding of the
// certificate would not do: it reads some encodings that are not DER (a
// constructed form of a primitive parameter, say) and writes them back in DER,
// so its text could hold other bytes than those the split gave.
std::string pemOf(const std::string& der) {
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &in, static_cast<long>(der.size())), &X509_free);
  check(cert != nullptr);
  // The DER must be the whole certificate: nothing left over.
  check(in == reinterpret_cast<const unsigned char*>(der.data()) + der.size());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  check(bio && PEM_write_bio(bio.get(), "CERTIFICATE", "",
                             reinterpret_cast<const unsigned char*>(der.data()),
                             static_cast<long>(der.size())) > 0);
  char* text = nullptr;
  long length = BIO_get_mem_data(bio.get(), &text);
  return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::acme;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const PemChain chain = SplitPemChain(text);
  check(chain.der.empty() != chain.error.empty());
  if (chain.der.empty()) return 0;
  check(chain.der.size() <= MaxChainCertificates);
  check(text.size() <= MaxChainBytes);
  std::string again;
  for (const std::string& der : chain.der) again += pemOf(der);
  const PemChain reread = SplitPemChain(again);
  check(reread.error.empty() && reread.der == chain.der);
  return 0;
}
