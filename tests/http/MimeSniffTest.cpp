/*
 * Checks which content type SniffContentType picks from the bytes of a body alone. One
 * parameterized test serves five tables: HTML tags, text marks, binary signatures, the
 * text-or-binary fallback and the cut-off length. Many rows pair a match with a near miss, which
 * then shows what the fallback makes of the same bytes: binary if a byte such as NUL is among
 * them, else plain text.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http/MimeSniff.h"

namespace vorn::http {
namespace {

using namespace std::string_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kXml = "text/xml; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

struct SniffCase {
  std::string_view label;
  // Owns its bytes with their length, because many bodies hold NULs. Such rows need the `s` suffix
  // on the literal: without it the text would be taken as a C string and end at the first NUL.
  std::string body;
  std::string_view want;
};

// GoogleTest finds this by argument-dependent lookup, so a failing case is shown by its label and
// not by a dump of the struct.
void PrintTo(const SniffCase& c, std::ostream* os) {
  *os << c.label;
}

class SniffTest : public ::testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, Detects) {
  const SniffCase& c = GetParam();
  EXPECT_EQ(SniffContentType(c.body), c.want);
}

std::string repeat(char c, std::size_t n) {
  return std::string(n, c);
}

// Tag names match in any letter case, after leading blanks, tabs, line ends and form feeds are
// skipped. `<!-->` is HTML because the `>` directly follows `<!--`, while `<!--note-->` has a
// letter there. A vertical tab is not skipped, so the tag behind it is not at the start, and the
// tab itself then makes the body binary.
const SniffCase kHtmlCases[] = {
    {"Html", "<html><body>hi</body></html>", kHtml},
    {"HtmlUpper", "<HTML>", kHtml},
    {"HtmlMixedCaseBlank", "<HtMl lang=en>", kHtml},
    {"LeadingWhitespace", " \t\r\n\f<html>", kHtml},
    {"Doctype", "<!DOCTYPE html>\n<html>", kHtml},
    {"DoctypeLower", "<!doctype HTML >", kHtml},
    {"Head", "<head>", kHtml},
    {"Script", "<script>alert(1)</script>", kHtml},
    {"Iframe", "<IFRAME src=x>", kHtml},
    {"H1", "<h1>Title</h1>", kHtml},
    {"Div", "<div>", kHtml},
    {"Font", "<font>", kHtml},
    {"Table", "<table>", kHtml},
    {"Anchor", "<a href=\"/\">home</a>", kHtml},
    {"Style", "<style>", kHtml},
    {"TitleTag", "<title>", kHtml},
    {"Bold", "<b>bold</b>", kHtml},
    {"Body", "<BODY>", kHtml},
    {"Br", "<br>", kHtml},
    {"Paragraph", "<p>text", kHtml},
    {"Comment", "<!-- note -->", kHtml},
    {"CommentClosedAtOnce", "<!-->", kHtml},
    // Not HTML: the tag name must end in a blank or ">" right away.
    {"TagAtEndOfBody", "<html", kText},
    {"TagFollowedByLetter", "<htmlx>", kText},
    {"TagFollowedByNewline", "<html\n>", kText},
    {"TagFollowedBySlash", "<br/>", kText},
    {"UnknownTag", "<h2>Title</h2>", kText},
    {"DoctypeWithoutBlank", "<!DOCTYPEhtml>", kText},
    {"CommentWithoutTerminator", "<!--note-->", kText},
    {"TextBeforeTag", "hello <html>", kText},
    {"VerticalTabIsNotWhitespace", "\v<html>", kBinary},
};
// GoogleTest accepts only letters, digits and underscores in these names and needs them unique
// within one instantiation, so a new label must keep to both.
INSTANTIATE_TEST_SUITE_P(Html, SniffTest, ::testing::ValuesIn(kHtmlCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Whitespace is skipped before `<?xml` but not before `%PDF-`, so the PDF row with a leading blank
// falls through to text. The three-byte UTF-16 row is one byte short of a match, and its NUL then
// makes it binary; the lone UTF-8 mark ends as text because none of its bytes counts as binary.
const SniffCase kTextMarkCases[] = {
    {"Xml", "<?xml version=\"1.0\"?><a/>", kXml},
    {"XmlAfterWhitespace", "\r\n <?xml version=\"1.0\"?>", kXml},
    {"XmlIsCaseSensitive", "<?XML version=\"1.0\"?>", kText},
    {"Pdf", "%PDF-1.7\n", "application/pdf"},
    {"PdfNoLeadingWhitespace", " %PDF-1.7", kText},
    {"PostScript", "%!PS-Adobe-3.0\n", "application/postscript"},
    // The byte-order marks win over binary bytes after them, but need two
    // more bytes of any value behind a UTF-16 mark and one behind UTF-8's.
    {"Utf16BigEndianBom", "\xFE\xFF\0h\0i"s, kText},
    {"Utf16LittleEndianBom", "\xFF\xFEh\0i\0"s, kText},
    {"Utf8Bom", "\xEF\xBB\xBF\x01\x02"s, kText},
    {"Utf16BomTooShort", "\xFE\xFF\0"s, kBinary},
    {"Utf8BomAlone", "\xEF\xBB\xBF", kText},
};
INSTANTIATE_TEST_SUITE_P(TextMarks, SniffTest, ::testing::ValuesIn(kTextMarkCases),
                         [](const auto& info) { return std::string(info.param.label); });

// In the MP4 rows the first four bytes give the box size, big-endian, and the brands are looked
// for inside that box. Size 0x18 is 24, so `mp41` at bytes 20 to 23 counts; with 0x14, which is
// 20, the same brand lies outside. The 0x12 row is exactly 18 bytes long, so only the
// multiple-of-4 rule refuses it. The literals are split after the size because a hex escape takes
// in every hex digit that follows: `\x14ftyp` would start with the escape `\x14f`.
const SniffCase kSignatureCases[] = {
    // Images.
    {"Icon", "\0\0\x01\0\x01\0"s, "image/x-icon"},
    {"Cursor", "\0\0\x02\0\x01\0"s, "image/x-icon"},
    {"Bmp", "BM\x36\0\0\0"s, "image/bmp"},
    {"BmpFromText", "BMW", "image/bmp"},
    {"Gif87", "GIF87a\x01\0"s, "image/gif"},
    {"Gif89", "GIF89a", "image/gif"},
    {"Webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
    {"Png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
    {"Jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
    // Audio and video.
    {"Aiff", "FORM\0\0\x10\0AIFFCOMM"s, "audio/aiff"},
    {"Mp3WithId3", "ID3\x04\0\0"s, "audio/mpeg"},
    {"Ogg", "OggS\0\x02"s, "application/ogg"},
    {"Midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
    {"MidiWrongHeaderSize", "MThd\0\0\0\x07\0\x01"s, kBinary},
    {"Avi",
     "RIFF\xF0\xFF\0\0"
     "AVI LIST"s,
     "video/avi"},
    {"Wave", "RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
    {"RiffOtherForm", "RIFF\x24\0\0\0ABCD"s, kBinary},
    {"Mp4MajorBrand",
     "\0\0\0\x14"
     "ftypmp42\0\0\0\0"
     "isom"s,
     "video/mp4"},
    {"Mp4CompatibleBrand",
     "\0\0\0\x18"
     "ftypisom\0\0\x02\0"
     "iso2mp41"s,
     "video/mp4"},
    {"Mp4BrandOutsideBox",
     "\0\0\0\x14"
     "ftypisom\0\0\0\0"
     "iso2mp41"s,
     kBinary},
    {"Mp4BoxLongerThanBody",
     "\0\0\0\x40"
     "ftypmp42\0\0\0\0"s,
     kBinary},
    {"Mp4BoxSizeNotMultipleOf4",
     "\0\0\0\x12"
     "ftypmp42\0\0\0\0\0\0"s,
     kBinary},
    // Fonts are not sniffed: font signatures fall through to text or binary.
    {"EmbeddedOpenType", repeat('\0', 34) + "LP", kBinary},
    {"OpenType", "OTTO\0\x0B"s, kBinary},
    {"TextStartingLikeAFont", "OTTO is here", kText},
    {"TextStartingLikeWoff", "wOFF and on", kText},
    // Archives.
    {"Gzip", "\x1F\x8B\x08\0\0\0\0\0"s, "application/x-gzip"},
    {"GzipOtherMethod", "\x1F\x8B\x07\0"s, kBinary},
    {"Zip", "PK\x03\x04\x14\0"s, "application/zip"},
    {"Rar", "Rar!\x1A\x07\0\xCF"s, "application/x-rar-compressed"},
    {"Rar5", "Rar!\x1A\x07\x01\0"s, kBinary},
};
INSTANTIATE_TEST_SUITE_P(Signatures, SniffTest, ::testing::ValuesIn(kSignatureCases),
                         [](const auto& info) { return std::string(info.param.label); });

// With no signature matched, a single binary byte anywhere decides, as the NUL inside `abc\0def`
// shows. The one-byte rows sit on the edges of the binary ranges: 08 against 09, 0B against 0C, 0D
// against 0E, 1A and 1C around 1B, and 1F against 20. Bytes from 80 up count as text whether or
// not they form valid UTF-8.
const SniffCase kTextOrBinaryCases[] = {
    {"Empty", "", kText},
    {"Ascii", "Hello, world!\n", kText},
    {"CustomContentLike", "ok 100% <b>not at start</b>", kText},
    {"Utf8NonAscii", "gr\xC3\xBC\xC3\x9F dich \xE2\x82\xAC \xF0\x9F\x98\x80", kText},
    {"InvalidUtf8StillText", "\xC3\x28\xFF\xFE\x80", kText},
    {"ControlBytesAllowed", "a\tb\r\nc\fd\x1B[0m\x7F", kText},
    {"Nul", "abc\0def"s, kBinary},
    {"Byte01", "\x01", kBinary},
    {"Byte08", "\x08", kBinary},
    {"Byte09", "\x09", kText},
    {"Byte0B", "\x0B", kBinary},
    {"Byte0C", "\x0C", kText},
    {"Byte0D", "\x0D", kText},
    {"Byte0E", "\x0E", kBinary},
    {"Byte1A", "\x1A", kBinary},
    {"Byte1B", "\x1B", kText},
    {"Byte1C", "\x1C", kBinary},
    {"Byte1F", "\x1F", kBinary},
    {"Byte20", " ", kText},
};
INSTANTIATE_TEST_SUITE_P(TextOrBinary, SniffTest, ::testing::ValuesIn(kTextOrBinaryCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Only the first SniffLength bytes count.
const SniffCase kCutOffCases[] = {
    {"BinaryByteAfterCutOff", repeat('a', SniffLength) + '\0', kText},
    {"BinaryByteAtLastPlace", repeat('a', SniffLength - 1) + '\0', kBinary},
    {"TagEndsAtCutOff", repeat(' ', SniffLength - 3) + "<p>", kHtml},
    {"TagCutByCutOff", repeat(' ', SniffLength - 2) + "<p>", kText},
    {"LongHtml", "<html>" + repeat('x', 4 * SniffLength) + '\0', kHtml},
};
// With n for SniffLength, a NUL at index n goes unseen while one at n - 1 is the last byte read.
// `<p>` after n - 3 blanks just fits; after n - 2 only `<p` is left, which has no ending character
// and so is no tag.
INSTANTIATE_TEST_SUITE_P(CutOff, SniffTest, ::testing::ValuesIn(kCutOffCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vorn::http
