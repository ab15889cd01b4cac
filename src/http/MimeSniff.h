#pragma once

#include <cstddef>
#include <string_view>

// Content-Type sniffing for responses whose handler set none.
namespace vorn::http {

// How many leading bytes of a body the sniffer looks at; later bytes never
// change the result.
inline constexpr std::size_t SniffLength = 512;

// The Content-Type for a body, found by the WHATWG MIME Sniffing rules for a
// resource of unknown type with scriptable types allowed: HTML, XML and PDF
// signatures, PostScript and byte-order marks, then image, audio/video, font
// and archive signatures, then plain text when the first SniffLength bytes
// hold no binary data byte, else "application/octet-stream". Text types carry
// "; charset=utf-8". The empty body counts as plain text. The returned view
// refers to static storage.
std::string_view SniffContentType(std::string_view body);

}  // namespace vorn::http
