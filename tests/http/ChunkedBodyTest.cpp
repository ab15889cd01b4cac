#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/ChunkedBody.h"

namespace vorn::http {
namespace {

constexpr std::size_t kTrailerLimit = std::size_t{1} << 20;

struct ChunkCase {
  std::string_view name;
  std::string wire;
  std::string body;      // decoded, up to where decoding stopped
  ErrorCode error{};     // none: accepted
  bool done = true;      // the body's end was read (else more input is wanted)
  std::size_t rest = 0;  // bytes after the body's end, left unconsumed
  std::size_t trailerLimit = kTrailerLimit;
};
void PrintTo(const ChunkCase& c, std::ostream* os) {
  *os << c.name;
}

const ErrorCode kBadChunk = bhttp::error::bad_chunk;
const ErrorCode kBadExtension = bhttp::error::bad_chunk_extension;
const ErrorCode kLineTooLong = ChunkError::lineTooLong;
const ErrorCode kTrailerTooLong = ChunkError::trailerTooLong;

// A chunk-size line of exactly `length` bytes before its CR LF: a size of
// one, and an extension filling the rest.
std::string sizeLine(std::size_t length) {
  return "1;" + std::string(length - 2, 'e') + "\r\n";
}

// A trailer line of exactly `length` bytes before its CR LF.
std::string trailerLine(std::size_t length) {
  return "X-T:" + std::string(length - 4, 't') + "\r\n";
}

const ChunkCase kChunkCases[] = {
    {"OneChunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
    {"NoChunks", "0\r\n\r\n", ""},
    {"SeveralChunks", "5\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\n\r\n", "hello world"},
    {"HexDigitsOfEitherCase", "a\r\n0123456789\r\nB\r\n0123456789a\r\n0\r\n\r\n",
     "01234567890123456789a"},
    {"LeadingZeros", "0005\r\nhello\r\n000\r\n\r\n", "hello"},
    {"Extensions", "5;name=value\r\nhello\r\n6;a=b;quoted=\"x y\"\r\n world\r\n0;last\r\n\r\n",
     "hello world"},
    {"BlanksAroundExtensionParts", "5 ; a = b ;c\r\nhello\r\n0\r\n\r\n", "hello"},
    {"EscapedQuote", "5;q=\"a\\\"b\"\r\nhello\r\n0\r\n\r\n", "hello"},
    {"Trailer", "5\r\nhello\r\n0\r\nX-One: 1\r\nX-Two:\r\n\r\n", "hello"},
    {"StopsAtTheBodysEnd", "5\r\nhello\r\n0\r\n\r\nGET / HTTP/1.1\r\n", "hello", {}, true, 16},
    {"LargestSize", "ffffffffffffffff\r\nabc", "abc", {}, false},
    {"CutInData", "5\r\nhel", "hel", {}, false},
    {"CutInTrailer", "5\r\nhello\r\n0\r\nX-T: y\r\n", "hello", {}, false},
    // Broken framing.
    {"EmptySize", "\r\nhello\r\n0\r\n\r\n", "", kBadChunk},
    {"NotHex", "zz\r\nhello\r\n0\r\n\r\n", "", kBadChunk},
    {"SignedSize", "+5\r\nhello\r\n0\r\n\r\n", "", kBadChunk},
    {"SizeOverflows", "10000000000000000\r\n", "", kBadChunk},
    {"BareLfAfterSize", "5\nhello\r\n0\r\n\r\n", "", kBadChunk},
    {"DataLongerThanItsSize", "5\r\nhelloX\r\n0\r\n\r\n", "hello", kBadChunk},
    {"BareLfAfterData", "5\r\nhello\n0\r\n\r\n", "hello", kBadChunk},
    {"BlankBeforeLineEnd", "5 \r\nhello\r\n0\r\n\r\n", "", kBadExtension},
    {"EmptyExtension", "5;\r\nhello\r\n0\r\n\r\n", "", kBadExtension},
    {"BlankAfterExtensionName", "5;a \r\nhello\r\n0\r\n\r\n", "", kBadExtension},
    {"ExtensionWithoutValue", "5;a=\r\nhello\r\n0\r\n\r\n", "", kBadExtension},
    {"BlankAfterExtensionValue", "5;a=b \r\nhello\r\n0\r\n\r\n", "", kBadExtension},
    {"LineEndInsideQuotes", "5;a=\"x\r\nhello\"\r\n0\r\n\r\n", "", kBadExtension},
    {"SeparatorInExtensionName", "5;a(b=c\r\nhello\r\n0\r\n\r\n", "", kBadExtension},
    {"FoldedTrailer", "0\r\nX-T: a\r\n b\r\n\r\n", "", kBadChunk},
    {"TrailerWithoutColon", "0\r\nX-T\r\n\r\n", "", kBadChunk},
    {"BlankBeforeTrailerColon", "0\r\nX-T : a\r\n\r\n", "", kBadChunk},
    {"ControlInTrailer", "0\r\nX-T: a\x01\r\n\r\n", "", kBadChunk},
    {"FinalLineNotCrLf", "0\r\n\r\r", "", kBadChunk},
    // Line and trailer limits.
    {"SizeLineAtLimit", sizeLine(chunkLineLimit) + "a\r\n0\r\n\r\n", "a"},
    {"SizeLineOverLimit", sizeLine(chunkLineLimit + 1) + "a\r\n0\r\n\r\n", "", kLineTooLong},
    {"SizeDigitsAtLimit", std::string(chunkLineLimit - 1, '0') + "1\r\na\r\n0\r\n\r\n", "a"},
    {"SizeDigitsOverLimit", std::string(chunkLineLimit, '0') + "1\r\na\r\n0\r\n\r\n", "",
     kLineTooLong},
    {"LastChunkLineOverLimit", "0;" + std::string(chunkLineLimit, 'e') + "\r\n\r\n", "",
     kLineTooLong},
    {"EndlessExtension", "1;" + std::string(4 * chunkLineLimit, 'a'), "", kLineTooLong},
    {"EndlessSizeDigits", std::string(4 * chunkLineLimit, '0'), "", kLineTooLong},
    {"TrailerLineAtLimit", "0\r\n" + trailerLine(chunkLineLimit) + "\r\n", ""},
    {"TrailerLineOverLimit", "0\r\n" + trailerLine(chunkLineLimit + 1) + "\r\n", "", kLineTooLong},
    {"EndlessTrailerLine", "0\r\nX-T: " + std::string(4 * chunkLineLimit, 'b'), "", kLineTooLong},
    // Three lines of 18 bytes with their line ends, and the final 2.
    {"TrailerAtItsLimit",
     "0\r\n" + trailerLine(16) + trailerLine(16) + trailerLine(16) + "\r\n",
     "",
     {},
     true,
     0,
     3 * 18 + 2},
    {"TrailerOverItsLimit", "0\r\n" + trailerLine(16) + trailerLine(16) + trailerLine(16) + "\r\n",
     "", kTrailerTooLong, true, 0, 3 * 18 + 1},
    {"ManyShortTrailerLinesOverTheLimit", "0\r\n" + std::string(100, 'x'), "", kTrailerTooLong,
     true, 0, 64},
};

// The outcome of decoding a whole input.
struct Outcome {
  std::string body;
  ErrorCode error;
  bool done = false;
  std::size_t rest = 0;  // input left unconsumed
};

// Decodes `wire` handing the decoder at most `inStep` input bytes and room
// for `outStep` body bytes at a time. Nothing when the decoder stops making
// progress.
std::optional<Outcome> decode(const ChunkCase& c, std::size_t inStep, std::size_t outStep) {
  ChunkedDecoder decoder(c.trailerLimit);
  Outcome outcome;
  std::vector<char> out(outStep);
  std::size_t at = 0;
  while (at < c.wire.size() && !decoder.Done()) {
    std::size_t in = std::min(inStep, c.wire.size() - at);
    auto step = decoder.Decode({c.wire.data() + at, in}, out, outcome.error);
    outcome.body.append(out.data(), step.produced);
    at += step.consumed;
    if (outcome.error) break;
    if (step.consumed == 0 && step.produced == 0) return std::nullopt;
  }
  outcome.done = decoder.Done();
  outcome.rest = c.wire.size() - at;
  return outcome;
}

class ChunkedDecoderTest : public testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkedDecoderTest, DecodesWhicheverWayTheBytesArrive) {
  const ChunkCase& c = GetParam();
  // Whole, a byte at a time, and into a tiny output: one outcome.
  const std::pair<std::size_t, std::size_t> steps[] = {
      {c.wire.size() + 1, 1 << 16}, {1, 1 << 16}, {c.wire.size() + 1, 1}, {7, 3}};
  for (auto [inStep, outStep] : steps) {
    SCOPED_TRACE(testing::Message() << "in " << inStep << ", out " << outStep);
    auto outcome = decode(c, inStep, outStep);
    ASSERT_TRUE(outcome) << "the decoder stopped making progress";
    EXPECT_EQ(outcome->body, c.body);
    EXPECT_EQ(outcome->error, c.error) << outcome->error.message();
    if (!c.error) {
      EXPECT_EQ(outcome->done, c.done);
      EXPECT_EQ(outcome->rest, c.rest);
    } else {
      // A refused line is refused as soon as it passes its limit, not at its end.
      EXPECT_LE(c.wire.size() - outcome->rest, 3 + chunkLineLimit + c.body.size() + 16);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChunkedDecoderTest, testing::ValuesIn(kChunkCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkedDecoderDirectTest, DataReadElsewhereIsAccountedFor) {
  // The connection reads chunk data straight into the handler's buffer and
  // tells the decoder; the framing after it must still be checked.
  ChunkedDecoder decoder(kTrailerLimit);
  ErrorCode ec;
  std::vector<char> out(16);
  std::string head = "5\r\n";
  EXPECT_EQ(decoder.Decode(head, out, ec).consumed, head.size());
  EXPECT_EQ(decoder.DataLeft(), 5U);
  decoder.DataTaken(2);
  EXPECT_EQ(decoder.DataLeft(), 3U);
  decoder.DataTaken(3);
  EXPECT_EQ(decoder.DataLeft(), 0U);
  std::string broken = "X\r\n";
  decoder.Decode(broken, out, ec);
  EXPECT_EQ(ec, kBadChunk);

  ChunkedDecoder good(kTrailerLimit);
  good.Decode(head, out, ec);
  good.DataTaken(5);
  std::string tail = "\r\n0\r\n\r\n";
  auto step = good.Decode(tail, out, ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(step.produced, 0U);
  EXPECT_TRUE(good.Done());
}

}  // namespace
}  // namespace vorn::http
