// The record sealer's own limits. That its records open as OpenSSL's do is
// shown by a real client in the TLS stream tests.

#include <gtest/gtest.h>
#include <linux/tls.h>

#include <cstring>
#include <vector>

#include "http/RecordSealer.h"

namespace vorn::http {
namespace {

tls12_crypto_info_aes_gcm_128 aes128Keys(std::uint64_t sequence) {
  tls12_crypto_info_aes_gcm_128 keys{};
  keys.info.version = TLS_1_3_VERSION;
  keys.info.cipher_type = TLS_CIPHER_AES_GCM_128;
  std::memset(keys.key, 0x11, sizeof keys.key);
  std::memset(keys.iv, 0x22, sizeof keys.iv);
  std::memset(keys.salt, 0x33, sizeof keys.salt);
  for (int i = 0; i < 8; ++i) keys.rec_seq[7 - i] = static_cast<unsigned char>(sequence >> (8 * i));
  return keys;
}

TEST(RecordSealer, TakesOnlyTheKeysOfTls13AeadSuites) {
  tls12_crypto_info_aes_gcm_128 keys = aes128Keys(0);
  EXPECT_NE(RecordSealer::FromKeys(&keys), nullptr);

  tls12_crypto_info_aes_gcm_128 tls12 = keys;
  tls12.info.version = TLS_1_2_VERSION;
  EXPECT_EQ(RecordSealer::FromKeys(&tls12), nullptr);

  tls12_crypto_info_aes_ccm_128 ccm{};
  ccm.info.version = TLS_1_3_VERSION;
  ccm.info.cipher_type = TLS_CIPHER_AES_CCM_128;
  EXPECT_EQ(RecordSealer::FromKeys(&ccm), nullptr);

  EXPECT_EQ(RecordSealer::FromKeys(nullptr), nullptr);
}

// Records of at most 16 KiB of plaintext each, the last one shorter, and an
// empty write as one record.
TEST(RecordSealer, SplitsPlaintextIntoRecordsOfAtMost16KiB) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> records;  // each record's length field
  };
  const Case cases[] = {
      {0, {17}}, {1, {18}}, {16384, {16401}}, {16385, {16401, 18}}, {40000, {16401, 16401, 7249}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    tls12_crypto_info_aes_gcm_128 keys = aes128Keys(0);
    auto sealer = RecordSealer::FromKeys(&keys);
    ASSERT_NE(sealer, nullptr);
    std::vector<unsigned char> plain(c.length, 'p');
    std::vector<unsigned char> out(RecordSealer::SealedSize(c.length));
    ASSERT_TRUE(
        sealer->Seal(RecordSealer::applicationData, plain.data(), plain.size(), out.data()));
    std::vector<std::size_t> records;
    for (std::size_t at = 0; at + 5 <= out.size();) {
      EXPECT_EQ(out[at], RecordSealer::applicationData);
      EXPECT_EQ(out[at + 1], 0x03);
      EXPECT_EQ(out[at + 2], 0x03);
      std::size_t length = std::size_t{out[at + 3]} << 8 | out[at + 4];
      records.push_back(length);
      at += 5 + length;
    }
    EXPECT_EQ(records, c.records);
  }
}

// The sequence number never wraps under one key: that would reuse a nonce.
TEST(RecordSealer, RefusesToSealPastTheLastSequenceNumber) {
  tls12_crypto_info_aes_gcm_128 keys = aes128Keys(UINT64_MAX - 2);
  auto sealer = RecordSealer::FromKeys(&keys);
  ASSERT_NE(sealer, nullptr);
  const unsigned char plain[40000] = {};
  std::vector<unsigned char> out(RecordSealer::SealedSize(sizeof plain));
  EXPECT_TRUE(sealer->Seal(RecordSealer::applicationData, plain, 16384, out.data()));
  EXPECT_TRUE(sealer->Seal(RecordSealer::applicationData, plain, 16384, out.data()));
  EXPECT_FALSE(sealer->Seal(RecordSealer::applicationData, plain, 1, out.data()));
}

}  // namespace
}  // namespace vorn::http
