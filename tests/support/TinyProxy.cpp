/*
 * Runs a proxy as a child process for the lifetime of one object and reads back what it logged.
 * The constructor writes a configuration, forks, and polls the port until a connection succeeds,
 * the child exits or the deadline passes. Callers must check Running() afterwards, since a failed
 * start throws nothing here. Requests() parses the text that Log() reads afresh from the file on
 * every call.
 */
#include "support/TinyProxy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/TestCertificates.h"
#include "support/TestSupport.h"

namespace vorn::test {

TinyProxy::TinyProxy() : dir_(MakeTempDir()), logPath_(dir_ + "/tinyproxy.log") {
  port_ = FreePort("127.0.0.1");
  std::string config = dir_ + "/tinyproxy.conf";
  // No ConnectPort line: tunnels to every port are allowed (the test servers
  // listen on free ports, not on 443). Each request line is logged at the
  // Connect level, to a file written line by line.
  WriteFile(config, "Port " + std::to_string(port_) +
                        "\n"
                        "Listen 127.0.0.1\n"
                        "Timeout 30\n"
                        "MaxClients 400\n"
                        "Allow 127.0.0.1\n"
                        "LogLevel Connect\n"
                        "LogFile \"" +
                        logPath_ + "\"\n");
  std::string binary = "/usr/bin/tinyproxy";
  std::string foreground = "-d";
  std::string configFlag = "-c";
  // Built before the fork, so the child allocates nothing between fork and execv; in a threaded
  // process another thread could have held the allocator's lock at the fork.
  char* argv[] = {binary.data(), foreground.data(), configFlag.data(), config.data(), nullptr};
  pid_ = ::fork();
  if (pid_ == 0) {
    int devNull = ::open("/dev/null", O_RDWR);
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
    ::execv(binary.c_str(), argv);
    ::_exit(127);
  }
  if (pid_ < 0) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (RawClient("127.0.0.1", port_).Connected()) {
      running_ = true;
      return;
    }
    int status = 0;
    // A child that has exited, for example with 127 after a failed execv, ends the wait early. It
    // is reaped here, so pid_ goes back to -1 to keep the destructor from signalling a number the
    // system may reuse.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TinyProxy::~TinyProxy() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The error_code overload reports failures without throwing a filesystem error, which would
  // terminate the program if it left a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string TinyProxy::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string TinyProxy::Log() const {
  std::ifstream in(logPath_);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::vector<std::string> TinyProxy::Requests() const {
  std::vector<std::string> requests;
  std::istringstream lines(Log());
  const std::string marker = "): ";
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Request (file descriptor") == std::string::npos) continue;
    // From "Request (file descriptor 7): GET /x HTTP/1.1" the marker is found at the ")", and
    // skipping its 3 characters leaves "GET /x HTTP/1.1".
    std::size_t at = line.find(marker);
    if (at != std::string::npos) requests.push_back(line.substr(at + marker.size()));
  }
  return requests;
}

}  // namespace vorn::test
