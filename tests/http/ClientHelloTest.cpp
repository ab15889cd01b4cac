/*
 * Tests for `ParseClientHello`, run over hand-built TLS records and over hellos that real clients
 * send to a loopback socket. Small helpers nest byte strings from field to extension, body,
 * handshake message and record, and the `parse` wrappers pass the result to the reader.
 * Parameterised suites check well-formed hellos, record framing, input that is not TLS, and
 * malformed input, and plain tests cover empty input and the size limits. The expected contents
 * come from `defaultInfo`, which has to agree with the defaults in `Body`. The last suite opens a
 * listener first, then spawns a client against its port and reads until the parser no longer asks
 * for more.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/ClientHello.h"

namespace vorn::http {
namespace {

using ::testing::Contains;
using ::testing::Not;
using Bytes = std::vector<std::uint8_t>;

// ---- A small ClientHello builder. Lengths are written by the helpers, so a test that wants a
// broken length writes the raw bytes itself.

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The braces give a vector holding the one byte `v`; with parentheses, `v` would be taken as an
// element count. Higher bits of `v` are dropped.
Bytes u8(unsigned v) {
  return {static_cast<std::uint8_t>(v)};
}
// Big-endian, as TLS writes its integers: 0x0301 becomes 03 01.
Bytes u16(unsigned v) {
  return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
Bytes u24(unsigned v) {
  return {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}
Bytes str(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
// Puts a one-byte length in front. The content has to stay within 255 bytes, since `u8` keeps only
// the low byte of the size.
Bytes vec8(const Bytes& b) {
  return cat({u8(b.size()), b});
}
Bytes vec16(const Bytes& b) {
  return cat({u16(b.size()), b});
}

// Writes the values back to back without a length, so the caller picks the prefix: `vec16` for
// cipher suites, signature algorithms and groups, `vec8` for versions.
Bytes u16s(std::initializer_list<unsigned> values) {
  Bytes out;
  for (unsigned v : values) {
    const Bytes b = u16(v);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

Bytes ext(unsigned type, const Bytes& data) {
  return cat({u16(type), vec16(data)});
}
// Takes the name type as a parameter so that tests can place entries that are not host names (type
// 0) in the list.
Bytes sniEntry(unsigned type, std::string_view name) {
  return cat({u8(type), vec16(str(name))});
}
// Three lengths nest here. For "example.com" the name is 11 bytes, the entry 14 with its type and
// length, the list 16 with its own length, and the whole extension 20 with its type and length.
Bytes sniExt(std::string_view host) {
  return ext(0, vec16(sniEntry(0, host)));
}
// Each protocol name has a one-byte length, the list around them a two-byte one. "h2" and
// "http/1.1" take 3 + 9 = 12 bytes in the list and 18 as a whole extension.
Bytes alpnExt(std::initializer_list<std::string_view> protocols) {
  Bytes list;
  for (auto p : protocols) {
    const Bytes b = vec8(str(p));
    list.insert(list.end(), b.begin(), b.end());
  }
  return ext(16, vec16(list));
}
Bytes sigAlgsExt(std::initializer_list<unsigned> v) {
  return ext(13, vec16(u16s(v)));
}
Bytes groupsExt(std::initializer_list<unsigned> v) {
  return ext(10, vec16(u16s(v)));
}
// Unlike the other lists here, supported_versions in a ClientHello has a one-byte list length,
// hence `vec8`.
Bytes versionsExt(std::initializer_list<unsigned> v) {
  return ext(43, vec8(u16s(v)));
}

// The fields of a ClientHello body, each already encoded with its length prefix, so that a
// test can replace any one of them with broken bytes.
struct Body {
  Bytes version = u16(0x0303);
  Bytes random = Bytes(32, 0x5A);
  // 32 bytes is the longest session id the reader takes; the malformed cases show that 33 is
  // refused.
  Bytes sessionId = vec8(Bytes(32, 0x11));
  Bytes cipherSuites = vec16(u16s({0x1301, 0x1302, 0xC02B}));
  // `{0}` is a list of one zero byte, the null compression method, not an empty vector.
  Bytes compression = vec8({0});
  // An empty optional writes nothing at all, whereas `vec16({})` writes a block with length zero.
  // Both are legal and the valid cases test them separately. 0xFF01, 0x0017 and 0xFE0D are
  // included so that the default hello also holds extensions the reader must step over.
  std::optional<Bytes> extensions =
      vec16(cat({sniExt("example.com"), alpnExt({"h2", "http/1.1"}), ext(0xFF01, {}),
                 sigAlgsExt({0x0403, 0x0804}), groupsExt({29, 23}), ext(0x0017, {}),
                 versionsExt({0x0304, 0x0303}), ext(0xFE0D, Bytes(40, 0x77))}));

  // Joins the fields in wire order and checks nothing, so a broken field reaches the reader
  // exactly as the test wrote it.
  Bytes encode() const {
    return cat(
        {version, random, sessionId, cipherSuites, compression, extensions.value_or(Bytes{})});
  }
};

// What the reader has to report for an unchanged `Body`. Tests compare the whole struct, so a
// changed default in `Body` needs the same change here. The extensions without a field of their
// own leave no trace in it.
ClientHelloInfo defaultInfo() {
  ClientHelloInfo info;
  info.legacyVersion = 0x0303;
  info.cipherSuites = {0x1301, 0x1302, 0xC02B};
  info.hasServerName = true;
  info.serverName = "example.com";
  info.hasAlpn = true;
  info.alpn = {"h2", "http/1.1"};
  info.hasSignatureAlgorithms = true;
  info.signatureAlgorithms = {0x0403, 0x0804};
  info.hasSupportedGroups = true;
  info.supportedGroups = {29, 23};
  info.hasSupportedVersions = true;
  info.supportedVersions = {0x0304, 0x0303};
  return info;
}

// Adds the four-byte header: type and 24-bit length. The length is taken from `body`, so a
// truncated body still gets a consistent header and the fault lies only in its fields. The default
// body of 198 bytes gives a message of 202.
Bytes handshake(const Bytes& body, unsigned type = 1) {
  return cat({u8(type), u24(body.size()), body});
}
// Adds the five-byte record header, so the default message of 202 bytes becomes 207 on the wire.
// The defaults are the handshake record type, 22, and version 0x0301; tests pass other types to
// provoke a refusal.
Bytes record(const Bytes& fragment, unsigned type = 22, unsigned version = 0x0301) {
  return cat({u8(type), u16(version), u16(fragment.size()), fragment});
}
Bytes wire(const Body& body) {
  return record(handshake(body.encode()));
}

// Cuts `message` into records of the given fragment sizes; what is left goes into a last record.
Bytes records(const Bytes& message, std::initializer_list<std::size_t> fragments) {
  Bytes out;
  std::size_t pos = 0;
  for (std::size_t n : fragments) {
    const Bytes r = record(Bytes(message.begin() + pos, message.begin() + pos + n));
    out.insert(out.end(), r.begin(), r.end());
    pos += n;
  }
  // Skipped when the sizes used up the message exactly; otherwise an empty record would follow,
  // and the reader refuses empty records.
  if (pos < message.size()) {
    const Bytes r = record(Bytes(message.begin() + pos, message.end()));
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

// `fragmentSize` must not be zero, or the loop would not advance. The last record may be shorter:
// 202 bytes cut by 7 give 28 full records and one of 6 bytes.
Bytes recordsOf(const Bytes& message, std::size_t fragmentSize) {
  Bytes out;
  for (std::size_t pos = 0; pos < message.size(); pos += fragmentSize) {
    const std::size_t end = std::min(message.size(), pos + fragmentSize);
    const Bytes r = record(Bytes(message.begin() + pos, message.begin() + end));
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

HelloParseResult parse(const Bytes& bytes, ClientHelloInfo& info) {
  return ParseClientHello(std::span<const std::uint8_t>(bytes), info);
}

// For tests that look only at the status or the hint and not at the parsed contents.
HelloParseResult parse(const Bytes& bytes) {
  ClientHelloInfo info;
  return parse(bytes, info);
}

// `n` must not be larger than the size of `bytes`.
Bytes prefix(const Bytes& bytes, std::size_t n) {
  return Bytes(bytes.begin(), bytes.begin() + n);
}

// ---- Well-formed hellos: what the reader reports.

struct ValidCase {
  // Becomes part of the test name, so it has to be unique within its suite and may hold only
  // letters, digits and underscores.
  std::string name;
  Bytes wire;
  ClientHelloInfo expected;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// `ValidCase`. It makes failures show the case name in place of a dump of the struct.
void PrintTo(const ValidCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<ValidCase> validCases() {
  std::vector<ValidCase> cases;
  cases.push_back({"AllExtensionsAndUnknownOnesSkipped", wire(Body{}), defaultInfo()});
  {
    Body b;
    // No length bytes either: the body ends right after the compression methods.
    b.extensions.reset();
    ClientHelloInfo info;
    info.legacyVersion = 0x0303;
    info.cipherSuites = {0x1301, 0x1302, 0xC02B};
    cases.push_back({"NoExtensionsBlock", wire(b), info});
    b.extensions = vec16({});
    cases.push_back({"EmptyExtensionsBlock", wire(b), info});
    b.extensions = vec16(cat({ext(0x0005, u8(1)), ext(0x3374, {})}));
    cases.push_back({"OnlyUnknownExtensions", wire(b), info});
  }
  {
    Body b;
    // The entry of type 7 comes first, so the reader has to use its length to reach the host
    // names; of the two that follow, only the first is reported.
    b.extensions = vec16(ext(
        0, vec16(cat({sniEntry(7, "other"), sniEntry(0, "a.example"), sniEntry(0, "b.example")}))));
    ClientHelloInfo info;
    info.legacyVersion = 0x0303;
    info.cipherSuites = {0x1301, 0x1302, 0xC02B};
    info.hasServerName = true;
    info.serverName = "a.example";
    cases.push_back({"FirstHostNameWinsAndOtherNameTypesAreStepped", wire(b), info});

    // With no host name in the list the reader reports no server name, although the extension
    // itself was present and well formed.
    b.extensions = vec16(ext(0, vec16(sniEntry(7, "other"))));
    info.hasServerName = false;
    info.serverName.clear();
    cases.push_back({"ServerNameListWithoutHostName", wire(b), info});

    // Validation of the name (case, trailing dot, characters) belongs to the certificate
    // choice; the reader hands the bytes on as sent.
    b.extensions = vec16(sniExt("WWW.Example.COM."));
    info.hasServerName = true;
    info.serverName = "WWW.Example.COM.";
    cases.push_back({"ServerNameKeptAsSent", wire(b), info});
  }
  {
    Body b;
    b.version = u16(0x0301);
    b.sessionId = vec8({});
    b.cipherSuites = vec16(u16s({0xC02B}));
    b.compression = vec8({1, 0});
    // ALPN stands before server_name here, the reverse of the default body, so the result must not
    // depend on the order of extensions.
    b.extensions = vec16(cat({alpnExt({"acme-tls/1"}), sniExt("host.example")}));
    ClientHelloInfo info;
    info.legacyVersion = 0x0301;
    info.cipherSuites = {0xC02B};
    info.hasAlpn = true;
    info.alpn = {"acme-tls/1"};
    info.hasServerName = true;
    info.serverName = "host.example";
    cases.push_back({"ChallengeHelloWithEmptySessionId", wire(b), info});
  }
  {
    // Bytes after the hello's record (a later record, or the start of one) are not read.
    const Bytes w = wire(Body{});
    cases.push_back({"TrailingRecordIgnored", cat({w, record(u8(1), 20)}), defaultInfo()});
    cases.push_back({"TrailingGarbageIgnored", cat({w, str("xyz")}), defaultInfo()});
  }
  return cases;
}

class ClientHelloValidTest : public ::testing::TestWithParam<ValidCase> {};

TEST_P(ClientHelloValidTest, ReportsWhatTheClientOffered) {
  const ValidCase& c = GetParam();
  ClientHelloInfo info;
  const auto r = parse(c.wire, info);
  ASSERT_EQ(r.status, HelloStatus::Complete);
  // The hello's own bytes end where the first record ends; trailing cases append to that.
  const std::size_t recordEnd = 5 + (std::size_t{c.wire[3]} << 8 | c.wire[4]);
  EXPECT_EQ(r.consumed, recordEnd);
  EXPECT_EQ(info, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientHelloValidTest, ::testing::ValuesIn(validCases()),
                         [](const auto& info) { return info.param.name; });

// ---- Record framing: the same hello cut into records in different ways, and fed in growing
// prefixes the way bytes trickle in from a socket.

struct FramingCase {
  std::string name;
  Bytes wire;
};

void PrintTo(const FramingCase& c, std::ostream* os) {
  *os << c.name;
}

// Every case carries the same message, so the tests can expect the same `defaultInfo` whatever the
// cuts. The cut at 60 falls inside the session id, which covers bytes 38 to 70 of the message.
std::vector<FramingCase> framingCases() {
  const Bytes message = handshake(Body{}.encode());
  return {
      {"OneRecord", record(message)},
      {"CutInsideHandshakeHeader", records(message, {2})},
      {"CutRightAfterHandshakeHeader", records(message, {4})},
      {"CutInsideBody", records(message, {60})},
      {"LastRecordHoldsOneByte", records(message, {message.size() - 1})},
      {"ThreeRecords", records(message, {1, 100})},
      {"OneByteRecords", recordsOf(message, 1)},
      {"SevenByteRecords", recordsOf(message, 7)},
      // A record may carry more handshake bytes after the hello; they are the TLS library's
      // business, but the record still has to arrive whole before it is handed on.
      {"RecordGoesOnAfterHello", record(cat({message, u8(0), u8(0)}))},
  };
}

class ClientHelloFramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(ClientHelloFramingTest, ReassemblesTheHelloFromItsRecords) {
  ClientHelloInfo info;
  const auto r = parse(GetParam().wire, info);
  ASSERT_EQ(r.status, HelloStatus::Complete);
  // `consumed` covers whole records, headers included. In "RecordGoesOnAfterHello" it therefore
  // also counts the two bytes behind the hello.
  EXPECT_EQ(r.consumed, GetParam().wire.size());
  EXPECT_EQ(info, defaultInfo());
}

TEST_P(ClientHelloFramingTest, EveryShorterPrefixNeedsMore) {
  const Bytes& w = GetParam().wire;
  for (std::size_t n = 0; n < w.size(); ++n) {
    ClientHelloInfo info;
    const auto r = parse(prefix(w, n), info);
    ASSERT_EQ(r.status, HelloStatus::NeedMore) << "prefix " << n;
    // The hint must promise progress but never ask for more than the hello really takes,
    // or a caller that waits for it would stall on an honest client.
    ASSERT_GT(r.needed, n) << "prefix " << n;
    ASSERT_LE(r.needed, w.size()) << "prefix " << n;
    // The output has to stay blank until the hello is complete, even when the prefix already holds
    // whole fields.
    ASSERT_EQ(info, ClientHelloInfo{}) << "prefix " << n;
  }
}

TEST_P(ClientHelloFramingTest, CallerFollowingTheHintParsesFewTimes) {
  // A caller that re-parses only once `needed` bytes are in. Byte-by-byte arrival must not
  // turn into one parse per byte: each parse has to learn enough to skip ahead.
  const Bytes& w = GetParam().wire;
  std::size_t needed = 0;
  int parses = 0;
  for (std::size_t n = 0; n <= w.size(); ++n) {
    // Stands for a caller that sleeps until the promised number of bytes is there; `n` is the
    // number that has arrived so far.
    if (n < needed) continue;
    ++parses;
    const auto r = parse(prefix(w, n));
    if (r.status == HelloStatus::Complete) {
      EXPECT_EQ(n, w.size());
      break;
    }
    ASSERT_EQ(r.status, HelloStatus::NeedMore);
    needed = r.needed;
  }
  // With one-byte records, the 202-byte message takes 202 * 6 = 1212 bytes on the wire. A hint
  // that reached only to the next record would cost about one parse per record, far above 50.
  EXPECT_LE(parses, 50) << "wire of " << w.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientHelloFramingTest, ::testing::ValuesIn(framingCases()),
                         [](const auto& info) { return info.param.name; });

// ---- Not TLS at all.

class ClientHelloNotTlsTest : public ::testing::TestWithParam<std::string> {};

// Starts at one byte, because empty input is not yet decided and asks for more. The answer must
// not change as more bytes arrive.
TEST_P(ClientHelloNotTlsTest, FirstByteDecides) {
  const Bytes bytes = str(GetParam());
  for (std::size_t n = 1; n <= bytes.size(); ++n) {
    ASSERT_EQ(parse(prefix(bytes, n)).status, HelloStatus::NotTls) << "prefix " << n;
  }
}

// The last two inputs pass an explicit length; the final one holds zero bytes, at which a plain C
// string would stop. Its first byte, 0x17, is a TLS record type other than handshake: as the first
// record that means `NotTls`, while in a later record it is `Malformed`.
INSTANTIATE_TEST_SUITE_P(Cases, ClientHelloNotTlsTest,
                         ::testing::Values("GET / HTTP/1.1\r\nHost: example.com\r\n\r\n",
                                           "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
                                           // An SSL 2.0-style hello.
                                           std::string("\x80\x2e\x01\x03\x01", 5),
                                           std::string("\x17\x03\x03\x00\x01\x00", 6)));

TEST(ClientHelloTest, EmptyInputNeedsMore) {
  const auto r = parse({});
  EXPECT_EQ(r.status, HelloStatus::NeedMore);
  EXPECT_GT(r.needed, 0u);
}

// ---- Malformed input: every length and limit checked.

struct MalformedCase {
  std::string name;
  Bytes wire;
};

void PrintTo(const MalformedCase& c, std::ostream* os) {
  *os << c.name;
}

Body withExtensions(const Bytes& block) {
  Body b;
  b.extensions = vec16(block);
  return b;
}

// The lengths around a fault are kept right wherever possible, so that a case is refused for the
// fault it names and not for an accidental one further out.
std::vector<MalformedCase> malformedCases() {
  const Bytes message = handshake(Body{}.encode());
  const Bytes body = Body{}.encode();
  std::vector<MalformedCase> cases = {
      // Record layer. The header-only cases also show that the fault is seen at once.
      {"RecordVersionMajorNotThree", cat({u8(22), u8(2)})},
      {"EmptyRecord", cat({record({}), record(message)})},
      {"RecordLongerThanAllowed", cat({u8(22), u16(0x0301), u16(MaxTlsRecordPayload + 1)})},
      {"SecondRecordNotHandshake",
       cat({record(prefix(message, 10)), record(Bytes(message.begin() + 10, message.end()), 23)})},
      {"SecondRecordBadVersion", cat({record(prefix(message, 10)), u8(22), u8(4)})},
      // Handshake layer.
      {"ServerHelloType", record(handshake(body, 2))},
      {"FinishedType", record(u8(20))},
      {"HandshakeLongerThanCap", record(cat({u8(1), u24(MaxClientHelloMessage - 3)}))},
      {"HandshakeLengthHugeInSecondRecord", cat({record(u8(1)), record(u24(0xFFFFFF))})},
      {"MessageShorterThanItsFields", record(handshake(prefix(body, body.size() - 1)))},
      {"MessageEndsInsideRandom", record(handshake(prefix(body, 20)))},
      {"EmptyBody", record(handshake({}))},
  };
  // Wraps the broken body in a correct handshake and record header, so the cases added through it
  // reach the field checks.
  auto add = [&](std::string name, const Body& b) { cases.push_back({std::move(name), wire(b)}); };
  {
    Body b;
    b.sessionId = vec8(Bytes(33, 1));
    add("SessionIdLongerThan32", b);
  }
  {
    Body b;
    // All three bytes are present and the length is true; only the odd count, one suite and a
    // half, is wrong.
    b.cipherSuites = cat({u16(3), Bytes{0x13, 0x01, 0x00}});
    add("CipherSuitesOddLength", b);
    b.cipherSuites = vec16({});
    add("CipherSuitesEmpty", b);
    b.cipherSuites = cat({u16(0x4000), u16s({0x1301})});
    add("CipherSuitesOverrunBody", b);
  }
  {
    Body b;
    b.compression = vec8({});
    add("CompressionMethodsEmpty", b);
  }
  {
    Body b;
    b.extensions = u8(0);
    add("OneByteWhereExtensionsLengthBelongs", b);
    const Bytes block = sniExt("example.com");
    // One more and, below, one less than the real block size, to catch a comparison that is off by
    // one in either direction.
    b.extensions = cat({u16(block.size() + 1), block});
    add("ExtensionsLengthPastBody", b);
    b.extensions = cat({u16(block.size() - 1), block});
    add("ExtensionsLengthShortOfBody", b);
  }
  add("ExtensionHeaderCut", withExtensions(u16(0x0017)));
  add("ExtensionDataPastBlock", withExtensions(cat({u16(0x0017), u16(5), u8(0)})));
  add("DuplicateKnownExtension", withExtensions(cat({alpnExt({"h2"}), alpnExt({"h2"})})));
  add("DuplicateUnknownExtension", withExtensions(cat({ext(0x0017, {}), ext(0x0017, {})})));
  // server_name.
  add("ServerNameEmptyData", withExtensions(ext(0, {})));
  add("ServerNameEmptyList", withExtensions(ext(0, vec16({}))));
  // The list claims 20 bytes, but the entry for "a.b" is only 1 + 2 + 3 = 6.
  add("ServerNameListPastData", withExtensions(ext(0, cat({u16(20), sniEntry(0, "a.b")}))));
  add("ServerNameBytesAfterList", withExtensions(ext(0, cat({vec16(sniEntry(0, "a.b")), u8(0)}))));
  add("ServerNameEmptyHostName", withExtensions(ext(0, vec16(sniEntry(0, "")))));
  // The name claims 9 bytes and 3 follow. The list and extension lengths are right, so the check
  // has to be made against the end of the list.
  add("ServerNameEntryCut", withExtensions(ext(0, vec16(cat({u8(0), u16(9), str("a.b")})))));
  add("ServerNameTypeWithoutLength",
      withExtensions(ext(0, vec16(cat({sniEntry(0, "a.b"), u8(0)})))));
  // ALPN.
  add("AlpnEmptyData", withExtensions(ext(16, {})));
  add("AlpnEmptyList", withExtensions(ext(16, vec16({}))));
  add("AlpnEmptyProtocolName", withExtensions(ext(16, vec16(cat({vec8(str("h2")), u8(0)})))));
  add("AlpnNamePastList", withExtensions(ext(16, vec16(cat({u8(9), str("h2")})))));
  add("AlpnBytesAfterList", withExtensions(ext(16, cat({vec16(vec8(str("h2"))), u8(0)}))));
  // signature_algorithms and supported_groups.
  add("SignatureAlgorithmsOdd", withExtensions(ext(13, vec16({4, 3, 8}))));
  add("SignatureAlgorithmsEmpty", withExtensions(ext(13, vec16({}))));
  add("SignatureAlgorithmsListPastData", withExtensions(ext(13, cat({u16(6), u16s({0x0403})}))));
  add("SupportedGroupsOdd", withExtensions(ext(10, vec16({0, 23, 0}))));
  add("SupportedGroupsEmpty", withExtensions(ext(10, vec16({}))));
  add("SupportedGroupsBytesAfterList", withExtensions(ext(10, cat({vec16(u16s({23})), u8(0)}))));
  // supported_versions.
  add("SupportedVersionsOdd", withExtensions(ext(43, vec8({3, 4, 3}))));
  add("SupportedVersionsEmpty", withExtensions(ext(43, vec8({}))));
  // The data is 00 02 03 04. Read with the proper one-byte length, that is an empty list followed
  // by three stray bytes.
  add("SupportedVersionsWithTwoByteLength", withExtensions(ext(43, vec16(u16s({0x0304})))));
  return cases;
}

class ClientHelloMalformedTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(ClientHelloMalformedTest, IsRefused) {
  const Bytes& w = GetParam().wire;
  ClientHelloInfo info;
  EXPECT_EQ(parse(w, info).status, HelloStatus::Malformed);
  // An extension fault lies behind a well-formed cipher suite list, so a reader that filled `info`
  // as it went along would fail here.
  EXPECT_EQ(info, ClientHelloInfo{});
  // More bytes never repair a broken start.
  EXPECT_EQ(parse(cat({w, wire(Body{})})).status, HelloStatus::Malformed);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientHelloMalformedTest, ::testing::ValuesIn(malformedCases()),
                         [](const auto& info) { return info.param.name; });

// ---- Size limits, right at the edge.

// A hello whose handshake message, header included, is exactly `messageSize` bytes, padded
// with an unknown extension.
Bytes messageOfSize(std::size_t messageSize) {
  // Size with an empty extensions block: 4 bytes of header and 79 of body, 83 in all.
  // `messageSize` has to be at least 87, or the unsigned subtraction below wraps. For 1000 the
  // padding is 913 bytes.
  const std::size_t base = handshake(withExtensions({}).encode()).size();
  const std::size_t padding = messageSize - base - 4;  // Minus the padding extension's header.
  return handshake(withExtensions(ext(21, Bytes(padding, 0))).encode());
}

TEST(ClientHelloLimitsTest, MessageCapIsInclusive) {
  const Bytes atCap = messageOfSize(MaxClientHelloMessage);
  ASSERT_EQ(atCap.size(), MaxClientHelloMessage);
  const auto r = parse(recordsOf(atCap, 1u << 14));
  EXPECT_EQ(r.status, HelloStatus::Complete);

  const Bytes overCap = messageOfSize(MaxClientHelloMessage + 1);
  EXPECT_EQ(parse(recordsOf(overCap, 1u << 14)).status, HelloStatus::Malformed);
  // Refused from the first record already, without waiting for the rest.
  EXPECT_EQ(parse(record(prefix(overCap, 100))).status, HelloStatus::Malformed);
}

TEST(ClientHelloLimitsTest, RecordPayloadLimitIsInclusive) {
  const Bytes largest = messageOfSize(MaxTlsRecordPayload);
  const auto r = parse(record(largest));
  EXPECT_EQ(r.status, HelloStatus::Complete);
  EXPECT_EQ(r.consumed, 5 + MaxTlsRecordPayload);

  const Bytes tooLarge = messageOfSize(MaxTlsRecordPayload + 1);
  EXPECT_EQ(parse(record(tooLarge)).status, HelloStatus::Malformed);
}

// ---- Real hellos, sent by the TLS clients installed on this machine to a loopback socket.

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A child process that is killed, by its own pid, if it has not ended when the test is done.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // The pointers refer into the strings of `argv`, which must live until the spawn call has
    // returned. The cast is needed because the POSIX signature takes `char* const[]`.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Input from /dev/null keeps the client from waiting on the terminal, and its output stays out
    // of the test log.
    for (int fd : {0, 1, 2}) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // The call reports failure through its return value, and the pid is then not usable, so it is
    // set back to -1 for `started` and the destructor.
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    // Zero means the child is still running. Any child that has already ended is reaped by this
    // call and must not be signalled, since its pid may be reused. After a kill, the blocking wait
    // keeps a zombie from staying behind.
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Tries each PATH directory in turn, so "/usr/bin:/bin" checks /usr/bin first. The real-client
// test skips itself when this returns false.
bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    if (::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  return false;
}

class LoopbackListener {
 public:
  // Close-on-exec keeps the spawned client from inheriting the listening socket.
  LoopbackListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The address asks for port 0, so the kernel picks a free one and `getsockname` reads it back.
    // If any step fails, `port_` stays 0, which the test checks for.
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::listen(fd_.get(), 4) == 0 &&
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  std::uint16_t port() const { return port_; }

  // Accepts one connection and reads from it, the way the server will, until the reader has a
  // whole ClientHello or gives up. Returns the bytes read, or nothing on time-out.
  std::optional<Bytes> captureHello(std::chrono::milliseconds timeout, HelloParseResult& result) {
    // One deadline covers the accept and all reads together, so a client that sends slowly cannot
    // stretch the total wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto waitReadable = [&](int fd) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      // The time left is checked first because `poll` takes a negative timeout as "wait forever".
      return left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1;
    };
    if (!waitReadable(fd_.get())) return std::nullopt;
    Fd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) return std::nullopt;
    Bytes buffer;
    std::size_t needed = 0;
    for (;;) {
      // Starts at zero, so the first pass parses the empty buffer just to get a hint. After that,
      // a parse runs only once the hinted number of bytes is in.
      if (buffer.size() >= needed) {
        ClientHelloInfo ignored;
        result = parse(buffer, ignored);
        if (result.status != HelloStatus::NeedMore) return buffer;
        needed = result.needed;
      }
      if (!waitReadable(conn.get())) return std::nullopt;
      std::uint8_t chunk[4096];
      const ssize_t n = ::recv(conn.get(), chunk, sizeof(chunk), 0);
      // Zero means the client closed the connection before its hello was complete; this counts as
      // no capture, like an error.
      if (n <= 0) return std::nullopt;
      buffer.insert(buffer.end(), chunk, chunk + n);
    }
  }

 private:
  Fd fd_;
  std::uint16_t port_ = 0;
};

struct RealClientCase {
  std::string name;
  // Builds the command line once the port is known. The test also calls it with port 0, just to
  // learn the program name.
  std::vector<std::string> (*argv)(std::uint16_t port);
  // Empty when the client is expected to send no server_name at all.
  std::optional<std::string> serverName;
  std::vector<std::string> alpn;
  bool tls13;  // Offers TLS 1.3, so sends supported_versions.
};

void PrintTo(const RealClientCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<RealClientCase> realClientCases() {
  return {
      {"OpensslWithNameAndAlpn",
       [](std::uint16_t port) {
         return std::vector<std::string>{
             "openssl",     "s_client",    "-connect", "127.0.0.1:" + std::to_string(port),
             "-servername", "example.com", "-alpn",    "h2,http/1.1"};
       },
       "example.com",
       {"h2", "http/1.1"},
       true},
      {"OpensslTls12WithoutName",
       [](std::uint16_t port) {
         return std::vector<std::string>{"openssl",       "s_client",
                                         "-connect",      "127.0.0.1:" + std::to_string(port),
                                         "-noservername", "-tls1_2"};
       },
       std::nullopt,
       {},
       false},
      {"CurlHttp11",
       [](std::uint16_t port) {
         const std::string p = std::to_string(port);
         // `--resolve` sends the name to the loopback address without DNS, while the client still
         // puts it in server_name. The limit of 10 seconds lies below the 20 that the test waits
         // for a hello.
         return std::vector<std::string>{"curl",
                                         "--http1.1",
                                         "-s",
                                         "--max-time",
                                         "10",
                                         "--resolve",
                                         "node.example:" + p + ":127.0.0.1",
                                         "https://node.example:" + p + "/"};
       },
       "node.example",
       {"http/1.1"},
       true},
      {"CurlByAddressSendsNoName",
       [](std::uint16_t port) {
         // The URL holds an IP address, and server_name carries only DNS names, so none is
         // expected.
         return std::vector<std::string>{"curl", "-s", "--max-time", "10",
                                         "https://127.0.0.1:" + std::to_string(port) + "/"};
       },
       std::nullopt,
       {"h2", "http/1.1"},
       true},
  };
}

class ClientHelloRealClientTest : public ::testing::TestWithParam<RealClientCase> {};

TEST_P(ClientHelloRealClientTest, ParsesWhatTheClientSent) {
  const RealClientCase& c = GetParam();
  const auto argv = c.argv(0);
  if (!onPath(argv[0])) GTEST_SKIP() << argv[0] << " is not installed";
  // Has to listen before the client starts; a connection made before the accept then waits in the
  // backlog. Being declared first, it is also destroyed after `child`.
  LoopbackListener listener;
  ASSERT_NE(listener.port(), 0);
  Child child(c.argv(listener.port()));
  ASSERT_TRUE(child.started());
  HelloParseResult r;
  const auto bytes = listener.captureHello(std::chrono::seconds(20), r);
  ASSERT_TRUE(bytes.has_value()) << "no ClientHello from " << argv[0];
  ASSERT_EQ(r.status, HelloStatus::Complete);
  ClientHelloInfo info;
  ASSERT_EQ(parse(*bytes, info).status, HelloStatus::Complete);

  EXPECT_EQ(info.hasServerName, c.serverName.has_value());
  EXPECT_EQ(info.serverName, c.serverName.value_or(""));
  EXPECT_EQ(info.hasAlpn, !c.alpn.empty());
  EXPECT_EQ(info.alpn, c.alpn);
  // Holds for the TLS 1.3 clients too: that version keeps 0x0303 in this field and makes its real
  // offer in supported_versions.
  EXPECT_EQ(info.legacyVersion, 0x0303);
  // Both clients are built on OpenSSL 3 defaults: they offer ECDSA with P-256, so the ECDSA
  // certificate can be chosen for them.
  EXPECT_THAT(info.cipherSuites, Contains(0xC02B));
  EXPECT_TRUE(info.hasSignatureAlgorithms);
  EXPECT_THAT(info.signatureAlgorithms, Contains(0x0403));
  EXPECT_TRUE(info.hasSupportedGroups);
  EXPECT_THAT(info.supportedGroups, Contains(23));
  EXPECT_EQ(info.hasSupportedVersions, c.tls13);
  if (c.tls13) {
    EXPECT_THAT(info.supportedVersions, Contains(0x0304));
    EXPECT_THAT(info.cipherSuites, Contains(0x1301));
  } else {
    EXPECT_THAT(info.cipherSuites, Not(Contains(0x1301)));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientHelloRealClientTest, ::testing::ValuesIn(realClientCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorn::http
