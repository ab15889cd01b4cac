#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "http/Asio.h"
#include "http/RequestHead.h"

// Reading a request head off a connection: its bytes are handed to the parser
// as they arrive, the request line is checked as soon as its line end is in,
// and the read buffer never grows far past the header limit.
namespace vorn::http {

// Reads the next request head from `stream` into `head`, starting
// with what `buffer` already holds; the bytes after the head (the start of a
// body or of the next request) stay in `buffer`. Fails with
// bhttp::error::header_limit for a head longer than `headerLimit`,
// end_of_stream when the client closed before sending anything,
// partial_message when it closed part way, and with the parser's own code for
// a broken head. `remote` names the client in log lines.
template <class Stream>
Task<ErrorCode> ReadRequestHead(Stream& stream, beast::flat_buffer& buffer, RequestHead& head,
                                std::size_t headerLimit, const std::string& remote);

// The answer to a request head that could not be read: 431 for one over the
// limit, 400 for a broken one. No answer (status unknown) when the client
// went away, stopped part way or ran out of time (`timedOut`): the
// connection then closes without a word.
struct HeadRefusal {
  Status status = Status::unknown;
  std::string_view reason;
};
HeadRefusal RefuseHead(const ErrorCode& ec, bool timedOut);

// Whether a read failed because the client went away (or the connection was
// closed under it) rather than because of what it sent.
bool IsDisconnect(const ErrorCode& ec);

}  // namespace vorn::http
