#pragma once

#include <openssl/types.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/AcceptPause.h"
#include "http/Asio.h"
#include "http/Connection.h"
#include "http/HandoffPool.h"
#include "http/Settings.h"

namespace vorn::http {

class Router;
class TlsContext;

// The cores the calling thread may run on (its CPU affinity mask, as
// taskset, systemd's CPUAffinity= or a container's cpuset leave it), at
// least one. Every core of the machine where the mask cannot be read.
unsigned UsableCores();

// The HTTP/1.1 server: one event loop per thread, each accepting on a
// listening socket for the one address, its own or one it shares with a few
// other loops (ServerSettings::loopsPerListener), and serving its
// connections. A loop that serves more open
// connections than another hands a new one to the loop that serves the
// fewest, so that a browser's parallel transfers share the threads evenly.
// Each connection stays on its loop. The thread that calls Serve only keeps
// the memory in order.
class Server {
 public:
  Server(const Router& router, ServerSettings settings);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket on "host:port". An empty host listens on every
  // local address, IPv4 and IPv6 alike. Returns an error text, or "" on success.
  std::string Listen(std::string_view address);

  // Serves TLS with this context instead of plain HTTP. Call before Serve.
  void UseTls(std::unique_ptr<TlsContext> tls);

  // Serves until the server fails or Stop is called; returns the error text.
  std::string Serve();

  // Ends Serve from another thread (used by tests).
  void Stop();

  // The bound port, once listening.
  unsigned short Port() const;

 private:
  struct Loop {
    // Declared before the context: the connections it still holds at the
    // end count themselves out of these as they go.
    std::atomic<std::size_t> open{0};      // connections open on the loop
    std::atomic<std::size_t> incoming{0};  // handed to it and not started yet
    // Run by exactly one thread.
    std::unique_ptr<net::io_context> context = std::make_unique<net::io_context>(1);
    // Its own listening socket, or none: a kernel that cannot share the
    // address between sockets leaves the first loop to accept for all.
    std::unique_ptr<tcp::acceptor> acceptor;
    // The TLS context of its handshakes (see TlsContext::Spread).
    SSL_CTX* tls = nullptr;

    std::size_t load() const {
      return open.load(std::memory_order_relaxed) + incoming.load(std::memory_order_relaxed);
    }
  };

  std::string openListeners(tcp::endpoint endpoint, bool allAddresses);
  Task<ErrorCode> acceptLoop(Loop& own);
  Loop& leastBusy(Loop& own);
  void dispatch(Loop& own, int descriptor, const tcp::endpoint& peer);
  void handOver(Socket socket, const tcp::endpoint& peer, Loop& to);
  void start(Loop& loop, Socket socket, const tcp::endpoint& peer);

  const Router& router_;
  ServerSettings settings_;
  HandoffPool handoffs_;
  std::vector<std::unique_ptr<Loop>> loops_;
  // Runs the memory upkeep on the thread that calls Serve; serves no connection.
  std::unique_ptr<net::io_context> upkeep_;
  // Gives memory back after bursts (see TrimAfterBursts). Declared after the
  // upkeep context so that it is joined first: a trim that is still running
  // hands its completion to the upkeep context.
  net::thread_pool trimThread_{1};
  tcp::endpoint::protocol_type protocol_ = tcp::v4();
  unsigned short port_ = 0;
  bool listening_ = false;
  AcceptPause pause_;
  std::unique_ptr<TlsContext> tls_;
  std::atomic<bool> stopping_{false};
};

// Raises the soft limit of open files to the hard limit.
void RaiseOpenFileLimit();

}  // namespace vorn::http
