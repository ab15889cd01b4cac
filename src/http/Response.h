#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "http/Asio.h"

namespace vorn::http {

// The connection side of a response.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Writes all buffers, in order, before the response's write deadline.
  virtual Task<ErrorCode> Send(std::span<const net::const_buffer> buffers) = 0;
  // Asked once, when the header goes out: must the connection close after
  // this response (the client asked for it, or its request body cannot be
  // skipped cheaply)?
  virtual bool CloseAfterResponse() = 0;
  // Writes all buffers and then `size` zero bytes (at most zeroChunkSize)
  // before the write deadline. This form sends the shared zero buffer; a
  // plain connection sends the zeros from the zero file instead, without
  // copying them.
  virtual Task<ErrorCode> SendZeros(std::span<const net::const_buffer> before, std::size_t size);
  // Writes all buffers and then `count` chunks of a chunked body, each a
  // mebibyte of zeros behind its size line, the last one without its
  // closing line end, before the write deadline. This form sends them from
  // the shared zero buffer, a chunk per write; a plain connection sends runs
  // of them from the zero record file instead.
  virtual Task<ErrorCode> SendZeroRecords(std::span<const net::const_buffer> before,
                                          std::size_t count);
};

// A response as handlers write it. Header fields keep the order in which the
// handler set them. Small bodies are held back until the handler returns and
// go out with a Content-Length; a body that outgrows the hold-back buffer goes
// out as it is written, chunked on HTTP/1.1 and delimited by closing the
// connection on HTTP/1.0. A response without a Content-Type gets one by
// content sniffing.
class Response {
 public:
  Response(ResponseSink& sink, unsigned version, bool head)
      : sink_(sink), version_(version), head_(head) {}
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // Bodies up to this size go out whole, with a Content-Length.
  static constexpr std::size_t holdBackLimit = 8192;

  Fields& Header() { return fields_; }
  // The body's type, where the handler knows it ahead (a fixed text sniffed
  // once): a non-empty body without a Content-Type field gets this one
  // instead of one sniffed anew. The text must outlive the response.
  void SetBodyType(std::string_view type) { bodyType_ = type; }
  void SetStatus(Status status) { status_ = status; }
  Status GetStatus() const { return status_; }

  // Writes body bytes; the first write sends the header (status 200 unless
  // set). Once a write has failed every later one fails at once.
  Task<ErrorCode> Write(net::const_buffer data);
  Task<ErrorCode> Write(std::string_view text) { return Write(net::buffer(text)); }
  // Writes `size` zero bytes (at most zeroChunkSize) as one write, sent
  // without copying them on a plain connection where that is cheaper.
  Task<ErrorCode> WriteZeros(std::size_t size);
  // Writes `count` times zeroChunkSize zero bytes, each as a write of its
  // own (a chunk of its own on the wire), stopping at the first failure. On
  // a plain connection runs of them go out with one system call.
  Task<ErrorCode> WriteZeroChunks(std::size_t count);

  // Completes the response: sends what was held back, or the last chunk.
  // Called by the connection after the handler has returned.
  Task<ErrorCode> Finish();

  bool HeaderSent() const { return headerSent_; }
  bool Failed() const { return failed_.failed(); }
  // Whether the connection must close after this response.
  bool CloseAfter() const { return closeAfter_; }

 private:
  enum class Framing { Length, Chunked, UntilClose, None };

  // Builds the status line and header block for the body framing given.
  void buildHeader(Framing framing, std::size_t contentLength, std::string_view sniffFrom);
  // Builds the header of a streamed body whose first write is `data`
  // (behind the held-back bytes) and returns its framing.
  Framing startStreaming(net::const_buffer data);
  // The chunk-size line of the next chunk, behind the line end that closes
  // the chunk before it when that is still open.
  net::const_buffer chunkLine(std::size_t size);
  Task<ErrorCode> send(std::span<const net::const_buffer> buffers);
  // Keeps the first failed write's error: every later write fails with it.
  // Write and Finish await the sink themselves, without send(): a
  // coroutine less on every response.
  ErrorCode recordFailure(const ErrorCode& ec) {
    if (ec) failed_ = ec;
    return ec;
  }
  Task<ErrorCode> sendZeros(std::span<const net::const_buffer> before, std::size_t size);
  bool bodyAllowed() const;

  ResponseSink& sink_;
  unsigned version_;
  bool head_;
  Status status_ = Status::ok;
  Fields fields_;
  std::string_view bodyType_;
  std::string heldBack_;
  std::string headerText_;
  std::array<char, 24> chunkLine_{};
  // The last chunk's data went out without its closing line end, which
  // leads the next chunk-size line or the last chunk instead.
  bool chunkOpen_ = false;
  Framing framing_ = Framing::None;
  bool headerSent_ = false;
  bool finished_ = false;
  bool closeAfter_ = false;
  ErrorCode failed_;
};

// The text of the Date header for the current second, cached per thread.
std::string_view HttpDate();

}  // namespace vorn::http
