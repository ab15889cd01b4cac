// A failed renewal retried end to end: the certificate manager serves an in-process TLS server
// and obtains its certificates from Pebble on loopback, with the wait after a failed renewal
// shortened from 30 to 60 minutes to a few seconds.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "acme/AcmeClient.h"
#include "autocert/Manager.h"
#include "http/Router.h"
#include "http/Server.h"
#include "http/Tls.h"
#include "httpclient/Client.h"
#include "support/Pebble.h"
#include "support/TestSupport.h"

namespace vorn::autocert {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string host = "node.test";

// The SHA-256 fingerprint of the certificate an ECDSA-capable TLS 1.2 client gets; "" when its
// handshake fails.
std::string servedFingerprint(unsigned short port) {
  return test::RunCommand("echo | timeout 30 openssl s_client -connect 127.0.0.1:" +
                          std::to_string(port) + " -servername " + host +
                          " -tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256 2>/dev/null"
                          " | openssl x509 -noout -fingerprint -sha256 2>/dev/null");
}

// The process log (standard error) goes to a file while the object lives.
class LogCapture {
 public:
  explicit LogCapture(std::string path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~LogCapture() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string Text() const { return test::ReadFile(path_); }

 private:
  std::string path_;
  int saved_ = -1;
};

// Polls `done` every 200 ms until it holds or `limit` has passed.
template <typename F>
bool waitFor(F done, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

TEST(RenewalRetryTest, FailedRenewalIsRetriedUntilTheAuthorityIsBackAndServedWithoutARestart) {
  const std::string dir = test::MakeTempDir();
  LogCapture log(dir + "/node.log");
  http::Router router;
  http::Server server(router, http::ServerSettings{});
  ASSERT_EQ(server.Listen("127.0.0.1:0"), "");

  // A 24-second lifetime: the renewal comes about 16 s after issuance.
  test::PebbleOptions options;
  options.validitySeconds = 24;
  options.tlsPort = server.Port();
  test::Pebble pebble(options);

  httpclient::Client http(httpclient::ClientOptions{pebble.CaFile(), "VORN-Node-test"});
  acme::AcmeClient acme(http, pebble.DirectoryUrl(), "VORN-Node-test");
  ManagerTiming timing;
  timing.renewalRetryDelay = [](double fraction) {
    return std::chrono::seconds(2 + static_cast<int>(fraction * 2));
  };
  Manager manager(acme, dir + "/certs", host, timing);
  auto tls = std::make_unique<http::TlsContext>(std::vector<std::string>{"http/1.1", "acme-tls/1"});
  tls->SetCertificateSelector(manager.Selector(), 5min);
  server.UseTls(std::move(tls));
  std::thread serving([&server] { server.Serve(); });

  const std::string first = servedFingerprint(server.Port());
  EXPECT_NE(first, "") << log.Text();
  const std::string stored = test::ReadFile(dir + "/certs/" + host);
  EXPECT_NE(stored, "");

  // The authority goes away before the renewal: it fails, and is retried, while the current
  // certificate stays in use.
  pebble.Stop();
  const std::string failed = "renewal of " + host + " failed";
  EXPECT_TRUE(waitFor([&] { return test::CountOf(log.Text(), failed) >= 2; }, 60s)) << log.Text();
  EXPECT_EQ(servedFingerprint(server.Port()), first);
  EXPECT_EQ(test::ReadFile(dir + "/certs/" + host), stored);

  // Back again (knowing nothing of the account): a later retry renews, and the new certificate
  // is served by the same server.
  ASSERT_TRUE(pebble.Restart());
  std::string renewed;
  EXPECT_TRUE(waitFor(
      [&] {
        renewed = servedFingerprint(server.Port());
        return !renewed.empty() && renewed != first;
      },
      60s))
      << log.Text() << pebble.Log();
  EXPECT_NE(test::ReadFile(dir + "/certs/" + host), stored);

  server.Stop();
  serving.join();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace vorn::autocert
