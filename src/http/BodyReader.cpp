#include "http/BodyReader.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <memory>
#include <string_view>

#include "http/ReceiveLowWater.h"
#include "http/TlsStream.h"

namespace vorn::http {
namespace {

// A body that the handler left unread is skipped after the response when it
// is at most this long; a longer one, or one of unknown length, closes the
// connection instead.
constexpr std::uint64_t drainLimit = std::uint64_t{256} * 1024;

// The read buffer's room while a chunked body is being read.
constexpr std::size_t chunkedReadSize = std::size_t{64} * 1024;

constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

auto withError(ErrorCode& ec) {
  return net::redirect_error(net::use_awaitable, ec);
}

}  // namespace

net::mutable_buffer DiscardBuffer() {
  constexpr std::size_t size = std::size_t{256} * 1024;
  // Left uninitialised: its pages are only touched if data is ever copied in.
  thread_local std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(size);
  return {buffer.get(), size};
}

template <class Stream>
void BodyReader<Stream>::Start(const RequestHead& head, bool expectContinue) {
  kind_ = Kind::None;
  done_ = !head.HasBody();
  error_ = {};
  if (!done_) {
    if (head.Chunked()) {
      kind_ = Kind::Chunked;
      chunked_ = ChunkedDecoder(trailerLimit_);
    } else {
      kind_ = Kind::Length;
      remaining_ = head.ContentLength();
    }
  }
  continuePending_ = expectContinue && !done_;
}

template <class Stream>
bool BodyReader<Stream>::Skippable() const {
  if (done_) return true;
  if (error_ || continuePending_ || readTimedOut_) return false;
  return kind_ == Kind::Length && remaining_ <= drainLimit;
}

template <class Stream>
typename BodyReader<Stream>::Step BodyReader<Stream>::Next(bool responseStarted) {
  if (done_ || error_) return Step::answer;
  if (readTimedOut_) {
    error_ = failure({});
    return Step::answer;
  }
  if (continuePending_ && responseStarted) {
    // The final answer is on its way: "100 Continue" would land inside it.
    continuePending_ = false;
  }
  return continuePending_ ? Step::sendContinue : Step::read;
}

template <class Stream>
Task<ErrorCode> BodyReader<Stream>::SendContinue() {
  continuePending_ = false;
  ErrorCode ec;
  co_await net::async_write(stream_, net::buffer(continueLine), withError(ec));
  if (!ec) co_return ErrorCode{};
  error_ = timedOut_ ? beast::error::timeout : ec;
  co_return error_;
}

template <class Stream>
ErrorCode BodyReader<Stream>::failure(const ErrorCode& ec) const {
  if (timedOut_ || readTimedOut_) return beast::error::timeout;
  // The client stopped sending before the end of the body.
  if (IsDisconnect(ec)) return bhttp::error::partial_message;
  return ec;
}

template <class Stream>
Task<BodyRead> BodyReader<Stream>::Read(net::mutable_buffer into, Reader reader) {
  if (done_) co_return BodyRead{};
  if (error_) co_return BodyRead{0, error_};
  if (kind_ == Kind::Chunked) co_return co_await readChunked(into);
  ErrorCode ec;
  auto want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), remaining_));
  std::size_t n = 0;
  if (buffer_.size() > 0) {
    n = net::buffer_copy(net::buffer(into.data(), want), buffer_.data());
    buffer_.consume(n);
  } else {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // Bytes thrown away need not be read as soon as they arrive. (What the
      // handler reads, it may be waiting for.)
      if (reader == Reader::discard) stream_.ExpectDiscardedBody(remaining_);
    }
    n = co_await stream_.async_read_some(net::buffer(into.data(), want), withError(ec));
  }
  remaining_ -= n;
  done_ = remaining_ == 0;
  if (ec) {
    error_ = failure(ec);
    co_return BodyRead{n, error_};
  }
  co_return BodyRead{n, {}};
}

template <class Stream>
Task<BodyRead> BodyReader<Stream>::readChunked(net::mutable_buffer into) {
  ErrorCode ec;
  for (;;) {
    if (buffer_.size() > 0) {
      auto step = chunked_.Decode({static_cast<const char*>(buffer_.data().data()), buffer_.size()},
                                  {static_cast<char*>(into.data()), into.size()}, ec);
      buffer_.consume(step.consumed);
      done_ = chunked_.Done();
      if (ec) {
        error_ = ec;
        // Bytes decoded before the failure are still handed out; the
        // failure is reported by the next read.
        co_return BodyRead{step.produced, step.produced > 0 ? ErrorCode{} : error_};
      }
      if (step.produced > 0 || done_) co_return BodyRead{step.produced, {}};
    }
    // All buffered bytes are decoded, so the buffer is empty here and never
    // holds more than one read. Chunk data is read straight into the
    // handler's buffer.
    if (std::uint64_t left = chunked_.DataLeft(); left > 0) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, into.size()));
      std::size_t n =
          co_await stream_.async_read_some(net::buffer(into.data(), want), withError(ec));
      chunked_.DataTaken(n);
      if (ec) error_ = failure(ec);
      if (n > 0) co_return BodyRead{n, {}};
      if (ec) co_return BodyRead{0, error_};
      continue;
    }
    std::size_t n =
        co_await stream_.async_read_some(buffer_.prepare(chunkedReadSize), withError(ec));
    buffer_.commit(n);
    if (ec) {
      error_ = failure(ec);
      co_return BodyRead{0, error_};
    }
  }
}

template <class Stream>
bool BodyReader<Stream>::Droppable() const {
  return std::is_same_v<Stream, Socket> && kind_ == Kind::Length && !done_ && !error_ &&
         !continuePending_ && !readTimedOut_;
}

template <class Stream>
Task<ErrorCode> BodyReader<Stream>::Drop() {
  if constexpr (std::is_same_v<Stream, Socket>) {
    auto skip = std::min<std::uint64_t>(buffer_.size(), remaining_);
    buffer_.consume(static_cast<std::size_t>(skip));
    remaining_ -= skip;
    net::mutable_buffer scratch = DiscardBuffer();
    // While much of the body is still to come, the loop is woken only once
    // a large part of it has arrived (or the rest of the body), not for
    // every few segments: this halves the cost of a fast upload. Every byte
    // of the body still to come will arrive through the socket.
    const int fd = stream_.native_handle();
    ReceiveLowWater lowWater;
    std::uint64_t dropped = 0;
    while (remaining_ > 0) {
      ErrorCode ec;
      lowWater.Set(fd, remaining_, dropped);
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(scratch.size(), remaining_));
      // MSG_TRUNC on a TCP socket discards the bytes instead of copying them.
      std::size_t n = co_await stream_.async_receive(net::buffer(scratch.data(), want), MSG_TRUNC,
                                                     withError(ec));
      if (!ec && n == 0) ec = net::error::eof;
      if (ec) {
        error_ = failure(ec);
        // A read the body's deadline cancelled leaves the socket open, and
        // the lingering close that follows reads on it: with the mark still
        // raised, it would wait for a whole mark of bytes. A closed socket's
        // descriptor number may already belong to another connection.
        if (stream_.is_open()) lowWater.Reset(fd);
        co_return error_;
      }
      remaining_ -= n;
      dropped += n;
    }
    lowWater.Reset(fd);
    done_ = true;
    co_return ErrorCode{};
  } else {
    co_return ErrorCode(net::error::operation_not_supported);
  }
}

template class BodyReader<Socket>;
template class BodyReader<TlsStream>;

}  // namespace vorn::http
