// The node in the automatic certificate mode, run as a process against Pebble, a real ACME
// test authority, on loopback; curl and openssl s_client are its TLS clients. The node is
// built with Pebble's directory URL and trust anchor (asan and tsan presets), so Pebble runs
// on that URL's fixed port, and these tests take turns (a ctest resource lock).

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Pebble.h"
#include "support/TestCertificates.h"
#include "support/TestSupport.h"

namespace vorn::test {
namespace {

using namespace std::chrono_literals;

// Runs a shell command; what it printed on standard output and error.
std::string runMerged(const std::string& command) {
  return RunCommand(command + " 2>&1");
}
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;

const std::string host = "node.test";
constexpr std::string_view directoryUrl = VORN_ACME_DIRECTORY_URL;

// The port of the directory URL the node was built with, when that is a loopback URL.
unsigned short pebblePort() {
  constexpr std::string_view prefix = "https://127.0.0.1:";
  if (!directoryUrl.starts_with(prefix)) return 0;
  std::string_view rest = directoryUrl.substr(prefix.size());
  return static_cast<unsigned short>(std::stoi(std::string(rest.substr(0, rest.find('/')))));
}

bool portFree(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

bool accepts(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

// What an openssl s_client handshake showed of the server.
struct Probe {
  bool ok = false;
  std::string output;
  std::string fingerprint;  // SHA-256 of the leaf, hex
  std::string keyType;      // "EC-256", "RSA-2048", ...
  std::string issuer;
  std::string protocol;  // negotiated ALPN protocol

  std::string Describe() const { return output; }
};

enum class Client { EcdsaTls12, Tls13Only };

// One handshake by openssl s_client. `serverName` empty: no server name sent.
Probe probe(unsigned short port, const std::string& serverName, Client client = Client::EcdsaTls12,
            const std::string& alpn = "") {
  std::string command =
      "echo | timeout 120 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
      (serverName.empty() ? " -noservername" : " -servername '" + serverName + "'");
  command += client == Client::EcdsaTls12
                 ? " -tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256"
                 : " -tls1_3";
  if (!alpn.empty()) command += " -alpn " + alpn;
  Probe p;
  p.output = runMerged(command);
  auto begin = p.output.find("-----BEGIN CERTIFICATE-----");
  auto end = p.output.find("-----END CERTIFICATE-----");
  if (begin == std::string::npos || end == std::string::npos ||
      p.output.find("Cipher is (NONE)") != std::string::npos) {
    return p;
  }
  std::string pem = p.output.substr(begin, end - begin + 26);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!cert) return p;
  p.ok = true;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(cert.get(), EVP_sha256(), digest, &length);
  static const char* hex = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    p.fingerprint.push_back(hex[digest[i] >> 4]);
    p.fingerprint.push_back(hex[digest[i] & 15]);
  }
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  p.keyType = std::string(EVP_PKEY_is_a(key, "RSA")  ? "RSA-"
                          : EVP_PKEY_is_a(key, "EC") ? "EC-"
                                                     : "?-") +
              std::to_string(EVP_PKEY_get_bits(key));
  char issuer[256] = {};
  X509_NAME_oneline(X509_get_issuer_name(cert.get()), issuer, sizeof issuer);
  p.issuer = issuer;
  auto alpnAt = p.output.find("ALPN protocol: ");
  if (alpnAt != std::string::npos) {
    p.protocol = p.output.substr(alpnAt + 15, p.output.find('\n', alpnAt) - alpnAt - 15);
  }
  return p;
}

// A cache entry made here with OpenSSL alone: a PKCS #8 key and a self-signed certificate
// for the host, valid from `from` to `to`.
struct MadeEntry {
  std::string text;
  std::string fingerprint;
};
MadeEntry makeEntry(bool rsa, std::chrono::system_clock::time_point from,
                    std::chrono::system_clock::time_point to) {
  EVP_PKEY* key = rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                      : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 42);
  ASN1_TIME_set(X509_getm_notBefore(cert), std::chrono::system_clock::to_time_t(from));
  ASN1_TIME_set(X509_getm_notAfter(cert), std::chrono::system_clock::to_time_t(to));
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key);
  X509_EXTENSION* ext =
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, ("DNS:" + host).c_str());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  MadeEntry made;
  made.text.assign(data, static_cast<std::size_t>(length));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  X509_digest(cert, EVP_sha256(), digest, &size);
  static const char* hex = "0123456789abcdef";
  for (unsigned int i = 0; i < size; ++i) {
    made.fingerprint.push_back(hex[digest[i] >> 4]);
    made.fingerprint.push_back(hex[digest[i] & 15]);
  }
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return made;
}

std::string accountKeyPem() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

class AutocertNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (pebblePort() == 0) GTEST_SKIP() << "the node is built for a CA off loopback";
    if (!portFree(pebblePort())) GTEST_SKIP() << "port " << pebblePort() << " is taken";
    workDir_ = MakeTempDir();
    port_ = FreePort();
  }
  void TearDown() override {
    node_.reset();
    pebble_.reset();
    std::error_code ignored;
    if (!workDir_.empty()) std::filesystem::remove_all(workDir_, ignored);
  }

  // `validitySeconds` 0: Pebble's default lifetime; `nonceReject` -1: Pebble's default share.
  void startPebble(long validitySeconds = 0, int nonceReject = 0) {
    PebbleOptions options;
    options.validitySeconds = validitySeconds;
    options.nonceReject = nonceReject;
    options.port = pebblePort();
    options.caFile = VORN_ACME_CA_FILE;
    options.tlsPort = port_;
    pebble_ = std::make_unique<Pebble>(options);
  }

  // Pebble's root, which signed the intermediate of what it issues.
  std::string pebbleRoot() {
    std::string path = workDir_ + "/pebble-root.pem";
    runMerged("curl -sS --cacert '" + pebble_->CaFile() + "' -o '" + path + "' " +
              pebble_->ManagementUrl() + "/roots/0");
    return path;
  }

  void startNode(const NodeLimits& limits = {}) {
    node_.reset();
    node_ = std::make_unique<NodeProcess>(
        std::map<std::string, std::string>{{"SSL", "true"},
                                           {"HOST", host},
                                           {"INTERFACE", "127.0.0.1"},
                                           {"PORT", std::to_string(port_)}},
        workDir_, limits);
    ASSERT_TRUE(node_->WaitForLog("started.", 20s)) << node_->Log();
    auto deadline = Clock::now() + 20s;
    while (!accepts(port_) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(accepts(port_)) << node_->Log();
  }

  std::string certs(const std::string& name = "") const {
    return workDir_ + "/certs" + (name.empty() ? "" : "/" + name);
  }

  // Pebble's requests so far, one line each.
  std::size_t caRequests() const { return CountOf(pebble_->Log(), "-> calling handler()"); }
  // The certificates Pebble has issued so far. Counted from its issuance lines, not from the
  // finalize requests: with rejected nonces on, a finalization that got badNonce is sent again.
  std::size_t certificatesIssued() const {
    return CountOf(pebble_->Log(), "Issued certificate serial");
  }

  // Waits until the log holds the text, at most the time given.
  bool logShows(std::string_view text, std::chrono::seconds limit = 10s) {
    return node_->WaitForLog(text, limit);
  }

  std::string workDir_;
  unsigned short port_ = 0;
  std::unique_ptr<Pebble> pebble_;
  std::unique_ptr<NodeProcess> node_;
};

