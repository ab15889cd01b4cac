#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::autocert {

// One PEM block (RFC 7468): its type label and its decoded content.
struct PemBlock {
  std::string type;
  std::string der;
};

// Encodes DER content as a PEM block with 64-character lines and a final line end.
std::string EncodePem(std::string_view type, std::string_view der);

// Decodes the first PEM block of `text`, skipping whatever precedes its BEGIN line, and
// leaves in `text` what follows its END line (and that line's end). Nothing, with `text`
// unchanged, when no whole, well-formed block is found.
std::optional<PemBlock> DecodePem(std::string_view& text);

}  // namespace vorn::autocert
