#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/Asio.h"
#include "http/Query.h"
#include "http/RequestHead.h"

namespace vorn::http {

// One read from a request body: `size` bytes arrived. A read with size 0 and
// no error means the body has ended. An error means the body cannot be read
// to its end (the client went away, broke the framing or ran out of time); a
// body cut short of its declared length reports bhttp::error::partial_message.
struct BodyRead {
  std::size_t size = 0;
  ErrorCode error;
};

// The connection side of a request body.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual Task<BodyRead> ReadBody(net::mutable_buffer into) = 0;
  // Reads the rest of the body and throws it away.
  virtual Task<ErrorCode> DiscardBody() = 0;
};

// A request as handlers see it: the parsed head and a body to read.
class Request {
 public:
  Request(const RequestHead& header, std::string_view path, std::string_view rawQuery,
          const std::string& remoteAddress, BodySource& body)
      : header_(header),
        path_(path),
        rawQuery_(rawQuery),
        remoteAddress_(remoteAddress),
        body_(body) {}

  std::string_view Method() const { return header_.method_string(); }
  bhttp::verb Verb() const { return header_.method(); }
  // The request target exactly as the client sent it in the request line.
  std::string_view Target() const { return header_.target(); }
  // The decoded path, in canonical form once the router has accepted it.
  std::string_view Path() const { return path_; }
  // The query as sent, without the "?".
  std::string_view RawQuery() const { return rawQuery_; }
  // The decoded query, parsed on first use.
  const Query& QueryParams() const {
    if (!query_) query_ = Query::Parse(rawQuery_);
    return *query_;
  }
  // The first value of a header field, or the empty text when it is absent.
  std::string_view Header(std::string_view name) const { return header_.Find(name); }
  std::string_view Header(bhttp::field name) const { return header_.Find(name); }
  // The header fields in the order they were sent.
  const RequestHead& Fields() const { return header_; }
  // The peer's address and port, as "192.0.2.1:5000" or "[2001:db8::1]:5000".
  const std::string& RemoteAddress() const { return remoteAddress_; }
  unsigned Version() const { return header_.version(); }

  Task<BodyRead> ReadBody(net::mutable_buffer into) { return body_.ReadBody(into); }
  Task<ErrorCode> DiscardBody() { return body_.DiscardBody(); }

 private:
  const RequestHead& header_;
  std::string_view path_;
  std::string_view rawQuery_;
  const std::string& remoteAddress_;
  BodySource& body_;
  mutable std::optional<Query> query_;
};

}  // namespace vorn::http
