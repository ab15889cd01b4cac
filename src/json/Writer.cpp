/*
 * Builds compact JSON by appending to one string, with no document tree in between. Each value
 * method first calls beforeValue, which decides on a comma from two pieces of state: a stack with
 * one flag per open container, and a mark that a member name has just been written. Text and
 * finite doubles then go through the free functions AppendString and AppendDouble, which hold no
 * state and can be used without a Writer.
 */
#include "json/Writer.h"

#include <charconv>
#include <cmath>

#include "text/Utf8.h"

namespace vorn::json {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += hexDigits[(code >> 12) & 0xF];
  out += hexDigits[(code >> 8) & 0xF];
  out += hexDigits[(code >> 4) & 0xF];
  out += hexDigits[code & 0xF];
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      switch (byte) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        case '<':
        case '>':
        case '&':
          appendUnicodeEscape(out, byte);
          break;
        default:
          if (byte < 0x20) {
            appendUnicodeEscape(out, byte);
          } else {
            out += static_cast<char>(byte);
          }
      }
      ++pos;
      continue;
    }
    // ASCII was handled above, and a valid sequence for any other character takes at least two
    // bytes, so a width of 1 below marks a malformed byte.
    const text::Decoded decoded = text::DecodeUtf8(text, pos);
    if (decoded.cp == 0x2028 || decoded.cp == 0x2029) {
      // Valid JSON, but line terminators to JavaScript source.
      appendUnicodeEscape(out, decoded.cp);
    } else if (decoded.width == 1) {
      // Every byte outside a valid sequence becomes one replacement character.
      text::AppendUtf8(out, text::ReplacementChar);
    } else {
      out.append(text.substr(pos, decoded.width));
    }
    pos += decoded.width;
  }
  out += '"';
}

void AppendDouble(std::string& out, double value) {
  if (value == 0) {
    out += '0';  // negative zero too: it reads back as zero
    return;
  }
  // The shortest digits that read back as the same value come from the
  // scientific form ("d.ddde+XX"); the plain form is laid out from them, so a
  // large value ends in zeros rather than in the digits of its exact binary
  // value ("999999999999999900000", not "999999999999999868928").
  char buffer[32];
  // The longest shortest-form output is 24 characters (sign, 17 digits, point, "e-308"), so the
  // buffer cannot run out and the error code needs no check.
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view written(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = written.find('e');
  std::string_view mantissa = written.substr(0, e);
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  int exponent = 0;
  // from_chars accepts a leading minus but not a plus, so a plus is skipped.
  std::from_chars(written.data() + e + (written[e + 1] == '+' ? 2 : 1),
                  written.data() + written.size(), exponent);
  const double magnitude = std::fabs(value);
  if (magnitude < 1e-6 || magnitude >= 1e21) {
    // "1e-07" is written "1e-7": the exponent without leading zeros.
    if (negative) out += '-';
    out.append(mantissa);
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(exponent < 0 ? -exponent : exponent);
    return;
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (negative) out += '-';
  // 0.00123 arrives as "1.23e-03": digits "123" and exponent -3 give "0.", two zeros, then "123".
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  // Count of digits before the decimal point. 1500 is "1.5e+03", so whole is 4 and "15" gains two
  // zeros; 12.5 is "1.25e+01", so whole is 2 and "125" splits into "12.5".
  const auto whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
  } else {
    out.append(digits, 0, whole);
    out += '.';
    out.append(digits, whole);
  }
}

// A value after a member name takes no comma, since Key already placed it. At the top level the
// stack is empty and nothing is written.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasElement_.empty()) {
    if (hasElement_.back()) out_ += ',';
    hasElement_.back() = true;
  }
}

void Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  hasElement_.push_back(false);
}

// Needs a matching BeginObject, because pop_back on an empty vector is undefined. The enclosing
// container's flag was already set when this object began, so the next sibling gets its comma.
void Writer::EndObject() {
  out_ += '}';
  hasElement_.pop_back();
}

void Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  hasElement_.push_back(false);
}

void Writer::EndArray() {
  out_ += ']';
  hasElement_.pop_back();
}

void Writer::Key(std::string_view name) {
  beforeValue();
  AppendString(out_, name);
  out_ += ':';
  afterKey_ = true;
}

void Writer::String(std::string_view text) {
  beforeValue();
  AppendString(out_, text);
}

void Writer::Int(std::int64_t value) {
  beforeValue();
  // The longest 64-bit value, signed or unsigned, takes 20 characters.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void Writer::Uint(std::uint64_t value) {
  beforeValue();
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void Writer::Double(double value) {
  beforeValue();
  if (!std::isfinite(value)) {
    // Only the first error is kept; the null written below keeps the commas and nesting regular
    // for later calls.
    if (error_.empty()) {
      error_ = std::string("json: unsupported value: ") +
               (std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf"));
    }
    out_ += "null";
    return;
  }
  AppendDouble(out_, value);
}

void Writer::Bool(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
}

void Writer::Null() {
  beforeValue();
  out_ += "null";
}

}  // namespace vorn::json
