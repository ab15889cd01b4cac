#pragma once

#include <openssl/types.h>

#include "http/Asio.h"
#include "http/Settings.h"

namespace vorn::http {

class Router;
class TlsContext;

// A TCP socket bound to one thread's event loop.
using Socket = net::basic_stream_socket<tcp, net::io_context::executor_type>;

// Serves one accepted connection from `peer` on its socket's executor:
// requests are read, handed to the router and answered one after another
// until the client closes, a time-out passes or the connection cannot be
// reused.
void StartConnection(Socket socket, const tcp::endpoint& peer, const Router& router,
                     const ServerSettings& settings);

// The same behind TLS: the handshake comes first, in `context`, the one of
// `tls`'s contexts that belongs to the socket's loop.
void StartTlsConnection(Socket socket, const tcp::endpoint& peer, const Router& router,
                        const ServerSettings& settings, TlsContext& tls, SSL_CTX* context);

// The peer's address as "192.0.2.1:5000" or "[2001:db8::1]:5000"; an IPv4
// peer on a dual-stack socket is shown in its IPv4 form.
std::string FormatEndpoint(const tcp::endpoint& endpoint);

}  // namespace vorn::http
