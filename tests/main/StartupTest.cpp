// The node binary run as a child process: its start-up sequence, the fatal
// lines, the listening address, the transport modes and the ".env" preload.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestCertificates.h"
#include "support/TestSupport.h"

namespace vorn::test {
namespace {

using Environment = std::map<std::string, std::string>;
using testing::ElementsAre;
using testing::HasSubstr;

const std::string loading = "Loading environment";
const std::string noEnvFile = "No .env file found";
const std::string hostMissing = "Error: Environment variable HOST not set.";
const std::string portMissing = "Error: Environment variable PORT not set.";

std::string startupLine(bool debug, const std::string& host, const std::string& interface,
                        const std::string& port, bool ssl) {
  return "VORN Node v0.12 started. Debug: " + std::string(debug ? "true" : "false") +
         ", host: " + host + ", interface: " + interface + ":" + port +
         ", ssl: " + (ssl ? "true" : "false");
}

// The start-up line of a node in plain mode with only PORT (and INTERFACE) set.
std::string plainStartupLine(unsigned short port, const std::string& interface = "") {
  return startupLine(false, "", interface, std::to_string(port), false);
}

// Sends one GET and reads its response. The start-up line is written before
// the listening socket opens, so a refused connection is tried again until
// the time runs out.
std::optional<HttpResponse> get(const std::string& host, unsigned short port,
                                const std::string& target, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    RawClient client(host, port);
    if (client.Connected()) {
      if (!client.Send("GET " + target + " HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n")) {
        return std::nullopt;
      }
      return client.ReadResponse(false, limit);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

// Whether a download of one chunk is served over this address.
bool servesDownload(const std::string& host, unsigned short port) {
  auto response = get(host, port, "/download?ckSize=1");
  return response && response->status == 200 && response->complete &&
         response->body.size() == (1U << 20);
}

// The local port of a connected client socket.
unsigned short localPort(const RawClient& client) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(client.Fd(), reinterpret_cast<sockaddr*>(&address), &length);
  return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// "IPv4" or "IPv6", for the names of tests run on both loopback addresses.
std::string familyName(const testing::TestParamInfo<std::string>& info) {
  return info.param.find(':') != std::string::npos ? "IPv6" : "IPv4";
}

// Runs a node that is expected to stop by itself; its exit status, or nothing.
std::optional<int> exitStatus(NodeProcess& node) {
  return node.WaitForExit(20s);
}

// ---------------------------------------------------------------------------
// Start-up sequence and log format

TEST(StartupSequence, LogsLoadingThenNoEnvFileThenTheStartupLine) {
  unsigned short port = FreePort();
  NodeProcess node({{"PORT", std::to_string(port)}});
  ASSERT_TRUE(servesDownload("127.0.0.1", port)) << node.Log();
  EXPECT_THAT(node.LogTexts(), ElementsAre(loading, noEnvFile, plainStartupLine(port)));

  // Local date and time, a blank, the text: no level, no other prefix.
  const auto linePattern =
      testing::MatchesRegex(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [^ ].*)");
  std::istringstream lines(node.Log());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_THAT(line, linePattern);
  }
  EXPECT_EQ(count, 3);
  EXPECT_TRUE(node.Log().ends_with("\n"));
}

// Configurations that stop before the start-up line: the log holds exactly
// the two loading lines and the one fatal line.
struct FatalCase {
  std::string name;
  Environment environment;
  std::string fatal;
};

// Tests are listed under the case's name rather than its bytes.
void PrintTo(const FatalCase& c, std::ostream* out) {
  *out << c.name;
}

class ConfigurationFatal : public testing::TestWithParam<FatalCase> {};

TEST_P(ConfigurationFatal, LogsOnlyTheFatalLineAndExitsWithStatusOne) {
  NodeProcess node(GetParam().environment);
  EXPECT_EQ(exitStatus(node), 1) << node.Log();
  EXPECT_THAT(node.LogTexts(), ElementsAre(loading, noEnvFile, GetParam().fatal));
}

INSTANTIATE_TEST_SUITE_P(
    Node, ConfigurationFatal,
    testing::Values(FatalCase{"NothingSet", {}, portMissing},
                    FatalCase{"PortEmpty", {{"PORT", ""}, {"HOST", "h"}}, portMissing},
                    FatalCase{"SslWithoutHost", {{"SSL", "true"}, {"PORT", "8443"}}, hostMissing},
                    FatalCase{"SslWithoutHostOrPort", {{"SSL", "true"}}, hostMissing},
                    FatalCase{"SslWithEmptyHostAndBothFiles",
                              {{"SSL", "true"},
                               {"HOST", ""},
                               {"PORT", "8443"},
                               {"TLS_CERT_FILE", "/nonexistent/cert.pem"},
                               {"TLS_KEY_FILE", "/nonexistent/key.pem"}},
                              hostMissing},
                    FatalCase{
                        "SslOnWithHostButNoPort", {{"SSL", "true"}, {"HOST", "h"}}, portMissing}),
    [](const auto& info) { return info.param.name; });

// Configurations that start: the start-up line shows the settings exactly as
// read, and the node serves plain HTTP.
struct PlainStartCase {
  std::string name;
  Environment environment;  // PORT is added
  bool debug;
  std::string host;
  std::string interface;
};

// Tests are listed under the case's name rather than its bytes.
void PrintTo(const PlainStartCase& c, std::ostream* out) {
  *out << c.name;
}

class PlainStart : public testing::TestWithParam<PlainStartCase> {};

TEST_P(PlainStart, ShowsTheSettingsAndServesPlainHttp) {
  const auto& c = GetParam();
  unsigned short port = FreePort();
  Environment environment = c.environment;
  environment["PORT"] = std::to_string(port);
  NodeProcess node(environment);
  ASSERT_TRUE(servesDownload("127.0.0.1", port)) << node.Log();
  auto texts = node.LogTexts();
  ASSERT_GE(texts.size(), 3U) << node.Log();
  EXPECT_EQ(texts[2], startupLine(c.debug, c.host, c.interface, std::to_string(port), false));
  // Certificate files are not touched in plain mode, so their (nonexistent)
  // paths never show up in the log.
  EXPECT_THAT(node.Log(), testing::Not(HasSubstr("nonexistent"))) << node.Log();
}

INSTANTIATE_TEST_SUITE_P(
    Node, PlainStart,
    testing::Values(PlainStartCase{"OnlyPort", {}, false, "", ""},
                    PlainStartCase{"DebugCapitalisedIsOff", {{"DEBUG", "True"}}, false, "", ""},
                    PlainStartCase{"DebugOneIsOff", {{"DEBUG", "1"}}, false, "", ""},
                    PlainStartCase{"DebugOn", {{"DEBUG", "true"}}, true, "", ""},
                    PlainStartCase{
                        "SslCapitalisedIsOffSoHostMayBeEmpty", {{"SSL", "TRUE"}}, false, "", ""},
                    PlainStartCase{"HostAndInterfaceShownAsSet",
                                   {{"HOST", "Node.Example.org"}, {"INTERFACE", "127.0.0.1"}},
                                   false,
                                   "Node.Example.org",
                                   "127.0.0.1"},
                    PlainStartCase{"SslOffWithBothCertificateFiles",
                                   {{"TLS_CERT_FILE", "/nonexistent/cert.pem"},
                                    {"TLS_KEY_FILE", "/nonexistent/key.pem"}},
                                   false,
                                   "",
                                   ""}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Failures after the start-up line

// Runs the node until it stops by itself and returns its log texts; expects
// exit status 1 and the start-up line just before one last (fatal) line.
std::string fatalAfterStartup(NodeProcess& node, const std::string& expectedStartupLine) {
  EXPECT_EQ(exitStatus(node), 1) << node.Log();
  auto texts = node.LogTexts();
  EXPECT_EQ(texts.size(), 4U) << node.Log();
  if (texts.size() != 4) return "";
  EXPECT_EQ(texts[0], loading);
  EXPECT_EQ(texts[1], noEnvFile);
  EXPECT_EQ(texts[2], expectedStartupLine);
  EXPECT_FALSE(texts[3].empty());
  return texts[3];
}

TEST(ListenFailure, UnbracketedIpv6InterfaceIsAMalformedAddress) {
  unsigned short port = FreePort("::1");
  NodeProcess node({{"PORT", std::to_string(port)}, {"INTERFACE", "::1"}});
  std::string fatal = fatalAfterStartup(node, plainStartupLine(port, "::1"));
  EXPECT_THAT(fatal, HasSubstr("::1:" + std::to_string(port)));
}

// PORT is used exactly as read; a text that is no port from 0 to 65535 makes
// the listening address malformed.
struct MalformedPortCase {
  std::string name;
  std::string port;
};

void PrintTo(const MalformedPortCase& c, std::ostream* out) {
  *out << c.name;
}

class MalformedPort : public testing::TestWithParam<MalformedPortCase> {};

TEST_P(MalformedPort, EndsWithTheListenErrorAfterTheStartupLine) {
  const auto& c = GetParam();
  NodeProcess node({{"PORT", c.port}, {"INTERFACE", "127.0.0.1"}});
  fatalAfterStartup(node, startupLine(false, "", "127.0.0.1", c.port, false));
}

INSTANTIATE_TEST_SUITE_P(
    Node, MalformedPort,
    testing::Values(MalformedPortCase{"Letters", "abc"}, MalformedPortCase{"Negative", "-1"},
                    MalformedPortCase{"TrailingBlank", "18081 "},
                    // The system's resolver would cut 70000 to 16 bits (port 4464), 65536 to
                    // 0 (a random port) and skip a leading blank; none of them is a port.
                    MalformedPortCase{"AboveTheRange", "70000"},
                    MalformedPortCase{"JustAboveTheRange", "65536"},
                    MalformedPortCase{"LeadingBlank", " 18080"}),
    [](const auto& info) { return info.param.name; });

class PortInUse : public testing::TestWithParam<std::string> {};

TEST_P(PortInUse, EndsWithTheListenErrorAfterTheStartupLine) {
  // Another socket listens on the port for the whole test.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  unsigned short port = ntohs(address.sin_port);

  NodeProcess node({{"PORT", std::to_string(port)}, {"INTERFACE", GetParam()}});
  std::string fatal = fatalAfterStartup(node, plainStartupLine(port, GetParam()));
  EXPECT_THAT(fatal, HasSubstr("in use")) << fatal;
  ::close(holder);
}

INSTANTIATE_TEST_SUITE_P(Node, PortInUse, testing::Values("127.0.0.1", ""), [](const auto& info) {
  return info.param.empty() ? std::string("AllAddresses") : std::string("Loopback");
});

TEST(CustomEndpointRefused, EndsAfterTheStartupLineNamingThePath) {
  for (std::string path : {"/state", "/download", "/upload", "nope"}) {
    SCOPED_TRACE(path);
    unsigned short port = FreePort();
    NodeProcess node({{"PORT", std::to_string(port)}, {"CUSTOM_ENDPOINT", path}});
    std::string fatal = fatalAfterStartup(node, plainStartupLine(port));
    EXPECT_THAT(fatal, HasSubstr(path));
  }
}

// ---------------------------------------------------------------------------
// Listening address

struct AddressCase {
  std::string name;
  std::string interface;
  std::vector<std::string> reachable;
  std::vector<std::string> unreachable;
};

// Tests are listed under the case's name rather than its bytes.
void PrintTo(const AddressCase& c, std::ostream* out) {
  *out << c.name;
}

class ListeningAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(ListeningAddress, ServesExactlyOnTheChosenAddresses) {
  const auto& c = GetParam();
  unsigned short port = FreePort(c.reachable.front());
  NodeProcess node({{"PORT", std::to_string(port)}, {"INTERFACE", c.interface}});
  for (const auto& host : c.reachable) {
    EXPECT_TRUE(servesDownload(host, port)) << host << "\n" << node.Log();
  }
  for (const auto& host : c.unreachable) {
    EXPECT_FALSE(RawClient(host, port).Connected()) << host;
  }
  auto texts = node.LogTexts();
  ASSERT_GE(texts.size(), 3U);
  EXPECT_EQ(texts[2], plainStartupLine(port, c.interface));
}

INSTANTIATE_TEST_SUITE_P(
    Node, ListeningAddress,
    testing::Values(AddressCase{"Empty", "", {"127.0.0.1", "::1"}, {}},
                    AddressCase{"Ipv4Loopback", "127.0.0.1", {"127.0.0.1"}, {"::1"}},
                    AddressCase{"BracketedIpv6Loopback", "[::1]", {"::1"}, {"127.0.0.1"}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Routes reached through the binary

TEST(CustomEndpoint, ServesTheConfiguredContentWithASniffedType) {
  struct Case {
    std::string content;
    std::string contentType;
  };
  for (const Case& c : {Case{"<html><body>Hello</body></html>", "text/html; charset=utf-8"},
                        Case{"just text", "text/plain; charset=utf-8"}}) {
    SCOPED_TRACE(c.content);
    unsigned short port = FreePort();
    NodeProcess node({{"PORT", std::to_string(port)},
                      {"CUSTOM_ENDPOINT", "/hello"},
                      {"CUSTOM_CONTENT", c.content}});
    auto response = get("127.0.0.1", port, "/hello");
    ASSERT_TRUE(response) << node.Log();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, c.content);
    EXPECT_EQ(response->Get("Content-Type"), c.contentType);
  }
}

// The access line: client address with its port, method, target as sent.
class AccessLine : public testing::TestWithParam<std::string> {};

TEST_P(AccessLine, WrittenForEveryRequestOnlyWithDebugOn) {
  const std::string host = GetParam();
  const std::string target = "/download?ckSize=1&note=%7Ea+b";
  for (bool debug : {true, false}) {
    SCOPED_TRACE(debug ? "DEBUG on" : "DEBUG off");
    unsigned short port = FreePort(host);
    NodeProcess node({{"PORT", std::to_string(port)}, {"DEBUG", debug ? "true" : "false"}});
    ASSERT_TRUE(servesDownload(host, port)) << node.Log();  // the node is up

    RawClient client(host, port);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send("GET " + target + " HTTP/1.1\r\nHost: node\r\n\r\n"));
    auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    std::string line = JoinHostPort(host, localPort(client)) + " GET " + target;
    if (debug) {
      EXPECT_TRUE(node.WaitForLog(line, 5s)) << node.Log();
    } else {
      // Lines reach the log through a queue; give a stray line time to arrive.
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(node.LogTexts().size(), 3U) << node.Log();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Node, AccessLine, testing::ValuesIn(LoopbackHosts), familyName);

// ---------------------------------------------------------------------------
// The ".env" file in the working directory

// A working directory holding a ".env" file, removed with the object.
class EnvFileDir {
 public:
  explicit EnvFileDir(const std::string& text) : path_(MakeTempDir()) {
    WriteFile(path_ + "/.env", text);
  }
  ~EnvFileDir() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

TEST(EnvFile, SuppliesSettingsThatTheEnvironmentLacks) {
  unsigned short port = FreePort();
  EnvFileDir dir("# node settings\nPORT=" + std::to_string(port) +
                 "\nexport HOST=from-file.example  # public name\n");
  NodeProcess node({}, dir.Path());
  ASSERT_TRUE(servesDownload("127.0.0.1", port)) << node.Log();
  EXPECT_THAT(node.LogTexts(), ElementsAre(loading, startupLine(false, "from-file.example", "",
                                                                std::to_string(port), false)));
}

TEST(EnvFile, NeverReplacesAVariableThatIsSet) {
  unsigned short port = FreePort();
  unsigned short otherPort = FreePort();
  EnvFileDir dir("PORT=" + std::to_string(otherPort) + "\nHOST=from-file\n");
  NodeProcess node({{"PORT", std::to_string(port)}, {"HOST", "from-environment"}}, dir.Path());
  ASSERT_TRUE(servesDownload("127.0.0.1", port)) << node.Log();
  EXPECT_THAT(node.LogTexts(), ElementsAre(loading, startupLine(false, "from-environment", "",
                                                                std::to_string(port), false)));
}

TEST(EnvFile, PortSetToTheEmptyTextIsNotReplaced) {
  EnvFileDir dir("PORT=" + std::to_string(FreePort()) + "\n");
  NodeProcess node({{"PORT", ""}}, dir.Path());
  EXPECT_EQ(exitStatus(node), 1) << node.Log();
  EXPECT_THAT(node.LogTexts(), ElementsAre(loading, portMissing));
}

TEST(EnvFile, AMalformedFileIsNotAppliedAtAll) {
  unsigned short port = FreePort();
  // The valid first statement must not be applied either: loading is all or nothing.
  EnvFileDir dir("HOST=from-file\nMY-KEY=1\n");
  NodeProcess node({{"PORT", std::to_string(port)}}, dir.Path());
  ASSERT_TRUE(servesDownload("127.0.0.1", port)) << node.Log();
  EXPECT_THAT(node.LogTexts(), ElementsAre(loading, noEnvFile, plainStartupLine(port)));
}

// ---------------------------------------------------------------------------
// Running out of descriptors

// User plus system CPU time of a process, from /proc/<pid>/stat.
std::chrono::milliseconds cpuTime(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name (which may hold blanks) start with the state.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> values;
  std::string value;
  while (fields >> value) values.push_back(value);
  if (values.size() < 13) return std::chrono::milliseconds(-1);
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after the state.
  long ticks = std::stol(values[11]) + std::stol(values[12]);
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

std::size_t countLines(const std::string& log, const std::string& text) {
  std::size_t count = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

TEST(DescriptorLimit, BacksOffWhileOutOfDescriptorsAndRecovers) {
  unsigned short port = FreePort();
  // On two cores, so that the node's own descriptors (a listening socket,
  // an epoll instance and its wake-ups for each event loop) leave it some
  // for connections on any machine.
  NodeProcess node({{"PORT", std::to_string(port)}, {"INTERFACE", "127.0.0.1"}}, "",
                   NodeLimits{.openFiles = 64, .readOnlyDirs = {}, .cores = 2});
  ASSERT_TRUE(servesDownload("127.0.0.1", port)) << node.Log();

  // More connections than the node has descriptors: it must stop accepting
  // for a while instead of retrying in a busy loop.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<RawClient>("127.0.0.1", port));
    ASSERT_TRUE(clients.back()->Connected()) << i;
  }
  const std::string acceptError = "http: Accept error: ";
  ASSERT_TRUE(node.WaitForLog(acceptError, 10s)) << node.Log();

  // A loop that retried at once would burn a whole core for these 2 s; the
  // bound is a quarter of that, far above what waiting costs.
  auto before = cpuTime(node.Pid());
  std::this_thread::sleep_for(2s);
  auto after = cpuTime(node.Pid());
  ASSERT_GE(before.count(), 0);
  EXPECT_LT((after - before).count(), 500) << "CPU time while out of descriptors";
  // Retries double their pause up to a second: about ten lines in these 2 s.
  std::size_t errors = countLines(node.Log(), acceptError);
  EXPECT_GE(errors, 1U);
  EXPECT_LE(errors, 25U) << node.Log();

  clients.clear();
  EXPECT_TRUE(servesDownload("127.0.0.1", port)) << node.Log();
  EXPECT_FALSE(node.WaitForExit(0ms)) << node.Log();
}

// ---------------------------------------------------------------------------
// Certificate file mode

// A certificate, its key and the key of another certificate, written once
// for all the cases of a suite.
class CertificateFiles : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    filesDir = std::make_unique<std::string>(MakeTempDir());
    TestCertificate mine = MakeSelfSigned("localhost");
    TestCertificate other = MakeSelfSigned("localhost");
    WriteFile(*filesDir + "/cert.pem", mine.certPem);
    WriteFile(*filesDir + "/key.pem", mine.keyPem);
    WriteFile(*filesDir + "/other-key.pem", other.keyPem);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*filesDir);
    filesDir.reset();
  }
  static std::string path(const std::string& name) { return *filesDir + "/" + name; }

  static Environment tlsEnvironment(unsigned short port) {
    return {{"SSL", "true"},
            {"HOST", "localhost"},
            {"PORT", std::to_string(port)},
            {"TLS_CERT_FILE", path("cert.pem")},
            {"TLS_KEY_FILE", path("key.pem")}};
  }

  // Waits until the TLS port takes connections.
  static bool waitForPort(const std::string& host, unsigned short port) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (RawClient(host, port).Connected()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  static std::unique_ptr<std::string> filesDir;
};

std::unique_ptr<std::string> CertificateFiles::filesDir;

class CertificateFileMode : public CertificateFiles,
                            public testing::WithParamInterface<std::string> {};

// Runs curl against the node; its "status size protocol-version" line.
std::string curlDownload(const std::string& host, unsigned short port) {
  std::string url = "https://" + JoinHostPort(host, port) + "/download?ckSize=1";
  std::string command =
      "curl -sk -g --http1.1 --noproxy '*' --max-time 20 -o /dev/null "
      "-w '%{http_code} %{size_download} %{http_version}' '" +
      url + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), &::pclose);
  if (!pipe) return "";
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
  return out;
}

TEST_P(CertificateFileMode, ServesTheDownloadOverHttps) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl not installed";
  const std::string host = GetParam();
  unsigned short port = FreePort(host);
  NodeProcess node(tlsEnvironment(port));
  ASSERT_TRUE(waitForPort(host, port)) << node.Log();
  EXPECT_EQ(curlDownload(host, port), "200 1048576 1.1") << node.Log();
  auto texts = node.LogTexts();
  ASSERT_GE(texts.size(), 3U);
  EXPECT_EQ(texts[2], startupLine(false, "localhost", "", std::to_string(port), true));
}

TEST_P(CertificateFileMode, OffersOnlyHttp11FromTls12Up) {
  const std::string host = GetParam();
  unsigned short port = FreePort(host);
  NodeProcess node(tlsEnvironment(port));
  ASSERT_TRUE(waitForPort(host, port)) << node.Log();

  struct Case {
    std::string name;
    TlsClientOptions options;
    bool ok;
    std::string protocol;
    int alert;
  };
  const std::vector<Case> cases = {
      {"h2 and http/1.1 offered", {0, 0, {"h2", "http/1.1"}, false}, true, "http/1.1", -1},
      {"no protocol list", {}, true, "", -1},
      {"only h2 offered: no_application_protocol", {0, 0, {"h2"}, false}, false, "", 120},
      {"only acme-tls/1 offered", {0, 0, {"acme-tls/1"}, false}, false, "", 120},
      {"TLS 1.1 at most: protocol_version", {0, TLS1_1_VERSION, {}, true}, false, "", 70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(host, port);
    ASSERT_TRUE(client.Connected());
    TlsHandshake handshake = client.StartTls(c.options);
    EXPECT_EQ(handshake.ok, c.ok) << handshake.error;
    EXPECT_EQ(handshake.protocol, c.protocol);
    EXPECT_EQ(handshake.alertReceived, c.alert) << handshake.error;
    if (!handshake.ok) continue;
    ASSERT_TRUE(client.Send("GET /download?ckSize=1 HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->version, "HTTP/1.1");
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body.size(), 1U << 20);
  }
}

INSTANTIATE_TEST_SUITE_P(Node, CertificateFileMode, testing::ValuesIn(LoopbackHosts), familyName);

// Certificate files that cannot be served end the process once serving starts.
class CertificateFileFailure : public CertificateFiles {};

TEST_F(CertificateFileFailure, EndsWithAFatalLineAfterTheStartupLine) {
  struct Case {
    std::string name;
    std::string certFile;
    std::string keyFile;
  };
  const std::vector<Case> cases = {
      {"key of another certificate", "cert.pem", "other-key.pem"},
      {"certificate file missing", "missing-cert.pem", "key.pem"},
      {"key file missing", "cert.pem", "missing-key.pem"},
      {"certificate and key swapped", "key.pem", "cert.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned short port = FreePort();
    Environment environment = tlsEnvironment(port);
    environment["TLS_CERT_FILE"] = path(c.certFile);
    environment["TLS_KEY_FILE"] = path(c.keyFile);
    NodeProcess node(environment);
    fatalAfterStartup(node, startupLine(false, "localhost", "", std::to_string(port), true));
  }
}

// With SSL on and one certificate file empty the node uses the automatic
// certificate mode: the one file given is never read.
TEST(AutomaticCertificateMode, NeverReadsALoneCertificateFile) {
  unsigned short port = FreePort();
  NodeProcess node({{"SSL", "true"},
                    {"HOST", "node.example.org"},
                    {"PORT", std::to_string(port)},
                    {"TLS_CERT_FILE", "/nonexistent/cert.pem"}});
  ASSERT_TRUE(node.WaitForLog("started.", 10s)) << node.Log();
  auto status = node.WaitForExit(3s);
  auto texts = node.LogTexts();
  ASSERT_GE(texts.size(), 3U);
  EXPECT_EQ(texts[2], startupLine(false, "node.example.org", "", std::to_string(port), true));
  EXPECT_THAT(node.Log(), testing::Not(HasSubstr("/nonexistent/cert.pem")));
  // The node serves on: certificates are obtained at the first handshake, not at start.
  EXPECT_FALSE(status) << node.Log();
}

}  // namespace
}  // namespace vorn::test
