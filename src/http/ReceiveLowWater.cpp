#include "http/ReceiveLowWater.h"

#include <sys/socket.h>

#include <algorithm>

namespace vorn::http {
namespace {

// A lower mark is not worth its system calls.
constexpr int smallest = 64 * 1024;
// While the buffer allows less than the largest mark, it is looked at again
// after this many more bytes.
constexpr std::uint64_t recheckAfter = std::uint64_t{1} << 20;

}  // namespace

void ReceiveLowWater::Set(int fd, std::uint64_t sure, std::uint64_t received) {
  int mark = 1;
  if (sure >= static_cast<std::uint64_t>(smallest)) {
    // Where the socket's receive buffer is less than a few times the mark,
    // Linux grows it but also clamps the receive window to the mark, which
    // would slow the upload down. So the mark is at most a quarter of the
    // buffer that TCP has grown by itself.
    if (allowed_ < largest && (!checked_ || received - checkedAt_ >= recheckAfter)) {
      int size = 0;
      socklen_t length = sizeof size;
      if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) == 0) {
        allowed_ = std::min(size / 4, largest);
      }
      checked_ = true;
      checkedAt_ = received;
    }
    if (allowed_ >= smallest) {
      mark = static_cast<int>(std::min<std::uint64_t>(sure, static_cast<std::uint64_t>(allowed_)));
    }
  }
  if (mark == mark_) return;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) == 0) mark_ = mark;
}

}  // namespace vorn::http
