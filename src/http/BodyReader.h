#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "http/Asio.h"
#include "http/ChunkedBody.h"
#include "http/Connection.h"
#include "http/HeadReader.h"
#include "http/Request.h"

// Reading a request body off a connection: bodies of declared length and
// chunked ones, the "100 Continue" a client may wait for before sending, and
// the dropping of a body that the handler left unread.
namespace vorn::http {

// A per-thread buffer that bodies are read into only to be thrown away. Its
// content is never looked at, so sharing it between connections is harmless.
net::mutable_buffer DiscardBuffer();

// The body of the request being served. It reads from the connection's
// stream and its read buffer (which may already hold the start of the body)
// but sets no deadline: the connection sets the one each step needs before
// taking it, and the body only looks at the connection's time-out flags to
// report a read that a deadline ended as a time-out.
template <class Stream>
class BodyReader {
 public:
  // `timedOut`: the connection's deadline has passed (it is closed);
  // `readTimedOut`: the body's read time is up (reads are cancelled).
  BodyReader(Stream& stream, beast::flat_buffer& buffer, std::size_t trailerLimit,
             const bool& timedOut, const bool& readTimedOut)
      : stream_(stream),
        buffer_(buffer),
        timedOut_(timedOut),
        readTimedOut_(readTimedOut),
        trailerLimit_(trailerLimit),
        chunked_(trailerLimit) {}

  // The request has no body to read (its head could not be read).
  void Clear() { done_ = true; }
  // Takes the framing of a new request's body from its parsed head.
  void Start(const RequestHead& head, bool expectContinue);

  bool Done() const { return done_; }
  // Whether the connection can skip what is left of the body after the
  // response, rather than close: the body has ended, or the rest is of
  // declared length within the drain limit, no read of it has failed or run
  // out of time, and the client is not waiting for "100 Continue" (it would
  // never send the rest).
  bool Skippable() const;

  // What the next read of the body takes first.
  enum class Step {
    answer,        // nothing: the body has ended or failed, Read says so at once
    sendContinue,  // "100 Continue" (write deadline), then the read
    read,          // a read (read deadline)
  };
  // Settles what a passed read deadline or a response already under way
  // means for the body. `responseStarted`: the response's first bytes went out.
  Step Next(bool responseStarted);

  // Sends "100 Continue", once.
  Task<ErrorCode> SendContinue();
  // Who reads the body: the handler, or the connection throwing away what
  // the handler left unread.
  enum class Reader { handler, discard };
  // Reads body bytes into `into`, as BodySource::ReadBody reports them.
  Task<BodyRead> Read(net::mutable_buffer into, Reader reader = Reader::handler);

  // Whether the rest of the body can be dropped inside the kernel: the
  // stream is a plain socket, the body has a declared length, no read of it
  // has failed or run out of time and the client is not waiting for
  // "100 Continue".
  bool Droppable() const;
  // Drops the rest of the body without copying it to user space (a TLS
  // stream fails with operation_not_supported: its bytes must be decrypted).
  Task<ErrorCode> Drop();

 private:
  // How a failed body read is reported to the handler.
  ErrorCode failure(const ErrorCode& ec) const;
  Task<BodyRead> readChunked(net::mutable_buffer into);

  Stream& stream_;
  beast::flat_buffer& buffer_;
  const bool& timedOut_;
  const bool& readTimedOut_;
  std::size_t trailerLimit_;

  enum class Kind { None, Length, Chunked } kind_ = Kind::None;
  std::uint64_t remaining_ = 0;
  ChunkedDecoder chunked_;
  bool done_ = true;
  ErrorCode error_;
  bool continuePending_ = false;
};

}  // namespace vorn::http
