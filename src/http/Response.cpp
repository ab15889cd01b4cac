#include "http/Response.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstring>
#include <ctime>

#include "http/MimeSniff.h"
#include "http/ZeroSource.h"

namespace vorn::http {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view crlf = "\r\n";
// The size line of a chunk of zeroChunkSize bytes.
constexpr std::string_view zeroChunkLine = "100000\r\n";
static_assert(zeroChunkSize == 0x100000 && zeroChunkLine.size() == zeroRecordLineSize);
constexpr std::string_view lastChunk = "0\r\n\r\n";
// The last chunk behind the line end of a chunk still open.
constexpr std::string_view closeAndLastChunk = "\r\n0\r\n\r\n";
// Runs of zeros shorter than this are copied with the rest of their write:
// below it, the extra system calls of sending them from the zero file cost
// more than the copy.
constexpr std::size_t zeroFileMinimum = std::size_t{64} * 1024;
// Content sniffing looks at no more than this many leading body bytes.
constexpr std::size_t sniffLength = 512;

// Writes a header block into room on the stack and hands it to its string
// in one append (Finish). Appending each piece to the string instead costs an
// out-of-line call with its own growth check per piece, which came to more
// than the rest of answering a small request in user space. A block that
// outgrows the room (a long redirect target, say) goes on in the string.
class HeadWriter {
 public:
  explicit HeadWriter(std::string& out) : out_(out) { out_.clear(); }
  HeadWriter(const HeadWriter&) = delete;
  HeadWriter& operator=(const HeadWriter&) = delete;

  // Inlined, so that copies of texts of known length need no call.
  [[gnu::always_inline]] HeadWriter& operator<<(std::string_view text) {
    if (text.size() <= room_.size() - used_) [[likely]] {
      std::memcpy(room_.data() + used_, text.data(), text.size());
      used_ += text.size();
    } else {
      spill(text);
    }
    return *this;
  }
  HeadWriter& operator<<(std::size_t n) {
    std::array<char, 24> digits{};
    auto end = std::to_chars(digits.data(), digits.data() + digits.size(), n).ptr;
    return *this << std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data()));
  }
  void Finish() {
    out_.append(room_.data(), used_);
    used_ = 0;
  }

 private:
  void spill(std::string_view text) {
    out_.append(room_.data(), used_).append(text);
    used_ = 0;
  }

  std::string& out_;
  std::array<char, 512> room_;
  std::size_t used_ = 0;
};

bool iequals(std::string_view a, std::string_view b) {
  return beast::iequals(a, b);
}

// The buffers of one gather write.
template <typename... Buffers>
std::array<net::const_buffer, sizeof...(Buffers)> gather(const Buffers&... buffers) {
  return {net::const_buffer(buffers)...};
}

}  // namespace

std::string_view HttpDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local std::array<char, 40> text{};
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    length = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedSecond = now;
  }
  return {text.data(), length};
}

bool Response::bodyAllowed() const {
  auto code = static_cast<unsigned>(status_);
  return !(code / 100 == 1 || code == 204 || code == 304);
}

void Response::buildHeader(Framing framing, std::size_t contentLength, std::string_view sniffFrom) {
  framing_ = framing;
  closeAfter_ = sink_.CloseAfterResponse() || framing == Framing::UntilClose;

  HeadWriter h(headerText_);
  h << (version_ == 10 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv) << static_cast<std::size_t>(status_)
    << " "sv << bhttp::obsolete_reason(status_) << crlf;
  bool hasContentType = false;
  for (const auto& f : fields_) {
    // The server alone decides the framing and the connection's fate.
    auto name = f.name_string();
    if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding")) continue;
    if (iequals(name, "Connection") && (closeAfter_ || version_ == 10)) continue;
    if (iequals(name, "Content-Type")) hasContentType = true;
    h << name << ": "sv << f.value() << crlf;
  }
  if (!hasContentType && bodyAllowed() && !sniffFrom.empty()) {
    h << "Content-Type: "sv
      << (bodyType_.empty() ? SniffContentType(sniffFrom.substr(0, sniffLength)) : bodyType_)
      << crlf;
  }
  h << "Date: "sv << HttpDate() << crlf;
  switch (framing) {
    case Framing::Length:
      if (bodyAllowed()) h << "Content-Length: "sv << contentLength << crlf;
      break;
    case Framing::Chunked:
      h << "Transfer-Encoding: chunked\r\n"sv;
      break;
    case Framing::UntilClose:
    case Framing::None:
      break;
  }
  if (closeAfter_) {
    h << "Connection: close\r\n"sv;
  } else if (version_ == 10) {
    h << "Connection: keep-alive\r\n"sv;
  }
  h << crlf;
  h.Finish();
}

