#pragma once

#include <string_view>

#include "http/Asio.h"
#include "http/RequestHead.h"

// Checks of a request's head made before it reaches a handler: the request
// line as soon as its line end is in, and the framing once the whole header
// block is parsed.
namespace vorn::http {

enum class RequestLineStatus {
  Incomplete,  // no line end yet
  Valid,       // method, target and version in their place
  Malformed,   // anything else: refused at once
};

// Looks at the first line of `bytes`, the start of a request: one method
// token, one blank, a target of visible characters, one blank, "HTTP/" with a
// one-digit major and minor version, and CR LF. The header parser waits for
// bytes that a line such as "GET /x \r\n" can never get, so such a line is
// refused here instead of being left to the read time-out.
RequestLineStatus CheckRequestLine(std::string_view bytes);

// Whether a header block (request line, fields and the blank line that ends
// them) continues a field on a line that starts with a blank or a tab. Such
// obsolete line folding is refused: readers disagree on what it means.
bool HasFoldedLine(std::string_view headerBlock);

// What a request head asks of the connection, or why it is refused.
struct RequestCheck {
  Status refusal = Status::unknown;  // unknown: accepted
  std::string_view reason;
  std::string_view rawPath;
  std::string_view rawQuery;
  bool expectContinue = false;
};

// Refuses every framing that two HTTP implementations could read differently,
// so that no request can be smuggled past a proxy in front of the node, and
// splits the target into path and query.
RequestCheck CheckRequest(const RequestHead& header);

}  // namespace vorn::http
