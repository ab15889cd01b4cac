#include "http/TlsHandshake.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string_view>

#include "http/Tls.h"
#include "http/TlsStream.h"
#include "log/Log.h"

namespace vorn::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view httpOnTlsPort =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

auto withError(ErrorCode& ec) {
  return net::redirect_error(net::use_awaitable, ec);
}

// The content type of a TLS handshake record, which a client's first byte is.
constexpr unsigned char tlsHandshakeRecord = 0x16;

bool isDisconnect(const ErrorCode& ec) {
  return ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::operation_aborted || ec == net::error::bad_descriptor ||
         ec == net::error::broken_pipe || ec == net::ssl::error::stream_truncated;
}

// A failed handshake is logged, unless the client just went away before
// its deadline.
void logHandshakeFailure(const ErrorCode& ec, const std::string& remote,
                         const HandshakeDeadline& deadline) {
  if (!isDisconnect(ec) || deadline.HandshakeTimedOut()) {
    ErrorCode reason = deadline.HandshakeTimedOut() ? ErrorCode(beast::error::timeout) : ec;
    log::Printf("http: TLS handshake error from {}: {}", remote, reason.message());
  }
}

class Handshake {
 public:
  Handshake(TlsStream& stream, TlsContext& tls, const ServerSettings& settings,
            const std::string& remote, HandshakeDeadline& deadline)
      : stream_(stream), tls_(tls), settings_(settings), remote_(remote), deadline_(deadline) {}

  Task<bool> Run();

 private:
  Socket& socket() { return stream_.next_layer(); }
  void logFailure(const ErrorCode& ec) const { logHandshakeFailure(ec, remote_, deadline_); }
  Task<bool> answerPlainHttp();
  Task<bool> chooseCertificate();

  TlsStream& stream_;
  TlsContext& tls_;
  const ServerSettings& settings_;
  const std::string& remote_;
  HandshakeDeadline& deadline_;
};

Task<bool> Handshake::Run() {
  deadline_.SetHandshakeDeadline(Clock::now() + settings_.handshakeTimeout);
  ErrorCode ec;
  // The first byte tells a TLS client (a handshake record, 22) from one
  // speaking plain HTTP to the TLS port. The stream receives it without
  // handing it to OpenSSL, which reads it from there.
  if (!stream_.ReceiveHeldNow(1, ec)) co_await stream_.async_receive_held(1, withError(ec));
  if (ec) {
    logFailure(ec);
    co_return false;
  }
  auto first = static_cast<unsigned char>(stream_.Held().front());
  if (first != tlsHandshakeRecord) co_return co_await answerPlainHttp();
  // The handshake stops once the client hello is in when the certificate
  // is chosen per handshake, and goes on once it is.
  for (;;) {
    co_await stream_.async_handshake(withError(ec));
    if (ec || !stream_.AwaitingCertificate()) break;
    if (!co_await chooseCertificate()) co_return false;
  }
  co_return EndOfTlsHandshake(stream_, ec, remote_, deadline_);
}

// Not TLS: a plain HTTP request gets a fixed answer in plain text, anything
// else is closed. Always false: the connection ends.
Task<bool> Handshake::answerPlainHttp() {
  ErrorCode ec;
  // Five bytes name the request method of a plain HTTP request.
  co_await stream_.async_receive_held(5, withError(ec));
  if (ec) {
    logFailure(ec);
    co_return false;
  }
  std::string_view head = stream_.Held().substr(0, 5);
  bool looksLikeHttp =
      head == "GET /" || head == "HEAD " || head == "POST " || head == "PUT /" || head == "OPTIO";
  if (looksLikeHttp) {
    // Answered on the socket itself: there is no TLS session.
    deadline_.SetHandshakeDeadline(Clock::now() + settings_.writeTimeout);
    co_await net::async_write(socket(), net::buffer(httpOnTlsPort), withError(ec));
  } else {
    log::Printf(
        "http: TLS handshake error from {}: first record does not look like a TLS handshake",
        remote_);
  }
  co_return false;
}

Task<bool> Handshake::chooseCertificate() {
  // The choice depends on the hello's server name, protocols, signature
  // algorithms, groups and cipher suites, and may take long (a certificate
  // being obtained): it has a time limit of its own.
  deadline_.SetHandshakeDeadline(Clock::now() + tls_.SelectorLimit());
  CertificateChoice choice = co_await tls_.Selector()(stream_.Hello());
  if (deadline_.HandshakeTimedOut()) {
    log::Printf("http: TLS handshake error from {}: timed out choosing a certificate", remote_);
    co_return false;
  }
  deadline_.SetHandshakeDeadline(Clock::now() + settings_.handshakeTimeout);
  // Without a certificate the handshake fails with an internal_error alert.
  stream_.SetCertificate(std::move(choice.certificate), std::move(choice.error));
  co_return true;
}

}  // namespace

Task<bool> AcceptTls(TlsStream& stream, TlsContext& tls, const ServerSettings& settings,
                     const std::string& remote, HandshakeDeadline& deadline) {
  Handshake handshake(stream, tls, settings, remote, deadline);
  co_return co_await handshake.Run();
}

bool TlsHandshakeGoesAtOnce(TlsStream& stream, const TlsContext& tls) {
  ErrorCode ec;
  return !tls.Selector() && stream.ReceiveHeldNow(1, ec) && !ec &&
         static_cast<unsigned char>(stream.Held().front()) == tlsHandshakeRecord;
}

bool EndOfTlsHandshake(TlsStream& stream, const ErrorCode& ec, const std::string& remote,
                       const HandshakeDeadline& deadline) {
  if (ec) {
    if (!stream.HandshakeFailure().empty()) {
      log::Printf("http: TLS handshake error from {}: {}", remote, stream.HandshakeFailure());
    } else {
      logHandshakeFailure(ec, remote, deadline);
    }
    return false;
  }
  // A connection that negotiated another protocol than HTTP/1.1 (such as a
  // certificate authority's validation) carries no HTTP: it ends here.
  const unsigned char* protocol = nullptr;
  unsigned int protocolLength = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &protocol, &protocolLength);
  std::string_view negotiated(reinterpret_cast<const char*>(protocol), protocolLength);
  return negotiated.empty() || negotiated == "http/1.1";
}

}  // namespace vorn::http
