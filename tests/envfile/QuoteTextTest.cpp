/*
 * Checks that QuoteText wraps a text in double quotes and escapes what cannot be printed,
 * comparing exact bytes. Each QuoteCase row pairs an input with its quoted form and runs as a test
 * named by its label.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "envfile/EnvFile.h"

namespace vorn::envfile {
namespace {

using namespace std::string_literals;

struct QuoteCase {
  std::string label;
  std::string text;
  std::string quoted;
};

void PrintTo(const QuoteCase& c, std::ostream* os) {
  *os << c.label;
}

class QuoteTextCases : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTextCases, Quotes) {
  EXPECT_EQ(QuoteText(GetParam().text), GetParam().quoted);
}

const std::vector<QuoteCase> quoteCases = {
    {"Empty", "", R"("")"},
    {"PlainAscii", "KEY=a b~", R"("KEY=a b~")"},
    {"QuoteAndBackslash", R"(a"b\c)", R"("a\"b\\c")"},
    {"ShortControlEscapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
    {"OtherAsciiControls", "\x00\x01\x1f\x7f"s, R"("\x00\x01\x1f\x7f")"},
    {"PrintableNonAscii", "\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80",
     "\"\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80\""},
    {"CombiningMarkPrintable", "e\xCC\x81", "\"e\xCC\x81\""},
    {"C1Controls", "\xC2\x80\xC2\x85\xC2\x9F", R"("\u0080\u0085\u009f")"},
    {"NoBreakSpaceAndSoftHyphen", "\xC2\xA0\xC2\xAD", R"("\u00a0\u00ad")"},
    {"Latin1PrintableAroundGaps", "\xC2\xA1\xC2\xAC\xC2\xAE\xC3\xBF",
     "\"\xC2\xA1\xC2\xAC\xC2\xAE\xC3\xBF\""},
    {"UnicodeSeparators", "\xE2\x80\xA8\xE3\x80\x80\xE1\x9A\x80", R"("\u2028\u3000\u1680")"},
    {"FormatCharacters", "\xE2\x80\x8B\xEF\xBB\xBF", R"("\u200b\ufeff")"},
    {"PrivateUse", "\xEE\x80\x80", R"("\ue000")"},
    {"Unassigned", "\xCD\xB8", R"("\u0378")"},
    {"AstralFormatCharacter", "\xF3\xA0\x80\x81", R"("\U000e0001")"},
    {"LastCodePoint", "\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
    {"InvalidBytesAsHex", "\xFF\xC3(", R"("\xff\xc3(")"},
    {"SurrogateEncodingIsInvalid", "\xED\xA0\x80", R"("\xed\xa0\x80")"},
    {"TruncatedSequenceAtEnd", "a\xE2\x82", R"("a\xe2\x82")"},
    {"EncodedReplacementCharacterKept", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
};

std::string CaseName(const testing::TestParamInfo<QuoteCase>& info) {
  return info.param.label;
}

INSTANTIATE_TEST_SUITE_P(Texts, QuoteTextCases, testing::ValuesIn(quoteCases), CaseName);

}  // namespace
}  // namespace vorn::envfile