Task<ErrorCode> ResponseSink::SendZeros(std::span<const net::const_buffer> before,
                                        std::size_t size) {
  std::array<net::const_buffer, 5> buffers{};
  if (before.size() >= buffers.size() || size > zeroChunkSize) {
    co_return net::error::invalid_argument;
  }
  std::copy(before.begin(), before.end(), buffers.begin());
  buffers[before.size()] = net::buffer(ZeroChunk().data(), size);
  co_return co_await Send(std::span(buffers.data(), before.size() + 1));
}

Task<ErrorCode> ResponseSink::SendZeroRecords(std::span<const net::const_buffer> before,
                                              std::size_t count) {
  constexpr std::size_t maxBefore = 2;
  if (before.size() > maxBefore) co_return net::error::invalid_argument;
  std::array<net::const_buffer, maxBefore + 3> buffers{};
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t n = 0;
    if (i == 0) {
      std::copy(before.begin(), before.end(), buffers.begin());
      n = before.size();
    }
    buffers[n++] = net::buffer(zeroChunkLine);
    buffers[n++] = ZeroChunk();
    if (i + 1 < count) buffers[n++] = net::buffer(crlf);
    if (ErrorCode ec = co_await Send(std::span(buffers.data(), n))) co_return ec;
  }
  co_return ErrorCode{};
}

Task<ErrorCode> Response::send(std::span<const net::const_buffer> buffers) {
  if (failed_) co_return failed_;
  co_return recordFailure(co_await sink_.Send(buffers));
}

Task<ErrorCode> Response::sendZeros(std::span<const net::const_buffer> before, std::size_t size) {
  if (failed_) co_return failed_;
  ErrorCode ec = co_await sink_.SendZeros(before, size);
  if (ec) failed_ = ec;
  co_return ec;
}

Response::Framing Response::startStreaming(net::const_buffer data) {
  std::string sniff = heldBack_;
  sniff.append(static_cast<const char*>(data.data()),
               std::min(data.size(), sniffLength - std::min(sniffLength, sniff.size())));
  Framing framing = head_ || !bodyAllowed() ? Framing::None
                    : version_ == 10        ? Framing::UntilClose
                                            : Framing::Chunked;
  buildHeader(framing, 0, sniff);
  headerSent_ = true;
  return framing;
}

net::const_buffer Response::chunkLine(std::size_t size) {
  std::size_t at = 0;
  if (chunkOpen_) {
    chunkLine_[0] = '\r';
    chunkLine_[1] = '\n';
    at = 2;
    chunkOpen_ = false;
  }
  auto n = fmt::format_to_n(chunkLine_.data() + at, chunkLine_.size() - at, "{:x}\r\n", size);
  return net::buffer(chunkLine_.data(), at + n.size);
}

Task<ErrorCode> Response::Write(net::const_buffer data) {
  if (failed_) co_return failed_;
  if (finished_) co_return bhttp::error::end_of_stream;
  if (data.size() == 0) co_return ErrorCode{};
  // The buffers of the one gather write this makes: gathered here and sent
  // from one place, since every awaited call keeps room of its own in the
  // coroutine's frame, which is made for every write.
  std::array<net::const_buffer, 5> buffers{};
  std::size_t count = 0;
  if (!headerSent_) {
    if (heldBack_.size() + data.size() <= holdBackLimit) {
      heldBack_.append(static_cast<const char*>(data.data()), data.size());
      co_return ErrorCode{};
    }
    // The body outgrows the hold-back buffer: the header goes out now, with
    // the held-back bytes and this write as the first chunk, in one write.
    Framing framing = startStreaming(data);
    buffers[count++] = net::buffer(headerText_);
    if (framing == Framing::UntilClose) {
      buffers[count++] = net::buffer(heldBack_);
      buffers[count++] = data;
    } else if (framing != Framing::None) {
      buffers[count++] = chunkLine(heldBack_.size() + data.size());
      buffers[count++] = net::buffer(heldBack_);
      buffers[count++] = data;
      buffers[count++] = net::buffer(crlf);
    }
  } else {
    switch (framing_) {
      case Framing::None:
        co_return ErrorCode{};
      case Framing::UntilClose:
        buffers[count++] = data;
        break;
      case Framing::Chunked:
        buffers[count++] = chunkLine(data.size());
        buffers[count++] = data;
        buffers[count++] = net::buffer(crlf);
        break;
      case Framing::Length:
        // Unreachable: Length framing is only used by Finish.
        co_return bhttp::error::end_of_stream;
    }
  }
  co_return recordFailure(co_await sink_.Send(std::span(buffers.data(), count)));
}

