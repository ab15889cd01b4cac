/*
 * Exercises the certificate cache directory on a real file system: each test gets a fresh
 * temporary root, and the cache path below it does not exist until a Write or the test itself
 * creates it. Write and Remove answer with an error text that is empty on success; Read answers
 * with found, text and error, so that absence and failure can be told apart. Some tests also look
 * at the directory itself, for modes and leftover files.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "autocert/CacheDir.h"
#include "support/TestCertificates.h"
#include "support/TestSupport.h"

namespace vorn::autocert {
namespace {

using namespace std::chrono_literals;

class CacheDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::MakeTempDir();
    path_ = root_ + "/certs";
  }
  void TearDown() override {
    ::chmod(path_.c_str(), 0700);
    std::string command = "rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  // Computed anew at each call, so every operation gets its own 10 seconds.
  static CacheDir::Deadline soon() { return std::chrono::steady_clock::now() + 10s; }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    DIR* dir = ::opendir(path_.c_str());
    // A directory that cannot be opened gives the same empty list as one without entries.
    if (dir == nullptr) return found;
    // Bounded by the directory's size.
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") found.push_back(name);
    }
    ::closedir(dir);
    return found;
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits and keeps the permission bits with setuid, setgid and
    // sticky.
    return st.st_mode & 07777;
  }

  std::string root_;
  std::string path_;
};

TEST_F(CacheDirTest, WritesPrivatelyAndReadsBack) {
  CacheDir cache(path_);
  ::umask(022);
  // With umask 022 the usual 0777 and 0666 would become 0755 and 0644, so the modes below hold
  // only if the cache asks for private ones.
  ASSERT_EQ(cache.Write("node.example.com", "first", soon()), "");
  EXPECT_EQ(modeOf(path_), 0700u);
  EXPECT_EQ(modeOf(path_ + "/node.example.com"), 0600u);
  ASSERT_EQ(cache.Write("node.example.com", "second", soon()), "");
  auto read = cache.Read("node.example.com", soon());
  EXPECT_TRUE(read.found);
  EXPECT_EQ(read.text, "second");
  // The temporary file went into the entry's place: nothing else is left.
  EXPECT_EQ(names(), std::vector<std::string>{"node.example.com"});
}

TEST_F(CacheDirTest, AbsenceIsNoError) {
  CacheDir cache(path_);
  auto missingDir = cache.Read("node.example.com", soon());
  EXPECT_FALSE(missingDir.found);
  EXPECT_EQ(missingDir.error, "");
  // Writing another entry creates the directory, so the next Read meets a missing file instead of
  // a missing directory.
  ASSERT_EQ(cache.Write("other", "x", soon()), "");
  auto missing = cache.Read("node.example.com", soon());
  EXPECT_FALSE(missing.found);
  EXPECT_EQ(missing.error, "");
  EXPECT_EQ(cache.Remove("node.example.com+token", soon()), "");
}

TEST_F(CacheDirTest, UnreadableEntryIsAnError) {
  CacheDir cache(path_);
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  // An entry that is a directory cannot be read as a file.
  ASSERT_EQ(::mkdir((path_ + "/node.example.com").c_str(), 0700), 0);
  auto read = cache.Read("node.example.com", soon());
  EXPECT_FALSE(read.found);
  EXPECT_NE(read.error, "");
}

TEST_F(CacheDirTest, RemovesEntries) {
  CacheDir cache(path_);
  ASSERT_EQ(cache.Write("node.example.com+token", "x", soon()), "");
  EXPECT_EQ(cache.Remove("node.example.com+token", soon()), "");
  EXPECT_TRUE(names().empty());
}

TEST_F(CacheDirTest, PassedDeadlineLeavesEntryAsItWas) {
  CacheDir cache(path_);
  ASSERT_EQ(cache.Write("node.example.com", "old", soon()), "");
  auto past = std::chrono::steady_clock::now() - 1s;
  EXPECT_NE(cache.Write("node.example.com", "new", past), "");
  EXPECT_NE(cache.Remove("node.example.com", past), "");
  EXPECT_NE(cache.Read("node.example.com", past).error, "");
  // A fresh deadline shows that neither the late Write nor the late Remove touched the entry.
  EXPECT_EQ(cache.Read("node.example.com", soon()).text, "old");
  EXPECT_EQ(names(), std::vector<std::string>{"node.example.com"});
}

}  // namespace
}  // namespace vorn::autocert
