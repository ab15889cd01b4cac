/*
 * Decodes a chunked body as a byte-driven state machine that can stop and resume at any input
 * byte. Decode copies runs of chunk data straight to the output and hands every other byte to
 * frame, which checks it against the current state and picks the next one. A size line builds up
 * size_, its LF turns that into left_, and DataTaken counts left_ down until the data's closing CR
 * LF is due. A chunk of size zero leads to the trailer section instead, whose lines are checked
 * and dropped.
 */
#include "http/ChunkedBody.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "http/CharClasses.h"
#include "text/Hex.h"

namespace vorn::http {
namespace {

class ChunkCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "vorn.chunked"; }
  std::string message(int value) const override {
    switch (static_cast<ChunkError>(value)) {
      case ChunkError::lineTooLong:
        return "chunk line too long";
      case ChunkError::trailerTooLong:
        return "trailer too long";
    }
    // Reached for a value that matches no enumerator, such as 0.
    return "chunked framing error";
  }
};

// Visible ASCII and bytes above it: what a field value or a quoted string may hold.
bool isVisible(char c) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and fail both
  // comparisons.
  auto u = static_cast<unsigned char>(c);
  return (u > 0x20 && u < 0x7f) || u >= 0x80;
}

}  // namespace

ErrorCode make_error_code(ChunkError e) {
  // One shared instance, because error codes compare such categories by address.
  static const ChunkCategory category;
  return {static_cast<int>(e), category};
}

// Call this only while DataLeft() is nonzero: with left_ at 0 it would move any state to dataCr.
void ChunkedDecoder::DataTaken(std::size_t n) {
  left_ -= std::min<std::uint64_t>(n, left_);
  if (left_ == 0) state_ = State::dataCr;
}

ChunkedDecoder::Step ChunkedDecoder::Decode(std::span<const char> in, std::span<char> out,
                                            ErrorCode& ec) {
  ec = {};
  Step step;
  // Stopping at done leaves bytes behind the body, such as a pipelined request, unconsumed for the
  // caller.
  while (step.consumed < in.size() && state_ != State::done) {
    if (state_ == State::data) {
      // Only data needs room, so a full or empty output still lets framing bytes through, and the
      // body's end can be reached in the same call as its last data.
      if (step.produced == out.size()) break;
      // The minimum is taken in 64 bits so that a large left_ is not cut down first. All three
      // operands are nonzero here, so each pass makes progress.
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(
          left_, std::min(in.size() - step.consumed, out.size() - step.produced)));
      std::memcpy(out.data() + step.produced, in.data() + step.consumed, n);
      step.consumed += n;
      step.produced += n;
      DataTaken(n);
      continue;
    }
    if (!frame(in[step.consumed], ec)) break;
    ++step.consumed;
  }
  return step;
}

