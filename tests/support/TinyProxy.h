#pragma once

#include <string>
#include <vector>

namespace vorn::test {

// Debian's tinyproxy, a real HTTP forward proxy (CONNECT tunnels included),
// run as a child process on a free port of 127.0.0.1 with a configuration
// of its own in a temporary directory. Stopped by PID when the object goes.
class TinyProxy {
 public:
  // Starts the proxy and waits (at most 10 s) until it accepts connections.
  TinyProxy();
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  // Whether it started and listens.
  bool Running() const { return running_; }
  unsigned short Port() const { return port_; }
  // "http://127.0.0.1:<port>", the form proxy variables take.
  std::string Url() const;
  // The request lines it has been sent so far, oldest first:
  // "CONNECT 127.0.0.1:443 HTTP/1.1" or "GET http://127.0.0.1:80/x HTTP/1.1".
  std::vector<std::string> Requests() const;
  // Its log so far.
  std::string Log() const;

 private:
  std::string dir_;
  std::string logPath_;
  unsigned short port_ = 0;
  int pid_ = -1;
  bool running_ = false;
};

}  // namespace vorn::test
