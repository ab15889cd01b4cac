// The record opener against records sealed with keys that OpenSSL's own
// TLS 1.3 key derivation gives for the same traffic secret. That it opens a
// real client's records is shown in the TLS stream tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/RecordOpener.h"
#include "support/TlsRecords.h"

namespace vorn::http {
namespace {

using vorn::test::ClientRecords;

// The TLS 1.3 suites that the opening and key update tests go through, each with a secret from
// secretFor.
constexpr std::uint16_t suites[] = {0x1301, 0x1302, 0x1303};

// A made-up traffic secret of the length the suite's hash gives: 48 bytes for 0x1302, 32 for the
// others. The fill byte comes from the suite's last digit, so 0x1301 gets 32 bytes of 0x41 and
// 0x1302 gets 48 bytes of 0x42, and no two suites here share a secret.
std::string secretFor(std::uint16_t suite) {
  return std::string(suite == 0x1302 ? 48 : 32, static_cast<char>(0x40 + (suite & 0xf)));
}

std::unique_ptr<RecordOpener> openerFor(std::uint16_t suite, const std::string& secret) {
  return RecordOpener::FromSecret(suite, reinterpret_cast<const unsigned char*>(secret.data()),
                                  secret.size());
}

struct Opened {
  RecordOpener::Result result;
  std::string content;
  std::uint8_t type;
};

// Opens `record` (header and body) into a buffer of its own, or in place.
Opened open(RecordOpener& opener, std::string record, bool inPlace) {
  auto* bytes = reinterpret_cast<unsigned char*>(record.data());
  std::size_t body = record.size() - RecordOpener::headerSize;
  std::vector<unsigned char> out(body);
  // In place, the plaintext goes where the ciphertext starts, behind the header, which is
  // authenticated along with the body and so must stay as it was.
  unsigned char* into = inPlace ? bytes + RecordOpener::headerSize : out.data();
  std::size_t length = 0;
  std::uint8_t type = 0;
  RecordOpener::Result result = opener.Open(bytes, body, into, length, type);
  return {result, std::string(reinterpret_cast<char*>(into), length), type};
}

TEST(RecordOpener, TakesOnlyTls13SuitesWithSecretsOfTheirHashLength) {
  struct Case {
    std::uint16_t suite;
    std::size_t secretSize;
    bool taken;
  };
  // The rows with a wrong secret size name a suite that is taken elsewhere in the table, so only
  // the size can refuse them. The last two have a size that fits other suites, so there it is the
  // suite that is refused.
  const Case cases[] = {
      {0x1301, 32, true},  {0x1302, 48, true},  {0x1303, 32, true},  {0x1301, 48, false},
      {0x1302, 32, false}, {0x1303, 31, false}, {0x1304, 32, false}, {0xc02f, 32, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.suite << " " << std::dec << c.secretSize);
    std::string secret(c.secretSize, 's');
    EXPECT_EQ(openerFor(c.suite, secret) != nullptr, c.taken);
  }
}

// Content of every size up to the largest, with and without padding, opened
// into another buffer and in place, in sequence.
TEST(RecordOpener, OpensWhatTheClientSeals) {
  struct Case {
    std::size_t size;
    std::uint8_t type;
    std::size_t padding;
  };
  const Case cases[] = {
      {5, RecordOpener::applicationData, 0},
      {0, RecordOpener::applicationData, 0},
      {1, RecordOpener::alert, 3},
      {5, RecordOpener::handshake, 0},
      {1000, RecordOpener::applicationData, 200},
      {RecordOpener::largestPlaintext, RecordOpener::applicationData, 0},
      // The largest body: 256 bytes over the largest plaintext, with the tag.
      {RecordOpener::largestPlaintext - 100, RecordOpener::applicationData, 339},
  };
  for (std::uint16_t suite : suites) {
    SCOPED_TRACE(testing::Message() << std::hex << suite);
    std::string secret = secretFor(suite);
    // Sealer and opener start from the same secret and each count records on their own. All
    // fourteen records of a suite, seven in each mode, run through this one pair, so every Seal
    // must be matched by one Open in the same order.
    auto records = ClientRecords::FromSecret(suite, secret);
    auto opener = openerFor(suite, secret);
    ASSERT_NE(opener, nullptr);
    for (bool inPlace : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.size << " bytes, padding " << c.padding << (inPlace ? ", in place" : ""));
        std::string content(c.size, '\0');
        for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>('a' + i % 26);
        // The inner plaintext is the content, a type byte, then zeros, and the opener has to find
        // the type from the end. A zero as the last content byte sits right before the type and
        // would be lost if stripping went one byte too far. The size check keeps back() off an
        // empty string.
        if (c.size > 0) content.back() = '\0';  // a zero inside the content is not padding
        Opened opened =
            open(*opener, records->Seal(ClientRecords::Inner(content, c.type, c.padding)), inPlace);
        ASSERT_EQ(opened.result, RecordOpener::Result::opened);
        EXPECT_EQ(opened.type, c.type);
        EXPECT_EQ(opened.content, content);
      }
    }
  }
}

