#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "state/Readers.h"

namespace vorn::state {
namespace {

constexpr std::string_view formatError = "unexpected format of /proc/loadavg";

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

Reading<LoadAvgFigures> readLoadAvg(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Reading<LoadAvgFigures>::Failure("open " + path + ": " + std::strerror(errno));
  // The three figures stand at the start of the file; what follows them is
  // not needed, so one read of the head is enough.
  char head[256];
  ssize_t n;
  do {
    n = ::read(fd, head, sizeof head);
  } while (n < 0 && errno == EINTR);
  const int readErrno = errno;
  ::close(fd);
  if (n < 0) return Reading<LoadAvgFigures>::Failure(std::strerror(readErrno));

  const char* pos = head;
  const char* const end = head + n;
  double values[3];
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      // The figures are separated by blanks.
      if (pos == end || !isBlank(*pos))
        return Reading<LoadAvgFigures>::Failure(std::string(formatError));
    }
    while (pos != end && isBlank(*pos)) ++pos;
    auto result = std::from_chars(pos, end, values[i], std::chars_format::general);
    if (result.ec != std::errc{}) return Reading<LoadAvgFigures>::Failure(std::string(formatError));
    pos = result.ptr;
  }
  return {LoadAvgFigures{values[0], values[1], values[2]}, {}};
}

}  // namespace vorn::state
