/*
 * Pins the exact text that the JSON writer produces for strings, numbers and nested structures,
 * and the error it reports for numbers JSON cannot hold. Strings are passed straight to
 * AppendString, while the other values go through a Writer whose Text() and Error() are compared.
 * The comparison is by bytes, so an equivalent spelling of the same JSON fails too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/Writer.h"

namespace vorn::json {
namespace {

struct StringCase {
  std::string name;
  std::string input;
  std::string expected;
};

class StringTest : public testing::TestWithParam<StringCase> {};

TEST_P(StringTest, Escapes) {
  std::string out;
  // Appends to out and adds the surrounding quotes itself, which is why even the empty input gives
  // two characters.
  AppendString(out, GetParam().input);
  EXPECT_EQ(out, GetParam().expected);
}

// Invalid UTF-8 gives one U+FFFD for each byte, not for each sequence: the two bytes e2 82 give
// two, the four bytes f4 90 80 80 give four. The characters <, > and & and the two Unicode
// separators are escaped, while 7f passes unchanged. The explicit length 4 in OtherControls is
// needed because the string starts with a NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringTest,
    testing::Values(
        StringCase{"Plain", "abc 123", R"("abc 123")"}, StringCase{"Empty", "", R"("")"},
        StringCase{"QuoteAndBackslash", "a\"b\\c", R"("a\"b\\c")"},
        StringCase{"ShortEscapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
        StringCase{"OtherControls", std::string("\0\x01\x1f\x7f", 4),
                   R"("\u0000\u0001\u001f)"
                   "\x7f\""},
        StringCase{"HtmlCharacters", "<a href=x>&amp;</a>",
                   R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
        StringCase{"LineAndParagraphSeparators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        StringCase{"ValidMultiByteKept", "\u00e9\u20ac\U0001F600", "\"\u00e9\u20ac\U0001F600\""},
        StringCase{"LoneContinuationByte", "a\x80z", "\"a\uFFFDz\""},
        StringCase{"TruncatedSequenceOnePerByte", "\xe2\x82", "\"\uFFFD\uFFFD\""},
        StringCase{"OverlongSlash", "\xc0\xaf", "\"\uFFFD\uFFFD\""},
        StringCase{"Surrogate", "\xed\xa0\x80", "\"\uFFFD\uFFFD\uFFFD\""},
        StringCase{"PastUnicode", "\xf4\x90\x80\x80", "\"\uFFFD\uFFFD\uFFFD\uFFFD\""},
        StringCase{"ByteFF", "\xff", "\"\uFFFD\""}),
    [](const auto& info) { return info.param.name; });

struct DoubleCase {
  double value;
  std::string expected;
};

class DoubleTest : public testing::TestWithParam<DoubleCase> {};

TEST_P(DoubleTest, ShortestRoundTrip) {
  Writer writer;
  writer.Double(GetParam().value);
  EXPECT_EQ(writer.Text(), GetParam().expected);
  EXPECT_EQ(writer.Error(), "");
}

// The notation changes at two borders: 1e-6 is written out as 0.000001 but 9.99e-7 keeps its
// exponent, and 999999999999999900000 is written out while 1e21 becomes 1e+21. Negative zero loses
// its sign.
INSTANTIATE_TEST_SUITE_P(
    Cases, DoubleTest,
    testing::Values(DoubleCase{0.0, "0"}, DoubleCase{-0.0, "0"}, DoubleCase{0.01, "0.01"},
                    DoubleCase{0.05, "0.05"}, DoubleCase{1.5, "1.5"}, DoubleCase{12.0, "12"},
                    DoubleCase{0.1 + 0.2, "0.30000000000000004"}, DoubleCase{-2.25, "-2.25"},
                    DoubleCase{1e-6, "0.000001"}, DoubleCase{1.5e-6, "0.0000015"},
                    DoubleCase{123456.789, "123456.789"}, DoubleCase{100.0, "100"},
                    DoubleCase{-1e21, "-1e+21"}, DoubleCase{9.99e-7, "9.99e-7"},
                    DoubleCase{1e-7, "1e-7"}, DoubleCase{-1e-7, "-1e-7"},
                    DoubleCase{1.5e-300, "1.5e-300"}, DoubleCase{5e-324, "5e-324"},
                    DoubleCase{1e20, "100000000000000000000"},
                    DoubleCase{999999999999999900000.0, "999999999999999900000"},
                    DoubleCase{1e21, "1e+21"}, DoubleCase{1.25e22, "1.25e+22"},
                    DoubleCase{1.7976931348623157e308, "1.7976931348623157e+308"}));

TEST(WriterTest, NonFiniteNumbersAreAnEncodingError) {
  for (double value :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    Writer writer;
    writer.BeginArray();
    writer.Double(1);
    writer.Double(value);
    // A second bad value and the closing bracket must not clear the error left by the first.
    writer.Double(std::nan(""));
    writer.EndArray();
    EXPECT_FALSE(writer.Error().empty()) << value;
  }
  Writer writer;
  writer.Double(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(writer.Error(), "json: unsupported value: NaN");
}

TEST(WriterTest, CompactNestedStructure) {
  Writer writer;
  writer.BeginObject();
  writer.Key("a");
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal, and
  // the minus sign is not part of the literal.
  writer.Int(-9223372036854775807 - 1);
  writer.Key("b");
  writer.BeginArray();
  writer.Uint(18446744073709551615u);
  // Empty containers between other elements check that commas are placed by position, not by
  // content.
  writer.BeginObject();
  writer.EndObject();
  writer.BeginArray();
  writer.EndArray();
  writer.Null();
  writer.Bool(true);
  writer.Bool(false);
  writer.EndArray();
  writer.Key("<k>");
  writer.BeginObject();
  writer.Key("x");
  writer.String("y");
  writer.Key("z");
  writer.Null();
  writer.EndObject();
  writer.EndObject();
  EXPECT_EQ(writer.Text(),
            R"({"a":-9223372036854775808,"b":[18446744073709551615,{},[],null,true,false],)"
            R"("\u003ck\u003e":{"x":"y","z":null}})");
  EXPECT_EQ(writer.Error(), "");
}

}  // namespace
}  // namespace vorn::json
