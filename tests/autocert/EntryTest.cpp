/*
 * Feeds ParseEntry a table of cache entry texts, built from freshly made keys and certificates,
 * and checks whether each counts as valid, absent or an error. The texts are functions, run inside
 * the test, so that keys and certificates are not made while the table is being built. A last test
 * goes the other way and checks the PEM blocks EncodeEntry writes, with both the project's decoder
 * and OpenSSL's. Validity periods are set relative to one moment taken at program start.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <string>

#include "autocert/Entry.h"
#include "autocert/Keys.h"
#include "autocert/Pem.h"

namespace vorn::autocert {
namespace {

using namespace std::chrono_literals;

const std::string host = "node.example.com";

// A leaf for `name` with `key`, valid from `from` to `to` (or to `toText`, an ASN.1 time, when
// given), signed by `signer` (itself when null).
std::string makeCertificate(EVP_PKEY* key, const std::string& name, SystemClock::time_point from,
                            SystemClock::time_point to, EVP_PKEY* signer = nullptr,
                            const char* toText = nullptr) {
  X509* cert = X509_new();
  // Extensions, and so the alternative name added below, exist only in version 3 certificates.
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  ASN1_TIME_set(X509_getm_notBefore(cert), SystemClock::to_time_t(from));
  ASN1_TIME_set(X509_getm_notAfter(cert), SystemClock::to_time_t(to));
  // Replaces the end set just before. A system clock that counts nanoseconds in 64 bits ends in
  // the year 2262, so a later date can be given only as text.
  if (toText != nullptr) ASN1_TIME_set_string(X509_getm_notAfter(cert), toText);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // The issuer name is the subject's own whoever signs; a separate signer changes the signature
  // only.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key);
  std::string san = "DNS:" + name;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  // X509_add_ext puts a copy into the certificate, so the original still has to be freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers all the fields set above; a later change would
  // make it invalid.
  X509_sign(cert, signer != nullptr ? signer : key, EVP_sha256());
  // A null pointer makes i2d_X509 allocate the buffer itself, which is then freed with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int length = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

std::string pkcs8Pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // Without a cipher the key is written unencrypted, in the generic PRIVATE KEY form instead of
  // the EC or RSA one that EncodeEntry uses.
  PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  // The data lies in the BIO's own memory and must be copied before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return out;
}

// Keys are made once: RSA generation is slow enough to matter over a table.
struct Keys {
  KeyPtr ecdsa = GenerateKey(KeyType::Ecdsa);
  // Serves as the issuer's key in one case and as the key that does not match in another.
  KeyPtr otherEcdsa = GenerateKey(KeyType::Ecdsa);
  KeyPtr rsa = GenerateKey(KeyType::Rsa);
};
const Keys& keys() {
  // Made at the first call, so a run that needs no key does not wait for RSA generation.
  static const Keys k;
  return k;
}

struct EntryCase {
  std::string label;
  std::function<std::string()> text;
  // Nothing here asks for a challenge entry, which takes a key of either type.
  std::optional<KeyType> type;
  EntryStatus expected;
};

// Taken at program start, while the test parses with the time of its own run. The nearest limits
// in the table are one hour away, so the cases hold as long as the run is shorter than that.
const auto now = SystemClock::now();
const auto dayAgo = now - 24h;
const auto inAMonth = now + 24h * 30;

std::string ecdsaEntry() {
  EVP_PKEY* key = keys().ecdsa.get();
  return EncodeEntry(key, {makeCertificate(key, host, dayAgo, inAMonth)});
}

// Almost everything wrong with an entry makes it absent: the wrong key type, host or date, a
// missing or broken certificate, the wrong order, even one newline after the last block. Only a
// private key block that cannot be read is an error. Each failing case spoils one thing in an
// otherwise good entry, so its result can be traced to that rule.
std::vector<EntryCase> cases() {
  return {
      {"EcdsaEntry", ecdsaEntry, KeyType::Ecdsa, EntryStatus::Valid},
      {"EcdsaEntryTakenAsChallenge", ecdsaEntry, std::nullopt, EntryStatus::Valid},
      {"EcdsaEntryAskedAsRsa", ecdsaEntry, KeyType::Rsa, EntryStatus::Absent},
      {"RsaEntry",
       [] {
         EVP_PKEY* key = keys().rsa.get();
         return EncodeEntry(key, {makeCertificate(key, host, dayAgo, inAMonth)});
       },
       KeyType::Rsa, EntryStatus::Valid},
      {"ChainWithIssuer",
       [] {
         EVP_PKEY* key = keys().ecdsa.get();
         EVP_PKEY* issuer = keys().otherEcdsa.get();
         // The leaf comes first and its issuer after it. The issuer's certificate has another name
         // and key, so the host and key checks must apply to the leaf alone.
         return EncodeEntry(key, {makeCertificate(key, host, dayAgo, inAMonth, issuer),
                                  makeCertificate(issuer, "Test CA", dayAgo, inAMonth)});
       },
       KeyType::Ecdsa, EntryStatus::Valid},
      {"Pkcs8Key",
       [] {
         EVP_PKEY* key = keys().ecdsa.get();
         return pkcs8Pem(key) +
                EncodePem("CERTIFICATE", makeCertificate(key, host, dayAgo, inAMonth));
       },
       KeyType::Ecdsa, EntryStatus::Valid},
      // "No well-defined expiration" (RFC 5280), beyond what the clock holds.
      {"ValidUntil9999",
       [] {
         EVP_PKEY* key = keys().ecdsa.get();
         return EncodeEntry(
             key, {makeCertificate(key, host, dayAgo, inAMonth, nullptr, "99991231235959Z")});
       },
       KeyType::Ecdsa, EntryStatus::Valid},
      {"Expired",
       [] {
         EVP_PKEY* key = keys().ecdsa.get();
         return EncodeEntry(key, {makeCertificate(key, host, now - 48h, now - 1h)});
       },
       KeyType::Ecdsa, EntryStatus::Absent},
      {"NotYetValid",
       [] {
         EVP_PKEY* key = keys().ecdsa.get();
         return EncodeEntry(key, {makeCertificate(key, host, now + 1h, inAMonth)});
       },
       KeyType::Ecdsa, EntryStatus::Absent},
      {"OtherHost",
       [] {
         EVP_PKEY* key = keys().ecdsa.get();
         return EncodeEntry(key, {makeCertificate(key, "other.example.com", dayAgo, inAMonth)});
       },
       KeyType::Ecdsa, EntryStatus::Absent},
      {"KeyOfAnotherCertificate",
       [] {
         // The certificate is sound in itself, with the right host and dates; it just holds the
         // public key of otherEcdsa, while the entry starts with the key ecdsa.
         return EncodeEntry(keys().ecdsa.get(),
                            {makeCertificate(keys().otherEcdsa.get(), host, dayAgo, inAMonth)});
       },
       KeyType::Ecdsa, EntryStatus::Absent},
      {"KeyOnly", [] { return EncodeEntry(keys().ecdsa.get(), {}); }, KeyType::Ecdsa,
       EntryStatus::Absent},
      {"TextAfterLastBlock", [] { return ecdsaEntry() + "\n"; }, KeyType::Ecdsa,
       EntryStatus::Absent},
      {"CertificateFirst",
       [] {
         EVP_PKEY* key = keys().ecdsa.get();
         std::string cert = makeCertificate(key, host, dayAgo, inAMonth);
         // The same two blocks as in EcdsaEntry, only swapped: the key has to come first.
         return EncodePem("CERTIFICATE", cert) + PrivateKeyPem(key);
       },
       KeyType::Ecdsa, EntryStatus::Absent},
      {"Empty", [] { return std::string(); }, KeyType::Ecdsa, EntryStatus::Absent},
      {"BrokenCertificate",
       [] { return PrivateKeyPem(keys().ecdsa.get()) + EncodePem("CERTIFICATE", "not der"); },
       KeyType::Ecdsa, EntryStatus::Absent},
      {"UnreadableKey",
       [] {
         return EncodePem("EC PRIVATE KEY", "garbage") +
                EncodePem("CERTIFICATE",
                          makeCertificate(keys().ecdsa.get(), host, dayAgo, inAMonth));
       },
       KeyType::Ecdsa, EntryStatus::Error},
  };
}

class EntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(EntryTest, ReadsByTheCacheRules) {
  const EntryCase& c = GetParam();
  EntryRead read = ParseEntry(c.text(), host, c.type, SystemClock::now());
  EXPECT_EQ(read.status, c.expected) << read.error;
  // The entry's fields are looked at only for a valid result. For ValidUntil9999 the check on
  // notAfter also catches a date that wrapped round into the past when it was converted to the
  // clock's range.
  if (read.status == EntryStatus::Valid) {
    EXPECT_TRUE(read.entry.certificate);
    EXPECT_LE(read.entry.notBefore, SystemClock::now());
    EXPECT_GT(read.entry.notAfter, SystemClock::now());
  }
}

// The labels become test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Entries, EntryTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.label; });

TEST(EntryEncodingTest, KeysAreWrittenInTheirOwnForms) {
  for (auto [key, type] : {std::pair{keys().ecdsa.get(), std::string("EC PRIVATE KEY")},
                           std::pair{keys().rsa.get(), std::string("RSA PRIVATE KEY")}}) {
    std::string text = EncodeEntry(key, {makeCertificate(key, host, dayAgo, inAMonth)});
    std::string_view rest = text;
    // DecodePem takes rest by reference and moves it past the block it returns. Two calls and an
    // empty remainder therefore prove that the text is exactly two blocks with nothing after them.
    auto first = DecodePem(rest);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, type);
    auto second = DecodePem(rest);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->type, "CERTIFICATE");
    EXPECT_TRUE(rest.empty());
    // OpenSSL's own reader takes the same text.
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    EVP_PKEY* parsed = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(parsed, nullptr);
    // Only 1 means equal; EVP_PKEY_eq has 0 and negative results for keys that differ or cannot be
    // compared.
    EXPECT_EQ(EVP_PKEY_eq(parsed, key), 1);
    EVP_PKEY_free(parsed);
  }
}

}  // namespace
}  // namespace vorn::autocert
