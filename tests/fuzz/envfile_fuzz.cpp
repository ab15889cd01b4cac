// Parses arbitrary environment files and checks properties that must hold for
// every input: CR LF line ends change nothing, successful parses yield only
// well-formed names, failures carry one of the known error texts, and quoting
// for error texts always yields printable UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "envfile/EnvFile.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A byte that may appear in a name: ASCII letters and digits, "_", ".", the
// blank bytes and the ISO 8859-1 letters and numerals.
bool nameByte(unsigned char b) {
  if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) return true;
  switch (b) {
    case '_':
    case '.':
    case '\t':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0xAA:
    case 0xB2:
    case 0xB3:
    case 0xB5:
    case 0xB9:
    case 0xBA:
      return true;
    default:
      return (b >= 0xBC && b <= 0xBE) || (b >= 0xC0 && b != 0xD7 && b != 0xF7);
  }
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Valid UTF-8 (shortest forms, no surrogates, nothing past U+10FFFF) without
// any C0 or C1 control character.
bool printableUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return false;
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (len == 0 || b > 0xF4 || i + len > text.size()) return false;
    std::uint32_t cp = b & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    const std::uint32_t least = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x80 && cp <= 0x9F) return false;  // C1 controls are escaped too.
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::envfile;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ParseResult result = ParseEnvText(text);

  check(result.ok == result.error.empty());
  if (result.ok) {
    for (const auto& [name, value] : result.values) {
      check(!name.empty());
      check(name.find('=') == std::string::npos && name.find('\n') == std::string::npos);
      for (const char c : name) check(nameByte(static_cast<unsigned char>(c)));
    }
  } else {
    check(result.values.empty());
    check(startsWith(result.error, "unexpected character \"") ||
          startsWith(result.error, "unterminated quoted value ") ||
          result.error == "zero length string" ||
          startsWith(result.error, "variable references in the value of \""));
  }

  // Line feeds are folded before parsing, so the same text with CR LF line
  // ends must give the very same result, error text included.
  if (text.find('\r') == std::string_view::npos) {
    std::string crlf;
    crlf.reserve(text.size() * 2);
    for (const char c : text) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    const ParseResult again = ParseEnvText(crlf);
    check(again.ok == result.ok);
    check(again.values == result.values);
    check(again.error == result.error);
  }

  const std::string quoted = QuoteText(text);
  check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  check(printableUtf8(quoted));
  return 0;
}
