#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "http/Asio.h"

// Reading a request body sent with the chunked transfer coding, one piece of
// input at a time, holding nothing but a few counters between pieces: a
// client cannot make the server keep a chunk-size line or a trailer however
// long it is, since each line is refused once it passes its limit.
namespace vorn::http {

// The longest chunk-size line (size, extensions) or trailer line accepted,
// its CR LF not counted.
inline constexpr std::size_t chunkLineLimit = 8192;

// Failures of the chunked framing beyond its syntax, which Beast's own codes
// (bhttp::error::bad_chunk, bad_chunk_extension) describe.
enum class ChunkError {
  lineTooLong = 1,     // a chunk-size or trailer line longer than chunkLineLimit
  trailerTooLong = 2,  // the trailer section longer than its limit
};
ErrorCode make_error_code(ChunkError e);

class ChunkedDecoder {
 public:
  // `trailerLimit`: the most bytes the trailer section may take, from the
  // line after the last chunk to the final empty line, line ends included.
  explicit ChunkedDecoder(std::size_t trailerLimit) : trailerLimit_(trailerLimit) {}

  struct Step {
    std::size_t consumed = 0;  // bytes of the input used
    std::size_t produced = 0;  // body bytes written to the output
  };

  // Decodes from `in`, writing the body's bytes to `out`. Stops when the
  // input is used up, the output is full, the body has ended or the framing
  // is broken (`ec` set; the decoder is then of no further use).
  Step Decode(std::span<const char> in, std::span<char> out, ErrorCode& ec);

  // The body has ended: the last chunk and the trailer section are read.
  bool Done() const { return state_ == State::done; }

  // While inside a chunk's data: how many of its bytes are still to come.
  // The caller may read up to that many straight into its own buffer and
  // report them with DataTaken.
  std::uint64_t DataLeft() const { return state_ == State::data ? left_ : 0; }
  void DataTaken(std::size_t n);

 private:
  enum class State : std::uint8_t {
    sizeStart,      // the first digit of a chunk size
    size,           // more digits, extensions or the line end
    extBlank,       // blanks before ";"
    extName0,       // blanks after ";", then an extension name
    extName,        // the extension name
    extAfterName,   // blanks after the name, then "=" or ";"
    extValue0,      // blanks after "=", then a token or a quoted string
    extToken,       // a token value
    extQuoted,      // inside a quoted value
    extEscape,      // after a backslash inside a quoted value
    extAfterValue,  // after a value: blanks then ";", or the line end
    sizeLf,         // the LF ending a chunk-size line
    data,           // chunk data
    dataCr,         // the CR LF ending chunk data
    dataLf,
    trailerStart,  // a trailer line, or the final empty line
    trailerName,
    trailerValue,
    trailerLf,
    finalLf,  // the LF of the final empty line
    done,
  };

  // One framing byte; false, with `ec` set, when it breaks the framing.
  bool frame(char c, ErrorCode& ec);

  State state_ = State::sizeStart;
  std::uint64_t size_ = 0;  // of the chunk whose size line is being read
  std::uint64_t left_ = 0;  // data bytes of the current chunk still to come
  std::size_t line_ = 0;    // bytes of the current line so far
  std::size_t trailerLimit_;
  std::size_t trailer_ = 0;  // bytes of the trailer section so far
};

}  // namespace vorn::http

template <>
struct boost::system::is_error_code_enum<vorn::http::ChunkError> : std::true_type {};
