/*
 * Stores, reads and deletes named entries as files under path_ and reports file system failures as
 * text. Each operation checks the deadline between system calls, so a call that is already
 * blocking is not cut short. Write builds a temporary file beside the entry and renames it, while
 * Read and Remove work on the entry's path directly and take a missing file or directory as no
 * failure.
 */
#include "autocert/CacheDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vorn::autocert {
namespace {

// The largest entry read: a key and a chain of at most five certificates are far smaller.
constexpr std::size_t maxEntrySize = std::size_t{8} << 20;
constexpr std::size_t readChunk = std::size_t{64} * 1024;

bool expired(CacheDir::Deadline deadline) {
  return std::chrono::steady_clock::now() >= deadline;
}

std::string systemError(std::string_view what, const std::string& path, int error) {
  return "autocert: " + std::string(what) + " " + path + ": " + std::strerror(error);
}

// Closes the descriptor when the scope ends; -1 means there is nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string CacheDir::entryPath(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

CacheDir::ReadResult CacheDir::Read(std::string_view name, Deadline deadline) const {
  ReadResult result;
  std::string path = entryPath(name);
  if (expired(deadline)) {
    result.error = "autocert: deadline passed before reading " + path;
    return result;
  }
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    // An absent entry leaves found false and error empty, which is how a caller tells it from a
    // failure.
    if (errno != ENOENT && errno != ENOTDIR) result.error = systemError("cannot open", path, errno);
    return result;
  }
  std::string text;
  // Bounded by the size limit: every round adds at least one byte or ends.
  for (;;) {
    if (expired(deadline)) {
      result.error = "autocert: deadline passed while reading " + path;
      return result;
    }
    std::size_t old = text.size();
    // Grow by one chunk, read into the new part, then cut back to the bytes received: a first read
    // of 100 bytes takes text from 0 to 65536 and back to 100.
    text.resize(old + readChunk);
    ssize_t n = ::read(file.fd, text.data() + old, readChunk);
    if (n < 0 && errno == EINTR) {
      text.resize(old);
      continue;
    }
    if (n < 0) {
      result.error = systemError("cannot read", path, errno);
      return result;
    }
    text.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
    // Tested after each chunk, so text can pass the limit of 8388608 bytes by at most one chunk;
    // an entry of exactly that size is accepted.
    if (text.size() > maxEntrySize) {
      result.error = "autocert: entry too large: " + path;
      return result;
    }
  }
  // Set only at the end of the file, so a failed read never carries partial text.
  result.found = true;
  result.text = std::move(text);
  return result;
}

std::string CacheDir::Write(std::string_view name, std::string_view text, Deadline deadline) const {
  if (expired(deadline)) return "autocert: deadline passed before writing " + entryPath(name);
  if (::mkdir(path_.c_str(), 0700) != 0 && errno != EEXIST) {
    return systemError("cannot create directory", path_, errno);
  }
  std::string temporary = entryPath(name) + ".tmp-XXXXXX";
  // mkostemp overwrites the six X characters in place, so it needs a writable, null-terminated
  // buffer.
  std::vector<char> pattern(temporary.begin(), temporary.end());
  pattern.push_back('\0');
  // mkstemp makes the file with permissions 0600.
  Fd file{::mkostemp(pattern.data(), O_CLOEXEC)};
  if (file.fd < 0) return systemError("cannot create a file in", path_, errno);
  temporary.assign(pattern.data());
  // The error text is built before unlink runs, so it still describes the errno of the call that
  // failed.
  auto fail = [&temporary](std::string error) {
    ::unlink(temporary.c_str());
    return error;
  };
  std::size_t written = 0;
  // Every round writes at least one byte or fails.
  while (written < text.size()) {
    if (expired(deadline)) return fail("autocert: deadline passed while writing " + temporary);
    ssize_t n = ::write(file.fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(systemError("cannot write", temporary, errno));
    written += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the entry's name on an
  // empty or partial file.
  if (::fsync(file.fd) != 0) return fail(systemError("cannot write", temporary, errno));
  // Closed by hand because close can report a write error. Clearing fd keeps ~Fd from closing the
  // same number again, which another thread may have been given by then.
  int closed = ::close(file.fd);
  file.fd = -1;
  if (closed != 0) return fail(systemError("cannot write", temporary, errno));
  if (expired(deadline)) return fail("autocert: deadline passed before storing " + entryPath(name));
  std::string path = entryPath(name);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return fail(systemError("cannot store", path, errno));
  }
  return {};
}

std::string CacheDir::Remove(std::string_view name, Deadline deadline) const {
  std::string path = entryPath(name);
  if (expired(deadline)) return "autocert: deadline passed before deleting " + path;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return systemError("cannot delete", path, errno);
  }
  return {};
}

}  // namespace vorn::autocert
