// Sniffs arbitrary bodies: the result is always one of the known types, and
// bytes past the sniffing window never change it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/MimeSniff.h"

namespace {

constexpr std::string_view kKnownTypes[] = {
    "text/html; charset=utf-8",
    "text/xml; charset=utf-8",
    "text/plain; charset=utf-8",
    "application/pdf",
    "application/postscript",
    "image/x-icon",
    "image/bmp",
    "image/gif",
    "image/webp",
    "image/png",
    "image/jpeg",
    "audio/aiff",
    "audio/mpeg",
    "application/ogg",
    "audio/midi",
    "video/avi",
    "audio/wave",
    "video/mp4",
    "application/x-gzip",
    "application/zip",
    "application/x-rar-compressed",
    "application/octet-stream",
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string_view type = vorn::http::SniffContentType(body);
  check(std::find(std::begin(kKnownTypes), std::end(kKnownTypes), type) != std::end(kKnownTypes));

  // Only the window counts: the same verdict for the window alone, and for
  // the body with a binary byte added far behind it.
  check(vorn::http::SniffContentType(body.substr(0, vorn::http::SniffLength)) == type);
  if (size >= vorn::http::SniffLength) {
    std::string longer(body);
    longer.push_back('\0');
    check(vorn::http::SniffContentType(longer) == type);
  }

  // A window without binary data bytes is never labelled as opaque bytes.
  const std::string_view window = body.substr(0, vorn::http::SniffLength);
  const bool hasBinary = std::any_of(window.begin(), window.end(), [](char c) {
    const auto b = static_cast<std::uint8_t>(c);
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
  });
  if (!hasBinary) check(type != "application/octet-stream");
  return 0;
}
