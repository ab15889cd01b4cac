// Checks the path helpers on arbitrary bytes: CleanPath yields a canonical,
// stable path, and EscapePath is undone exactly by UnescapePath.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/UrlPath.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool keptInPath(char c) {
  const std::string_view marks = "-._~!$&'()*+,;=:@/";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         marks.find(c) != std::string_view::npos;
}

bool isUpperHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string clean = vorn::http::CleanPath(input);
  check(!clean.empty() && clean.front() == '/');
  check(clean.find("//") == std::string::npos);
  const std::string padded = clean + "/";  // so that a last segment ends in "/" too
  check(padded.find("/./") == std::string::npos);
  check(padded.find("/../") == std::string::npos);
  check(vorn::http::CleanPath(clean) == clean);
  check(clean.size() <= input.size() + 1);
  // A trailing "/" survives exactly when the input had one and the result is not the root.
  if (clean != "/") check((clean.back() == '/') == (!input.empty() && input.back() == '/'));

  const std::string escaped = vorn::http::EscapePath(input);
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '%') {
      check(i + 2 < escaped.size() && isUpperHex(escaped[i + 1]) && isUpperHex(escaped[i + 2]));
      i += 2;
    } else {
      check(keptInPath(escaped[i]));
    }
  }
  std::string back;
  check(vorn::http::UnescapePath(escaped, back));
  check(back == input);

  // Unescaping either succeeds or leaves nothing behind; a success re-escapes
  // to text that decodes to the same bytes.
  std::string decoded = "stale";
  if (vorn::http::UnescapePath(input, decoded)) {
    std::string again;
    check(vorn::http::UnescapePath(vorn::http::EscapePath(decoded), again) && again == decoded);
  } else {
    check(decoded.empty());
  }
  return 0;
}
