/*
 * Table-driven checks of how an uploaded result becomes a cache key and a record, and of how a
 * requested chunk count is read. ResultKey derives the key from r, and ResultRecord takes that
 * same key together with the upload's first bytes and the address. The record suite calls the real
 * ResultKey, so a change to the key rule shows up there as well as in the key suite. HexOf is
 * checked by itself because the expected records are written in its format.
 */
#include <gtest/gtest.h>

#include "endpoint/Download.h"
#include "endpoint/ResultCapture.h"

namespace vorn::endpoint {
namespace {

struct ChunkCase {
  std::string ckSize;
  std::int64_t chunks;
};

// gtest finds this overload through the namespace of ChunkCase, so the two must stay together.
// Without it a failing parameter is printed as raw bytes.
void PrintTo(const ChunkCase& c, std::ostream* os) {
  *os << "ckSize=" << testing::PrintToString(c.ckSize);
}

class ChunkCountTest : public testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkCountTest, FollowsTheCkSizeRules) {
  EXPECT_EQ(ChunkCount(GetParam().ckSize), GetParam().chunks) << "ckSize=" << GetParam().ckSize;
}

// Numbers above 1024 are cut to 1024; text that does not parse, or is below 1, gives 4. One
// leading plus is accepted, so "+7" gives 7 but "++7" gives 4.
INSTANTIATE_TEST_SUITE_P(
    Values, ChunkCountTest,
    testing::Values(ChunkCase{"", 4}, ChunkCase{"1", 1}, ChunkCase{"8", 8},
                    ChunkCase{"1024", 1024}, ChunkCase{"1025", 1024},
                    ChunkCase{"9223372036854775807", 1024},
                    // One past the signed 64-bit range does not parse.
                    ChunkCase{"9223372036854775808", 4}, ChunkCase{"-9223372036854775808", 4},
                    ChunkCase{"0", 4}, ChunkCase{"-3", 4}, ChunkCase{"abc", 4},
                    ChunkCase{"1.5", 4}, ChunkCase{" 8", 4}, ChunkCase{"8 ", 4},
                    ChunkCase{"007", 7}, ChunkCase{"+7", 7}, ChunkCase{"++7", 4},
                    ChunkCase{"+-7", 4}, ChunkCase{"-+7", 4}, ChunkCase{"+", 4},
                    ChunkCase{"-", 4}, ChunkCase{"0x10", 4}, ChunkCase{"1e3", 4},
                    ChunkCase{"1_000", 4}, ChunkCase{"\xd9\xa3", 4}));

TEST(HexOfTest, LowercaseDigitsHighHalfFirst) {
  EXPECT_EQ(HexOf(""), "");
  // The explicit length keeps the leading zero byte, where a plain C string would end.
  EXPECT_EQ(HexOf(std::string("\x00\x0a\xbc\xff", 4)), "000abcff");
  EXPECT_EQ(HexOf("192.0.2.7"), "3139322e302e322e37");
}

struct KeyCase {
  std::string r;
  std::string key;
};

void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << "r=" << testing::PrintToString(c.r);
}

class ResultKeyTest : public testing::TestWithParam<KeyCase> {};

TEST_P(ResultKeyTest, TakesEverySecondCharacterButTheLastTwo) {
  EXPECT_EQ(ResultKey(GetParam().r), GetParam().key);
}

// For the eight characters of q1w2e3r4 the limit is 8 - 2 = 6, so positions 1, 3 and 5 give "123".
// Literals are split after some hex escapes because a following a to f would be read as part of
// the escape.
INSTANTIATE_TEST_SUITE_P(
    Values, ResultKeyTest,
    testing::Values(KeyCase{"", ""}, KeyCase{"a", ""}, KeyCase{"abc", ""},
                    // Four characters: position 1 only (3 is not below 4 - 2).
                    KeyCase{"abcd", "b"}, KeyCase{"abcde", "b"}, KeyCase{"abcdef", "bd"},
                    KeyCase{"q1w2e3r4", "123"},
                    // Positions count characters, not bytes.
                    KeyCase{"\xc3\xa9\xc3\xa0\xc3\xa8\xc3\xb9\xc3\xa7\xc3\xa2",
                            "\xc3\xa0\xc3\xb9"},
                    // An invalid byte is one character, U+FFFD in the key.
                    KeyCase{"a\xff" "bcde", "\xef\xbf\xbd" "c"},
                    // A truncated sequence counts byte by byte.
                    KeyCase{"\xe2\x82" "abcd", "\xef\xbf\xbd" "b"}));

struct RecordCase {
  // Becomes the test's name suffix, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  std::string head;
  std::string r;
  std::string address;
  // Holds nothing when the hex form of r does not occur in the hex form of head.
  std::optional<std::string> record;
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class ResultRecordTest : public testing::TestWithParam<RecordCase> {};

TEST_P(ResultRecordTest, BuildsPrefixKeyAndAddress) {
  const RecordCase& c = GetParam();
  EXPECT_EQ(ResultRecord(c.head, c.r, ResultKey(c.r), c.address), c.record);
}

// A record is the hex in front of the marker, then the key, then the hex of the address. The
// expected literals are split at these joins.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResultRecordTest,
    testing::Values(
        RecordCase{"WorkedExample", "res=42;q1w2e3r4;more", "q1w2e3r4", "192.0.2.7",
                   "7265733d34323b" "123" "3139322e302e322e37"},
        RecordCase{"EmptyMarkerMatchesAtOnce", "anything", "", "10.0.0.1",
                   "31302e302e302e31"},
        RecordCase{"NoMatch", "hello", "zz", "10.0.0.1", std::nullopt},
        // 0a bc in hex is "0abc": the marker "ab" begins at position 1.
        RecordCase{"OddPositionMatch", std::string("\x0a\xbc", 2), "\xab", "1.2.3.4",
                   "0" "312e322e332e34"},
        RecordCase{"ShortRGivesEmptyKey", "xxabc", "abc", "a", "7878" "61"},
        RecordCase{"MarkerAtVeryEnd", "0123456789", "89", "", "3031323334353637"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorn::endpoint
