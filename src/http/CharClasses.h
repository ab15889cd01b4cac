#pragma once

#include <array>
#include <string_view>

// The character classes of HTTP/1.1 that the request readers share.
namespace vorn::http {

namespace detail {
inline constexpr std::array<bool, 256> tokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();
}  // namespace detail

// A character of a token: method names, field names, chunk extension names.
inline bool IsTokenChar(char c) {
  return detail::tokenChars[static_cast<unsigned char>(c)];
}

// Optional white space between the parts of a line.
inline bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace vorn::http
