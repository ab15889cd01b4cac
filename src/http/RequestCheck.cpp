/*
 * Judges a request head in two forms: as raw bytes, scanned for the shape of the request line and
 * for folded lines, and as parsed fields, whose framing must be unambiguous before the target is
 * split. CheckRequest counts the framing fields first and then tests them in a fixed order, so the
 * first rule broken decides the status and reason. Nothing is decoded or copied here: the
 * resulting path and query are views, so the text behind the target must outlive them.
 */
#include "http/RequestCheck.h"

#include <boost/beast/core/string.hpp>

#include "http/CharClasses.h"

namespace vorn::http {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// How often the fields that decide a request's framing occur, with the
// first value of each. Gathered in one pass over the fields, which costs
// less than a lookup per name.
struct FramingFields {
  std::size_t lengths = 0;
  std::size_t codings = 0;
  std::size_t hosts = 0;
  std::size_t expects = 0;
  std::string_view length;
  std::string_view coding;
  std::string_view expect;
};

FramingFields gatherFramingFields(const RequestHead& header) {
  FramingFields found;
  for (const auto& field : header) {
    switch (field.name()) {
      case bhttp::field::content_length:
        // The count is tested before it is raised, so the first occurrence is stored even when its
        // value is empty, and later ones only add to the count.
        if (found.lengths++ == 0) found.length = field.value();
        break;
      case bhttp::field::transfer_encoding:
        if (found.codings++ == 0) found.coding = field.value();
        break;
      case bhttp::field::host:
        ++found.hosts;
        break;
      case bhttp::field::expect:
        if (found.expects++ == 0) found.expect = field.value();
        break;
      default:
        break;
    }
  }
  return found;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A character of a request target: anything visible, and bytes above ASCII,
// which the router's decoding deals with.
bool isTargetChar(char c) {
  // Where char is signed, bytes from 0x80 up would compare as negative and be refused without this
  // cast.
  auto u = static_cast<unsigned char>(c);
  return (u > 0x20 && u < 0x7f) || u >= 0x80;
}

}  // namespace

RequestLineStatus CheckRequestLine(std::string_view bytes) {
  auto lineEnd = bytes.find('\n');
  if (lineEnd == std::string_view::npos) return RequestLineStatus::Incomplete;
  std::string_view line = bytes.substr(0, lineEnd);
  if (!line.ends_with('\r')) return RequestLineStatus::Malformed;
  line.remove_suffix(1);

  std::size_t at = 0;
  while (at < line.size() && IsTokenChar(line[at])) ++at;
  if (at == 0 || at == line.size() || line[at] != ' ') return RequestLineStatus::Malformed;
  std::size_t targetStart = ++at;
  while (at < line.size() && isTargetChar(line[at])) ++at;
  // Two blanks after the method leave the target empty and end here. The end-of-line test must
  // precede the read of line[at].
  if (at == targetStart || at == line.size() || line[at] != ' ') {
    return RequestLineStatus::Malformed;
  }
  // In "GET /x HTTP/1.1" the target spans 4 to 5 and the version starts at 7. For "GET /x " this
  // is an empty view, which the size test refuses before any index is read.
  std::string_view version = line.substr(at + 1);
  bool valid = version.size() == 8 && version.starts_with("HTTP/") && isDigit(version[5]) &&
               version[6] == '.' && isDigit(version[7]);
  return valid ? RequestLineStatus::Valid : RequestLineStatus::Malformed;
}

RequestCheck CheckRequest(const RequestHead& header) {
  RequestCheck check;
  auto refuse = [&check](Status status, std::string_view reason) {
    check.refusal = status;
    check.reason = reason;
    return check;
  };
  const FramingFields fields = gatherFramingFields(header);
  const std::size_t lengths = fields.lengths;
  const std::size_t codings = fields.codings;
  if (lengths > 1) return refuse(Status::bad_request, "repeated Content-Length");
  if (lengths == 1) {
    // One decimal number and nothing else: a list such as "5, 5" is refused
    // even when its values agree, since not every reader would agree.
    std::string_view length = trim(fields.length);
    if (length.empty() || length.find_first_not_of("0123456789") != std::string_view::npos) {
      return refuse(Status::bad_request, "invalid Content-Length");
    }
  }
  if (codings > 0) {
    if (lengths > 0) return refuse(Status::bad_request, "Content-Length with Transfer-Encoding");
    if (header.version() < 11) return refuse(Status::bad_request, "Transfer-Encoding in HTTP/1.0");
    // Only the single coding "chunked", in any letter case, passes; a list such as "gzip, chunked"
    // is refused.
    if (codings > 1 || !beast::iequals(trim(fields.coding), "chunked")) {
      return refuse(Status::bad_request, "unsupported Transfer-Encoding");
    }
  }
  // HTTP/1.0 requests may omit Host, but two Host fields are refused in every version.
  if (fields.hosts > 1 || (header.version() >= 11 && fields.hosts == 0)) {
    return refuse(Status::bad_request, "missing or repeated Host header");
  }
  // An Expect field in an HTTP/1.0 request is ignored rather than refused.
  if (header.version() >= 11) {
    std::string_view expect = fields.expect;
    if (!expect.empty()) {
      if (!beast::iequals(trim(expect), "100-continue")) {
        return refuse(Status::expectation_failed, "unsupported Expect");
      }
      check.expectContinue = true;
    }
  }

  std::string_view target = header.target();
  if (target.starts_with('/')) {
    // origin-form
  } else if (beast::iequals(target.substr(0, 7), "http://") ||
             beast::iequals(target.substr(0, 8), "https://")) {
    // absolute-form, as sent to proxies: the path starts after the authority.
    auto authority = target.find("://") + 3;
    auto pathStart = target.find_first_of("/?", authority);
    target = pathStart == std::string_view::npos ? std::string_view("/") : target.substr(pathStart);
    if (target.starts_with('?')) {
      check.rawPath = "/";
      check.rawQuery = target.substr(1);
      return check;
    }
  } else {
    // The target "*" and the "host:port" form end up here too.
    return refuse(Status::bad_request, "invalid request target");
  }
  // The first "?" splits, so "/a?b?c" gives "/a" and "b?c". Without one, substr takes the whole
  // target as the path.
  auto question = target.find('?');
  check.rawPath = target.substr(0, question);
  check.rawQuery =
      question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
  return check;
}

bool HasFoldedLine(std::string_view headerBlock) {
  for (auto lineEnd = headerBlock.find('\n'); lineEnd != std::string_view::npos;
       lineEnd = headerBlock.find('\n', lineEnd + 1)) {
    // The bound matters for a line feed that is the block's last byte, which has nothing after it
    // to read.
    if (lineEnd + 1 < headerBlock.size() &&
        (headerBlock[lineEnd + 1] == ' ' || headerBlock[lineEnd + 1] == '\t')) {
      return true;
    }
  }
  return false;
}

}  // namespace vorn::http