Task<ErrorCode> Response::WriteZeros(std::size_t size) {
  if (failed_) co_return failed_;
  if (finished_) co_return bhttp::error::end_of_stream;
  net::const_buffer zeros = ZeroChunk();
  if (size > zeros.size()) co_return net::error::invalid_argument;
  if (size < zeroFileMinimum) co_return co_await Write(net::buffer(zeros.data(), size));
  // A chunk's data goes out without its closing line end: sent behind the
  // zeros, those two bytes would wait in the socket (or cost a segment of
  // their own), so they lead the next chunk-size line or the last chunk.
  if (!headerSent_) {
    Framing framing = startStreaming(net::buffer(zeros.data(), size));
    if (framing == Framing::None) co_return co_await send(gather(net::buffer(headerText_)));
    if (framing == Framing::UntilClose) {
      co_return co_await sendZeros(gather(net::buffer(headerText_), net::buffer(heldBack_)), size);
    }
    net::const_buffer line = chunkLine(heldBack_.size() + size);
    chunkOpen_ = true;
    co_return co_await sendZeros(gather(net::buffer(headerText_), line, net::buffer(heldBack_)),
                                 size);
  }
  switch (framing_) {
    case Framing::None:
      co_return ErrorCode{};
    case Framing::UntilClose:
      co_return co_await sendZeros({}, size);
    case Framing::Chunked: {
      net::const_buffer line = chunkLine(size);
      chunkOpen_ = true;
      co_return co_await sendZeros(gather(line), size);
    }
    case Framing::Length:
      break;
  }
  co_return bhttp::error::end_of_stream;  // Unreachable: Length framing is only used by Finish.
}

Task<ErrorCode> Response::WriteZeroChunks(std::size_t count) {
  if (failed_) co_return failed_;
  if (finished_) co_return bhttp::error::end_of_stream;
  // The chunks go out as runs only where each is a chunk of its own on the
  // wire; otherwise (HTTP/1.0, HEAD, a body without content, bytes held
  // back) they are written one by one.
  bool asRuns = headerSent_ ? framing_ == Framing::Chunked
                            : heldBack_.empty() && !head_ && bodyAllowed() && version_ != 10;
  if (!asRuns) {
    for (std::size_t i = 0; i < count; ++i) {
      if (ErrorCode ec = co_await WriteZeros(zeroChunkSize)) co_return ec;
    }
    co_return ErrorCode{};
  }
  if (count == 0) co_return ErrorCode{};
  std::array<net::const_buffer, 2> before{};
  std::size_t n = 0;
  if (!headerSent_) {
    startStreaming(ZeroChunk());
    before[n++] = net::buffer(headerText_);
  }
  if (chunkOpen_) before[n++] = net::buffer(crlf);
  // The last chunk's closing line end leads the next chunk-size line or the
  // last chunk, as with WriteZeros.
  chunkOpen_ = true;
  ErrorCode ec = co_await sink_.SendZeroRecords(std::span(before.data(), n), count);
  if (ec) failed_ = ec;
  co_return ec;
}

Task<ErrorCode> Response::Finish() {
  if (finished_) co_return failed_;
  finished_ = true;
  if (failed_) co_return failed_;
  std::array<net::const_buffer, 2> buffers{};
  std::size_t count = 0;
  if (!headerSent_) {
    buildHeader(Framing::Length, heldBack_.size(), heldBack_);
    headerSent_ = true;
    buffers[count++] = net::buffer(headerText_);
    if (!head_ && bodyAllowed() && !heldBack_.empty()) buffers[count++] = net::buffer(heldBack_);
  } else if (framing_ == Framing::Chunked) {
    buffers[count++] = net::buffer(chunkOpen_ ? closeAndLastChunk : lastChunk);
  } else {
    co_return ErrorCode{};
  }
  co_return recordFailure(co_await sink_.Send(std::span(buffers.data(), count)));
}

}  // namespace vorn::http
