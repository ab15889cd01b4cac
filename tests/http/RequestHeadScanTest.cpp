/*
 * Checks ScanRequestHead against fixed heads and against RequestHeadParser, which serves as the
 * reference through check::ScanDisagreement. One table holds heads that the scanner must read,
 * with their exact sizes; the other holds input that it must wait on or leave to the parser
 * without storing a field. The last test derives thousands of inputs from three seed heads and
 * asks only that the two agree. Since a head left to the parser counts as agreement, the tests
 * also check the outcome itself or count how many heads were read.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "HeadScanCheck.h"
#include "http/RequestHead.h"
#include "http/RequestHeadScan.h"

namespace vorn::http {
namespace {

// One mebibyte, far above the heads in kRead and the seeds of the last test, so that there the
// header limit does not decide the outcome.
constexpr std::size_t bigLimit = 1 << 20;

// Has to be defined before kRead, which copies it during start-up: objects in one source file are
// initialized in the order they are written. It ends with the blank line and has no body, so its
// whole size is the head size.
const std::string kBrowserGet =
    "GET /download?ckSize=100 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: keep-alive\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36\r\nAccept: */*\r\nOrigin: http://127.0.0.1\r\n"
    "Sec-Fetch-Mode: cors\r\nReferer: http://127.0.0.1/\r\nAccept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-GB,en;q=0.9\r\n\r\n";

// Heads in the common form: the scanner reads each, exactly as the parser does.
struct ReadCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  std::string wire;
  // Counts up to and including the blank line that ends the head.
  std::size_t headSize;  // the rest of the wire is the body or the next request
};
// GoogleTest finds this by the argument's type and prints the name where it would otherwise dump
// the bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

