#pragma once

#include <cstdint>

namespace vorn::http {

// The receive low-water mark (SO_RCVLOWAT) of a socket that a long request
// body is read from and thrown away: the kernel then wakes the loop once a
// large part of the body has arrived, rather than for every few segments of
// a fast upload. The mark is never above what is sure to arrive, or the
// wait would outlast the body.
class ReceiveLowWater {
 public:
  // The highest mark: what one read of the body takes.
  static constexpr int largest = 256 * 1024;

  // Sets the mark for the next wait on `fd`: raised while at least `sure`
  // bytes are sure to arrive through it, else one byte. `received` counts
  // the bytes read from the socket so far; it spaces out the looks at the
  // receive buffer.
  void Set(int fd, std::uint64_t sure, std::uint64_t received);
  // Back to one byte, for any other wait.
  void Reset(int fd) { Set(fd, 0, 0); }
  int Mark() const { return mark_; }

 private:
  int mark_ = 1;
  // The highest mark that the socket's receive buffer allows, and the count
  // of bytes received when that was last looked at.
  int allowed_ = 0;
  bool checked_ = false;
  std::uint64_t checkedAt_ = 0;
};

}  // namespace vorn::http