TEST(RecordOpener, RefusesRecordsThatAreNotWhatTheClientSealed) {
  struct Case {
    const char* name;
    std::string record;
    RecordOpener::Result result;
  };
  const std::uint16_t suite = 0x1301;
  const std::string secret = secretFor(suite);
  // Each call seals with a new ClientRecords, so the result is the first record under the secret,
  // as a new opener expects. Without the changes made below it would open.
  auto good = [&] {
    return ClientRecords::FromSecret(suite, secret)->Seal(ClientRecords::Inner("data", 23));
  };
  std::string tampered = good();
  // Index 7 is the third body byte behind the five-byte header. The body is five encrypted bytes,
  // "data" and its type, followed by the tag, so this one is still ciphertext.
  tampered[7] ^= 1;
  std::string wrongTag = good();
  wrongTag.back() ^= 1;
  std::string header = good();
  header[2] = 1;  // the header is authenticated too
  // Sealing one record first moves the sequence number on, so the next record has the nonce of
  // number one while a new opener expects number zero. The first record is never opened, so its
  // content needs no type byte.
  auto records = ClientRecords::FromSecret(suite, secret);
  (void)records->Seal("skipped");
  std::string second = records->Seal(ClientRecords::Inner("data", 23));
  // The body is one byte short of a tag, so there is nothing that could be authenticated.
  std::string shortBody = good().substr(0, RecordOpener::headerSize + RecordOpener::tagSize - 1);
  // The all-padding record is sealed without Inner, so it authenticates but has no nonzero byte to
  // serve as a type. The content over 16 KiB makes a body of 16384 + 1 + 1 + 16 = 16402 bytes,
  // within the largest body, so it is the plaintext limit that refuses it. The last record was
  // never sealed: tooLong instead of badRecordMac shows that its size is judged before its tag.
  const Case cases[] = {
      {"a changed byte of ciphertext", tampered, RecordOpener::Result::badRecordMac},
      {"a changed tag", wrongTag, RecordOpener::Result::badRecordMac},
      {"a changed header", header, RecordOpener::Result::badRecordMac},
      {"the second record first", second, RecordOpener::Result::badRecordMac},
      {"a body shorter than a tag", shortBody, RecordOpener::Result::badRecordMac},
      {"all padding", ClientRecords::FromSecret(suite, secret)->Seal(std::string(10, '\0')),
       RecordOpener::Result::noContentType},
      {"content over 16 KiB",
       ClientRecords::FromSecret(suite, secret)
           ->Seal(ClientRecords::Inner(std::string(RecordOpener::largestPlaintext + 1, 'x'), 23)),
       RecordOpener::Result::tooLong},
      {"a body over the largest",
       std::string(5, '\x17') + std::string(RecordOpener::largestBody + 1, 'x'),
       RecordOpener::Result::tooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new opener for each case, because the records are sealed as the first of their key and an
    // earlier case must not move the sequence number.
    auto opener = openerFor(suite, secret);
    EXPECT_EQ(open(*opener, c.record, false).result, c.result);
  }
}

// After a key update the opener takes the next generation's records, and
// only those.
TEST(RecordOpener, FollowsTheClientsKeyUpdates) {
  for (std::uint16_t suite : suites) {
    SCOPED_TRACE(testing::Message() << std::hex << suite);
    std::string secret = secretFor(suite);
    auto records = ClientRecords::FromSecret(suite, secret);
    auto opener = openerFor(suite, secret);
    ASSERT_EQ(open(*opener, records->Seal(ClientRecords::Inner("one", 23)), false).content, "one");
    for (int update = 0; update < 3; ++update) {
      // The update is applied to the sealing side first, and its next record is the first of the
      // new generation, whose sequence numbers start at zero again.
      records->Update();
      std::string record = records->Seal(ClientRecords::Inner("next", 23));
      // This opener stays at the first generation and also expects record zero, so only the key
      // can make it fail. Using a separate one keeps the failed attempt away from the opener under
      // test.
      auto stale = openerFor(suite, secret);
      EXPECT_EQ(open(*stale, record, false).result, RecordOpener::Result::badRecordMac);
      // The updates add up over the rounds: the opener derives each generation from the one
      // before, and has to restart its sequence number too, having already opened a record under
      // the old key.
      ASSERT_TRUE(opener->Update());
      Opened opened = open(*opener, record, false);
      ASSERT_EQ(opened.result, RecordOpener::Result::opened);
      EXPECT_EQ(opened.content, "next");
    }
  }
}

}  // namespace
}  // namespace vorn::http
