#include "http/UrlPath.h"

#include "text/Hex.h"

namespace vorn::http {
namespace {

bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The other unreserved characters, the sub-delimiters, and ":", "@" and "/".
  constexpr std::string_view marks =
      "-._~"
      "!$&'()*+,;="
      ":@/";
  return marks.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool UnescapePath(std::string_view raw, std::string& out) {
  std::size_t first = raw.find('%');
  if (first == std::string_view::npos) {
    out.assign(raw);
    return true;
  }
  out.assign(raw.substr(0, first));
  out.reserve(raw.size());
  for (std::size_t i = first; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    const int high = i + 2 < raw.size() ? text::HexDigitValue(raw[i + 1]) : -1;
    const int low = high >= 0 ? text::HexDigitValue(raw[i + 2]) : -1;
    if (low < 0) {
      out.clear();
      return false;
    }
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

std::string EscapePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (keptInPath(byte)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0x0F]);
    }
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  std::string out = "/";
  out.reserve(path.size() + 1);
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(pos, end - pos);
    pos = end + 1;

    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // Drop the last segment; at the root there is nothing to drop.
      // `out` never ends in "/" here unless it is the root itself.
      const std::size_t slash = out.rfind('/');
      out.resize(slash == 0 ? 1 : slash);
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(segment);
  }
  if (!path.empty() && path.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

bool IsCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // Every segment between two slashes, and the last one unless the path ends
  // with "/", must be a name: not empty (a repeated "/"), "." or "..".
  std::size_t pos = 1;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(pos, end - pos);
    if (segment.empty() || segment == "." || segment == "..") return false;
    pos = end + 1;
  }
  return true;
}

}  // namespace vorn::http
