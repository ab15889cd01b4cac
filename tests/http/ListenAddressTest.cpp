/*
 * Feeds joined addresses to SplitHostPort and checks its verdict, the host and port it writes on
 * success, and that a refusal leaves an error text. The table sets accepted forms beside near
 * misses, such as a missing bracket or a port one past the limit.
 */
#include <gtest/gtest.h>

#include "http/ListenAddress.h"

namespace vorn::http {
namespace {

struct SplitCase {
  std::string address;
  // The two fields below are compared only when this is true, so refused rows leave them empty.
  bool ok;
  std::string host;
  std::string port;
};

class SplitHostPortTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitHostPortTest, SplitsAsJoinedFromInterfaceAndPort) {
  const SplitCase& c = GetParam();
  HostPort out;
  std::string error;
  EXPECT_EQ(SplitHostPort(c.address, out, error), c.ok) << c.address << ": " << error;
  if (c.ok) {
    EXPECT_EQ(out.host, c.host);
    EXPECT_EQ(out.port, c.port);
  } else {
    EXPECT_FALSE(error.empty());
  }
}

// Brackets are stripped from an accepted host: `[::1]:8080` gives `::1` and `8080`. The port stays
// text, so a service name such as `http` comes back as written.
INSTANTIATE_TEST_SUITE_P(
    Addresses, SplitHostPortTest,
    testing::Values(SplitCase{":8080", true, "", "8080"},
                    SplitCase{"127.0.0.1:8080", true, "127.0.0.1", "8080"},
                    SplitCase{"[::1]:8080", true, "::1", "8080"},
                    SplitCase{"localhost:http", true, "localhost", "http"},
                    // An IPv6 address needs its brackets once a port is joined to it.
                    SplitCase{"::1:8080", false, "", ""}, SplitCase{"[::1]8080", false, "", ""},
                    SplitCase{"[::1:8080", false, "", ""}, SplitCase{"8080", false, "", ""},
                    SplitCase{"[::1]", false, "", ""}, SplitCase{"a]:80", false, "", ""},
                    SplitCase{":65535", true, "", "65535"}, SplitCase{":0", true, "", "0"},
                    // The resolver would fold these into some port; they are refused.
                    SplitCase{":65536", false, "", ""}, SplitCase{":70000", false, "", ""},
                    SplitCase{": 8080", false, "", ""}, SplitCase{":8080 ", false, "", ""},
                    SplitCase{":-1", false, "", ""}, SplitCase{":", false, "", ""},
                    SplitCase{":0000000080", false, "", ""}));

}  // namespace
}  // namespace vorn::http
