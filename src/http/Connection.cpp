#include "http/Connection.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <type_traits>

#include "http/BodyReader.h"
#include "http/DrainingBuffer.h"
#include "http/ExactAllocator.h"
#include "http/HeadReader.h"
#include "http/OpenCount.h"
#include "http/Request.h"
#include "http/RequestCheck.h"
#include "http/Response.h"
#include "http/Router.h"
#include "http/SendZeros.h"
#include "http/Tls.h"
#include "http/TlsHandshake.h"
#include "http/TlsStream.h"
#include "http/UrlPath.h"
#include "log/Log.h"

namespace vorn::http {
namespace {

using Clock = std::chrono::steady_clock;
using PlainStream = Socket;
using Timer =
    net::basic_waitable_timer<Clock, net::wait_traits<Clock>, net::io_context::executor_type>;

// How long a closing connection keeps reading (and discarding) what the
// client still sends, so that its close does not reset the connection before
// the client has read the response.
constexpr auto lingerTime = std::chrono::milliseconds(500);

// How much of the next request a kept-alive connection reads while it waits
// between requests: a typical request head of a benchmark tool fits, and a
// longer one is read on in the request buffer.
constexpr std::size_t idleReadSize = 192;
// The request buffer's first allocation, enough for a browser's request head.
constexpr std::size_t firstReadSize = 1024;

// Writes up to this size are first tried directly, without the loop.
constexpr std::size_t directWriteLimit = std::size_t{64} * 1024;

auto withError(ErrorCode& ec) {
  return net::redirect_error(net::use_awaitable, ec);
}

// Ends a connection's task. An exception that got this far (memory ran out,
// say) has ended the connection only: it is logged and goes no further.
void logFailure(const std::exception_ptr& failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log::Printf("http: connection failed: {}", e.what());
  } catch (...) {
    log::Printf("http: connection failed");
  }
}

template <class Stream>
class Connection final : public std::enable_shared_from_this<Connection<Stream>>,
                         public ResponseSink,
                         public BodySource,
                         public HandshakeDeadline {
 public:
  static constexpr bool isTls = std::is_same_v<Stream, TlsStream>;

  Connection(Socket socket, const tcp::endpoint& peer, const Router& router,
             const ServerSettings& settings, TlsContext* tls, SSL_CTX* context)
      : stream_(makeStream(std::move(socket), context)),
        timer_(stream_.get_executor()),
        router_(router),
        settings_(settings),
        tls_(tls),
        remote_(FormatEndpoint(peer)),
        body_(stream_, buffer_, settings.headerLimit, timedOut_, readTimedOut_) {}

  // Serves a new connection.
  static void Start(std::shared_ptr<Connection> self);
  // Serves the connection: from its start, or again once the next request
  // has begun to arrive on a kept-alive connection.
  static Task<void> Run(std::shared_ptr<Connection> self, bool resumed);

  Task<ErrorCode> Send(std::span<const net::const_buffer> buffers) override;
  Task<ErrorCode> SendZeros(std::span<const net::const_buffer> before, std::size_t size) override;
  Task<ErrorCode> SendZeroRecords(std::span<const net::const_buffer> before,
                                  std::size_t count) override;
  bool CloseAfterResponse() override;
  Task<BodyRead> ReadBody(net::mutable_buffer into) override;
  Task<ErrorCode> DiscardBody() override;
  void SetHandshakeDeadline(Clock::time_point deadline) override { setDeadline(deadline); }
  bool HandshakeTimedOut() const override { return closed_ || timedOut_; }

 private:
  static Stream makeStream(Socket socket, SSL_CTX* context) {
    if constexpr (isTls) {
      return Stream(std::move(socket), context);
    } else {
      // Small responses are written directly (Send), which must never block.
      ErrorCode ignored;
      socket.non_blocking(true, ignored);
      return socket;
    }
  }
  Socket& socket() {
    if constexpr (isTls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  Task<bool> handshake();
  // What the client sent with the last flight of its handshake.
  enum class FirstBytes { none, request, end };
  // Takes it in, once the handshake is over.
  FirstBytes takeFirstBytes();
  // Waits, without a coroutine, for the next request on a kept-alive
  // connection, then serves it; or closes the connection.
  static void awaitRequest(std::shared_ptr<Connection> self);
  // Moves the first n bytes of the next request from idleBytes_ into the
  // request buffer, which it allocates.
  void takeIdleBytes(std::size_t n);
  // Reads at most `most` more bytes into the request buffer if the socket
  // has them, without waiting; false when the peer has reset the connection.
  bool readOnNow(std::size_t most);
  void closeNow();
  Task<bool> serveOne();
  // Answers with `status` and the text `reason`, followed by ": " and
  // `detail` when there is one; the connection closes after it.
  Task<void> replyError(Status status, std::string_view reason, std::string_view detail = {});
  Task<void> close(bool linger);
  // Whether the client of a plain connection may still send something that
  // a close would leave unread, so that the close must linger: anything but
  // a request that asked for the close itself, was read whole and has
  // nothing behind it.
  bool inputMayFollow();

  // Deadlines. One timer per connection; moving a deadline later costs no
  // timer operation: the timer fires at the earlier time, sees the new
  // deadline and waits again. What a passing deadline does depends on what
  // it bounds: reading a request body is only cancelled, so that the handler
  // can still answer within its write deadline; anything else closes the
  // connection.
  enum class Expiry { close, cancelRead };
  void setDeadline(Clock::time_point deadline, Expiry expiry = Expiry::close);
  void armTimer(Clock::time_point at);
  void onTimer(std::uint64_t generation);
  ErrorCode failure(const ErrorCode& ec) const { return timedOut_ ? beast::error::timeout : ec; }
  using Reader = typename BodyReader<Stream>::Reader;
  Task<BodyRead> readBody(net::mutable_buffer into, Reader reader);
  Task<BodyRead> continueThenRead(net::mutable_buffer into, Reader reader);
  Task<ErrorCode> discardByReading();

  Stream stream_;
  Timer timer_;
  const Router& router_;
  const ServerSettings& settings_;
  TlsContext* tls_;
  std::string remote_;
  beast::flat_buffer buffer_;
  // Where the first bytes of the next request land while the connection
  // waits between requests holding no read buffer.
  std::array<char, idleReadSize> idleBytes_{};
  // The wait for this request left the socket empty, as the kernel counts it.
  bool idleReadLeftEmpty_ = false;

  Clock::time_point deadline_{};
  Expiry expiry_ = Expiry::close;
  Clock::time_point armedFor_{};
  std::uint64_t timerGeneration_ = 0;
  bool timerWaiting_ = false;
  bool timedOut_ = false;
  // The request body's read time is up; the connection stays open for the answer.
  bool readTimedOut_ = false;
  bool closed_ = false;

  // When the connection was accepted (or its TLS handshake done): the first
  // request's read time starts then.
  Clock::time_point start_{};
  std::uint64_t requests_ = 0;

  // The request being served.
  Clock::time_point readDeadline_{};
  Clock::time_point writeDeadline_{};
  BodyReader<Stream> body_;
  bool responseStarted_ = false;
  bool keepAlive_ = false;
  // The request asked for the connection to close after its response.
  bool clientCloses_ = false;
  // Counted among the open connections for as long as it exists.
  OpenCount counted_;
};

template <class Stream>
void Connection<Stream>::Start(std::shared_ptr<Connection> self) {
  Connection& c = *self;
  auto executor = c.stream_.get_executor();
  if constexpr (isTls) {
    // Most handshakes are run by the stream alone, without the coroutine
    // that the other cases need (plain HTTP on the TLS port, a client hello
    // still to come, a certificate chosen per handshake): a new connection
    // then costs no coroutine at all until its first request. (The
    // coroutine's handshake sets its deadline itself.)
    if (TlsHandshakeGoesAtOnce(c.stream_, *c.tls_)) {
      c.setDeadline(Clock::now() + c.settings_.handshakeTimeout);
      c.stream_.async_handshake(
          [self = std::move(self), executor](const ErrorCode& ec, std::size_t) mutable {
            Connection& c = *self;
            try {
              if (!EndOfTlsHandshake(c.stream_, ec, c.remote_, c)) {
                c.closeNow();
                return;
              }
              switch (c.takeFirstBytes()) {
                case FirstBytes::end:
                  c.closeNow();
                  return;
                case FirstBytes::request:
                  net::co_spawn(executor, Run(std::move(self), true), logFailure);
                  return;
                case FirstBytes::none:
                  awaitRequest(std::move(self));
                  return;
              }
            } catch (...) {
              // As from the connection's coroutine: this connection ends (at
              // the latest with the last owner it was handed to).
              logFailure(std::current_exception());
              if (self) self->closeNow();
            }
          });
      return;
    }
  }
  if constexpr (isTls) {
    net::co_spawn(executor, Run(std::move(self), false), logFailure);
  } else {
    // A plain connection's first step is the wait for its first request,
    // which needs no coroutine (see awaitRequest): one starts when the
    // request begins to arrive.
    c.start_ = Clock::now();
    awaitRequest(std::move(self));
  }
}

template <class Stream>
typename Connection<Stream>::FirstBytes Connection<Stream>::takeFirstBytes() {
  start_ = Clock::now();
  // A client's first request, or its close, often comes with the last
  // flight of its handshake, and OpenSSL then holds it already. It is taken
  // at once: a read would complete in its initiating call, and so pass
  // through the loop before the request is served.
  // Read as the wait between requests reads, into the connection's own small
  // buffer, so that a connection with nothing to read allocates nothing.
  std::size_t n = 0;
  ErrorCode ec;
  if (!stream_.ReadNow(net::buffer(idleBytes_), n, ec)) return FirstBytes::none;
  if (ec) return FirstBytes::end;
  takeIdleBytes(n);
  return FirstBytes::request;
}

template <class Stream>
Task<void> Connection<Stream>::Run(std::shared_ptr<Connection> self, bool resumed) {
  Connection& c = *self;
  // A resumed connection has a request arriving: no waiting before it.
  bool arriving = resumed;
  // Only a TLS connection starts here unresumed: its handshake comes first.
  // A plain one starts with its wait for the first request (see Start).
  if constexpr (isTls) {
    if (!resumed) {
      c.start_ = Clock::now();
      if (!co_await c.handshake()) {
        co_await c.close(false);
        co_return;
      }
      FirstBytes first = c.takeFirstBytes();
      if (first == FirstBytes::end) {
        c.closeNow();
        co_return;
      }
      arriving = first == FirstBytes::request;
    }
  }
  for (;;) {
    if (!arriving) {
      if (c.buffer_.size() == 0) {
        awaitRequest(std::move(self));
        co_return;
      }
      // The next request was sent before this response (pipelining) and
      // is served without waiting on the socket: pass through the loop
      // first, so that a client that keeps pipelining cannot hold it.
      co_await net::post(c.stream_.get_executor(), net::use_awaitable);
    }
    arriving = false;
    c.readDeadline_ = (c.requests_ == 0 ? c.start_ : Clock::now()) + c.settings_.readTimeout;
    ++c.requests_;
    if (!co_await c.serveOne()) {
      co_await c.close(!c.timedOut_);
      co_return;
    }
  }
}

template <class Stream>
void Connection<Stream>::awaitRequest(std::shared_ptr<Connection> self) {
  // Waiting for the next request costs no coroutine frame: the connection's
  // coroutine has ended, and a new one starts when the request begins to
  // arrive. The wait reads into a small buffer of the connection's own, so
  // that an idle connection holds no read buffer either. A plain connection
  // reads rather than waiting for readiness, because Asio re-arms the
  // descriptor with a system call for every readiness wait but not for a
  // read; and after a read that left the socket empty, the next one waits
  // without first trying it (see DrainingBuffer). A TLS
  // connection must read through OpenSSL, which may already hold the next
  // request's bytes: waiting on the socket could wait forever. The pending
  // read holds a block of its own size (see ExactAllocator).
  Connection& c = *self;
  // Between requests the connection holds no read buffer.
  c.buffer_ = beast::flat_buffer();
  c.setDeadline(c.requests_ == 0 ? c.start_ + c.settings_.readTimeout
                                 : Clock::now() + c.settings_.idleTimeout);
  auto handler = net::bind_allocator(
      ExactAllocator<void>(), [self = std::move(self)](const ErrorCode& ec, std::size_t n) mutable {
        if (ec || self->timedOut_) {
          self->closeNow();
          return;
        }
        self->takeIdleBytes(n);
        if constexpr (!isTls) {
          // A longer head (a browser's) usually came in whole: its rest is
          // taken at once, so that the head is read in one go. This replaces
          // the first read of the head's rest, which would make the same
          // system call. (Behind TLS, the rest is read with the head, from
          // what OpenSSL already holds.) A head cut short by a wait that
          // left the socket empty is read on at once too, for a reset
          // behind it (see DrainingBuffer).
          std::string_view bytes(self->idleBytes_.data(), n);
          bool headEnds = bytes.find("\n\r\n") != bytes.npos || bytes.find("\n\n") != bytes.npos;
          if (n == self->idleBytes_.size() || (self->idleReadLeftEmpty_ && !headEnds)) {
            if (!self->readOnNow(firstReadSize - n)) {
              self->closeNow();
              return;
            }
          }
        }
        auto executor = self->stream_.get_executor();
        net::co_spawn(executor, Run(std::move(self), true), logFailure);
      });
  if constexpr (isTls) {
    c.stream_.async_read_some(net::buffer(c.idleBytes_), std::move(handler));
  } else {
    c.stream_.async_read_some(DrainingBuffer(net::buffer(c.idleBytes_), &c.idleReadLeftEmpty_),
                              std::move(handler));
  }
}

template <class Stream>
bool Connection<Stream>::readOnNow(std::size_t most) {
  idleReadLeftEmpty_ = false;
  ErrorCode ec;
  std::size_t more = stream_.read_some(buffer_.prepare(most), ec);
  buffer_.commit(more);
  // Nothing there, or an end of stream that the next read reports again.
  return !ec || ec == net::error::would_block || ec == net::error::eof;
}

template <class Stream>
void Connection<Stream>::takeIdleBytes(std::size_t n) {
  buffer_.reserve(firstReadSize);
  net::buffer_copy(buffer_.prepare(n), net::buffer(idleBytes_, n));
  buffer_.commit(n);
}

template <class Stream>
Task<bool> Connection<Stream>::serveOne() {
  setDeadline(readDeadline_);
  readTimedOut_ = false;
  // The head lives in this frame, which Asio takes from the thread's cache of
  // freed frames, for as long as the request is served.
  RequestHead header;
  ErrorCode ec = co_await ReadRequestHead(stream_, buffer_, header, settings_.headerLimit, remote_);
  writeDeadline_ = Clock::now() + settings_.writeTimeout;
  keepAlive_ = false;
  clientCloses_ = false;
  body_.Clear();
  // One place answers every refusal: each awaited call keeps room of its
  // own in this frame, which must stay small enough for Asio's cache of
  // freed frames (about a kilobyte).
  HeadRefusal refusal;
  std::string_view detail;
  RequestCheck check;
  std::string path;
  if (ec) {
    refusal = RefuseHead(ec, timedOut_);
    if (refusal.status == Status::unknown) co_return false;
  } else if (check = CheckRequest(header); check.refusal != Status::unknown) {
    refusal = {check.refusal, bhttp::obsolete_reason(check.refusal)};
    detail = check.reason;
  } else if (!UnescapePath(check.rawPath, path)) {
    refusal = {Status::bad_request, "400 Bad Request: invalid URL escape"};
  }
  if (refusal.status != Status::unknown) {
    co_await replyError(refusal.status, refusal.reason, detail);
    co_return false;
  }

  keepAlive_ = header.KeepAlive();
  clientCloses_ = !keepAlive_;
  body_.Start(header, check.expectContinue);
  if constexpr (!isTls) {
    // The body is read before anything is sent: after a wait that left the
    // socket empty, the socket is tried once now, for a reset behind the
    // head (see DrainingBuffer).
    if (idleReadLeftEmpty_ && !body_.Done() && !readOnNow(firstReadSize)) co_return false;
  }
  idleReadLeftEmpty_ = false;
  responseStarted_ = false;

  Request request(header, path, check.rawQuery, remote_, *this);
  Response response(*this, header.version(), header.method() == bhttp::verb::head);
  try {
    if (header.method() == bhttp::verb::options && header.target() == "*") {
      response.Header().set(bhttp::field::allow, "OPTIONS, GET, HEAD, POST");
    } else {
      co_await router_.Serve(request, response);
    }
  } catch (const std::exception& e) {
    log::Printf("http: panic serving {}: {}", remote_, e.what());
    co_return false;
  }
  co_await response.Finish();
  if (response.Failed() || response.CloseAfter()) co_return false;
  if (!body_.Done() && co_await DiscardBody()) co_return false;
  co_return true;
}

template <class Stream>
Task<void> Connection<Stream>::replyError(Status status, std::string_view reason,
                                          std::string_view detail) {
  keepAlive_ = false;
  writeDeadline_ = Clock::now() + settings_.writeTimeout;
  Response response(*this, 11, false);
  response.SetStatus(status);
  response.Header().set(bhttp::field::content_type, "text/plain; charset=utf-8");
  std::string text(reason);
  if (!detail.empty()) text.append(": ").append(detail);
  co_await response.Write(text);
  co_await response.Finish();
}

template <class Stream>
bool Connection<Stream>::CloseAfterResponse() {
  return !keepAlive_ || !body_.Skippable();
}

template <class Stream>
Task<ErrorCode> Connection<Stream>::Send(std::span<const net::const_buffer> buffers) {
  if (closed_ || timedOut_) co_return failure(net::error::bad_descriptor);
  responseStarted_ = true;
  setDeadline(writeDeadline_);
  ErrorCode ec;
  // A small response usually fits in the socket's send buffer at once:
  // written here, it needs no trip through the loop to report completion.
  // Large writes (download chunks) go the asynchronous way, which lets the
  // loop serve other connections between them.
  if (net::buffer_size(buffers) <= directWriteLimit) {
    if constexpr (!isTls) {
      std::size_t n = stream_.write_some(buffers, ec);
      if (ec == net::error::would_block) {
        ec = {};  // Nothing fitted: all of it waits for room below.
      } else if (ec) {
        co_return failure(ec);
      }
      beast::buffers_suffix<std::span<const net::const_buffer>> rest(buffers);
      rest.consume(n);
      if (net::buffer_size(rest) == 0) co_return ErrorCode{};
      co_await net::async_write(stream_, rest, withError(ec));
      co_return ec ? failure(ec) : ec;
    } else {
      // Behind TLS the records are made at once, and only what the socket
      // does not take waits on the loop.
      static_assert(directWriteLimit <= TlsStream::smallWriteLimit);
      bool waiting = false;
      if (stream_.WriteNow(buffers, waiting, ec)) {
        if (!ec && waiting) co_await stream_.async_write_some(net::const_buffer(), withError(ec));
        co_return ec ? failure(ec) : ec;
      }
    }
  }
  co_await net::async_write(stream_, buffers, withError(ec));
  co_return ec ? failure(ec) : ec;
}

template <class Stream>
Task<ErrorCode> Connection<Stream>::SendZeros(std::span<const net::const_buffer> before,
                                              std::size_t size) {
  if constexpr (!isTls) {
    if (closed_ || timedOut_) co_return failure(net::error::bad_descriptor);
    responseStarted_ = true;
    setDeadline(writeDeadline_);
    ErrorCode ec = co_await SendZeroFile(stream_, before, size);
    // Without the zero file the zeros are copied like any other body.
    if (ec != net::error::operation_not_supported) co_return ec ? failure(ec) : ec;
  }
  // TLS encrypts from the shared zero buffer.
  co_return co_await ResponseSink::SendZeros(before, size);
}

template <class Stream>
Task<ErrorCode> Connection<Stream>::SendZeroRecords(std::span<const net::const_buffer> before,
                                                    std::size_t count) {
  if constexpr (!isTls) {
    if (closed_ || timedOut_) co_return failure(net::error::bad_descriptor);
    responseStarted_ = true;
    setDeadline(writeDeadline_);
    ErrorCode ec = co_await http::SendZeroRecords(stream_, before, count);
    if (ec != net::error::operation_not_supported) co_return ec ? failure(ec) : ec;
  }
  co_return co_await ResponseSink::SendZeroRecords(before, count);
}

template <class Stream>
Task<BodyRead> Connection<Stream>::ReadBody(net::mutable_buffer into) {
  return readBody(into, Reader::handler);
}

template <class Stream>
Task<BodyRead> Connection<Stream>::readBody(net::mutable_buffer into, Reader reader) {
  // Not a coroutine of its own: the common step is the body's read, awaited
  // by the handler directly, without another coroutine frame per read. The
  // step is chosen when this is called; callers await the read at once.
  switch (body_.Next(responseStarted_)) {
    case BodyReader<Stream>::Step::answer:
      break;
    case BodyReader<Stream>::Step::sendContinue:
      return continueThenRead(into, reader);
    case BodyReader<Stream>::Step::read:
      setDeadline(readDeadline_, Expiry::cancelRead);
      break;
  }
  return body_.Read(into, reader);
}

template <class Stream>
Task<BodyRead> Connection<Stream>::continueThenRead(net::mutable_buffer into, Reader reader) {
  setDeadline(writeDeadline_);
  if (ErrorCode ec = co_await body_.SendContinue()) co_return BodyRead{0, ec};
  setDeadline(readDeadline_, Expiry::cancelRead);
  co_return co_await body_.Read(into, reader);
}

template <class Stream>
Task<ErrorCode> Connection<Stream>::DiscardBody() {
  // On a plain socket a body of declared length is dropped inside the kernel.
  if (body_.Droppable()) {
    setDeadline(readDeadline_, Expiry::cancelRead);
    return body_.Drop();
  }
  return discardByReading();
}

template <class Stream>
Task<ErrorCode> Connection<Stream>::discardByReading() {
  net::mutable_buffer scratch = DiscardBuffer();
  for (;;) {
    BodyRead read = co_await readBody(scratch, Reader::discard);
    if (read.error) co_return read.error;
    if (read.size == 0) co_return ErrorCode{};
  }
}

template <class Stream>
Task<bool> Connection<Stream>::handshake() {
  if constexpr (isTls) {
    co_return co_await AcceptTls(stream_, *tls_, settings_, remote_, *this);
  } else {
    co_return true;
  }
}

template <class Stream>
Task<void> Connection<Stream>::close(bool linger) {
  if (closed_) co_return;
  ErrorCode ec;
  if (linger && !timedOut_) {
    if constexpr (isTls) {
      // Send close_notify without waiting for the client's own.
      SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
      setDeadline(std::min(writeDeadline_, Clock::now() + lingerTime));
      co_await stream_.async_shutdown(withError(ec));
    } else if (inputMayFollow()) {
      // Half-close, then read out what the client still sends for a moment:
      // closing with unread bytes would reset the connection, and the client
      // could lose the end of the response.
      socket().shutdown(Socket::shutdown_send, ec);
      setDeadline(Clock::now() + lingerTime);
      net::mutable_buffer scratch = DiscardBuffer();
      for (int reads = 0; !ec && reads < 64; ++reads) {
        std::size_t n = co_await stream_.async_receive(scratch, MSG_TRUNC, withError(ec));
        if (n == 0) break;
      }
    }
  }
  closeNow();
}

template <class Stream>
bool Connection<Stream>::inputMayFollow() {
  // A client that asked for the close sends nothing after its request, so
  // closing at once loses nothing as long as nothing of it is left unread:
  // the kernel resets a connection only when it closes with bytes unread or
  // receives some after the close.
  if (!clientCloses_ || !body_.Done() || buffer_.size() != 0) return true;
  ErrorCode ec;
  std::size_t queued = socket().available(ec);
  return ec || queued != 0;
}

template <class Stream>
void Connection<Stream>::closeNow() {
  if (closed_) return;
  closed_ = true;
  timer_.cancel();
  ErrorCode ignored;
  socket().close(ignored);
}

template <class Stream>
void Connection<Stream>::setDeadline(Clock::time_point deadline, Expiry expiry) {
  deadline_ = deadline;
  expiry_ = expiry;
  if (closed_ || (timerWaiting_ && armedFor_ <= deadline)) return;
  armTimer(deadline);
}

template <class Stream>
void Connection<Stream>::armTimer(Clock::time_point at) {
  armedFor_ = at;
  timerWaiting_ = true;
  timer_.expires_at(at);  // Cancels a pending wait; its handler sees the old generation.
  // The wait stays pending while the connection is idle (see ExactAllocator).
  timer_.async_wait(net::bind_allocator(
      ExactAllocator<void>(),
      [weak = this->weak_from_this(), generation = ++timerGeneration_](const ErrorCode& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->onTimer(generation);
      }));
}

template <class Stream>
void Connection<Stream>::onTimer(std::uint64_t generation) {
  if (generation != timerGeneration_) return;
  timerWaiting_ = false;
  if (closed_) return;
  if (Clock::now() < deadline_) {
    armTimer(deadline_);
    return;
  }
  if (expiry_ == Expiry::cancelRead) {
    // The body's time is up: the pending read fails, and so does every later
    // one, while the handler's answer can still go out.
    readTimedOut_ = true;
    ErrorCode ignored;
    socket().cancel(ignored);
    return;
  }
  // Time is up: closing the socket makes the pending operation fail, and
  // every later one fail at once.
  timedOut_ = true;
  ErrorCode ignored;
  socket().close(ignored);
}

template <class Stream>
void start(Socket socket, const tcp::endpoint& peer, const Router& router,
           const ServerSettings& settings, TlsContext* tls, SSL_CTX* context) {
  try {
    auto connection = std::make_shared<Connection<Stream>>(std::move(socket), peer, router,
                                                           settings, tls, context);
    Connection<Stream>::Start(std::move(connection));
  } catch (...) {
    // Memory ran out before the connection could start (OpenSSL could not
    // make its objects, say). Thrown on, it would end the loop's thread and
    // the node; only this connection is lost, and its socket is closed.
    logFailure(std::current_exception());
  }
}

}  // namespace

std::string FormatEndpoint(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

void StartConnection(Socket socket, const tcp::endpoint& peer, const Router& router,
                     const ServerSettings& settings) {
  start<PlainStream>(std::move(socket), peer, router, settings, nullptr, nullptr);
}

void StartTlsConnection(Socket socket, const tcp::endpoint& peer, const Router& router,
                        const ServerSettings& settings, TlsContext& tls, SSL_CTX* context) {
  start<TlsStream>(std::move(socket), peer, router, settings, &tls, context);
}

}  // namespace vorn::http
