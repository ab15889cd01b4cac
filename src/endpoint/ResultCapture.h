#pragma once

#include <optional>
#include <string>
#include <string_view>

// The result capture of the upload test. The query parameter "r" names a
// result: the hex digits of its bytes form the marker searched for in the hex
// form of the body's head, and every second of its characters form the
// result key.
namespace vorn::endpoint {

// Each byte as two lowercase hex digits, high half first.
std::string HexOf(std::string_view bytes);

// The characters of r (UTF-8, one U+FFFD per invalid byte) at positions 1,
// 3, 5 and so on while the position is less than the count minus 2, joined
// as UTF-8. Fewer than 4 characters give the empty key.
std::string ResultKey(std::string_view r);

// When the marker of r occurs in the hex form of head (a match may begin in
// the middle of a byte's pair; the empty marker matches at once), the result
// record: the hex digits before the match, the key, and the hex form of the
// client address. Nothing otherwise.
std::optional<std::string> ResultRecord(std::string_view head, std::string_view r,
                                        std::string_view key, std::string_view clientAddress);

}  // namespace vorn::endpoint
