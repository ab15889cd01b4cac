#pragma once

#include <string>

namespace vorn::test {

// A self-signed certificate made at test time.
struct TestCertificate {
  std::string certPem;
  std::string keyPem;
};

// An ECDSA P-256 certificate for the DNS name (and 127.0.0.1 and ::1), valid
// from an hour ago for a day.
TestCertificate MakeSelfSigned(const std::string& dnsName);

// Writes text to a file; throws on failure.
void WriteFile(const std::string& path, const std::string& text);

}  // namespace vorn::test
