/*
 * Reads a file in blocks through one buffer and hands out views of the lines in it, with two
 * helpers for the text of such lines. Next serves what is buffered first and reads only when no
 * line feed is left; that read shifts the buffer, which ends the life of earlier views. Callers
 * check Error after the last line, since false means end or failure.
 */
#include "state/LineReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace vorn::state {
namespace {

constexpr std::size_t readSize = std::size_t{16} * 1024;

}  // namespace

LineReader::LineReader(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) error_ = "open " + path + ": " + std::strerror(errno);
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool LineReader::Next(std::string_view& line) {
  if (fd_ < 0) return false;
  for (;;) {
    const std::size_t lf = buffer_.find('\n', start_);
    if (lf != std::string::npos) {
      // With maxLine 65536, a line feed at offset 65535 still passes and one at 65536 does not.
      if (lf - start_ >= maxLine) break;
      line = std::string_view(buffer_).substr(start_, lf - start_);
      start_ = lf + 1;
      return true;
    }
    if (buffer_.size() - start_ >= maxLine) break;
    if (eof_) {
      // A file that ends in a line feed gives no extra empty line.
      if (start_ == buffer_.size()) return false;
      line = std::string_view(buffer_).substr(start_);
      start_ = buffer_.size();
      return true;
    }
    // Keep only the unfinished line, then read more behind it.
    buffer_.erase(0, start_);
    start_ = 0;
    const std::size_t have = buffer_.size();
    buffer_.resize(have + readSize);
    ssize_t n;
    do {
      n = ::read(fd_, buffer_.data() + have, readSize);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      error_ = std::strerror(errno);
      buffer_.resize(have);
      return false;
    }
    buffer_.resize(have + static_cast<std::size_t>(n));
    // Only a read of 0 bytes is the end; a short read just loops.
    if (n == 0) eof_ = true;
  }
  error_ = "line longer than " + std::to_string(maxLine - 1) + " bytes";
  return false;
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

bool ParseUint(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto result = std::from_chars(text.data(), end, value, 10);
  // The ptr check refuses "12x", where from_chars stops early; value already holds 12 by then.
  return result.ec == std::errc{} && result.ptr == end;
}

}  // namespace vorn::state