// UploadWithBody shows how sizes are counted: 23 bytes of request line, 9 of Host, 19 of
// Content-Length and 2 for the blank line make 53, and "hello" is left over. LargestLength has
// nineteen nines, the most that nineteen digits can say, which still fits in 64 bits.
// KeepsWhatTheConnectionAsksOf takes the upload by its index, so new rows belong behind it.
const ReadCase kRead[] = {
    {"NoFields", "GET / HTTP/1.1\r\n\r\n", 18},
    {"Browser", kBrowserGet, kBrowserGet.size()},
    {"UploadWithBody", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 53},
    {"LengthZeroNextRequestBehind",
     "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\nGET / HTTP/1.1\r\n\r\n", 38},
    {"LargestLength", "POST / HTTP/1.1\r\nContent-Length: 9999999999999999999\r\n\r\n", 56},
    {"Http10KeepAlive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 42},
    {"Http10BothTokensInTwoFields",
     "GET / HTTP/1.0\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n", 61},
    {"Http11Close", "GET / HTTP/1.1\r\nconnection: CLOSE\r\n\r\n", 37},
    {"BlanksAndEmptyValues", "GET / HTTP/1.1\r\nX-A: \t a \t\r\nX-B:b\r\nX-C:\r\nX-D:  \r\n\r\n",
     51},
    {"BytesAboveAscii", "GET /caf\xc3\xa9 HTTP/1.1\r\nX-Name: \xff\x80 \xe9t\xe9\r\n\r\n", 39},
    {"UnknownMethodAndNames", "BREW /pot HTTP/1.1\r\nX-`odd|name~: 1\r\nHOST: h\r\n\r\n", 48},
    {"OptionsStar", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", 31},
    {"LongValueOverSixteenBytes", "GET / HTTP/1.1\r\nCookie: " + std::string(100, 'c') + "\r\n\r\n",
     128},
};

class ScanReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ScanReadTest, ReadsTheHeadAsTheParserDoes) {
  const ReadCase& c = GetParam();
  RequestHead head;
  HeadScan scan = ScanRequestHead(c.wire, bigLimit, head);
  // Needed before the comparison below, which would also pass if the scanner had left the head to
  // the parser.
  ASSERT_EQ(scan.outcome, HeadScan::read);
  EXPECT_EQ(scan.size, c.headSize);
  EXPECT_EQ(check::ScanDisagreement(c.wire, bigLimit), "");
  // Just within the limit, and the same with the limit one byte short.
  EXPECT_EQ(ScanRequestHead(c.wire, c.headSize, head).outcome, HeadScan::read);
  EXPECT_EQ(check::ScanDisagreement(c.wire, c.headSize), "");
  // A new head, because the other one still holds the fields of the reads above. The limit is
  // inclusive: NoFields is read with a limit of 18 and left to the parser with 17.
  RequestHead shortOfLimit;
  EXPECT_EQ(ScanRequestHead(c.wire, c.headSize - 1, shortOfLimit).outcome, HeadScan::leftToParser);
  EXPECT_EQ(shortOfLimit.size(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Heads, ScanReadTest, testing::ValuesIn(kRead),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RequestHeadScanTest, KeepsWhatTheConnectionAsksOf) {
  RequestHead head;
  // Index 2 is UploadWithBody, whose fields the expectations below spell out.
  ASSERT_EQ(ScanRequestHead(kRead[2].wire, bigLimit, head).outcome, HeadScan::read);
  EXPECT_EQ(head.method(), bhttp::verb::post);
  EXPECT_EQ(head.target(), "/upload");
  // The version is ten times the major number plus the minor one, so HTTP/1.1 gives 11.
  EXPECT_EQ(head.version(), 11U);
  // The head has no Connection field, and HTTP/1.1 keeps the connection open by default.
  EXPECT_TRUE(head.KeepAlive());
  EXPECT_TRUE(head.HasBody());
  EXPECT_FALSE(head.Chunked());
  EXPECT_EQ(head.ContentLength(), 5U);
  EXPECT_EQ(head.Find(bhttp::field::host), "x");
  // The wire spells it Content-Length, so finding it by this name shows that case is ignored.
  EXPECT_EQ(head.Find("content-length"), "5");
}

// Heads the scanner does not read: some wait for more bytes, the rest go to
// the parser, which refuses them or reads them its own way.
struct OtherCase {
  const char* name;
  std::string wire;
  // Either incomplete or leftToParser in this table, never read.
  HeadScan::Outcome outcome;
};
void PrintTo(const OtherCase& c, std::ostream* os) {
  *os << c.name;
}

// What separates the two outcomes is whether more bytes could still make a head the scanner reads.
// "HTTP/1" may go on as "HTTP/1.1" and waits, while "HTTP/1.x" cannot be mended and is handed over
// before its line ends. Some rows handed over are valid HTTP, such as Chunked and Upgrade, only
// not in the common form. The number in LengthTooLong is 2 to the power of 64, one more than 64
// bits can hold.
const OtherCase kOther[] = {
    {"Empty", "", HeadScan::incomplete},
    {"HalfMethod", "GE", HeadScan::incomplete},
    {"HalfVersion", "GET / HTTP/1", HeadScan::incomplete},
    {"VersionCutBeforeLineEnd", "GET / HTTP/1.1\r", HeadScan::incomplete},
    {"BrokenVersionDigitCut", "GET / HTTP/1.x", HeadScan::leftToParser},
    {"BrokenLineEndCut", "GET / HTTP/1.1x", HeadScan::leftToParser},
    {"HalfField", "GET / HTTP/1.1\r\nHost: examp", HeadScan::incomplete},
    {"FieldLineEndOnly", "GET / HTTP/1.1\r\nHost: x\r\n", HeadScan::incomplete},
    {"LastLineHalf", "GET / HTTP/1.1\r\nHost: x\r\n\r", HeadScan::incomplete},
    {"FoldedLine", "GET / HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n", HeadScan::leftToParser},
    {"FoldedEmptyValue", "GET / HTTP/1.1\r\nX-A:\r\n\tb\r\n\r\n", HeadScan::leftToParser},
    {"Chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", HeadScan::leftToParser},
    {"TwoLengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n",
     HeadScan::leftToParser},
    {"LengthList", "POST / HTTP/1.1\r\nContent-Length: 1, 1\r\n\r\n", HeadScan::leftToParser},
    {"LengthTooLong", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
     HeadScan::leftToParser},
    {"LengthSigned", "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\n", HeadScan::leftToParser},
    {"ConnectionList", "GET / HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\n\r\n",
     HeadScan::leftToParser},
    {"Upgrade", "GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", HeadScan::leftToParser},
    {"ProxyConnection", "GET / HTTP/1.1\r\nProxy-Connection: close\r\n\r\n",
     HeadScan::leftToParser},
    {"BareLineFeed", "GET / HTTP/1.1\nHost: x\n\n", HeadScan::leftToParser},
    {"BareLineFeedInField", "GET / HTTP/1.1\r\nHost: x\nX: y\r\n\r\n", HeadScan::leftToParser},
    {"ControlInValue", "GET / HTTP/1.1\r\nHost: a\x01z\r\n\r\n", HeadScan::leftToParser},
    {"DeleteInTarget", "GET /a\x7f HTTP/1.1\r\n\r\n", HeadScan::leftToParser},
    {"BlankBeforeColon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", HeadScan::leftToParser},
    {"SeparatorInName", "GET / HTTP/1.1\r\nX(a): x\r\n\r\n", HeadScan::leftToParser},
    {"EmptyName", "GET / HTTP/1.1\r\n: x\r\n\r\n", HeadScan::leftToParser},
    {"Version12", "GET / HTTP/1.2\r\n\r\n", HeadScan::leftToParser},
    {"Version20", "GET / HTTP/2.0\r\n\r\n", HeadScan::leftToParser},
    {"TwoBlanks", "GET  / HTTP/1.1\r\n\r\n", HeadScan::leftToParser},
    {"TlsHello", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", HeadScan::leftToParser},
    {"ValueOverFieldLimit",
     "GET / HTTP/1.1\r\nX-A: " + std::string(maxFieldSize + 1, 'a') + "\r\n\r\n",
     HeadScan::leftToParser},
};

class ScanOtherTest : public testing::TestWithParam<OtherCase> {};

TEST_P(ScanOtherTest, LeavesTheHeadAlone) {
  const OtherCase& c = GetParam();
  RequestHead head;
  // Pins the exact outcome, because ScanDisagreement accepts leftToParser whatever the parser
  // makes of the bytes. For an incomplete head it also requires that the parser asks for more.
  EXPECT_EQ(ScanRequestHead(c.wire, bigLimit, head).outcome, c.outcome);
  EXPECT_EQ(head.size(), 0U);
  EXPECT_EQ(check::ScanDisagreement(c.wire, bigLimit), "");
}

INSTANTIATE_TEST_SUITE_P(Heads, ScanOtherTest, testing::ValuesIn(kOther),
                         [](const auto& info) { return std::string(info.param.name); });

// Every cut of a head, and every head with one byte replaced by one a parser
// treats specially or one byte dropped: wherever the scanner reads the result,
// the parser reads the same head, and the scanner waits for more only where
// the parser does.
TEST(RequestHeadScanTest, AgreesWithTheParserOnEveryChangeOfAByte) {
  // The length is given because the first character is a zero byte, at which a view made from the
  // literal alone would end, leaving it empty.
  const std::string_view special("\0\t\r\n :,;\x7f\x80\xff(\"A0-", 16);
  std::size_t read = 0;
  std::size_t cases = 0;
  // The seeds cover a long head with many fields, one whose length and connection fields the
  // scanner has to interpret, and a short one with a blank inside a value.
  for (const std::string& seed :
       {kBrowserGet,
        std::string("POST /u HTTP/1.0\r\nContent-Length: 12\r\nConnection: close\r\n\r\n"),
        std::string("GET / HTTP/1.1\r\nX-A: a b\r\n\r\n")}) {
    // A failed ASSERT returns from this lambda only, so the loops below go on and report further
    // disagreements.
    auto agree = [&](const std::string& wire) {
      ++cases;
      // The second limit is one byte under the seed's size: the whole seed is just too long for
      // it, and a seed with one byte dropped just fits.
      for (std::size_t limit : {bigLimit, seed.size() - 1}) {
        std::string disagreement = check::ScanDisagreement(wire, limit);
        ASSERT_EQ(disagreement, "") << "on: " << testing::PrintToString(wire) << " limit " << limit;
      }
      RequestHead head;
      // Counted once for each input, under the large limit only, to match the count of cases.
      if (ScanRequestHead(wire, bigLimit, head).outcome == HeadScan::read) ++read;
    };
    // Runs from the empty input up to and including the whole seed.
    for (std::size_t cut = 0; cut <= seed.size(); ++cut) agree(seed.substr(0, cut));
    // With the cuts above, a seed of n bytes gives (n + 1) + 16n + n inputs, so the 28 bytes of
    // the last seed give 505. A replacement may equal the byte it replaces, which just checks the
    // unchanged seed again.
    for (std::size_t at = 0; at < seed.size(); ++at) {
      for (char c : special) {
        std::string changed = seed;
        changed[at] = c;
        agree(changed);
      }
      // At the last byte the second substr starts at the end of the seed, which is allowed and
      // gives an empty string.
      agree(seed.substr(0, at) + seed.substr(at + 1));
    }
  }
  // Many changes leave a head in the common form (a changed letter in a
  // value, say): the comparison above has heads to compare.
  EXPECT_GT(read, cases / 4);
}

}  // namespace
}  // namespace vorn::http
