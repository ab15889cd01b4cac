#pragma once

#include <chrono>
#include <cstddef>

namespace vorn::http {

// Limits and time-outs of the HTTP server. The node runs with the defaults;
// tests shorten the time-outs.
struct ServerSettings {
  // From the first byte of a request (on a new connection: from the moment it
  // is accepted and, with TLS, its handshake is done) to the end of its body.
  std::chrono::steady_clock::duration readTimeout = std::chrono::seconds(60);
  // From the end of a request's header block to the end of its response.
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(60);
  // How long a kept-alive connection may wait for its next request.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(60);
  // How long a TLS handshake may take once the client hello is in hand and
  // its certificate chosen (choosing one has its own, longer limit).
  std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(60);
  // Request line and header fields together; a larger block gets 431.
  std::size_t headerLimit = 1 << 20;
  // Threads that serve connections, each with its own event loop; 0: one
  // per core that the node may run on (UsableCores).
  unsigned threads = 0;
  // How many loops wait on each listening socket. With one, each loop has a
  // socket of its own and the kernel picks the loop by the connection's
  // addresses, which suits connections that cost little to start. With more,
  // the loops of a group share a socket and whichever is free first takes
  // the connection, at the cost of waking all of them for it: a TLS server
  // does so, since a handshake left waiting on a busy loop while another
  // stands idle costs far more.
  unsigned loopsPerListener = 1;
};

}  // namespace vorn::http
