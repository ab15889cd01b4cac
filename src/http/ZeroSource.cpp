#include "http/ZeroSource.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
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
  static bool writeAllAt(int fd, std::string_view data, off_t offset) {
    std::size_t written = 0;
    while (written < data.size()) {
      ssize_t n = ::pwrite(fd, data.data() + written, data.size() - written,
                           offset + static_cast<off_t>(written));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      written += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Since Linux 6.5 the kernel sends the pages of a hole in a memory file as
  // its one shared zero page. A receiver on the same machine then copies from
  // a page that stays in the processor's cache, which costs it a fraction of
  // copying from distinct pages. Older kernels fill a fresh page for every
  // read of a hole instead, which would cost the very copy that the file is
  // there to save; there the zeros are written as real pages.
  static bool holesSendZeroPage() {
    utsname name{};
    if (::uname(&name) != 0) return false;
    int major = 0;
    int minor = 0;
    if (std::sscanf(name.release, "%d.%d", &major, &minor) != 2) return false;
    return major > 6 || (major == 6 && minor >= 5);
  }

  // Writes the file's bytes: the size lines and line ends of the records,
  // and the zeros themselves only where holes would not do.
  static bool fill(int fd, bool records) {
    constexpr std::string_view line = "100000\r\n";
    constexpr std::string_view end = "\r\n";
    static_assert(line.size() == zeroRecordLineSize && zeroChunkSize == 0x100000);
    const std::size_t size = records ? zeroRecordCount * zeroRecordSize : zeroChunkSize;
    if (holesSendZeroPage()) {
      if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return false;
      for (std::size_t i = 0; records && i < zeroRecordCount; ++i) {
        auto at = static_cast<off_t>(i * zeroRecordSize);
        if (!writeAllAt(fd, line, at) ||
            !writeAllAt(fd, end, at + static_cast<off_t>(line.size() + zeroChunkSize))) {
          return false;
        }
      }
      return true;
    }
    const std::string_view zeros(zeroChunk.data(), zeroChunk.size());
    if (!records) return writeAllAt(fd, zeros, 0);
    off_t at = 0;
    for (std::size_t i = 0; i < zeroRecordCount; ++i) {
      for (std::string_view piece : {line, zeros, end}) {
        if (!writeAllAt(fd, piece, at)) return false;
        at += static_cast<off_t>(piece.size());
      }
    }
    return true;
  }

  static int make(bool records) {
    int fd = ::memfd_create(records ? "vorn-zero-records" : "vorn-zeros",
                            MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    if (!fill(fd, records)) {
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
