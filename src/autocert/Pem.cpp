/*
 * Converts between DER bytes and PEM text, leaving the base64 itself to OpenSSL. DecodePem finds a
 * candidate by its marker lines and decodes what lies between them; broken markers or bad base64
 * make it search on after that BEGIN marker. The caller's view moves only on success, so repeated
 * calls read a chain block by block.
 */
#include "autocert/Pem.h"

#include <openssl/evp.h>

namespace vorn::autocert {
namespace {

constexpr std::string_view beginPrefix = "-----BEGIN ";
constexpr std::string_view endPrefix = "-----END ";
constexpr std::string_view dashes = "-----";

std::string_view skipLineEnd(std::string_view text) {
  if (text.starts_with("\r\n")) return text.substr(2);
  if (text.starts_with('\n')) return text.substr(1);
  return text;
}

std::optional<std::string> base64Decode(std::string_view body) {
  std::string compact;
  compact.reserve(body.size());
  for (char c : body) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    compact.push_back(c);
  }
  // With white space gone, the text must be whole groups of four characters, each of which
  // EVP_DecodeBlock turns into three bytes.
  if (compact.size() % 4 != 0) return std::nullopt;
  std::string out(compact.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(compact.data()),
                          static_cast<int>(compact.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes; padding is removed here.
  std::size_t padding = 0;
  // For "TQ==", n is 3 and the padding 2, which leaves one byte.
  if (!compact.empty() && compact.back() == '=') ++padding;
  if (compact.size() > 1 && compact[compact.size() - 2] == '=') ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

}  // namespace

std::string EncodePem(std::string_view type, std::string_view der) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
  // appends: 10 bytes need 16 + 1. The resize to n drops the NUL.
  std::string encoded(((der.size() + 2) / 3) * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                          reinterpret_cast<const unsigned char*>(der.data()),
                          static_cast<int>(der.size()));
  encoded.resize(static_cast<std::size_t>(n));
  std::string out;
  out.reserve(encoded.size() + encoded.size() / 64 + 2 * type.size() + 40);
  out.append(beginPrefix).append(type).append(dashes).push_back('\n');
  // 100 characters give lines of 64 and 36; empty content gives no line at all.
  for (std::size_t i = 0; i < encoded.size(); i += 64) {
    out.append(encoded, i, 64).push_back('\n');
  }
  out.append(endPrefix).append(type).append(dashes).push_back('\n');
  return out;
}

std::optional<PemBlock> DecodePem(std::string_view& text) {
  std::string_view rest = text;
  // A bounded scan: each round moves past one candidate BEGIN line.
  while (!rest.empty()) {
    std::size_t begin = rest.find(beginPrefix);
    if (begin == std::string_view::npos) return std::nullopt;
    // A BEGIN marker counts only at the start of a line.
    if (begin != 0 && rest[begin - 1] != '\n') {
      rest.remove_prefix(begin + beginPrefix.size());
      continue;
    }
    std::string_view afterBegin = rest.substr(begin + beginPrefix.size());
    std::size_t typeEnd = afterBegin.find(dashes);
    std::size_t lineEnd = afterBegin.find('\n');
    if (typeEnd == std::string_view::npos || lineEnd == std::string_view::npos ||
        typeEnd > lineEnd) {
      rest = afterBegin;
      continue;
    }
    std::string_view type = afterBegin.substr(0, typeEnd);
    // The dashes contain no line end, so with typeEnd before lineEnd they end at or before it and
    // the length cannot wrap below zero.
    std::string_view trailer =
        afterBegin.substr(typeEnd + dashes.size(), lineEnd - typeEnd - dashes.size());
    if (!(trailer.empty() || trailer == "\r")) {
      rest = afterBegin;
      continue;
    }
    std::string_view body = afterBegin.substr(lineEnd + 1);
    std::string endLine = std::string(endPrefix).append(type).append(dashes);
    std::size_t end = body.find(endLine);
    // The END line must carry the same label and start a line; at offset 0 the body is empty,
    // which is accepted.
    if (end == std::string_view::npos || (end != 0 && body[end - 1] != '\n')) {
      rest = afterBegin;
      continue;
    }
    std::string_view content = body.substr(0, end);
    // Encapsulated headers (such as "Proc-Type:") mark an encrypted key, which is not read.
    if (content.find(':') != std::string_view::npos) return std::nullopt;
    auto der = base64Decode(content);
    if (!der) {
      rest = afterBegin;
      continue;
    }
    // `type` points into the caller's buffer and not at `text` itself, so it stays valid after
    // this assignment.
    text = skipLineEnd(body.substr(end + endLine.size()));
    return PemBlock{std::string(type), std::move(*der)};
  }
  return std::nullopt;
}

}  // namespace vorn::autocert
