#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A small JSON writer for the documents the node sends. It writes the compact
// form (no blank or line break outside strings) into one text:
//   - strings escape the quotation mark, the backslash, the control characters
//     (\b \t \n \f \r, all others as \u00XX), "<", ">" and "&" (\u003c, \u003e,
//     \u0026) and U+2028, U+2029; every byte that is not part of valid UTF-8 is
//     written as one U+FFFD, so any byte text can be written;
//   - integers in plain decimal digits;
//   - floating-point numbers as the shortest text that reads back as the same
//     double, in plain notation, with the exponent form ("1e-7", "1e+21") only
//     below 1e-6 or from 1e21 on in magnitude;
//   - a NaN or an infinity cannot be written: the writer records an encoding
//     error, and the text is then not to be used.
// The caller keeps the structure well formed (a member name before each value
// inside an object, every open container closed); the writer places commas
// and colons.
namespace vorn::json {

class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The name of the next object member.
  void Key(std::string_view name);

  void String(std::string_view text);
  void Int(std::int64_t value);
  void Uint(std::uint64_t value);
  void Double(double value);
  void Bool(bool value);
  void Null();

  // The text written so far.
  const std::string& Text() const { return out_; }
  std::string TakeText() { return std::move(out_); }
  // The first encoding error, "" when there was none.
  const std::string& Error() const { return error_; }

 private:
  // Writes the comma that separates this value from the one before it.
  void beforeValue();

  std::string out_;
  std::string error_;
  // Per open container: whether it has an element yet.
  std::vector<bool> hasElement_;
  // A member name was just written: the value follows its colon directly.
  bool afterKey_ = false;
};

// Appends text as a JSON string, quotation marks included, by the rules above.
void AppendString(std::string& out, std::string_view text);

// Appends a finite double by the rules above.
void AppendDouble(std::string& out, double value);

}  // namespace vorn::json