mode_t modeOf(const std::string& path) {
  struct stat st = {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(AutocertNodeTest, FirstHandshakeIssuesEachKeyTypeAndARestartServesThemFromTheCache) {
  // Pebble's default share of rejected nonces (5%) stays on: the client must cope.
  startPebble(0, -1);
  startNode();
  std::string root = pebbleRoot();

  Probe ecdsa = probe(port_, host, Client::EcdsaTls12);
  ASSERT_TRUE(ecdsa.ok) << ecdsa.Describe() << node_->Log() << pebble_->Log();
  EXPECT_EQ(ecdsa.keyType, "EC-256");
  EXPECT_THAT(ecdsa.issuer, HasSubstr("Pebble"));
  Probe rsa = probe(port_, host, Client::Tls13Only);
  ASSERT_TRUE(rsa.ok) << rsa.Describe() << node_->Log();
  EXPECT_EQ(rsa.keyType, "RSA-2048");
  EXPECT_NE(rsa.fingerprint, ecdsa.fingerprint);
  EXPECT_EQ(certificatesIssued(), 2u);

  // The same certificates for capitals, and a chain that curl verifies up to Pebble's root,
  // over HTTP/1.1 although the client offers HTTP/2 first.
  EXPECT_EQ(probe(port_, "NODE.Test", Client::EcdsaTls12).fingerprint, ecdsa.fingerprint);
  for (const char* tls : {"--tlsv1.2 --tls-max 1.2", "--tlsv1.3"}) {
    std::string out =
        runMerged("curl -sS --http2 " + std::string(tls) + " --cacert '" + root + "' --resolve " +
                  host + ":" + std::to_string(port_) +
                  ":127.0.0.1 -o /dev/null -w '%{http_code} %{http_version}' https://" + host +
                  ":" + std::to_string(port_) + "/download?ckSize=1");
    EXPECT_EQ(out, "200 1.1") << tls;
  }
  EXPECT_EQ(certificatesIssued(), 2u);

  // The cache: one private directory, private files, the key block first.
  EXPECT_EQ(modeOf(certs()), 0700u);
  for (const auto& [name, keyBlock] : std::vector<std::pair<std::string, std::string>>{
           {host, "-----BEGIN EC PRIVATE KEY-----"},
           {host + "+rsa", "-----BEGIN RSA PRIVATE KEY-----"},
           {"acme_account+key", "-----BEGIN EC PRIVATE KEY-----"}}) {
    EXPECT_EQ(modeOf(certs(name)), 0600u) << name;
    std::string text = ReadFile(certs(name));
    EXPECT_TRUE(text.starts_with(keyBlock)) << name;
  }
  EXPECT_EQ(CountOf(ReadFile(certs(host)), "-----BEGIN CERTIFICATE-----"),
            2u);  // leaf, intermediate
  // Challenge certificates live only while their validation runs.
  auto deadline = Clock::now() + 10s;
  while (std::filesystem::exists(certs(host + "+token")) && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(std::filesystem::exists(certs(host + "+token")));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(certs()),
                          std::filesystem::directory_iterator()),
            3);

  // A restarted node serves what it stored, with the authority gone.
  pebble_->Stop();
  startNode();
  EXPECT_EQ(probe(port_, host, Client::EcdsaTls12).fingerprint, ecdsa.fingerprint);
  EXPECT_EQ(probe(port_, host, Client::Tls13Only).fingerprint, rsa.fingerprint);
}

TEST_F(AutocertNodeTest, ConcurrentFirstHandshakesCauseOneIssuance) {
  startPebble();
  startNode();
  std::vector<std::future<Probe>> probes;
  for (int i = 0; i < 3; ++i) {
    probes.push_back(std::async(std::launch::async, [this] { return probe(port_, host); }));
  }
  std::vector<Probe> results;
  for (auto& p : probes) results.push_back(p.get());
  for (const auto& p : results) {
    ASSERT_TRUE(p.ok) << p.Describe() << node_->Log();
    EXPECT_EQ(p.fingerprint, results.front().fingerprint);
  }
  EXPECT_EQ(certificatesIssued(), 1u) << pebble_->Log();
}

TEST_F(AutocertNodeTest, ExpiredCachedEntryIsIssuedAnewWithANewKey) {
  auto now = std::chrono::system_clock::now();
  MadeEntry expired = makeEntry(false, now - 48h, now - 1h);
  std::filesystem::create_directory(certs());
  WriteFile(certs(host), expired.text);
  std::string oldKey = expired.text.substr(0, expired.text.find("-----END"));
  startPebble();
  startNode();
  Probe served = probe(port_, host);
  ASSERT_TRUE(served.ok) << served.Describe() << node_->Log();
  EXPECT_NE(served.fingerprint, expired.fingerprint);
  EXPECT_THAT(served.issuer, HasSubstr("Pebble"));
  EXPECT_EQ(certificatesIssued(), 1u);
  std::string stored = ReadFile(certs(host));
  EXPECT_TRUE(stored.starts_with("-----BEGIN EC PRIVATE KEY-----"));
  EXPECT_EQ(stored.find(oldKey), std::string::npos);
}

struct Refusal {
  std::string label;
  std::string serverName;  // "" : none sent
  std::string alpn;
  std::string reason;  // in the node's handshake error line
};

TEST_F(AutocertNodeTest, RefusedHandshakesNeverReachTheAuthority) {
  startPebble();
  startNode();
  std::size_t before = caRequests();
  const std::vector<Refusal> refusals = {
      {"other host", "other.test", "", "not allowed"},
      {"no server name", "", "", "missing server name"},
      {"single label", "localhost", "", "too few labels"},
      {"underscore", "my_node.test", "", "invalid character"},
      {"challenge without validation", host, "acme-tls/1", "no challenge certificate"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.label);
    Probe p = probe(port_, r.serverName, Client::EcdsaTls12, r.alpn);
    EXPECT_FALSE(p.ok) << p.Describe();
    EXPECT_THAT(p.output, HasSubstr("alert internal error"));
    EXPECT_TRUE(logShows(r.reason)) << node_->Log();
  }
  EXPECT_THAT(node_->Log(), HasSubstr("http: TLS handshake error from 127.0.0.1:"));
  EXPECT_EQ(caRequests(), before) << pebble_->Log();
  EXPECT_FALSE(std::filesystem::exists(certs()));
}

// A listener on the authority's port that accepts connections and never answers.
class SilentAuthority {
 public:
  explicit SilentAuthority(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0) {
      throw std::runtime_error("cannot listen");
    }
    thread_ = std::thread([this] {
      // Bounded by the stop flag, checked every 50 ms.
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) {
          int client = ::accept(fd_, nullptr, nullptr);
          if (client >= 0) {
            clients_.push_back(client);
            ++accepted_;
          }
        }
      }
    });
  }
  ~SilentAuthority() {
    stop_ = true;
    thread_.join();
    for (int c : clients_) ::close(c);
    ::close(fd_);
  }
  int Accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> clients_;
  std::thread thread_;
};

