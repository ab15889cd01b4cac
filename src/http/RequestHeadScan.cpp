#include "http/RequestHeadScan.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <cstdint>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "http/CharClasses.h"

namespace vorn::http {
namespace {

const char* skipToken(const char* p, const char* last) {
  while (p < last && IsTokenChar(*p)) ++p;
  return p;
}

#ifdef __SSE2__
// One bit per byte of the sixteen at `at`: set for those findStop stops at.
template <bool tab>
unsigned stopMask(const char* at) {
  constexpr char firstAllowed = tab ? 0x20 : 0x21;
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  // Compared as signed bytes, those above ASCII are negative: they count as
  // below the first allowed byte only when they are not negative.
  __m128i stop = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-1)),
                               _mm_cmplt_epi8(v, _mm_set1_epi8(firstAllowed)));
  stop = _mm_or_si128(stop, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f)));
  if constexpr (tab) stop = _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), stop);
  return static_cast<unsigned>(_mm_movemask_epi8(stop));
}
#endif

// The first byte in [p, last) that may not stand in a request target (`tab`
// false: controls, space and DEL) or in a field value (`tab` true: the same
// but for space and horizontal tab), or `last`. Bytes above ASCII may stand
// in both. The line's end is found this way too, as the first control.
// `begin` is where the readable bytes before `p` start.
template <bool tab>
const char* findStop(const char* begin, const char* p, const char* last) {
#ifdef __SSE2__
  // Sixteen bytes at a time.
  for (; last - p >= 16; p += 16) {
    if (unsigned mask = stopMask<tab>(p)) return p + __builtin_ctz(mask);
  }
  // Most values are shorter than sixteen bytes: the last sixteen bytes are
  // looked at instead, those before `p` left out of the mask.
  if (p < last && last - begin >= 16) {
    const char* from = last - 16;
    unsigned mask = stopMask<tab>(from) >> (p - from);
    return mask != 0 ? p + __builtin_ctz(mask) : last;
  }
#endif
  constexpr unsigned char firstAllowed = tab ? 0x20 : 0x21;
  for (; p < last; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if ((c < firstAllowed && !(tab && c == '\t')) || c == 0x7f) return p;
  }
  return last;
}

// A Content-Length value of digits alone that fits in 64 bits. Longer
// digit runs and lists are left to the parser.
bool parseLength(std::string_view value, std::uint64_t& length) {
  if (value.empty() || value.size() > 19) return false;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  length = n;
  return true;
}

}  // namespace

// Fills a RequestHead from a whole head, with the access of the head's parser.
class RequestHeadScanner {
 public:
  static HeadScan Scan(std::string_view bytes, std::size_t headerLimit, RequestHead& head);
  static void ClearFields(RequestHead& head) { head.fields_.clear(); }
};

HeadScan ScanRequestHead(std::string_view bytes, std::size_t headerLimit, RequestHead& head) {
  HeadScan scan = RequestHeadScanner::Scan(bytes, headerLimit, head);
  // The parser that reads the head instead adds its fields to the list.
  if (scan.outcome != HeadScan::read) RequestHeadScanner::ClearFields(head);
  return scan;
}

