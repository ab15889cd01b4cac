#include "support/Pebble.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/TestCertificates.h"
#include "support/TestSupport.h"

namespace vorn::test {
namespace {

using Clock = std::chrono::steady_clock;

// The full path of a program found on PATH (execve does not search).
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error(name + " not found (scripts/install-deps.sh test installs it)");
}

// Starts a program with the given arguments and environment, its standard
// output and error appended to the log file. Returns its PID.
int spawn(const std::string& program, std::vector<std::string> args,
          std::vector<std::string> environment, const std::string& logPath) {
  std::string binary = findProgram(program);
  args.insert(args.begin(), binary);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  int pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A test process that dies without running its destructors (a sanitizer
    // abort, a crash) takes the authority down with it instead of leaving it
    // running. The signal follows the thread that forked, so a Pebble object
    // must not outlive the thread that made it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    if (log > 2) ::close(log);
    if (devNull > 2) ::close(devNull);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

bool accepts(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Whether process `pid` holds the socket that listens on 127.0.0.1:port. A
// port found free a moment before may have been taken by another test's
// server since, and Pebble then fails to listen while the port accepts.
bool listensOn(int pid, unsigned short port) {
  std::vector<std::string> inodes;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with("socket:[") && target.ends_with("]")) {
      inodes.push_back(target.substr(8, target.size() - 9));
    }
  }
  for (const std::string& inode : ListeningSocketInodes(port)) {
    if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) return true;
  }
  return false;
}

// Whether the process has ended (and is reaped).
bool ended(int pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// SIGTERM, up to 5 s to go, then SIGKILL.
void endProcess(int& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  bool gone = false;
  while (!(gone = ended(pid)) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!gone) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  pid = -1;
}

}  // namespace

Pebble::Pebble(const PebbleOptions& options) : dir_(MakeTempDir()) {
  caFile_ = options.caFile.empty() ? dir_ + "/pebble-ca.pem" : options.caFile;
  logPath_ = dir_ + "/pebble.log";
  // Pebble's HTTPS listeners present a certificate made here, which is then
  // the trust anchor of the clients under test.
  TestCertificate listener = MakeSelfSigned("localhost");
  WriteFile(caFile_, listener.certPem);
  WriteFile(dir_ + "/pebble-key.pem", listener.keyPem);

  unsigned short dnsPort = FreePort();
  unsigned short dnsManagementPort = FreePort();
  // Pebble's own ports, chosen again when another process took one first.
  auto writeConfig = [&] {
    port_ = options.port != 0 ? options.port : FreePort();
    managementPort_ = FreePort();
    // httpPort is unused (only TLS-ALPN-01 is answered) but must name some port.
    std::ostringstream config;
    config << R"({"pebble":{"listenAddress":"127.0.0.1:)" << port_
           << R"(","managementListenAddress":"127.0.0.1:)" << managementPort_
           << R"(","certificate":")" << caFile_ << R"(","privateKey":")" << dir_
           << R"(/pebble-key.pem","httpPort":)" << FreePort() << R"(,"tlsPort":)"
           << options.tlsPort;
    if (options.validitySeconds > 0) {
      config << R"(,"certificateValidityPeriod":)" << options.validitySeconds;
    }
    config << R"(,"ocspResponderURL":"","externalAccountBindingRequired":false}})";
    WriteFile(dir_ + "/pebble.json", config.str());
  };

  std::string path = "PATH=";
  if (const char* p = std::getenv("PATH")) path += p;
  dnsPid_ = spawn("pebble-challtestsrv",
                  {"-http01", "", "-https01", "", "-tlsalpn01", "", "-dns01",
                   "127.0.0.1:" + std::to_string(dnsPort), "-management",
                   "127.0.0.1:" + std::to_string(dnsManagementPort), "-defaultIPv4", "127.0.0.1",
                   "-defaultIPv6", ""},
                  {path}, dir_ + "/dns.log");
  std::vector<std::string> environment = {path};
  if (!options.validationSleep) environment.emplace_back("PEBBLE_VA_NOSLEEP=1");
  if (options.nonceReject >= 0) {
    environment.push_back("PEBBLE_WFE_NONCEREJECT=" + std::to_string(options.nonceReject));
  }
  if (options.authzReuse >= 0) {
    environment.push_back("PEBBLE_AUTHZREUSE=" + std::to_string(options.authzReuse));
  }
  if (options.chainLength > 0) {
    environment.push_back("PEBBLE_CHAIN_LENGTH=" + std::to_string(options.chainLength));
  }
  pebbleArguments_ = {"-config", dir_ + "/pebble.json", "-dnsserver",
                      "127.0.0.1:" + std::to_string(dnsPort)};
  pebbleEnvironment_ = std::move(environment);
  dnsManagementPort_ = dnsManagementPort;
  bool started = false;
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    writeConfig();
    started = Restart();
    if (!started) Stop();
    if (options.port != 0) break;
  }
  if (!started) {
    std::string log = Log();
    Stop();
    endProcess(dnsPid_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw std::runtime_error("Pebble did not start:\n" + log);
  }
}

Pebble::~Pebble() {
  Stop();
  endProcess(dnsPid_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void Pebble::Stop() {
  endProcess(pebblePid_);
}

bool Pebble::Restart() {
  if (pebblePid_ > 0) return true;
  pebblePid_ = spawn("pebble", pebbleArguments_, pebbleEnvironment_, logPath_);
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    if (accepts(port_) && accepts(dnsManagementPort_) && listensOn(pebblePid_, port_)) {
      return true;
    }
    if (ended(pebblePid_)) {
      pebblePid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string Pebble::DirectoryUrl() const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/dir";
}

std::string Pebble::ManagementUrl() const {
  return "https://127.0.0.1:" + std::to_string(managementPort_);
}

std::string Pebble::Log() const {
  std::ifstream in(logPath_);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace vorn::test
