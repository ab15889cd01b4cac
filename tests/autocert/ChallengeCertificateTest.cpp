/*
 * Checks the certificate that answers a challenge for one host. It is printed by the openssl
 * command, decoded through the OpenSSL library for the exact extension bytes and validity, and
 * passed through EncodeEntry and ParseEntry as a cache entry would be. A null key in the result
 * means that no certificate was made, so the tests look at the key before they use the DER bytes.
 */
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "autocert/ChallengeCertificate.h"
#include "autocert/Entry.h"
#include "autocert/Pem.h"
#include "support/TestCertificates.h"
#include "support/TestSupport.h"

namespace vorn::autocert {
namespace {

using namespace std::chrono_literals;

// The key authorization digest of the test: 32 bytes 0x00, 0x01, ..., 0x1f.
std::string digest() {
  // The first byte is zero, so the digest must travel with its length: read as a C string it would
  // be empty.
  std::string d;
  for (int i = 0; i < 32; ++i) d.push_back(static_cast<char>(i));
  return d;
}

TEST(ChallengeCertificateTest, OpenSslShowsEveryField) {
  ChallengeCertificate challenge =
      MakeChallengeCertificate("node.example.com", digest(), SystemClock::now());
  ASSERT_TRUE(challenge.key);
  std::string dir = test::MakeTempDir();
  std::string path = dir + "/challenge.pem";
  // The command reads PEM, while the certificate is made as DER. The file and its directory are
  // removed before the first check on the output, so a failed expectation leaves nothing behind.
  test::WriteFile(path, EncodePem("CERTIFICATE", challenge.der));
  std::string text =
      test::RunCommand("openssl x509 -noout -text -nameopt RFC2253 -in '" + path + "'");
  std::string dates = test::RunCommand(
      "openssl x509 -noout -startdate -enddate -dateopt iso_8601 -in '" + path + "'");
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());

  // Headings and values are matched together, with the line break and indentation between them, so
  // a value printed under another extension does not count.
  for (const char* expected : {
           "Serial Number: 1 (0x1)",
           "Issuer: CN=node.example.com",
           "Subject: CN=node.example.com",
           "Public Key Algorithm: id-ecPublicKey",
           "NIST CURVE: P-256",
           "X509v3 Key Usage: \n                Digital Signature, Key Encipherment",
           "X509v3 Extended Key Usage: \n                TLS Web Server Authentication",
           "X509v3 Basic Constraints: \n                CA:FALSE",
           "X509v3 Subject Alternative Name: \n                DNS:node.example.com\n",
           // The extension is critical; OpenSSL dumps its value, an OCTET STRING (04, then
           // the length 0x20, a blank) of the digest, as unprintable characters.
           "1.3.6.1.5.5.7.1.31: critical\n"
           "                . ..........",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin\n" << text;
  }
  // Only these extensions: key usage, extended key usage, basic constraints, the name and
  // the identifier.
  std::size_t extensions = 0;
  // The twelve blanks matter: they match the extension headings, but not the less indented line
  // that opens the list. Searching on from at + 1 finds the next heading without counting the same
  // one again.
  const std::string named = "\n            X509v3 ";
  for (std::size_t at = text.find(named); at != std::string::npos; at = text.find(named, at + 1)) {
    ++extensions;
  }
  EXPECT_EQ(extensions, 4u) << text;  // the fifth is named by its number

  // The identifier's value, byte for byte: OCTET STRING, 32 bytes, the digest.
  const auto* p = reinterpret_cast<const unsigned char*>(challenge.der.data());
  // d2i_X509 moves p past what it has read, which is why it gets a separate pointer and not the
  // string's own.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(challenge.der.size()));
  ASSERT_NE(cert, nullptr);
  // The 1 makes OpenSSL take the text as a dotted number only, not as a name.
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  // Starting at -1 includes the first extension; a negative result means there is none with this
  // identifier.
  int index = X509_get_ext_by_OBJ(cert, oid, -1);
  ASSERT_GE(index, 0);
  X509_EXTENSION* extension = X509_get_ext(cert, index);
  EXPECT_EQ(X509_EXTENSION_get_critical(extension), 1);
  // The value belongs to the extension, and so to cert. It is copied into bytes and not freed
  // here.
  ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
  std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                    static_cast<std::size_t>(ASN1_STRING_length(value)));
  // The explicit length 2 takes exactly the tag and the length byte; with the digest that makes 34
  // bytes.
  EXPECT_EQ(bytes, std::string("\x04\x20", 2) + digest());
  ASN1_OBJECT_free(oid);

  // Valid from now for 24 hours.
  ASN1_TIME* notBefore = X509_getm_notBefore(cert);
  ASN1_TIME* notAfter = X509_getm_notAfter(cert);
  int days = 0;
  int seconds = 0;
  // The difference comes split into whole days and remaining seconds, so 24 hours is 1 and 0, not
  // 0 and 86400.
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, notBefore, notAfter), 1);
  EXPECT_EQ(days, 1);
  EXPECT_EQ(seconds, 0);
  EXPECT_NE(dates.find("notBefore="), std::string::npos);
  X509_free(cert);
}

TEST(ChallengeCertificateTest, IsReadBackAsAChallengeEntry) {
  auto now = SystemClock::now();
  ChallengeCertificate challenge = MakeChallengeCertificate("node.example.com", digest(), now);
  ASSERT_TRUE(challenge.key);
  std::string text = EncodeEntry(challenge.key.get(), {challenge.der});
  // No key type is given, which is how a challenge entry is asked for. One second later is surely
  // inside the validity, although certificate times hold whole seconds only.
  EntryRead read = ParseEntry(text, "node.example.com", std::nullopt, now + 1s);
  EXPECT_EQ(read.status, EntryStatus::Valid) << read.error;
  EXPECT_EQ(ParseEntry(text, "other.example.com", std::nullopt, now + 1s).status,
            EntryStatus::Absent);
  // 25 hours is one hour past the end of the validity, so the same text now counts as absent, not
  // as an error.
  EXPECT_EQ(ParseEntry(text, "node.example.com", std::nullopt, now + 25h).status,
            EntryStatus::Absent);
}

TEST(ChallengeCertificateTest, RefusesADigestOfTheWrongLength) {
  // 31 and 33 are the neighbours of the one accepted length, 32, so a check for a minimum or a
  // maximum alone would fail here.
  for (std::size_t length : {0u, 31u, 33u, 64u}) {
    EXPECT_FALSE(
        MakeChallengeCertificate("node.example.com", std::string(length, 'x'), SystemClock::now())
            .key)
        << length;
  }
}

}  // namespace
}  // namespace vorn::autocert
