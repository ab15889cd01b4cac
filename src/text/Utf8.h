#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 as the node reads untrusted text: every byte that is not part of a
// valid sequence counts as one character, U+FFFD. (Decoders that replace a
// whole ill-formed subsequence with a single U+FFFD count differently, and
// positions in a text would then differ.)
namespace vorn::text {

inline constexpr char32_t ReplacementChar = 0xFFFD;

struct Decoded {
  char32_t cp;        // U+FFFD for a byte that starts no valid sequence.
  std::size_t width;  // Bytes consumed: 1 for an invalid byte.
};

// Decodes the character at pos (pos < text.size()). Overlong forms, surrogates
// and code points past U+10FFFF are invalid, and an invalid sequence consumes
// only its first byte.
Decoded DecodeUtf8(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of a code point.
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace vorn::text
