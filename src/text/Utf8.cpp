/*
 * Converts between UTF-8 bytes and code points, one character per call and without kept state.
 * When decoding, the lead byte fixes the sequence length and the range of the second byte. Every
 * failure has width 1, so a caller that advances by the width still moves on and looks at the
 * following bytes afresh.
 */
#include "text/Utf8.h"

namespace vorn::text {

Decoded DecodeUtf8(std::string_view text, std::size_t pos) {
  const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned lead = byteAt(pos);
  if (lead < 0x80) return {lead, 1};
  std::size_t tail = 0;
  unsigned low = 0x80;  // Allowed range of the first continuation byte.
  unsigned high = 0xBF;
  char32_t cp = 0;
  // C0 and C1 could only start overlong forms, so they fall through to the replacement, as do
  // stray continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    tail = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    tail = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // No overlong forms.
    if (lead == 0xED) high = 0x9F;  // No surrogates.
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    tail = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // No overlong forms.
    if (lead == 0xF4) high = 0x8F;  // Nothing past U+10FFFF.
  } else {
    return {ReplacementChar, 1};
  }
  // The bytes left include the lead, so a complete sequence needs more than `tail` of them.
  if (text.size() - pos <= tail) return {ReplacementChar, 1};
  for (std::size_t k = 1; k <= tail; ++k) {
    const unsigned b = byteAt(pos + k);
    const unsigned lo = k == 1 ? low : 0x80;
    const unsigned hi = k == 1 ? high : 0xBF;
    if (b < lo || b > hi) return {ReplacementChar, 1};
    // Each step appends six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, tail + 1};
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace vorn::text