HeadScan RequestHeadScanner::Scan(std::string_view bytes, std::size_t headerLimit,
                                  RequestHead& head) {
  const char* const begin = bytes.data();
  const char* const last = begin + std::min(bytes.size(), headerLimit);
  const char* p = begin;
  // Running out of bytes within the limit means more of the head is to come;
  // at the limit, the head is too large, which the parser tells the client.
  const HeadScan ranOut{bytes.size() < headerLimit ? HeadScan::incomplete : HeadScan::leftToParser};
  const HeadScan uncommon{HeadScan::leftToParser};

  // method SP target SP HTTP/1.x CRLF
  p = skipToken(p, last);
  if (p == last) return ranOut;
  if (p == begin || *p != ' ') return uncommon;
  std::string_view method(begin, static_cast<std::size_t>(p - begin));
  const char* targetAt = ++p;
  p = findStop<false>(begin, p, last);
  if (p == last) return ranOut;
  if (p == targetAt || *p != ' ') return uncommon;
  std::string_view target(targetAt, static_cast<std::size_t>(p - targetAt));
  ++p;
  constexpr std::string_view http1 = "HTTP/1.";
  if (last - p < 10) {
    // More of the line is to come only while the bytes already here could
    // still begin the common version and line end; any other line is the
    // parser's to refuse or wait for, as soon as it can tell.
    const auto have = static_cast<std::size_t>(last - p);
    const auto prefix = std::min(have, http1.size());
    const bool common = std::string_view(p, prefix) == http1.substr(0, prefix) &&
                        (have <= 7 || p[7] == '0' || p[7] == '1') && (have <= 8 || p[8] == '\r');
    return common ? ranOut : uncommon;
  }
  if (std::string_view(p, http1.size()) != http1 || (p[7] != '0' && p[7] != '1') || p[8] != '\r' ||
      p[9] != '\n') {
    return uncommon;  // Other versions, and broken ones, are the parser's to refuse.
  }
  const unsigned version = p[7] == '1' ? 11 : 10;
  p += 10;

  head.fields_.clear();
  head.reserveUsual();
  bool close = false;
  bool keepAlive = false;
  bool haveLength = false;
  std::uint64_t length = 0;
  for (;;) {
    if (last - p < 2) {
      // A line starts: a name, or the empty line's line end.
      bool mayStart = p == last || p[0] == '\r' || IsTokenChar(p[0]);
      return mayStart ? ranOut : uncommon;
    }
    if (p[0] == '\r') {
      if (p[1] != '\n') return uncommon;
      p += 2;
      break;
    }
    // name ":" OWS value OWS CRLF, and the next line must not be folded
    // onto it.
    const char* nameAt = p;
    p = skipToken(p, last);
    if (p == last) return ranOut;
    if (p == nameAt || *p != ':') return uncommon;
    std::string_view name(nameAt, static_cast<std::size_t>(p - nameAt));
    ++p;
    while (p < last && IsBlank(*p)) ++p;
    const char* valueAt = p;
    p = findStop<true>(begin, p, last);
    if ((p < last && p[0] != '\r') || (last - p >= 2 && p[1] != '\n')) return uncommon;
    if (last - p < 3) return ranOut;
    if (IsBlank(p[2])) return uncommon;
    const char* valueEnd = p;
    while (valueEnd > valueAt && IsBlank(valueEnd[-1])) --valueEnd;
    std::string_view value(valueAt, static_cast<std::size_t>(valueEnd - valueAt));
    p += 2;
    if (name.size() > maxFieldSize || value.size() > maxFieldSize) return uncommon;

    const bhttp::field known = bhttp::string_to_field(name);
    switch (known) {
      case bhttp::field::content_length:
        if (haveLength || !parseLength(value, length)) return uncommon;
        haveLength = true;
        break;
      case bhttp::field::connection:
        if (beast::iequals(value, "close")) {
          close = true;
        } else if (beast::iequals(value, "keep-alive")) {
          keepAlive = true;
        } else {
          return uncommon;
        }
        break;
      case bhttp::field::transfer_encoding:
      case bhttp::field::proxy_connection:
      case bhttp::field::upgrade:
        return uncommon;
      default:
        break;
    }
    head.fields_.push_back(
        {known, static_cast<std::uint32_t>(nameAt - begin), static_cast<std::uint32_t>(name.size()),
         static_cast<std::uint32_t>(valueAt - begin), static_cast<std::uint32_t>(value.size())});
  }

  const auto used = static_cast<std::size_t>(p - begin);
  head.text_.assign(begin, used);
  head.method_ = bhttp::string_to_verb(method);
  head.methodAt_ = 0;
  head.methodSize_ = static_cast<std::uint32_t>(method.size());
  head.targetAt_ = static_cast<std::uint32_t>(targetAt - begin);
  head.targetSize_ = static_cast<std::uint32_t>(target.size());
  head.version_ = version;
  // HTTP/1.1 keeps the connection unless told to close it, HTTP/1.0 only
  // when told to keep it.
  head.keepAlive_ = version == 11 ? !close : keepAlive;
  head.hasBody_ = length > 0;
  head.chunked_ = false;
  head.contentLength_ = length;
  return {HeadScan::read, used};
}

}  // namespace vorn::http
