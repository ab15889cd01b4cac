// Reads arbitrary cache entries (a private key block, then the certificate chain, leaf first)
// for one host name as an ECDSA entry, an RSA entry and a challenge entry, at a fixed time.
// Checks that an entry is an error only for a key that cannot be read (whatever the key type
// asked for), that a valid entry has a key, a chain and a validity around the time, and that a
// valid entry written out again reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "autocert/Entry.h"
#include "autocert/Pem.h"

namespace {

using vorn::autocert::EntryRead;
using vorn::autocert::EntryStatus;
using vorn::autocert::KeyType;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr const char* host = "node.example.com";

// Every PEM block of the text, encoded again, decodes to the same type and content.
void checkPemBlocks(std::string_view text) {
  while (auto block = vorn::autocert::DecodePem(text)) {
    std::string encoded = vorn::autocert::EncodePem(block->type, block->der);
    std::string_view again = encoded;
    auto decoded = vorn::autocert::DecodePem(again);
    check(decoded && decoded->type == block->type && decoded->der == block->der && again.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vorn::autocert::SystemClock;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // 2027-06-01 00:00:00 UTC, inside the seed certificates' validity.
  const auto now = SystemClock::from_time_t(1811808000);
  checkPemBlocks(text);

  std::optional<EntryStatus> keyError;
  for (std::optional<KeyType> type :
       {std::optional<KeyType>{}, std::optional{KeyType::Ecdsa}, std::optional{KeyType::Rsa}}) {
    EntryRead read = vorn::autocert::ParseEntry(text, host, type, now);
    check(read.status == EntryStatus::Valid || !read.error.empty());
    // Whether the key can be read does not depend on the type asked for.
    const bool isError = read.status == EntryStatus::Error;
    if (keyError) check((*keyError == EntryStatus::Error) == isError);
    keyError = read.status;
    if (read.status != EntryStatus::Valid) continue;
    const auto& entry = read.entry;
    check(entry.key && entry.certificate && !entry.chainDer.empty());
    check(entry.notBefore <= now && now <= entry.notAfter);
    std::string written = vorn::autocert::EncodeEntry(entry.key.get(), entry.chainDer);
    check(!written.empty());
    EntryRead reread = vorn::autocert::ParseEntry(written, host, type, now);
    check(reread.status == EntryStatus::Valid && reread.entry.chainDer == entry.chainDer);
  }
  return 0;
}
