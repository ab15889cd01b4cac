#pragma once

#include <chrono>
#include <string>

#include "http/Asio.h"
#include "http/Settings.h"

namespace vorn::http {

class TlsContext;
class TlsStream;

// What a TLS handshake needs of its connection: a deadline that closes the
// socket when it passes, and whether it has.
class HandshakeDeadline {
 public:
  virtual ~HandshakeDeadline() = default;
  virtual void SetHandshakeDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  // The deadline has passed (or the connection was closed).
  virtual bool HandshakeTimedOut() const = 0;
};

// The server side of a TLS handshake on a new connection. A client that
// speaks plain HTTP to the TLS port is answered in plain text; when the
// certificate is chosen per handshake, the handshake waits for the choice
// (with its own time limit). Failures are logged as "http: TLS handshake
// error from <remote>: <reason>". True when the connection then carries
// HTTP/1.1; false when it is to be closed (a failure, or another protocol
// such as a certificate authority's validation).
Task<bool> AcceptTls(TlsStream& stream, TlsContext& tls, const ServerSettings& settings,
                     const std::string& remote, HandshakeDeadline& deadline);

// Whether the handshake can go without AcceptTls's coroutine, as most do:
// the client hello has begun to arrive (taken without waiting) and the
// certificate is fixed. The stream's async_handshake then runs it, and
// EndOfTlsHandshake tells how it ended. It does not wait.
bool TlsHandshakeGoesAtOnce(TlsStream& stream, const TlsContext& tls);

// How a handshake that async_handshake completed with `ec` ended, as
// AcceptTls tells it: a failure is logged, and true means that the
// connection carries HTTP/1.1.
bool EndOfTlsHandshake(TlsStream& stream, const ErrorCode& ec, const std::string& remote,
                       const HandshakeDeadline& deadline);

}  // namespace vorn::http
