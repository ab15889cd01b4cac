#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Reads a file line by line, for the kernel's text files. A line ends at a
// line feed, which is not part of it; the last line needs none. A line may be
// at most 64 KiB long with its line feed: a longer one is a read error, so a
// file without line ends cannot make the reader hold more than that.
namespace vorn::state {

class LineReader {
 public:
  static constexpr std::size_t maxLine = std::size_t{64} * 1024;

  explicit LineReader(const std::string& path);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, valid until the next call; false at the end of the file or
  // on an error (see Error).
  bool Next(std::string_view& line);
  bool Opened() const { return fd_ >= 0; }
  // Why the file could not be opened or read; "" when it could.
  const std::string& Error() const { return error_; }

 private:
  int fd_ = -1;
  std::string buffer_;
  std::size_t start_ = 0;  // unconsumed bytes begin here
  bool eof_ = false;
  std::string error_;
};

// The runs of characters between runs of white space.
template <typename Visit>
void ForEachField(std::string_view line, Visit visit) {
  constexpr std::string_view space = " \t\n\v\f\r";
  std::size_t pos = line.find_first_not_of(space);
  while (pos != std::string_view::npos) {
    std::size_t end = line.find_first_of(space, pos);
    if (end == std::string_view::npos) end = line.size();
    visit(line.substr(pos, end - pos));
    pos = line.find_first_not_of(space, end);
  }
}

std::string_view TrimSpace(std::string_view text);

// An unsigned decimal 64-bit number: digits only, the whole text, no overflow.
bool ParseUint(std::string_view text, std::uint64_t& value);

}  // namespace vorn::state
