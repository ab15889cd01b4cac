/*
 * Checks what a request head holds after the parser has filled it: the request line, the fields in
 * order, lookup by name, and how the body is framed. The tests share one helper that feeds a wire
 * to the parser in pieces and reports the error, the bytes used and whether a field was too large.
 * They then inspect the head itself, which outlives the parser. Further cases pin down the size
 * limit for a name or value and the field forms that are refused.
 */
#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/RequestHead.h"

namespace vorn::http {
namespace {

using FieldList = std::vector<std::pair<std::string, std::string>>;

// Parses `wire` handed over in pieces of at most `step` bytes, the way the
// connection hands over what it has read so far: the bytes a step did not
// use are handed over again with the next ones. The buffer the bytes come
// from is overwritten after each step, as the connection's read buffer is
// reused, so the head must not point into it.
struct Parsed {
  // Stays empty on success. It is need_more only if the whole wire was handed over and the header
  // is still not done.
  ErrorCode error;
  bool tooLarge = false;
  // The sum over all steps. Bytes handed over twice count once, because only what the parser
  // reports as used is added.
  std::size_t used = 0;
};

// `step` must be at least 1: with 0 no byte would ever be taken, and the loop would not end.
Parsed parse(RequestHead& head, std::string_view wire, std::size_t step) {
  RequestHeadParser parser(head);
  // A wide header limit keeps the length of the whole head from deciding the cases, so the
  // header_limit errors expected in kRefused come from a single field. The body limit is off
  // because a head may announce a large body, such as the 5000000000 bytes in kFramings.
  parser.header_limit(1 << 20);
  parser.body_limit(boost::none);
  Parsed parsed;
  std::string pending;
  std::size_t next = 0;
  while (!parser.is_header_done()) {
    if (next == wire.size()) {
      parsed.error = bhttp::error::need_more;
      break;
    }
    std::size_t take = std::min(step, wire.size() - next);
    pending.append(wire.substr(next, take));
    next += take;
    ErrorCode ec;
    std::size_t used = parser.Put(pending, ec);
    parsed.used += used;
    // The unused bytes must be copied out before the next line overwrites them.
    std::string rest = pending.substr(used);
    // Assigning the same length rewrites the string's existing storage, so a head that kept a view
    // into it would show '#' in its names or values and fail the comparison.
    pending.assign(pending.size(), '#');  // the read buffer's bytes are gone
    pending = rest;
    // need_more is the normal answer to a piece that ends inside the head, so the loop goes on
    // with the next piece. Any other error ends the parse.
    if (ec && ec != bhttp::error::need_more) {
      parsed.error = ec;
      break;
    }
  }
  parsed.tooLarge = parser.FieldTooLarge();
  return parsed;
}

// Copies names and values in the order of iteration. Comparing the lists therefore checks order,
// spelling and repeated fields together, which lookups by name would not.
FieldList fieldsOf(const RequestHead& head) {
  FieldList fields;
  for (const auto& field : head) {
    fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return fields;
}

struct HeadCase {
  const char* name;
  std::string wire;
  const char* method;
  // A method outside the known verbs gives verb::unknown, while its text is still kept: "BREW" is
  // checked through both.
  bhttp::verb verb;
  const char* target;
  unsigned version;
  FieldList fields;
};
void PrintTo(const HeadCase& c, std::ostream* os) {
  *os << c.name;
}

// Blanks and tabs around a value are dropped and those inside it stay, so " \t a \t" becomes "a"
// but "a b" is unchanged. Fields whose names differ only in case are kept as two entries, each
// with its own spelling.
const HeadCase kHeads[] = {
    {"NoFields", "GET / HTTP/1.1\r\n\r\n", "GET", bhttp::verb::get, "/", 11, {}},
    {"BrowserFields",
     "GET /download?chunks=4 HTTP/1.1\r\nHost: node.example:8080\r\nAccept: */*\r\n"
     "User-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\nX-Custom-Name: a b\r\n\r\n",
     "GET",
     bhttp::verb::get,
     "/download?chunks=4",
     11,
     {{"Host", "node.example:8080"},
      {"Accept", "*/*"},
      {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64)"},
      {"X-Custom-Name", "a b"}}},
    {"BlanksAroundValues",
     "POST /upload HTTP/1.0\r\nX-A: \t a \t\r\nX-B:b\r\nX-C:\r\n\r\n",
     "POST",
     bhttp::verb::post,
     "/upload",
     10,
     {{"X-A", "a"}, {"X-B", "b"}, {"X-C", ""}}},
    {"UnknownMethod",
     "BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n",
     "BREW",
     bhttp::verb::unknown,
     "/pot",
     11,
     {{"Host", "x"}}},
    {"RepeatedField",
     "GET / HTTP/1.1\r\nX-A: 1\r\nx-a: 2\r\n\r\n",
     "GET",
     bhttp::verb::get,
     "/",
     11,
     {{"X-A", "1"}, {"x-a", "2"}}},
};

class RequestHeadCaseTest : public testing::TestWithParam<HeadCase> {};

// Whole, byte by byte, and in pieces that cut the request line and the
// fields: the head comes out the same from every split.
TEST_P(RequestHeadCaseTest, KeepsTheRequestLineAndFieldsAsSent) {
  const HeadCase& c = GetParam();
  // With "NoFields", 18 bytes long, step 7 gives pieces of 7, 7 and 4 bytes, and step 20 hands it
  // over whole. The longer heads are cut by step 20 as well.
  for (std::size_t step : {c.wire.size(), std::size_t{1}, std::size_t{7}, std::size_t{20}}) {
    SCOPED_TRACE("step " + std::to_string(step));
    RequestHead head;
    Parsed parsed = parse(head, c.wire, step);
    ASSERT_FALSE(parsed.error) << parsed.error.message();
    // These wires end with their head, so every byte must be used, however the wire was split.
    EXPECT_EQ(parsed.used, c.wire.size());
    EXPECT_EQ(head.method_string(), c.method);
    EXPECT_EQ(head.method(), c.verb);
    EXPECT_EQ(head.target(), c.target);
    EXPECT_EQ(head.version(), c.version);
    EXPECT_EQ(fieldsOf(head), c.fields);
    EXPECT_EQ(head.size(), c.fields.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Heads, RequestHeadCaseTest, testing::ValuesIn(kHeads),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RequestHeadTest, FindsTheFirstValueByNameInAnyCase) {
  RequestHead head;
  ASSERT_FALSE(parse(head,
                     "GET / HTTP/1.1\r\nHost: h\r\nX-Real-Ip: 192.0.2.1\r\n"
                     "x-forwarded-for: 198.51.100.1\r\nX-Forwarded-For: 198.51.100.2\r\n\r\n",
                     1000)
                   .error);
  EXPECT_EQ(head.Find(bhttp::field::host), "h");
  EXPECT_EQ(head.Find("HOST"), "h");
  EXPECT_EQ(head.Find("x-real-ip"), "192.0.2.1");
  // The field sent first wins, although the second one is spelled exactly as asked for.
  EXPECT_EQ(head.Find("X-Forwarded-For"), "198.51.100.1");
  EXPECT_EQ(head.Find(bhttp::field::forwarded), "");
  // Names must match over their full length: neither the beginning of "X-Real-Ip" nor a longer
  // name that starts with it finds the field. Like any absent field here, they give an empty
  // value.
  EXPECT_EQ(head.Find("X-Real"), "");
  EXPECT_EQ(head.Find("X-Real-Ipv6"), "");
  EXPECT_EQ(head.Find(bhttp::field::content_length), "");
}

struct FramingCase {
  const char* name;
  std::string wire;
  bool keepAlive;
  bool hasBody;
  bool chunked;
  // 64 bits wide, since "Length" announces 5000000000 bytes, more than 32 bits can hold. It is 0
  // both without a length and for a chunked body, so hasBody and chunked are needed to tell these
  // apart.
  std::uint64_t contentLength;
};
void PrintTo(const FramingCase& c, std::ostream* os) {
  *os << c.name;
}

// HTTP/1.1 keeps the connection unless "close" is sent, and HTTP/1.0 closes it unless "keep-alive"
// is sent. A Content-Length of 0 counts as having no body.
const FramingCase kFramings[] = {
    {"Http11", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true, false, false, 0},
    {"Http11Close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false, false, false,
     0},
    {"Http10", "GET / HTTP/1.0\r\n\r\n", false, false, false, 0},
    {"Http10KeepAlive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, false, false, 0},
    {"ZeroLength", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", true, false, false,
     0},
    {"Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000000\r\n\r\n", true, true,
     false, 5000000000},
    {"Chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", true, true,
     true, 0},
};

class RequestHeadFramingTest : public testing::TestWithParam<FramingCase> {};

TEST_P(RequestHeadFramingTest, TellsHowTheBodyIsFramed) {
  const FramingCase& c = GetParam();
  RequestHead head;
  Parsed parsed = parse(head, c.wire, 1000);
  ASSERT_FALSE(parsed.error) << parsed.error.message();
  EXPECT_EQ(head.KeepAlive(), c.keepAlive);
  EXPECT_EQ(head.HasBody(), c.hasBody);
  EXPECT_EQ(head.Chunked(), c.chunked);
  EXPECT_EQ(head.ContentLength(), c.contentLength);
}

INSTANTIATE_TEST_SUITE_P(Framings, RequestHeadFramingTest, testing::ValuesIn(kFramings),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  std::string wire;
  ErrorCode error;
  bool tooLarge;
};
void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

// The limit applies to a name and to a value separately: exactly maxFieldSize bytes are kept, one
// more is refused. Only the size refusals set tooLarge, which sets them apart from the malformed
// fields.
const RefusedCase kRefused[] = {
    {"LargestValueIsKept",
     "GET / HTTP/1.1\r\nX-A: " + std::string(maxFieldSize, 'a') + "\r\n\r\n",
     {},
     false},
    {"LargestNameIsKept",
     "GET / HTTP/1.1\r\n" + std::string(maxFieldSize, 'n') + ": a\r\n\r\n",
     {},
     false},
    {"ValueOneOver", "GET / HTTP/1.1\r\nX-A: " + std::string(maxFieldSize + 1, 'a') + "\r\n\r\n",
     bhttp::error::header_limit, true},
    {"NameOneOver", "GET / HTTP/1.1\r\n" + std::string(maxFieldSize + 1, 'n') + ": a\r\n\r\n",
     bhttp::error::header_limit, true},
    // The tokenizer joins a folded value in a buffer of its own.
    {"FoldedValue", "GET / HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n", bhttp::error::bad_field, false},
    {"BlankBeforeColon", "GET / HTTP/1.1\r\nX-A : a\r\n\r\n", bhttp::error::bad_field, false},
};

class RequestHeadRefusalTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(RequestHeadRefusalTest, RefusesWhatItCannotKeep) {
  const RefusedCase& c = GetParam();
  RequestHead head;
  Parsed parsed = parse(head, c.wire, c.wire.size());
  EXPECT_EQ(parsed.error, c.error) << parsed.error.message();
  EXPECT_EQ(parsed.tooLarge, c.tooLarge);
  // Only the rows that expect no error have a complete head to look at.
  if (!c.error) {
    ASSERT_EQ(head.size(), 1U);
    // One part of the field has maxFieldSize bytes and the other is short: 3 bytes for the name
    // "X-A", or 1 for the value "a". The sum shows that nothing was cut off at the limit.
    EXPECT_EQ((*head.begin()).name_string().size() + (*head.begin()).value().size(),
              maxFieldSize + (c.wire.find("X-A") != std::string::npos ? 3 : 1));
  }
}

INSTANTIATE_TEST_SUITE_P(Refusals, RequestHeadRefusalTest, testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::http
