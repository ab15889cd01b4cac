#include "http/MimeSniff.h"

#include <array>
#include <cstdint>

namespace vorn::http {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view html = "text/html; charset=utf-8";
constexpr std::string_view xml = "text/xml; charset=utf-8";
constexpr std::string_view text = "text/plain; charset=utf-8";
constexpr std::string_view binary = "application/octet-stream";

// One row of a signature table. The pattern is compared byte by byte under the
// mask (input & mask == pattern); an empty mask means every byte counts, or,
// with `caseless`, every byte counts except that letters match in either case
// (the mask byte 0xDF under an upper-case letter of the pattern).
struct Signature {
  std::string_view pattern;
  std::string_view mask = {};
  bool caseless = false;
  bool skipWhitespace = false;  // leading whitespace bytes are passed over first
  bool tagTerminated = false;   // the pattern must be followed by a blank or ">"
  std::string_view type;
};

bool isWhitespaceByte(std::uint8_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

bool isBinaryDataByte(std::uint8_t c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool matches(std::string_view input, const Signature& sig) {
  const std::size_t length = sig.pattern.size() + (sig.tagTerminated ? 1 : 0);
  // The length test comes before the whitespace is skipped, and again after it.
  if (input.size() < length) return false;
  std::size_t s = 0;
  if (sig.skipWhitespace) {
    while (s < input.size() && isWhitespaceByte(static_cast<std::uint8_t>(input[s]))) ++s;
  }
  if (input.size() - s < length) return false;

  for (std::size_t p = 0; p < sig.pattern.size(); ++p) {
    const auto want = static_cast<std::uint8_t>(sig.pattern[p]);
    std::uint8_t mask = 0xFF;
    if (!sig.mask.empty()) {
      mask = static_cast<std::uint8_t>(sig.mask[p]);
    } else if (sig.caseless && want >= 'A' && want <= 'Z') {
      mask = 0xDF;
    }
    if ((static_cast<std::uint8_t>(input[s + p]) & mask) != want) return false;
  }
  if (sig.tagTerminated) {
    const auto next = static_cast<std::uint8_t>(input[s + sig.pattern.size()]);
    if (next != 0x20 && next != 0x3E) return false;
  }
  return true;
}

template <std::size_t N>
std::string_view firstMatch(std::string_view input, const std::array<Signature, N>& table) {
  for (const Signature& sig : table) {
    if (matches(input, sig)) return sig.type;
  }
  return {};
}

constexpr Signature htmlTag(std::string_view pattern) {
  return Signature{.pattern = pattern,
                   .caseless = true,
                   .skipWhitespace = true,
                   .tagTerminated = true,
                   .type = html};
}

// Types that allow scripts: only looked for because the server labels its own
// bodies and wants an HTML page shown as one.
constexpr std::array scriptable = {
    htmlTag("<!DOCTYPE HTML"),
    htmlTag("<HTML"),
    htmlTag("<HEAD"),
    htmlTag("<SCRIPT"),
    htmlTag("<IFRAME"),
    htmlTag("<H1"),
    htmlTag("<DIV"),
    htmlTag("<FONT"),
    htmlTag("<TABLE"),
    htmlTag("<A"),
    htmlTag("<STYLE"),
    htmlTag("<TITLE"),
    htmlTag("<B"),
    htmlTag("<BODY"),
    htmlTag("<BR"),
    htmlTag("<P"),
    htmlTag("<!--"),
    Signature{.pattern = "<?xml", .skipWhitespace = true, .type = xml},
    Signature{.pattern = "%PDF-", .type = "application/pdf"},
};

constexpr std::array textMarks = {
    Signature{.pattern = "%!PS-Adobe-", .type = "application/postscript"},
    // Byte-order marks; the masks ignore the bytes after the mark but still
    // require them to be there.
    Signature{.pattern = "\xFE\xFF\0\0"sv, .mask = "\xFF\xFF\0\0"sv, .type = text},
    Signature{.pattern = "\xFF\xFE\0\0"sv, .mask = "\xFF\xFF\0\0"sv, .type = text},
    Signature{.pattern = "\xEF\xBB\xBF\0"sv, .mask = "\xFF\xFF\xFF\0"sv, .type = text},
};

// "RIFF", four bytes of any value (the chunk size), then a four-byte form type.
constexpr std::string_view riffMask = "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv;

constexpr std::array images = {
    Signature{.pattern = "\0\0\x01\0"sv, .type = "image/x-icon"},
    Signature{.pattern = "\0\0\x02\0"sv, .type = "image/x-icon"},
    Signature{.pattern = "BM", .type = "image/bmp"},
    Signature{.pattern = "GIF87a", .type = "image/gif"},
    Signature{.pattern = "GIF89a", .type = "image/gif"},
    Signature{.pattern = "RIFF\0\0\0\0WEBPVP"sv,
              .mask = "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv,
              .type = "image/webp"},
    Signature{.pattern = "\x89PNG\r\n\x1A\n"sv, .type = "image/png"},
    Signature{.pattern = "\xFF\xD8\xFF"sv, .type = "image/jpeg"},
};

constexpr std::array audioVideo = {
    Signature{.pattern = "FORM\0\0\0\0AIFF"sv, .mask = riffMask, .type = "audio/aiff"},
    Signature{.pattern = "ID3", .type = "audio/mpeg"},
    Signature{.pattern = "OggS\0"sv, .type = "application/ogg"},
    Signature{.pattern = "MThd\0\0\0\x06"sv, .type = "audio/midi"},
    Signature{.pattern = "RIFF\0\0\0\0AVI "sv, .mask = riffMask, .type = "video/avi"},
    Signature{.pattern = "RIFF\0\0\0\0WAVE"sv, .mask = riffMask, .type = "audio/wave"},
};

constexpr std::array archives = {
    Signature{.pattern = "\x1F\x8B\x08"sv, .type = "application/x-gzip"},
    Signature{.pattern = "PK\x03\x04"sv, .type = "application/zip"},
    Signature{.pattern = "Rar!\x1A\x07\0"sv, .type = "application/x-rar-compressed"},
};

// An ISO base media file whose first box is "ftyp" and names the "mp4" brand,
// either as the major brand or among the compatible brands inside that box.
bool isMp4(std::string_view input) {
  if (input.size() < 12) return false;
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(input[i]));
  };
  const std::uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (input.size() < boxSize || boxSize % 4 != 0) return false;
  if (input.substr(4, 4) != "ftyp") return false;
  if (input.substr(8, 3) == "mp4") return true;
  // Bytes 12 to 15 hold the minor version; the compatible brands follow,
  // four bytes each. boxSize is a multiple of 4 within the input, so every
  // brand read here lies wholly inside it.
  for (std::size_t read = 16; read < boxSize; read += 4) {
    if (input.substr(read, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string_view SniffContentType(std::string_view body) {
  const std::string_view header = body.substr(0, SniffLength);

  if (auto type = firstMatch(header, scriptable); !type.empty()) return type;
  if (auto type = firstMatch(header, textMarks); !type.empty()) return type;
  if (auto type = firstMatch(header, images); !type.empty()) return type;
  if (auto type = firstMatch(header, audioVideo); !type.empty()) return type;
  if (isMp4(header)) return "video/mp4";
  // Fonts are not sniffed (the standard leaves that step out): a text that
  // happens to begin with "OTTO" or "wOFF" stays text.
  if (auto type = firstMatch(header, archives); !type.empty()) return type;

  for (const char c : header) {
    if (isBinaryDataByte(static_cast<std::uint8_t>(c))) return binary;
  }
  return text;
}

}  // namespace vorn::http
