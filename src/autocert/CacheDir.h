#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vorn::autocert {

// The certificate cache directory: one file per entry. The operations block on the file
// system: call them off the event loops. Each takes the deadline of the operation that makes
// it and gives up once it has passed; a write whose deadline passes before its rename leaves
// the entry as it was.
class CacheDir {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  explicit CacheDir(std::string path) : path_(std::move(path)) {}

  struct ReadResult {
    bool found = false;
    std::string text;
    std::string error;  // a failure other than absence; "" otherwise
  };
  ReadResult Read(std::string_view name, Deadline deadline) const;

  // Writes the entry whole: into a new file of the same directory with permissions 0600,
  // then moved into place by one rename, so that a reader sees the old or the new content.
  // The directory is made (0700) when it does not exist. Returns "" or why it failed.
  std::string Write(std::string_view name, std::string_view text, Deadline deadline) const;

  // Deletes the entry; an absent entry is no failure. Returns "" or why it failed.
  std::string Remove(std::string_view name, Deadline deadline) const;

  const std::string& Path() const { return path_; }

 private:
  std::string entryPath(std::string_view name) const;

  std::string path_;
};

}  // namespace vorn::autocert
