/*
 * Turns an upload's head and its "r" value into a cache key and record; uploadEndpoint calls
 * ResultKey first and passes the key on to ResultRecord.
 */
#include "endpoint/ResultCapture.h"

#include <vector>

#include "text/Utf8.h"

namespace vorn::endpoint {

std::string HexOf(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    hex[2 * i] = digits[b >> 4];
    hex[2 * i + 1] = digits[b & 0x0F];
  }
  return hex;
}

std::string ResultKey(std::string_view r) {
  std::vector<char32_t> chars;
  chars.reserve(r.size());
  for (std::size_t pos = 0; pos < r.size();) {
    auto decoded = text::DecodeUtf8(r, pos);
    chars.push_back(decoded.cp);
    pos += decoded.width;
  }
  // For "abcdef" the loop takes positions 1 and 3, giving "bd". Adding 2 to i, rather than
  // subtracting it from the unsigned size, keeps short input from wrapping around.
  std::string key;
  // Positions 1, 3, 5, ... below n - 2: the last two characters never count.
  for (std::size_t i = 1; i + 2 < chars.size(); i += 2) text::AppendUtf8(key, chars[i]);
  return key;
}

std::optional<std::string> ResultRecord(std::string_view head, std::string_view r,
                                        std::string_view key, std::string_view clientAddress) {
  std::string headHex = HexOf(head);
  // The offset counts hex digits, not bytes: head "xyab" with r "ab" matches at 4, so the record
  // starts with "7879".
  std::size_t match = std::string_view(headHex).find(HexOf(r));
  if (match == std::string_view::npos) return std::nullopt;
  std::string record = headHex.substr(0, match);
  record.append(key);
  record.append(HexOf(clientAddress));
  return record;
}

}  // namespace vorn::endpoint
