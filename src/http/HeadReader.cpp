#include "http/HeadReader.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <exception>
#include <limits>
#include <stdexcept>

#include "http/Connection.h"
#include "http/RequestCheck.h"
#include "http/RequestHeadScan.h"
#include "http/TlsStream.h"
#include "log/Log.h"

namespace vorn::http {
namespace {

// A request head is read at most this much at a time, and no more is read
// once the header limit is reached: the read buffer never holds more than
// the limit plus one read, whatever a client sends.
constexpr std::size_t headerReadSize = std::size_t{64} * 1024;
constexpr std::size_t headerReadMinimum = 1024;

// How far the request line has been looked at while the head trickles in.
struct LineProgress {
  bool checked = false;     // the request line has been checked (once its line end was in)
  std::size_t scanned = 0;  // bytes of the head searched for its first line end
  int wholeScans = 0;       // times the buffered bytes were scanned as a whole head
};

// A head is scanned whole again after each read until it has been scanned
// this often; a head that is still incomplete then (one that trickles in,
// say) is read on by the parser, which never looks at a byte twice.
constexpr int maxWholeScans = 3;

// Hands the buffered bytes to the parser. True when reading is over: the
// head is complete, or `ec` tells why it cannot be.
bool parseBuffered(beast::flat_buffer& buffer, RequestHeadParser& parser, RequestHead& head,
                   std::size_t headerLimit, LineProgress& line, const std::string& remote,
                   ErrorCode& ec) {
  // Usually the whole request head arrived with the first read and is parsed
  // at once, without a trip through the loop.
  std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
  if (!line.checked) {
    // Each byte is searched for the line end once, however the line trickles in.
    auto lineEnd = bytes.find('\n', line.scanned);
    line.scanned = lineEnd == std::string_view::npos ? bytes.size() : lineEnd + 1;
    switch (CheckRequestLine(bytes.substr(0, line.scanned))) {
      case RequestLineStatus::Incomplete:
        break;  // The parser still refuses most broken starts at once.
      case RequestLineStatus::Malformed:
        ec = bhttp::error::bad_version;
        return true;
      case RequestLineStatus::Valid:
        line.checked = true;
        break;
    }
  }
  if (!parser.got_some() && line.wholeScans < maxWholeScans) {
    // A whole head in the common form is read in one pass; anything else
    // goes to the parser, which reads it as it always did.
    ++line.wholeScans;
    HeadScan scan = ScanRequestHead(bytes, headerLimit, head);
    if (scan.outcome == HeadScan::read) {
      buffer.consume(scan.size);
      return true;
    }
    if (scan.outcome == HeadScan::incomplete && line.wholeScans < maxWholeScans) return false;
  }
  std::size_t used = 0;
  try {
    used = parser.Put(bytes, ec);
  } catch (const std::exception& e) {
    log::Printf("http: cannot parse request header from {}: {}", remote, e.what());
    ec = bhttp::error::bad_field;
    return true;
  }
  if (parser.FieldTooLarge()) {
    log::Printf("http: request header field from {} too large", remote);
    return true;
  }
  if (!ec && parser.is_header_done() && HasFoldedLine(bytes.substr(0, used))) {
    // The parser joins a folded line to the field before it, which would
    // turn "Transfer-Encoding:" followed by " chunked" on the next line into
    // a framing that a proxy in front of the node may read differently.
    ec = bhttp::error::bad_field;
    return true;
  }
  buffer.consume(used);
  if (ec == bhttp::error::need_more) {
    ec = {};
    return false;
  }
  return ec || parser.is_header_done();
}

}  // namespace

template <class Stream>
Task<ErrorCode> ReadRequestHead(Stream& stream, beast::flat_buffer& buffer, RequestHead& head,
                                std::size_t headerLimit, const std::string& remote) {
  // The head is read here and handed to the parser under a try, rather than
  // read by Beast's own read operations: an exception from the parser (a
  // field too long for its container throws) would escape those through the
  // event loop and end the process.
  RequestHeadParser parser(head);
  parser.header_limit(static_cast<std::uint32_t>(headerLimit));
  parser.body_limit(boost::none);
  LineProgress line;
  const std::size_t cap = headerLimit + headerReadSize;
  // Keeps the buffer's growth within the cap too (it would otherwise double).
  buffer.max_size(std::max(cap, buffer.size()));
  ErrorCode ec;
  for (;;) {
    if (buffer.size() > 0 && parseBuffered(buffer, parser, head, headerLimit, line, remote, ec))
      break;
    if (buffer.size() >= cap) {
      ec = bhttp::error::header_limit;  // The parser refuses long before.
      break;
    }
    std::size_t room =
        std::clamp(buffer.capacity() - buffer.size(), headerReadMinimum, headerReadSize);
    room = std::min(room, cap - buffer.size());
    std::size_t n = co_await stream.async_read_some(buffer.prepare(room),
                                                    net::redirect_error(net::use_awaitable, ec));
    buffer.commit(n);
    if (ec) {
      if (ec == net::error::eof) {
        ec = buffer.size() > 0 ? ErrorCode(bhttp::error::partial_message)
                               : ErrorCode(bhttp::error::end_of_stream);
      }
      break;
    }
  }
  buffer.max_size(std::numeric_limits<std::size_t>::max());
  co_return ec;
}

template Task<ErrorCode> ReadRequestHead(Socket&, beast::flat_buffer&, RequestHead&, std::size_t,
                                         const std::string&);
template Task<ErrorCode> ReadRequestHead(TlsStream&, beast::flat_buffer&, RequestHead&, std::size_t,
                                         const std::string&);

HeadRefusal RefuseHead(const ErrorCode& ec, bool timedOut) {
  if (ec == bhttp::error::header_limit) {
    return {Status::request_header_fields_too_large, "431 Request Header Fields Too Large"};
  }
  if (!IsDisconnect(ec) && !timedOut && ec != bhttp::error::partial_message) {
    return {Status::bad_request, "400 Bad Request"};
  }
  return {};
}

bool IsDisconnect(const ErrorCode& ec) {
  return ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::operation_aborted || ec == net::error::bad_descriptor ||
         ec == net::error::broken_pipe || ec == bhttp::error::end_of_stream ||
         ec == net::ssl::error::stream_truncated;
}

}  // namespace vorn::http
