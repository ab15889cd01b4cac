#include "autocert/ServerName.h"

#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include <memory>

namespace vorn::autocert {
namespace {

struct IdnaClose {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// The processor is immutable once opened and ICU allows concurrent use of one
// UIDNA object, so every thread shares a single instance.
const UIDNA* processor() {
  static const std::unique_ptr<UIDNA, IdnaClose> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, IdnaClose> opened(
        uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI |
                            UIDNA_CHECK_CONTEXTJ,
                        &status));
    if (U_FAILURE(status)) opened.reset();
    return opened;
  }();
  return idna.get();
}

// ICU reports label and name lengths among its errors; those belong to the DNS
// length check, which is off. Hyphen errors (leading, trailing, "--" in the
// third and fourth place) always stay on.
constexpr uint32_t lengthErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

}  // namespace

NormalisedName NormaliseServerName(std::string_view serverName) {
  NormalisedName result;
  if (serverName.empty()) {
    result.error = "autocert: missing server name";
    return result;
  }
  while (!serverName.empty() && serverName.front() == '.') serverName.remove_prefix(1);
  while (!serverName.empty() && serverName.back() == '.') serverName.remove_suffix(1);
  if (serverName.find('.') == std::string_view::npos) {
    result.error = "autocert: server name has too few labels";
    return result;
  }
  const UIDNA* idna = processor();
  if (idna == nullptr) {
    result.error = "autocert: host name processor unavailable";
    return result;
  }
  // An ASCII result is never longer than four times its UTF-8 input plus the
  // "xn--" prefixes; one retry with the size ICU asks for covers the rest.
  std::string out(serverName.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length =
        uidna_nameToASCII_UTF8(idna, serverName.data(), static_cast<int32_t>(serverName.size()),
                               out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~lengthErrors) != 0) {
      result.error = "autocert: server name contains an invalid character";
      return result;
    }
    out.resize(static_cast<std::size_t>(length));
    result.name = std::move(out);
    return result;
  }
  result.error = "autocert: server name contains an invalid character";
  return result;
}

}  // namespace vorn::autocert
