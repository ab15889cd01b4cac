#include "http/ZeroSource.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

namespace vorn::http {
namespace {

// Zero-initialised static storage is backed by the kernel's shared zero page
// until touched, and nothing ever writes to it.
alignas(4096) const std::array<char, zeroChunkSize> zeroChunk{};

// The zero file's descriptor, closed when the process ends.
class ZeroFileHolder {
 public:
  explicit ZeroFileHolder(bool records) : fd_(make(records)) {}
  ~ZeroFileHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  ZeroFileHolder(const ZeroFileHolder&) = delete;
  ZeroFileHolder& operator=(const ZeroFileHolder&) = delete;
  int Fd() const { return fd_; }

 private:
  static bool writeAll(int fd, const char* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
      ssize_t n = ::write(fd, data + written, size - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      written += static_cast<std::size_t>(n);
    }
    return true;
  }

  static bool writeRecords(int fd) {
    constexpr std::string_view line = "100000\r\n";
    constexpr std::string_view end = "\r\n";
    static_assert(line.size() == zeroRecordLineSize && zeroChunkSize == 0x100000);
    for (std::size_t i = 0; i < zeroRecordCount; ++i) {
      if (!writeAll(fd, line.data(), line.size()) ||
          !writeAll(fd, zeroChunk.data(), zeroChunk.size()) ||
          !writeAll(fd, end.data(), end.size())) {
        return false;
      }
    }
    return true;
  }

  static int make(bool records) {
    int fd = ::memfd_create(records ? "vorn-zero-records" : "vorn-zeros",
                            MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    // The pages are written once rather than left as a hole: older kernels
    // fill a fresh page for every read of a hole in a memory file, which
    // would cost the copy that the file is there to save.
    if (!(records ? writeRecords(fd) : writeAll(fd, zeroChunk.data(), zeroChunk.size()))) {
      ::close(fd);
      return -1;
    }
    // Sealed: nothing in the process can change the zeros or the length
    // that every download relies on.
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  int fd_;
};

}  // namespace

net::const_buffer ZeroChunk() {
  return {zeroChunk.data(), zeroChunk.size()};
}

int ZeroFile() {
  static const ZeroFileHolder holder(false);
  return holder.Fd();
}

int ZeroRecordFile() {
  static const ZeroFileHolder holder(true);
  return holder.Fd();
}

}  // namespace vorn::http
