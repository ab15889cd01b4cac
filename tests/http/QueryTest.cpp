/*
 * Checks how a raw query string is split into pairs and decoded, and how the result answers
 * lookups by name. Query::Parse is run over a table that gives the number of pairs kept and the
 * lookups to try on each result. Two further tests cover the lifetime of the parsed text and
 * UnescapeQueryComponent on its own, where a bad escape shows as a refusal instead of a dropped
 * pair.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/Query.h"

namespace vorn::http {
namespace {

// What a lookup of one name in a parsed query should give: nullopt when the
// name must be absent, else the (first) value.
struct Lookup {
  std::string_view name;
  // nullopt and an empty value differ: `cors` alone is present with the value "", which callers
  // can tell from an absent name through Has.
  std::optional<std::string_view> value;
};

struct QueryCase {
  std::string_view label;
  std::string_view raw;
  // Counts the pairs kept, repeated names included: `ckSize=2&ckSize=9` gives 2 although Get
  // reaches only the first.
  std::size_t pairs;
  std::vector<Lookup> lookups;
};

void PrintTo(const QueryCase& c, std::ostream* os) {
  *os << c.label;
}

class QueryParseTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(QueryParseTest, DecodesPairs) {
  const QueryCase& c = GetParam();
  const Query query = Query::Parse(c.raw);
  // Catches a wrongly kept or dropped pair that none of the lookups names.
  EXPECT_EQ(query.Size(), c.pairs) << "query: " << c.raw;
  for (const Lookup& lookup : c.lookups) {
    if (lookup.value) {
      EXPECT_TRUE(query.Has(lookup.name)) << "name: " << lookup.name;
      EXPECT_EQ(query.Get(lookup.name), *lookup.value) << "name: " << lookup.name;
    } else {
      EXPECT_FALSE(query.Has(lookup.name)) << "name: " << lookup.name;
      // Get gives the same empty text for an absent name as for an empty value, so this check says
      // nothing without the Has above it.
      EXPECT_EQ(query.Get(lookup.name), "") << "name: " << lookup.name;
    }
  }
}

// Splitting comes before decoding: `v=a%26b%3Dc` has no raw `&` and one raw `=`, so it stays one
// pair with the value `a&b=c`. Since a dropped pair leaves no trace, `ckSize=%G1&ckSize=6` answers
// 6 even though the first value normally wins. The encoded NUL row passes an explicit length, as a
// view built from the bare literal would be empty.
const QueryCase kQueryCases[] = {
    {"Empty", "", 0, {{"", std::nullopt}, {"ckSize", std::nullopt}}},
    {"OnePair", "ckSize=8", 1, {{"ckSize", "8"}}},
    {"TwoPairs", "ckSize=8&cors", 2, {{"ckSize", "8"}, {"cors", ""}}},
    // "cors" counts by presence: bare, empty, or any value.
    {"CorsBare", "cors", 1, {{"cors", ""}}},
    {"CorsEmptyValue", "cors=", 1, {{"cors", ""}}},
    {"CorsFalse", "cors=false", 1, {{"cors", "false"}}},
    {"NamesAreCaseSensitive",
     "CORS&CkSize=3",
     2,
     {{"cors", std::nullopt}, {"ckSize", std::nullopt}, {"CORS", ""}, {"CkSize", "3"}}},
    {"NameIsWholeNotPrefix", "corsx=1&xcors=1", 2, {{"cors", std::nullopt}}},
    {"RepeatedNameFirstWins", "ckSize=2&ckSize=9", 2, {{"ckSize", "2"}}},
    {"RepeatedNameFirstEmptyWins", "ckSize&ckSize=9", 2, {{"ckSize", ""}}},
    {"EncodedPlusIsPlus", "ckSize=%2B7", 1, {{"ckSize", "+7"}}},
    {"BarePlusIsBlank", "ckSize=+7", 1, {{"ckSize", " 7"}}},
    {"PlusInName", "a+b=c", 1, {{"a b", "c"}, {"a+b", std::nullopt}}},
    {"EscapedName", "ck%53ize=5", 1, {{"ckSize", "5"}}},
    {"LowerAndUpperHex", "v=%2f%2F%e2%82%ac", 1, {{"v", "//\xE2\x82\xAC"}}},
    {"EncodedAmpersandAndEquals", "v=a%26b%3Dc", 1, {{"v", "a&b=c"}}},
    {"EncodedNul", "v=%00", 1, {{"v", std::string_view("\0", 1)}}},
    {"ValueSplitAtFirstEquals", "v=a=b=c", 1, {{"v", "a=b=c"}}},
    {"EmptyName", "=x", 1, {{"", "x"}}},
    {"EqualsOnly", "=", 1, {{"", ""}}},
    {"EmptyPairsSkipped", "&&ckSize=3&&&cors&", 2, {{"ckSize", "3"}, {"cors", ""}}},
    {"OnlyAmpersands", "&&", 0, {{"", std::nullopt}}},
    // A bad escape drops its whole pair, in the name or in the value, and
    // nothing else.
    {"BadEscapeInValueSkipsPair", "ckSize=%zz&cors", 1, {{"ckSize", std::nullopt}, {"cors", ""}}},
    {"BadEscapeInNameSkipsPair",
     "cors%=1&ckSize=4",
     1,
     {{"cors", std::nullopt}, {"cors%", std::nullopt}, {"ckSize", "4"}}},
    {"BadEscapeLetsLaterDuplicateWin", "ckSize=%G1&ckSize=6", 1, {{"ckSize", "6"}}},
    {"TruncatedEscapeAtEnd", "a=1&ckSize=7%2", 1, {{"a", "1"}, {"ckSize", std::nullopt}}},
    {"LonePercentAtEnd", "ckSize=%", 0, {{"ckSize", std::nullopt}}},
    {"SingleHexDigit", "ckSize=%7&b=2", 1, {{"ckSize", std::nullopt}, {"b", "2"}}},
    {"PercentEncodedPercent", "v=%25zz", 1, {{"v", "%zz"}}},
    // Semicolons separate nothing.
    {"SemicolonIsOrdinary", "ckSize=8;cors", 1, {{"ckSize", "8;cors"}, {"cors", std::nullopt}}},
    {"SemicolonInName", "a;b=1", 1, {{"a;b", "1"}, {"a", std::nullopt}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, QueryParseTest, ::testing::ValuesIn(kQueryCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The parsed pairs live in the Query itself: it stays valid after the text it
// came from is gone, and after being copied or moved.
TEST(QueryTest, OwnsItsText) {
  std::string raw = "cors&ckSize=%2B12&name=some+longer+value+beyond+small+buffers";
  Query query = Query::Parse(raw);
  // Overwrites the source text at the same length, so a result that still pointed into it would
  // read x's.
  raw.assign(raw.size(), 'x');
  // The copy must be taken before the move, which may leave `query` without its pairs.
  const Query copy = query;
  const Query moved = std::move(query);
  for (const Query* q : {&copy, &moved}) {
    EXPECT_TRUE(q->Has("cors"));
    EXPECT_EQ(q->Get("ckSize"), "+12");
    EXPECT_EQ(q->Get("name"), "some longer value beyond small buffers");
  }

  // A text this short usually sits inside the string object itself, where a move changes its
  // address; a view kept into it would go stale, unlike one into a long text whose heap block is
  // handed over.
  Query small = Query::Parse("a=1");
  const Query smallMoved = std::move(small);
  EXPECT_EQ(smallMoved.Get("a"), "1");
}

struct UnescapeCase {
  std::string_view in;
  bool ok;
  std::string_view out;
};

// Covers both ways an escape can fail, too few digits (`%4`) and a non-hex digit in either place
// (`%g4`, `%4g`).
TEST(UnescapeQueryComponentTest, DecodesOrRefuses) {
  const UnescapeCase cases[] = {
      {"", true, ""},         {"plain", true, "plain"},
      {"a+b", true, "a b"},   {"%41%62", true, "Ab"},
      {"%2b%2B", true, "++"}, {"100%", false, ""},
      {"%4", false, ""},      {"%4g", false, ""},
      {"%g4", false, ""},     {"ok%20then%", false, ""},
  };
  for (const UnescapeCase& c : cases) {
    // Starts non-empty to show that the output is replaced, not appended to, and is emptied on
    // refusal. `ok%20then%` fails only at its last character, and even so none of the part before
    // it may remain.
    std::string out = "stale";
    EXPECT_EQ(UnescapeQueryComponent(c.in, out), c.ok) << "input: " << c.in;
    EXPECT_EQ(out, c.out) << "input: " << c.in;
  }
}

}  // namespace
}  // namespace vorn::http
