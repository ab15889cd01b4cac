/*
 * Checks two functions that look at raw request bytes before or beside the real header parser: one
 * classifies the request line, the other finds folded field lines. The request line cases are rows
 * of a table, each run as a test of its own that compares the returned status with the row's. The
 * folding checks are plain calls on whole header blocks.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http/RequestCheck.h"

namespace vorn::http {
namespace {

struct LineCase {
  std::string_view name;
  // A std::string rather than a C string, so that a row can hold a NUL byte. "BinaryStart" passes
  // its length of 7 for this reason: built from the bare literal, the string would end before the
  // fourth byte.
  std::string bytes;
  RequestLineStatus status;
};
// GoogleTest finds this by argument lookup, so it has to stay in the namespace of LineCase. A
// failure then shows the case's name instead of a dump of the struct.
void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name;
}

// A line without its end is Incomplete as long as the bytes so far could still become a valid line
// or be judged at its end. "GET /upload " is Incomplete, and the same bytes with "\r\n" behind
// them are Malformed. A lone "\n" is judged at once, not waited on.
const LineCase kLineCases[] = {
    {"Origin", "GET /upload?r=1 HTTP/1.1\r\n", RequestLineStatus::Valid},
    {"Http10", "POST /upload HTTP/1.0\r\n", RequestLineStatus::Valid},
    {"Asterisk", "OPTIONS * HTTP/1.1\r\n", RequestLineStatus::Valid},
    {"Absolute", "GET http://node.test/download HTTP/1.1\r\n", RequestLineStatus::Valid},
    {"BytesAboveAscii", "GET /\xc3\xa9 HTTP/1.1\r\n", RequestLineStatus::Valid},
    {"OnlyTheFirstLineCounts", "GET / HTTP/1.1\r\n\x01 broken", RequestLineStatus::Valid},
    {"Nothing", "", RequestLineStatus::Incomplete},
    {"NoLineEndYet", "GET / HTTP/1.1", RequestLineStatus::Incomplete},
    {"CrWithoutLf", "GET / HTTP/1.1\r", RequestLineStatus::Incomplete},
    {"BlankAfterTargetSoFar", "GET /upload ", RequestLineStatus::Incomplete},
    // The shapes the header parser would wait on, or read differently.
    {"BlankAfterTargetNoVersion", "GET /upload \r\n", RequestLineStatus::Malformed},
    {"NoVersion", "GET /upload\r\n", RequestLineStatus::Malformed},
    {"MethodOnly", "GET\r\n", RequestLineStatus::Malformed},
    {"EmptyLine", "\r\n", RequestLineStatus::Malformed},
    {"BareLf", "GET / HTTP/1.1\n", RequestLineStatus::Malformed},
    {"BareLfAfterTarget", "GET /upload \n", RequestLineStatus::Malformed},
    {"TwoBlanksBeforeTarget", "GET  /x HTTP/1.1\r\n", RequestLineStatus::Malformed},
    {"TwoBlanksBeforeVersion", "GET /x  HTTP/1.1\r\n", RequestLineStatus::Malformed},
    {"BlankAfterVersion", "GET /x HTTP/1.1 \r\n", RequestLineStatus::Malformed},
    {"TabAsSeparator", "GET\t/x HTTP/1.1\r\n", RequestLineStatus::Malformed},
    {"ControlInTarget", "GET /x\x01y HTTP/1.1\r\n", RequestLineStatus::Malformed},
    {"DeleteInTarget", "GET /x\x7fy HTTP/1.1\r\n", RequestLineStatus::Malformed},
    {"LowerCaseProtocol", "GET /x http/1.1\r\n", RequestLineStatus::Malformed},
    {"VersionWithoutDot", "GET /x HTTP/11\r\n", RequestLineStatus::Malformed},
    {"TwoDigitMinor", "GET /x HTTP/1.10\r\n", RequestLineStatus::Malformed},
    {"LetterVersion", "GET /x HTTP/1.x\r\n", RequestLineStatus::Malformed},
    {"SeparatorInMethod", "G(T /x HTTP/1.1\r\n", RequestLineStatus::Malformed},
    {"LeadingBlank", " GET /x HTTP/1.1\r\n", RequestLineStatus::Malformed},
    {"BinaryStart", std::string("\x16\x03\x01\x00\xa5\r\n", 7), RequestLineStatus::Malformed},
};

class RequestLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(RequestLineTest, Classifies) {
  EXPECT_EQ(CheckRequestLine(GetParam().bytes), GetParam().status);
}

// The returned string becomes part of the test's name, so the names in the table must be unique
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, RequestLineTest, testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FoldedLineTest, FindsLinesThatContinueAField) {
  // The blank in "b c" lies inside a value. Only a blank or tab right after a line end makes a
  // folded line, even where the value before it is empty, as in the next check.
  EXPECT_FALSE(HasFoldedLine("GET / HTTP/1.1\r\nHost: a\r\nX-A: b c\r\n\r\n"));
  EXPECT_TRUE(HasFoldedLine("GET / HTTP/1.1\r\nX-A:\r\n chunked\r\n\r\n"));
  EXPECT_TRUE(HasFoldedLine("GET / HTTP/1.1\r\nX-A: a\r\n\tb\r\n\r\n"));
  // The block's last line end is not followed by a field.
  EXPECT_FALSE(HasFoldedLine("GET / HTTP/1.1\r\n\r\n"));
}

}  // namespace
}  // namespace vorn::http
