#include "http/ZeroSource.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace vorn::http {
namespace {

// Zero-initialised static storage is backed by the kernel's shared zero page
// until touched, and nothing ever writes to it.
alignas(4096) const std::array<char, zeroChunkSize> zeroChunk{};

// The zero file's descriptor, closed when the process ends.
class ZeroFileHolder {
 public:
  ZeroFileHolder() : fd_(make()) {}
  ~ZeroFileHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  ZeroFileHolder(const ZeroFileHolder&) = delete;
  ZeroFileHolder& operator=(const ZeroFileHolder&) = delete;
  int Fd() const { return fd_; }

 private:
  static int make() {
    int fd = ::memfd_create("vorn-zeros", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    // The pages are written once rather than left as a hole: older kernels
    // fill a fresh page for every read of a hole in a memory file, which
    // would cost the copy that the file is there to save.
    std::size_t written = 0;
    while (written < zeroChunk.size()) {
      ssize_t n = ::write(fd, zeroChunk.data() + written, zeroChunk.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return -1;
      }
      written += static_cast<std::size_t>(n);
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
  static const ZeroFileHolder holder;
  return holder.Fd();
}

}  // namespace vorn::http
