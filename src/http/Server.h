#pragma once

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/Asio.h"
#include "http/Connection.h"
#include "http/HandoffPool.h"
#include "http/Settings.h"

namespace vorn::http {

class Router;
class TlsContext;

// The HTTP/1.1 server: one listening socket, served by the thread that calls
// Serve, and one event loop per thread that serves the connections handed to
// it. Accepted connections are shared out round-robin over the loops; each
// connection stays on its loop.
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
  Task<ErrorCode> acceptLoop();
  void start(Socket socket, const tcp::endpoint& peer);

  const Router& router_;
  ServerSettings settings_;
  HandoffPool handoffs_;
  std::vector<std::unique_ptr<net::io_context>> loops_;
  // Accepts, and runs the memory upkeep; serves no connection.
  std::unique_ptr<net::io_context> acceptContext_;
  // Gives memory back after bursts (see TrimAfterBursts). Declared after the
  // accept context so that it is joined first: a trim that is still running
  // hands its completion to the accept context.
  net::thread_pool trimThread_{1};
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::unique_ptr<TlsContext> tls_;
  std::size_t nextLoop_ = 0;
  std::atomic<bool> stopping_{false};
};

// Raises the soft limit of open files to the hard limit.
void RaiseOpenFileLimit();

}  // namespace vorn::http
