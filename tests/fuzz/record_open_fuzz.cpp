// Fuzzes the opening of TLS 1.3 records: the first byte picks the cipher
// suite and whether the record is opened in place, the rest is the record's
// inner plaintext (content, content type and padding), sealed with keys
// that OpenSSL's own key derivation gives for the opener's secret. The
// opener must find the content and type that the plaintext holds, or refuse
// it for the reason it breaks the rules; and the same bytes sent as a
// record's body unsealed never open.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "http/RecordOpener.h"
#include "support/TlsRecords.h"

namespace {

using vorn::http::RecordOpener;
using vorn::test::ClientRecords;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

RecordOpener::Result open(std::uint16_t suite, const std::string& secret, std::string record,
                          bool inPlace, std::string& content, std::uint8_t& type) {
  auto opener = RecordOpener::FromSecret(
      suite, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
  check(opener != nullptr);
  auto* bytes = reinterpret_cast<unsigned char*>(record.data());
  std::size_t body = record.size() - RecordOpener::headerSize;
  std::vector<unsigned char> out(body);
  unsigned char* into = inPlace ? bytes + RecordOpener::headerSize : out.data();
  std::size_t length = 0;
  RecordOpener::Result result = opener->Open(bytes, body, into, length, type);
  content.assign(reinterpret_cast<char*>(into),
                 result == RecordOpener::Result::opened ? length : 0);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > RecordOpener::largestBody + 64) return 0;
  constexpr std::uint16_t suites[] = {0x1301, 0x1302, 0x1303};
  const std::uint16_t suite = suites[data[0] % 3];
  const bool inPlace = (data[0] & 0x80) != 0;
  const std::string secret(suite == 0x1302 ? 48 : 32, 's');
  const std::string inner(reinterpret_cast<const char*>(data + 1), size - 1);

  // What the plaintext holds: the content type is its last byte that is not
  // zero, the content all before it.
  std::size_t end = inner.find_last_not_of('\0');
  const std::size_t body = inner.size() + RecordOpener::tagSize;
  RecordOpener::Result expected = RecordOpener::Result::opened;
  if (body > RecordOpener::largestBody) {
    expected = RecordOpener::Result::tooLong;
  } else if (end == std::string::npos) {
    expected = RecordOpener::Result::noContentType;
  } else if (end > RecordOpener::largestPlaintext) {
    expected = RecordOpener::Result::tooLong;
  }

  auto records = ClientRecords::FromSecret(suite, secret);
  check(records != nullptr);
  std::string content;
  std::uint8_t type = 0;
  RecordOpener::Result result = open(suite, secret, records->Seal(inner), inPlace, content, type);
  check(result == expected);
  if (result == RecordOpener::Result::opened) {
    check(content == inner.substr(0, end));
    check(type == static_cast<std::uint8_t>(inner[end]));
  }

  // Unsealed, the same bytes are refused.
  std::string unsealed = records->Seal("").substr(0, RecordOpener::headerSize);
  unsealed[3] = static_cast<char>(inner.size() >> 8);
  unsealed[4] = static_cast<char>(inner.size() & 0xff);
  unsealed += inner;
  check(open(suite, secret, unsealed, inPlace, content, type) != RecordOpener::Result::opened);
  return 0;
}
