/*
 * Table-driven and exhaustive checks of the URL path helpers: cleaning to a canonical form, a
 * yes/no test for that form, and percent-decoding and encoding. Each table row pairs an input with
 * its expected result, and failure messages for cleaning and decoding quote the input. Two tests
 * need no table of answers: one compares the quick check with the full cleaner over generated
 * paths, the other sends all 256 byte values through encoding and back.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http/UrlPath.h"

namespace vorn::http {
namespace {

struct CleanCase {
  std::string_view in;
  std::string_view want;
};

TEST(CleanPathTest, CanonicalForms) {
  const CleanCase cases[] = {
      // Already canonical: unchanged.
      {"/", "/"},
      {"/download", "/download"},
      {"/download/", "/download/"},
      {"/a/b/c", "/a/b/c"},
      {"/a.b/..c/c..", "/a.b/..c/c.."},  // dots inside a name are not "." or ".."
      {"/.../x", "/.../x"},
      // Missing leading slash.
      {"", "/"},
      {"download", "/download"},
      {"a/b/", "/a/b/"},
      // Repeated slashes.
      {"//download", "/download"},
      {"/a///b", "/a/b"},
      {"/a//", "/a/"},
      {"///", "/"},
      // "." segments.
      {"/.", "/"},
      {"/./", "/"},
      {"/a/./b/", "/a/b/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"./download", "/download"},
      // ".." segments, never above the root.
      {"/x/../download", "/download"},
      {"/..", "/"},
      {"/../", "/"},
      {"/../../a", "/a"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/b/../../..", "/"},
      {"/a/b/../c/./d/", "/a/c/d/"},
      {"..", "/"},
      {"../a", "/a"},
      {"/a/..//b", "/b"},
  };
  for (const CleanCase& c : cases) {
    const std::string got = CleanPath(c.in);
    EXPECT_EQ(got, c.want) << "path: \"" << c.in << "\"";
    EXPECT_EQ(CleanPath(got), got) << "not idempotent for \"" << c.in << "\"";
    // The table needs no separate flag for the quick check: an input counts as clean exactly when
    // its row expects it back unchanged.
    EXPECT_EQ(IsCleanPath(c.in), c.in == c.want) << "path: \"" << c.in << "\"";
    EXPECT_TRUE(IsCleanPath(got)) << "path: \"" << c.in << "\"";
  }
}

// The quick check agrees with CleanPath on every path of up to five
// characters drawn from the ones that matter to it.
TEST(CleanPathTest, QuickCheckAgreesWithCleanPath) {
  constexpr std::string_view alphabet = "/.a";
  for (std::size_t length = 0; length <= 5; ++length) {
    // Ends up as 3^length, the number of distinct paths of this length: 1 for length 0 (the empty
    // path), 243 for length 5.
    std::size_t count = 1;
    for (std::size_t i = 0; i < length; ++i) count *= alphabet.size();
    for (std::size_t n = 0; n < count; ++n) {
      std::string path;
      // Reads n as a base-3 number, lowest digit first, each digit picking a character. For length
      // 2, n = 5 gives digits 2 and 1, so the path is "a.".
      for (std::size_t i = 0, rest = n; i < length; ++i, rest /= alphabet.size()) {
        path.push_back(alphabet[rest % alphabet.size()]);
      }
      EXPECT_EQ(IsCleanPath(path), CleanPath(path) == path) << "path: \"" << path << "\"";
    }
  }
}

struct UnescapeCase {
  std::string_view in;
  bool ok;
  std::string_view out;
};

TEST(UnescapePathTest, DecodesOrRefuses) {
  const UnescapeCase cases[] = {
      {"", true, ""},
      {"/download", true, "/download"},
      {"/a+b", true, "/a+b"},  // "+" is not a blank in a path
      {"/a%20b", true, "/a b"},
      {"/%2F%2f", true, "///"},
      {"/%e2%82%AC", true, "/\xE2\x82\xAC"},
      {"/%00x", true, std::string_view("/\0x", 3)},
      {"/%", false, ""},
      {"/%2", false, ""},
      {"/%2x/ok", false, ""},
      {"/%x2", false, ""},
      {"/ok/%", false, ""},
      {"/a%41%", false, ""},
      {"/a/%41b", true, "/a/Ab"},
  };
  for (const UnescapeCase& c : cases) {
    // Starts non-empty so that leftovers show: success must replace the old content, and refusal
    // must leave it empty, even for "/a%41%", where a valid escape precedes the broken one.
    std::string out = "stale";
    EXPECT_EQ(UnescapePath(c.in, out), c.ok) << "path: " << c.in;
    EXPECT_EQ(out, c.out) << "path: " << c.in;
  }
}

TEST(EscapePathTest, KeepsPathCharactersAndEncodesTheRest) {
  const std::string_view kept = "/abcXYZ019-._~!$&'()*+,;=:@/";
  EXPECT_EQ(EscapePath(kept), kept);

  // The row with a zero byte gives its length, 3, because a string_view built from a bare literal
  // would end at that byte.
  const CleanCase cases[] = {
      {"/a b", "/a%20b"},
      {"/100%", "/100%25"},
      {"/q?x#y", "/q%3Fx%23y"},
      {"/\"<>\\^`{|}", "/%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {std::string_view("/\0\x7F", 3), "/%00%7F"},
      {"/\xE2\x82\xAC", "/%E2%82%AC"},
  };
  for (const CleanCase& c : cases) EXPECT_EQ(EscapePath(c.in), c.want);
}

TEST(EscapePathTest, UnescapeRestoresEveryByte) {
  std::string all;
  // The counter is an int because an 8-bit one could never reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string back;
  ASSERT_TRUE(UnescapePath(EscapePath(all), back));
  EXPECT_EQ(back, all);
}

}  // namespace
}  // namespace vorn::http
