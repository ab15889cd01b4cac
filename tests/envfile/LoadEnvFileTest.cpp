/*
 * Checks LoadEnvFile against real files and the real process environment. A typical test calls
 * Track for the variables it depends on, writes its text with WriteFile, loads that path, and
 * compares the LoadResult and the variables read back through GetEnv. The environment is shared by
 * the whole process, so Track must come before the load: what it saved is what TearDown puts back.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "envfile/EnvFile.h"

namespace vorn::envfile {
namespace {

using namespace std::string_literals;

// Copies the value at once, because a later setenv or unsetenv may invalidate the pointer from
// getenv. A variable set to "" gives an empty string, not nullopt; the override test depends on
// that difference.
std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Gives each test a temporary directory for its files and puts every variable
// it names back as it was, set or unset, whatever the test did.
class LoadEnvFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "envfile-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer, and dir_ can take the name only afterwards. On failure the test body is skipped, but
    // TearDown still runs.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    // Restores front to back, so a name tracked twice in one test would end with the value the
    // first Track gave it. Track each name once.
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Remembers the variable's state for TearDown and sets or unsets it.
  void Track(const std::string& name, std::optional<std::string> value = std::nullopt) {
    // The old state must be saved before the change below. An omitted value unsets the variable,
    // while "" sets it to an empty one. A failed ASSERT returns from Track but not from the
    // calling test.
    saved_.emplace_back(name, GetEnv(name));
    if (value) {
      ASSERT_EQ(::setenv(name.c_str(), value->c_str(), 1), 0);
    } else {
      ASSERT_EQ(::unsetenv(name.c_str()), 0);
    }
  }

  std::string WriteFile(const std::string& content) {
    const std::string path = (dir_ / ".env").string();
    // Binary mode keeps CR LF pairs as given, and trunc lets a test replace the file in a loop.
    // The stream flushes and closes on return, before the caller loads the path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return path;
  }

  std::filesystem::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(LoadEnvFileTest, SetsVariablesOfTheFile) {
  Track("VORN_ENVFILE_A");
  Track("VORN_ENVFILE_B");
  Track("VORN ENVFILE SPACED");
  const LoadResult result =
      LoadEnvFile(WriteFile("# settings\nVORN_ENVFILE_A=1\nexport VORN_ENVFILE_B=\"two words\"\n"
                            "VORN ENVFILE SPACED=3\n"));
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(GetEnv("VORN_ENVFILE_A"), "1");
  EXPECT_EQ(GetEnv("VORN_ENVFILE_B"), "two words");
  EXPECT_EQ(GetEnv("VORN ENVFILE SPACED"), "3");
}

TEST_F(LoadEnvFileTest, NeverOverridesPresentVariablesEvenWhenEmpty) {
  Track("VORN_ENVFILE_EMPTY", "");
  Track("VORN_ENVFILE_SET", "old");
  Track("VORN_ENVFILE_NEW");
  const LoadResult result = LoadEnvFile(
      WriteFile("VORN_ENVFILE_EMPTY=file\nVORN_ENVFILE_SET=file\nVORN_ENVFILE_NEW=file\n"));
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(GetEnv("VORN_ENVFILE_EMPTY"), "");
  EXPECT_EQ(GetEnv("VORN_ENVFILE_SET"), "old");
  EXPECT_EQ(GetEnv("VORN_ENVFILE_NEW"), "file");
}

// References see the file's own values, never the process environment.
TEST_F(LoadEnvFileTest, ReferencesUseFileValuesNotTheEnvironment) {
  // HOST is already "a", so the file's b is not applied, yet $HOST in URL still gives b:8080.
  Track("HOST", "a");
  Track("URL");
  Track("VORN_ENVFILE_FROM_ENV", "environment");
  Track("VORN_ENVFILE_REF");
  const LoadResult result =
      LoadEnvFile(WriteFile("HOST=b\nURL=$HOST:8080\nVORN_ENVFILE_REF=<$VORN_ENVFILE_FROM_ENV>\n"));
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(GetEnv("HOST"), "a");
  EXPECT_EQ(GetEnv("URL"), "b:8080");
  EXPECT_EQ(GetEnv("VORN_ENVFILE_REF"), "<>");
}

TEST_F(LoadEnvFileTest, MalformedFileSetsNothing) {
  struct Malformed {
    std::string tail;
    std::string error;
  };
  // Two good statements precede each bad tail. Both must stay unset, so the whole text has to
  // parse before the first variable is set.
  const std::vector<Malformed> files = {
      {"BAD-NAME=3\n", R"(unexpected character "-" in variable name near "BAD-NAME=3\n")"},
      {"VORN_ENVFILE_C=\"open\n", "unterminated quoted value \"open"},
      {"export ", "zero length string"},
  };
  Track("VORN_ENVFILE_A");
  Track("VORN_ENVFILE_B");
  Track("VORN_ENVFILE_C");
  for (const Malformed& file : files) {
    SCOPED_TRACE(file.tail);
    const LoadResult result =
        LoadEnvFile(WriteFile("VORN_ENVFILE_A=1\nVORN_ENVFILE_B=2\n" + file.tail));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, file.error);
    EXPECT_EQ(GetEnv("VORN_ENVFILE_A"), std::nullopt);
    EXPECT_EQ(GetEnv("VORN_ENVFILE_B"), std::nullopt);
    EXPECT_EQ(GetEnv("VORN_ENVFILE_C"), std::nullopt);
  }
}

TEST_F(LoadEnvFileTest, MissingFileIsAnError) {
  const std::string path = (dir_ / "absent.env").string();
  const LoadResult result = LoadEnvFile(path);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "open " + path + ": No such file or directory");
}

TEST_F(LoadEnvFileTest, DirectoryIsAnError) {
  // POSIX lets a directory be opened for reading and fails at the read, hence "read" here where
  // the missing file gives "open".
  const LoadResult result = LoadEnvFile(dir_.string());
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "read " + dir_.string() + ": Is a directory");
}

// A value with a NUL byte cannot be stored in the environment; it is skipped
// and the rest of the file still applies.
TEST_F(LoadEnvFileTest, SkipsValuesTheEnvironmentCannotHold) {
  Track("VORN_ENVFILE_NUL");
  Track("VORN_ENVFILE_OK");
  // The s suffix keeps the bytes after \0, where a plain literal would be cut. The last line has
  // an empty name and is dropped without an error.
  const LoadResult result =
      LoadEnvFile(WriteFile("VORN_ENVFILE_NUL=\"a\0b\"\nVORN_ENVFILE_OK=1\n=empty name\n"s));
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(GetEnv("VORN_ENVFILE_NUL"), std::nullopt);
  EXPECT_EQ(GetEnv("VORN_ENVFILE_OK"), "1");
}

TEST_F(LoadEnvFileTest, CrLfFileAppliesLikeLfFile) {
  Track("VORN_ENVFILE_A");
  Track("VORN_ENVFILE_B");
  const LoadResult result =
      LoadEnvFile(WriteFile("VORN_ENVFILE_A=1\r\nVORN_ENVFILE_B=\"x\r\ny\"\r\n"));
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(GetEnv("VORN_ENVFILE_A"), "1");
  EXPECT_EQ(GetEnv("VORN_ENVFILE_B"), "x\ny");
}

TEST_F(LoadEnvFileTest, EmptyFileIsSuccess) {
  const LoadResult result = LoadEnvFile(WriteFile(""));
  EXPECT_TRUE(result.ok) << result.error;
}

}  // namespace
}  // namespace vorn::envfile
