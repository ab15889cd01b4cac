/*
 * Checks ParseEnvText on texts held in memory, without files or the process environment. Tables of
 * ParseCase rows feed parameterised tests, and ExpectResult compares each outcome with its row,
 * exact error text included. Rows given to ParseEnvTextCases run twice, as written and with CR LF
 * line ends, while texts that already hold CR LF use a fixture of their own that runs them once.
 * The tests at the end build long texts in a loop to check the limit on growth through references.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "envfile/EnvFile.h"

namespace vorn::envfile {
namespace {

using namespace std::string_literals;

// One environment file and what parsing it must give: the variables, or, when
// error is set, exactly that error text.
struct ParseCase {
  // Becomes the last part of the test name through CaseName, so it must be unique within its table
  // and consist of ASCII letters, digits and underscores.
  std::string label;
  std::string text;
  // Compared when error is empty. Otherwise ignored, since a failed parse must return no variables
  // at all.
  EnvMap values;
  std::string error;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase. Without it a failure would print the raw bytes of the row.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.label;
}

void ExpectResult(const ParseResult& got, const ParseCase& want) {
  if (want.error.empty()) {
    EXPECT_TRUE(got.ok) << "error: " << got.error;
    EXPECT_EQ(got.values, want.values);
    EXPECT_EQ(got.error, "");
  } else {
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.error, want.error);
    EXPECT_TRUE(got.values.empty()) << "a failed parse returns no variables";
  }
}

// Puts a CR before each LF and leaves lone CRs alone: "A=1\nB=2" becomes "A=1\r\nB=2". Text
// without a line feed comes back unchanged.
std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

class ParseEnvTextCases : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseEnvTextCases, GivesExpectedResult) {
  ExpectResult(ParseEnvText(GetParam().text), GetParam());
}

// Line feeds written as CR LF must not change anything, errors included: the
// folding happens before parsing. (Texts that already hold CR LF are in the
// LineEnds suite: doubling their CR would change them.)
TEST_P(ParseEnvTextCases, SameResultWithCrLfLineEnds) {
  const ParseCase& c = GetParam();
  // A pair already in the text would become \r\r\n, which folds to \r\n rather than \n, so the
  // row's expectation would no longer fit.
  ASSERT_EQ(c.text.find("\r\n"), std::string::npos) << "move the case to the LineEnds suite";
  ExpectResult(ParseEnvText(WithCrLf(c.text)), c);
}

// Cases whose text holds CR LF pairs already.
class ParseEnvTextLineEndCases : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseEnvTextLineEndCases, GivesExpectedResult) {
  ExpectResult(ParseEnvText(GetParam().text), GetParam());
}

std::string CaseName(const testing::TestParamInfo<ParseCase>& info) {
  return info.param.label;
}

// The single-line table: each line is a file of its own, ending in a line feed.
const std::vector<ParseCase> singleLines = {
    {"EmptyValue", "KEY=\n", {{"KEY", ""}}, ""},
    {"CommentAtLastHashAfterBlank", "KEY=a #b #c\n", {{"KEY", "a #b"}}, ""},
    {"HashWithoutBlankIsValue", "KEY=a#b\n", {{"KEY", "a#b"}}, ""},
    {"ColonSeparator", "KEY: value\n", {{"KEY", "value"}}, ""},
    {"SpaceInsideName", "MY KEY=1\n", {{"MY KEY", "1"}}, ""},
    {"ExportPrefix", "export KEY=1\n", {{"KEY", "1"}}, ""},
    {"ExportWithoutBlankStartsName", "exportKEY=1\n", {{"exportKEY", "1"}}, ""},
    {"ExportAsName", "export=1\n", {{"export", "1"}}, ""},
    {"SingleQuotedKeepsBackslash", "KEY='x\\ny'\n", {{"KEY", "x\\ny"}}, ""},
    {"UnquotedKeepsBackslash", "KEY=x\\ny\n", {{"KEY", "x\\ny"}}, ""},
    {"DoubleQuotedNewlineEscape", "KEY=\"x\\ny\"\n", {{"KEY", "x\ny"}}, ""},
    {"DoubleQuotedTabEscapeIsLetter", "KEY=\"a\\tb\"\n", {{"KEY", "atb"}}, ""},
    {"HyphenInName",
     "MY-KEY=1\n",
     {},
     R"(unexpected character "-" in variable name near "MY-KEY=1\n")"},
    {"UnknownReferenceIsEmpty", "KEY=5$US\n", {{"KEY", "5"}}, ""},
    {"SingleQuotedNoReference", "KEY='5$US'\n", {{"KEY", "5$US"}}, ""},
};
// A full test name joins the suite, fixture, test and label, for example
// SingleLines/ParseEnvTextCases.GivesExpectedResult/EmptyValue.
INSTANTIATE_TEST_SUITE_P(SingleLines, ParseEnvTextCases, testing::ValuesIn(singleLines), CaseName);

// Unquoted values end at LF or CR, lose the blanks around them, and are cut at the last # that
// follows a blank. Leading blanks go first, so in "KEY= #a #b" the first # belongs to the value
// and the result is "#a". Each invalid UTF-8 byte becomes one U+FFFD, so the five bytes C0 80 ED
// A0 80 give five of them; quoted values keep such bytes. Literals are split before a "b" because
// a hex escape would otherwise take that letter as another digit.
const std::vector<ParseCase> valueCases = {
    {"HashAtValueStartAfterBlanks", "KEY=  # note\n", {{"KEY", "# note"}}, ""},
    {"HashAtValueStartThenComment", "KEY= #a #b\n", {{"KEY", "#a"}}, ""},
    {"CommentAfterTab", "KEY=a\t#c\n", {{"KEY", "a"}}, ""},
    {"CommentAfterNoBreakSpace", "KEY=a\xC2\xA0#c\n", {{"KEY", "a"}}, ""},
    // A lone 0xA0 byte is invalid UTF-8, so it is U+FFFD and not a blank.
    {"LoneA0ByteIsNoBlank", "KEY=a\xA0#c\n", {{"KEY", "a\xEF\xBF\xBD#c"}}, ""},
    {"BlanksTrimmedBothEnds", "KEY= \t a b \v\f\n", {{"KEY", "a b"}}, ""},
    {"NoBreakSpaceTrimmed", "KEY=\xC2\xA0x\xC2\x85\n", {{"KEY", "x"}}, ""},
    {"ColonInsideValue", "URL=http://h:80/x\n", {{"URL", "http://h:80/x"}}, ""},
    {"FirstSeparatorWins", "A:B=1\n", {{"A", "B=1"}}, ""},
    {"EmptyValueAtEndOfText", "KEY=", {{"KEY", ""}}, ""},
    {"BlankValueAtEndOfText", "KEY=  ", {{"KEY", ""}}, ""},
    {"ValueAtEndOfText", "KEY=v", {{"KEY", "v"}}, ""},
    {"LastStatementWins", "KEY=1\nKEY=2\n", {{"KEY", "2"}}, ""},
    {"LoneCarriageReturnEndsValue", "A=1\rB=2\n", {{"A", "1"}, {"B", "2"}}, ""},
    {"CarriageReturnAfterSeparatorIsBlank", "KEY=\rvalue\n", {{"KEY", "value"}}, ""},
    {"InvalidUtf8UnquotedReplaced",
     "KEY=a\xFF\xC3"
     "b\n",
     {{"KEY",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"}},
     ""},
    {"OverlongAndSurrogateReplacedPerByte",
     "KEY=\xC0\x80\xED\xA0\x80\n",
     {{"KEY", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
     ""},
    {"ValidUtf8Unquoted",
     "KEY=h\xC3\xA9llo \xE2\x9C\x93\n",
     {{"KEY", "h\xC3\xA9llo \xE2\x9C\x93"}},
     ""},
    {"InvalidUtf8DoubleQuotedUnchanged",
     "KEY=\"a\xFF\xC3"
     "b\"\n",
     {{"KEY",
       "a\xFF\xC3"
       "b"}},
     ""},
    {"InvalidUtf8SingleQuotedUnchanged",
     "KEY='a\xFF\xC3"
     "b'\n",
     {{"KEY",
       "a\xFF\xC3"
       "b"}},
     ""},
};
INSTANTIATE_TEST_SUITE_P(Values, ParseEnvTextCases, testing::ValuesIn(valueCases), CaseName);

const std::vector<ParseCase> quotedCases = {
    {"CommentAfterDoubleQuoted", "KEY=\"a\" # note\n", {{"KEY", "a"}}, ""},
    {"CommentDirectlyAfterQuote", "KEY=\"a\"# note\n", {{"KEY", "a"}}, ""},
    {"TwoStatementsOnOneLine", "A=\"1\" B=2\n", {{"A", "1"}, {"B", "2"}}, ""},
    {"ThreeStatementsOnOneLine", "A='1' B=\"2\" C=3\n", {{"A", "1"}, {"B", "2"}, {"C", "3"}}, ""},
    {"TextDirectlyAfterQuoteStartsStatement",
     "KEY=\"a\"b\nOTHER=1\n",
     {},
     R"(unexpected character "\n" in variable name near "b\nOTHER=1\n")"},
    {"GarbageAfterSingleQuote",
     "KEY='a'-\n",
     {},
     R"(unexpected character "-" in variable name near "-\n")"},
    {"DoubleQuotedSpansThreeLines",
     "KEY=\"one\ntwo\nthree\"\nX=1\n",
     {{"KEY", "one\ntwo\nthree"}, {"X", "1"}},
     ""},
    {"SingleQuotedSpansLines", "KEY='one\ntwo'\n", {{"KEY", "one\ntwo"}}, ""},
    {"EmptyDoubleQuoted", "KEY=\"\"\n", {{"KEY", ""}}, ""},
    {"EmptySingleQuoted", "KEY=''\n", {{"KEY", ""}}, ""},
    {"BlanksAfterSeparatorBeforeQuote", "KEY= \t\"v\"\n", {{"KEY", "v"}}, ""},
    {"ColonThenQuoted", "KEY: 'v w'\n", {{"KEY", "v w"}}, ""},
    {"QuotedBlanksKept", "KEY=\"  a  \"\n", {{"KEY", "  a  "}}, ""},
    {"QuotedHashKept", "KEY=\"a #b\"\n", {{"KEY", "a #b"}}, ""},
    {"EscapedQuoteInside", "KEY=\"a\\\"b\"\n", {{"KEY", "a\"b"}}, ""},
    // Raw text abc\" : the trailing run of quotes goes, the backslash stays.
    {"EscapedQuoteBeforeClosingLeavesBackslash", "KEY=\"abc\\\"\"\n", {{"KEY", "abc\\"}}, ""},
    {"TrailingRunOfQuotesDropped", "KEY=\"a\\\"\\\"\"\n", {{"KEY", "a\"\\"}}, ""},
    {"SingleQuotedEscapedQuoteInside", "KEY='a\\'b'\n", {{"KEY", "a\\'b"}}, ""},
    {"SingleQuotedEscapedQuoteBeforeClosing", "KEY='abc\\''\n", {{"KEY", "abc\\"}}, ""},
    // A quote after a backslash never closes, even after two backslashes.
    {"DoubleBackslashBeforeQuoteDoesNotClose",
     "KEY=\"abc\\\\\"\nX=1\n",
     {},
     "unterminated quoted value \"abc\\\\\""},
    {"DoubleBackslashBecomesOne", "KEY=\"a\\\\nb\"\n", {{"KEY", "a\\nb"}}, ""},
    {"CarriageReturnEscape", "KEY=\"a\\rb\"\n", {{"KEY", "a\rb"}}, ""},
    {"BackslashBeforeLineFeedDropped", "KEY=\"a\\\nb\"\n", {{"KEY", "a\nb"}}, ""},
    {"BackslashBeforeSingleQuote", "KEY=\"\\'\"\n", {{"KEY", "'"}}, ""},
    {"BackslashBeforeMultiByteCharacter", "KEY=\"\\\xC3\xA9\"\n", {{"KEY", "\xC3\xA9"}}, ""},
    {"UnterminatedDoubleQuote", "KEY=\"abc\nOTHER=1\n", {}, "unterminated quoted value \"abc"},
    {"UnterminatedSingleQuote", "KEY='abc\nOTHER=1\n", {}, "unterminated quoted value 'abc"},
    {"UnterminatedAtEndOfText", "KEY=\"abc", {}, "unterminated quoted value \"abc"},
    {"UnterminatedKeepsLoneCarriageReturn",
     "KEY=\"a\rb\nX=1\n",
     {},
     "unterminated quoted value \"a\rb"},
};
INSTANTIATE_TEST_SUITE_P(Quoted, ParseEnvTextCases, testing::ValuesIn(quotedCases), CaseName);

// Folding is a single pass: in "a\r\r\nb" the second CR and the LF become one LF, and the pair
// formed with the first CR stays. Error texts show the folded form, so "KEY\r\nA=1\r\n" is
// reported as near "KEY\nA=1\n".
const std::vector<ParseCase> lineEndCases = {
    {"CrCrLfFoldsOnce", "KEY=\"a\r\r\nb\"\n", {{"KEY", "a\r\nb"}}, ""},
    {"CrLfInsideQuotedValueFolded", "KEY=\"a\r\nb\"\r\n", {{"KEY", "a\nb"}}, ""},
    {"CrLfLineEnds",
     "A=1\r\nB='x'\r\n# c\r\nC=\"y\" # d\r\n",
     {{"A", "1"}, {"B", "x"}, {"C", "y"}},
     ""},
    {"CrLfAfterNameIsLineFeed",
     "KEY\r\nA=1\r\n",
     {},
     R"(unexpected character "\n" in variable name near "KEY\nA=1\n")"},
    {"CrLfEndsUnterminatedQuoteText", "KEY=\"abc\r\nX=1", {}, "unterminated quoted value \"abc"},
};
// Bound to the separate fixture because the CR LF test of ParseEnvTextCases asserts that its text
// holds no such pair.
INSTANTIATE_TEST_SUITE_P(LineEnds, ParseEnvTextLineEndCases, testing::ValuesIn(lineEndCases),
                         CaseName);

// Name bytes are judged one at a time as ISO 8859-1: C9 is a letter and passes, D7 is a symbol and
// fails. For "K\xD7=1\n" the message shows the character as U+00D7 in UTF-8, but the rest of the
// text as \xd7, since the lone byte is invalid there. Blanks are judged as UTF-8 instead, so C2 A0
// is cut from the end of a name while a lone A0 stays. A name that meets LF before a separator is
// an error; one that meets the end of the text is dropped silently.
const std::vector<ParseCase> nameCases = {
    {"TrailingBlanksCutFromName", "KEY \t=1\n", {{"KEY", "1"}}, ""},
    {"TrailingNoBreakSpaceCutFromName", "KEY\xC2\xA0=1\n", {{"KEY", "1"}}, ""},
    {"LoneA0ByteStaysInName", "KEY\xA0=1\n", {{"KEY\xA0", "1"}}, ""},
    {"Latin1LettersInName", "\xC9T\xC9=1\n", {{"\xC9T\xC9", "1"}}, ""},
    {"DotAndUnderscoreInName", "a.b_C9=1\n", {{"a.b_C9", "1"}}, ""},
    // The name search does not stop at a lone carriage return.
    {"CarriageReturnInsideName", "A\rB=1\n", {{"A\rB", "1"}}, ""},
    {"ExportWithTab", "export\tKEY=1\n", {{"KEY", "1"}}, ""},
    {"ExportWithSeveralBlanks", "export \t KEY=1\n", {{"KEY", "1"}}, ""},
    {"ExportWithNoBreakSpace", "export\xC2\xA0KEY=1\n", {{"KEY", "1"}}, ""},
    {"ExportWithLoneA0ByteIsName", "export\xA0KEY=1\n", {{"export\xA0KEY", "1"}}, ""},
    {"ExportDroppedOnlyOnce", "export export KEY=1\n", {{"export KEY", "1"}}, ""},
    {"ExportThenLineFeed",
     "export\nKEY=1\n",
     {},
     R"(unexpected character "\n" in variable name near "export\nKEY=1\n")"},
    {"ExportedNameWithoutSeparator",
     "export KEY\n",
     {},
     R"(unexpected character "\n" in variable name near "KEY\n")"},
    {"ExportAndBlanksAtEnd", "A=1\nexport \t", {}, "zero length string"},
    {"ExportAloneAtEndHasNoEffect", "A=1\nexport", {{"A", "1"}}, ""},
    {"NameWithoutSeparatorBeforeLineFeed",
     "KEY\nOTHER=1\n",
     {},
     R"(unexpected character "\n" in variable name near "KEY\nOTHER=1\n")"},
    {"NameWithoutSeparatorAsLastLine", "OTHER=1\nKEY", {{"OTHER", "1"}}, ""},
    {"NamesWithoutSeparatorAfterCarriageReturns", "OTHER=1\nK\rL\rM", {{"OTHER", "1"}}, ""},
    {"EmptyNameHasNoEffect", "=1\nA=2\n", {{"A", "2"}}, ""},
    {"QuoteStartingName",
     "\"KEY\"=1\n",
     {},
     R"(unexpected character "\"" in variable name near "\"KEY\"=1\n")"},
    {"BackslashInName",
     "K\\=1\n",
     {},
     R"(unexpected character "\\" in variable name near "K\\=1\n")"},
    {"ControlByteInName",
     "K\x01=1\n",
     {},
     R"(unexpected character "\x01" in variable name near "K\x01=1\n")"},
    {"DeleteByteInName",
     "K\x7F=1\n",
     {},
     R"(unexpected character "\x7f" in variable name near "K\x7f=1\n")"},
    // 0xD7 is the multiplication sign in ISO 8859-1; alone it is invalid UTF-8.
    {"Latin1SymbolInName",
     "K\xD7=1\n",
     {},
     "unexpected character \"\xC3\x97\" in variable name near \"K\\xd7=1\\n\""},
    {"SoftHyphenByteInName",
     "K\xAD=1\n",
     {},
     R"(unexpected character "\u00ad" in variable name near "K\xad=1\n")"},
    // UTF-8 "É" is C3 89: C3 is a name byte, 0x89 (a C1 control) is not.
    {"Utf8LetterInName",
     "K\xC3\x89Y=1\n",
     {},
     "unexpected character \"\\u0089\" in variable name near \"K\xC3\x89Y=1\\n\""},
};
INSTANTIATE_TEST_SUITE_P(Names, ParseEnvTextCases, testing::ValuesIn(nameCases), CaseName);

// White space between statements includes the Unicode kinds, such as U+2028 and U+3000, so they
// can part two statements. Inside an unquoted value the same characters are data, and "KEY=1"
// followed by U+2028, U+0085 and "OTHER=2" is one variable. Text made of blanks and comments alone
// parses successfully to an empty map.
const std::vector<ParseCase> layoutCases = {
    {"EmptyText", "", {}, ""},
    {"OnlyWhiteSpace", " \t\n\n\v\f\r ", {}, ""},
    {"CommentsAndBlankLines",
     "# comment\n\n  \t# indented comment\nKEY=1\n# last\n",
     {{"KEY", "1"}},
     ""},
    {"CommentWithoutLineFeedAtEnd", "KEY=1\n# no line feed", {{"KEY", "1"}}, ""},
    {"CommentedOutStatement", "#KEY=1\n", {}, ""},
    // Only LF and CR end an unquoted value; other line breaks belong to it.
    {"UnicodeLineBreaksInsideUnquotedValue",
     "KEY=1\xE2\x80\xA8\xC2\x85OTHER=2\n",
     {{"KEY", "1\xE2\x80\xA8\xC2\x85OTHER=2"}},
     ""},
    {"UnicodeWhiteSpaceBetweenStatements",
     "A=\"1\"\xE2\x80\xA8\xE3\x80\x80\xC2\x85\xC2\xA0"
     "B=2\n",
     {{"A", "1"}, {"B", "2"}},
     ""},
    {"IdeographicSpaceBeforeStatement", "\xE3\x80\x80KEY=1\n", {{"KEY", "1"}}, ""},
    {"IndentedStatement", "   KEY=1\n", {{"KEY", "1"}}, ""},
};
INSTANTIATE_TEST_SUITE_P(Layout, ParseEnvTextCases, testing::ValuesIn(layoutCases), CaseName);

// References resolve as each statement is read, from the values known at that point:
// "A=x\nA=$A$A\n" gives "xx", and a later B is empty for an earlier $B. The longest name wins, and
// lower-case letters do not belong to it, so with A=1 and AB=2 the text $AB$Ab gives 2, then 1,
// then the letter b. A missing or stray closing brace is tolerated: both ${A and $A} give 1.
// Inserted text is not resolved again, so a value holding $B is copied as those two characters.
const std::vector<ParseCase> referenceCases = {
    {"ReferenceForms",
     "A=1\nB=$A\nC=${A}2\nE=$UNSET\nF=$lower\nG=${A\nH=$A}\nD=\\$A\n",
     {{"A", "1"},
      {"B", "1"},
      {"C", "12"},
      {"E", ""},
      {"F", "$lower"},
      {"G", "1"},
      {"H", "1"},
      {"D", "$A"}},
     ""},
    {"LaterStatementNotSeen", "A=$B\nB=1\n", {{"A", ""}, {"B", "1"}}, ""},
    {"ReferenceSeesValueAtItsPoint", "A=1\nB=$A\nA=2\n", {{"A", "2"}, {"B", "1"}}, ""},
    {"SelfReferenceUsesEarlierValue", "A=x\nA=$A$A\n", {{"A", "xx"}}, ""},
    {"NameTakenAsLongAsPossible",
     "A=1\nAB=2\nC=$AB$Ab\n",
     {{"A", "1"}, {"AB", "2"}, {"C", "21b"}},
     ""},
    {"DoubleQuotedReference", "A=1\nB=\"<$A>\"\n", {{"A", "1"}, {"B", "<1>"}}, ""},
    {"DoubleQuotedEscapedReference", "A=1\nB=\"\\$A\"\n", {{"A", "1"}, {"B", "$A"}}, ""},
    {"EscapedBracedReference", "A=1\nB=\\${A}\n", {{"A", "1"}, {"B", "${A}"}}, ""},
    // Two backslashes become one in the escape passes, which then escapes "$".
    {"DoubleQuotedTwoBackslashesBeforeReference",
     "A=1\nB=\"\\\\$A\"\n",
     {{"A", "1"}, {"B", "$A"}},
     ""},
    {"SingleQuotedReferenceKept", "A=1\nB='$A'\n", {{"A", "1"}, {"B", "$A"}}, ""},
    {"BareDollarsKept", "KEY=a$ b${}c$\n", {{"KEY", "a$ b${}c$"}}, ""},
    {"ReplacementNotScannedAgain",
     "A=\\$B\nB=1\nC=$A\n",
     {{"A", "$B"}, {"B", "1"}, {"C", "$B"}},
     ""},
    {"ReferenceInColonStatement", "A=1\nB: $A\n", {{"A", "1"}, {"B", "1"}}, ""},
    // "$(" is never executed and never resolved: the text stays as written.
    {"CommandFormKept",
     "A=1\nB=$(A)\nC=\\$(A)\nD=\"$(A)\"\nE=$({A})\n",
     {{"A", "1"}, {"B", "$(A)"}, {"C", "$(A)"}, {"D", "$(A)"}, {"E", "$({A})"}},
     ""},
    {"ReferenceAfterCommandForm", "A=1\nB=$($A\n", {{"A", "1"}, {"B", "$(1"}}, ""},
};
INSTANTIATE_TEST_SUITE_P(References, ParseEnvTextCases, testing::ValuesIn(referenceCases),
                         CaseName);

// References can copy earlier values any number of times; a file that doubles
// a value again and again must fail instead of exhausting memory.
TEST(ParseEnvTextExpansion, RunawayExpansionFails) {
  std::string text = "A=0123456789abcdef\n";
  // Each line doubles A. From 16 bytes, 22 doublings reach exactly 64 MiB, so the 23rd line is the
  // first to pass the limit, well before the 40 lines end; carried through, they would need 16
  // TiB.
  for (int i = 0; i < 40; ++i) text += "A=$A$A\n";
  const ParseResult result = ParseEnvText(text);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "variable references in the value of \"A\" expand to more than 64 MiB");
}

TEST(ParseEnvTextExpansion, LargeButBoundedExpansionSucceeds) {
  std::string text = "A=0123456789abcdef\n";
  for (int i = 0; i < 16; ++i) text += "A=$A$A\n";  // 16 bytes * 2^16 = 1 MiB.
  const ParseResult result = ParseEnvText(text);
  // ASSERT stops the test here on failure, since a failed parse returns no variables and at("A")
  // below would throw.
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.values.at("A").size(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace vorn::envfile