TEST_F(AutocertNodeTest, UnreachableAuthorityFailsTheHandshakeAndHoldsOffWhileOthersAreServed) {
  // An RSA certificate in the cache serves TLS 1.3-only clients throughout.
  auto now = std::chrono::system_clock::now();
  MadeEntry cached = makeEntry(true, now - 1h, now + 24h * 30);
  std::filesystem::create_directory(certs());
  WriteFile(certs(host + "+rsa"), cached.text);
  SilentAuthority authority(pebblePort());
  startNode();

  auto waiting = std::async(std::launch::async, [this] { return probe(port_, host); });
  // While that handshake waits for the authority, downloads over the cached certificate go on.
  for (int i = 0; i < 3; ++i) {
    std::string out =
        runMerged("curl -sSk --tlsv1.3 --resolve " + host + ":" + std::to_string(port_) +
                  ":127.0.0.1 -o /dev/null -w '%{http_code}' https://" + host + ":" +
                  std::to_string(port_) + "/download?ckSize=16");
    EXPECT_EQ(out, "200");
  }
  EXPECT_EQ(probe(port_, host, Client::Tls13Only).fingerprint, cached.fingerprint);
  Probe failed = waiting.get();
  EXPECT_FALSE(failed.ok) << failed.Describe();
  EXPECT_THAT(failed.output, HasSubstr("alert internal error"));
  int contacts = authority.Accepted();
  EXPECT_GE(contacts, 1);

  // Within the next minute the entry fails at once, without another attempt.
  Probe held = probe(port_, host);
  EXPECT_FALSE(held.ok);
  EXPECT_EQ(authority.Accepted(), contacts);
  EXPECT_EQ(CountOf(node_->Log(), "TLS handshake error"), 2u) << node_->Log();
}

TEST_F(AutocertNodeTest, ShortLivedCertificateIsRenewedWithoutARestart) {
  // A 24-second lifetime: renewal 8 s before the end, plus at most 0.8 s.
  startPebble(24);
  startNode();
  Probe first = probe(port_, host);
  ASSERT_TRUE(first.ok) << first.Describe() << node_->Log();
  std::string stored = ReadFile(certs(host));
  Probe later;
  auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(1s);
    later = probe(port_, host);
    if (later.ok && later.fingerprint != first.fingerprint) break;
  }
  ASSERT_TRUE(later.ok) << later.Describe();
  EXPECT_NE(later.fingerprint, first.fingerprint) << node_->Log();
  EXPECT_THAT(later.issuer, HasSubstr("Pebble"));
  EXPECT_NE(ReadFile(certs(host)), stored);
  EXPECT_GE(certificatesIssued(), 2u);
}

TEST_F(AutocertNodeTest, ReadOnlyCacheWithAnAccountKeyServesWhileRenewalsFail) {
  std::filesystem::create_directory(certs());
  WriteFile(certs("acme_account+key"), accountKeyPem());
  startPebble(24);
  NodeLimits limits;
  limits.readOnlyDirs = {"certs"};
  startNode(limits);
  if (auto status = node_->WaitForExit(500ms); status && *status == 126) {
    GTEST_SKIP() << "no right to make a read-only mount";
  }
  Probe first = probe(port_, host);
  ASSERT_TRUE(first.ok) << first.Describe() << node_->Log();
  EXPECT_FALSE(std::filesystem::exists(certs(host)));
  // The renewal (after about 16 s) obtains a certificate that cannot be stored, so it is
  // dropped, and the current one stays in use.
  ASSERT_TRUE(logShows("renewal of " + host + " failed", 60s)) << node_->Log();
  EXPECT_GE(certificatesIssued(), 2u);
  EXPECT_EQ(probe(port_, host).fingerprint, first.fingerprint);
}

TEST_F(AutocertNodeTest, ReadOnlyCacheWithoutAnAccountKeyFailsEveryIssuance) {
  std::filesystem::create_directory(certs());
  startPebble();
  NodeLimits limits;
  limits.readOnlyDirs = {"certs"};
  startNode(limits);
  if (auto status = node_->WaitForExit(500ms); status && *status == 126) {
    GTEST_SKIP() << "no right to make a read-only mount";
  }
  std::size_t before = caRequests();
  Probe p = probe(port_, host);
  EXPECT_FALSE(p.ok);
  EXPECT_TRUE(logShows("Read-only file system")) << node_->Log();
  EXPECT_EQ(caRequests(), before);
}

}  // namespace
}  // namespace vorn::test
