#include <gtest/gtest.h>

#include "acme/PemChain.h"
#include "support/TestCertificates.h"

namespace vorn::acme {
namespace {

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(SplitPemChain, CountsBlocksAndRefusesEverythingElse) {
  const std::string cert = test::MakeSelfSigned("a.test").certPem;
  const std::string key = test::MakeSelfSigned("a.test").keyPem;
  std::string crlf;
  for (char c : cert) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // A block whose base64 body is damaged in its middle.
  std::string damaged = cert;
  damaged[damaged.size() / 2] = '*';
  struct Case {
    std::string name;
    std::string pem;
    std::size_t certificates;  // 0: refused
  };
  const Case cases[] = {
      {"one", cert, 1},
      {"five", repeat(cert, 5), 5},
      {"six", repeat(cert, 6), 0},
      {"blank lines around", "\n\n" + cert + "\n" + cert + "\n\n", 2},
      {"CRLF line ends", crlf + crlf, 2},
      {"empty", "", 0},
      {"white space only", " \n\t\r\n", 0},
      {"text before", "Chain:\n" + cert, 0},
      {"text after", cert + "trailer\n", 0},
      {"a key block", cert + key, 0},
      {"damaged body", damaged, 0},
      {"unfinished block", cert.substr(0, cert.size() - 10), 0},
  };
  for (const auto& c : cases) {
    PemChain chain = SplitPemChain(c.pem);
    EXPECT_EQ(chain.der.size(), c.certificates) << c.name;
    EXPECT_EQ(chain.error.empty(), c.certificates > 0) << c.name << ": " << chain.error;
  }
  // The DER bytes are the certificates' own, leaf first.
  const std::string other = test::MakeSelfSigned("b.test").certPem;
  PemChain chain = SplitPemChain(cert + other);
  ASSERT_EQ(chain.der.size(), 2U);
  EXPECT_NE(chain.der[0], chain.der[1]);
  EXPECT_EQ(SplitPemChain(cert).der[0], chain.der[0]);
}

TEST(SplitPemChain, ByteLimitCountsTheWholeText) {
  const std::string cert = test::MakeSelfSigned("a.test").certPem;
  std::string atLimit = cert + std::string(MaxChainBytes - cert.size(), '\n');
  ASSERT_EQ(atLimit.size(), MaxChainBytes);
  EXPECT_EQ(SplitPemChain(atLimit).der.size(), 1U);
  PemChain over = SplitPemChain(atLimit + "\n");
  EXPECT_TRUE(over.der.empty());
  EXPECT_NE(over.error.find("5401755"), std::string::npos) << over.error;
}

}  // namespace
}  // namespace vorn::acme