bool ChunkedDecoder::frame(char c, ErrorCode& ec) {
  auto fail = [&ec](ErrorCode error) {
    ec = error;
    return false;
  };
  // Relies on the enumerators' order: trailerStart and all after it belong to the trailer section.
  bool inTrailer = state_ >= State::trailerStart;
  // Unlike line_, trailer_ is never reset, so many short lines add up too. A limit of 2 admits
  // just the final CR LF.
  if (inTrailer && ++trailer_ > trailerLimit_) return fail(ChunkError::trailerTooLong);
  // Every byte of a line but its CR LF counts towards the line's limit.
  if (c != '\r' && c != '\n' && ++line_ > chunkLineLimit) return fail(ChunkError::lineTooLong);

  const ErrorCode badSize = bhttp::error::bad_chunk;
  const ErrorCode badExtension = bhttp::error::bad_chunk_extension;
  switch (state_) {
    case State::sizeStart:
    case State::size: {
      int digit = text::HexDigitValue(c);
      if (digit >= 0) {
        // Another digit would shift set bits out of the top. Sixteen "f" digits pass, a
        // seventeenth is refused, while leading zeros cost nothing here.
        if (size_ > (std::numeric_limits<std::uint64_t>::max() >> 4)) return fail(badSize);
        // "1a" gives 1, then 1 * 16 + 10 = 26.
        size_ = size_ * 16 + static_cast<unsigned>(digit);
        state_ = State::size;
        return true;
      }
      if (state_ == State::sizeStart) return fail(badSize);
      if (c == '\r') {
        state_ = State::sizeLf;
      } else if (c == ';') {
        state_ = State::extName0;
      } else if (IsBlank(c)) {
        state_ = State::extBlank;
      } else {
        return fail(badSize);
      }
      return true;
    }
    // A line may end right after a closing quote but not after blanks: `5;a="b"` is accepted, the
    // same with a trailing space is not.
    case State::extBlank:
    case State::extAfterValue:
      if (c == ';') {
        state_ = State::extName0;
      } else if (c == '\r' && state_ == State::extAfterValue) {
        state_ = State::sizeLf;
      } else if (IsBlank(c)) {
        state_ = State::extBlank;  // After blanks only ";" may follow.
      } else {
        return fail(badExtension);
      }
      return true;
    case State::extName0:
      if (IsTokenChar(c)) {
        state_ = State::extName;
      } else if (!IsBlank(c)) {
        return fail(badExtension);
      }
      return true;
    case State::extName:
      if (IsTokenChar(c)) return true;
      if (c == '=') {
        state_ = State::extValue0;
      } else if (c == ';') {
        state_ = State::extName0;
      } else if (c == '\r') {
        state_ = State::sizeLf;
      } else if (IsBlank(c)) {
        state_ = State::extAfterName;
      } else {
        return fail(badExtension);
      }
      return true;
    case State::extAfterName:
      if (c == '=') {
        state_ = State::extValue0;
      } else if (c == ';') {
        state_ = State::extName0;
      } else if (!IsBlank(c)) {
        return fail(badExtension);
      }
      return true;
    case State::extValue0:
      if (c == '"') {
        state_ = State::extQuoted;
      } else if (IsTokenChar(c)) {
        state_ = State::extToken;
      } else if (!IsBlank(c)) {
        return fail(badExtension);
      }
      return true;
    case State::extToken:
      if (IsTokenChar(c)) return true;
      if (c == '\r') {
        state_ = State::sizeLf;
      } else if (c == ';') {
        state_ = State::extName0;
      } else if (IsBlank(c)) {
        state_ = State::extBlank;
      } else {
        return fail(badExtension);
      }
      return true;
    // CR and LF are neither visible nor blank, so a quoted value cannot run past its line, while a
    // ";" in it is plain content.
    case State::extQuoted:
      if (c == '"') {
        state_ = State::extAfterValue;
      } else if (c == '\\') {
        state_ = State::extEscape;
      } else if (!isVisible(c) && !IsBlank(c)) {
        return fail(badExtension);
      }
      return true;
    // The escaped byte is taken as content, so `\"` does not close the value.
    case State::extEscape:
      if (!isVisible(c) && !IsBlank(c)) return fail(badExtension);
      state_ = State::extQuoted;
      return true;
    case State::sizeLf:
      if (c != '\n') return fail(badSize);
      line_ = 0;
      left_ = size_;
      // Digits accumulate in size_, so the next chunk's size must start from zero.
      size_ = 0;
      state_ = left_ == 0 ? State::trailerStart : State::data;
      return true;
    case State::data:
      return true;  // Data is copied by Decode, never framed.
    case State::dataCr:
      // Data longer than the announced size shows up here, as a byte other than CR.
      if (c != '\r') return fail(badSize);
      state_ = State::dataLf;
      return true;
    case State::dataLf:
      if (c != '\n') return fail(badSize);
      line_ = 0;
      state_ = State::sizeStart;
      return true;
    case State::trailerStart:
      if (c == '\r') {
        state_ = State::finalLf;
      } else if (IsTokenChar(c)) {
        state_ = State::trailerName;
      } else {
        // Among others a line folded onto the previous one, which is obsolete.
        return fail(badSize);
      }
      return true;
    case State::trailerName:
      if (c == ':') {
        state_ = State::trailerValue;
      } else if (!IsTokenChar(c)) {
        return fail(badSize);
      }
      return true;
    case State::trailerValue:
      // A value may be empty, but a bare LF is refused.
      if (c == '\r') {
        state_ = State::trailerLf;
      } else if (!isVisible(c) && !IsBlank(c)) {
        return fail(badSize);
      }
      return true;
    case State::trailerLf:
      if (c != '\n') return fail(badSize);
      line_ = 0;
      state_ = State::trailerStart;
      return true;
    case State::finalLf:
      if (c != '\n') return fail(badSize);
      state_ = State::done;
      return true;
    case State::done:
      return false;
  }
  return fail(badSize);
}

}  // namespace vorn::http
