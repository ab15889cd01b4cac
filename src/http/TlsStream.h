#pragma once

// A TLS stream that drives OpenSSL directly on the connection's non-blocking
// socket: OpenSSL writes the descriptor itself and reads what the stream has
// received, and when it cannot go on, the stream receives more or waits for
// the socket to become writable on the event loop. It models Asio's
// AsyncReadStream and AsyncWriteStream, so Beast and net::async_write work on
// it as on a socket.
//
// Many records move per system call: OpenSSL reads ahead into a large buffer
// (one receive brings many records), a read hands out every record already
// received, and a write encrypts the whole buffer given (a 1 MiB download
// chunk) into an output buffer that goes to the socket in few large sends.
// Over TLS 1.3 the stream seals those records itself, straight from the
// caller's bytes (RecordSealer), and opens the client's straight into the
// reader's buffer (RecordOpener).

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "http/Asio.h"
#include "http/ClientHello.h"
#include "http/DrainingBuffer.h"
#include "http/ReceiveLowWater.h"

namespace vorn::http {

class RecordOpener;
class ServerCertificate;

// A TCP socket bound to one thread's event loop.
using Socket = net::basic_stream_socket<tcp, net::io_context::executor_type>;

class TlsStream {
 public:
  using executor_type = Socket::executor_type;
  using next_layer_type = Socket;

  // A server-side stream over the socket with the settings of ctx. Throws
  // std::bad_alloc when OpenSSL cannot make its objects.
  TlsStream(Socket socket, SSL_CTX* ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  Socket& next_layer() { return socket_; }
  SSL* native_handle() { return ssl_.get(); }

  // The handshake. It also completes, without an error, when the handshake
  // stops to wait for a certificate to be chosen from the client hello
  // (AwaitingCertificate); after SetCertificate it is resumed by calling
  // async_handshake again.
  template <class Token>
  auto async_handshake(Token&& token) {
    return async(Op::handshake, {}, std::forward<Token>(token));
  }

  // Sends close_notify (whatever the peer has sent) and waits until it has
  // left for the socket.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return async(Op::shutdown, {}, std::forward<Token>(token));
  }

  // Receives until the stream holds at least `count` bytes that OpenSSL has
  // not read yet (see Held), without handing them to OpenSSL. Fails with eof
  // when the peer ends its stream before.
  template <class Token>
  auto async_receive_held(std::size_t count, Token&& token) {
    return async(Op::receive, Span{nullptr, count}, std::forward<Token>(token));
  }
  // As async_receive_held, but without waiting: true once the stream holds
  // `count` bytes, or with the error that ended receiving (eof when the
  // peer ended its stream); false when the socket has no more for now, and
  // async_receive_held is to wait for them. A new connection's first bytes
  // have usually arrived by the time it is accepted, and are then taken
  // without a pass through the event loop.
  bool ReceiveHeldNow(std::size_t count, ErrorCode& ec);
  // The received bytes that OpenSSL has not read yet.
  std::string_view Held() const;

  // Reads at least one byte into the first non-empty buffer, and as much more
  // as OpenSSL already holds.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    net::mutable_buffer first;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      first = *it;
      if (first.size() > 0) break;
    }
    return async(Op::read, Span{first.data(), first.size()}, std::forward<Token>(token));
  }

  // As async_read_some into one buffer, but without waiting: true once the
  // read is done, with `n` bytes or the error that ended it (eof when the
  // peer closed); false when it has to wait, which async_read_some then
  // does. Costs no system call when the socket was found empty last time.
  bool ReadNow(net::mutable_buffer into, std::size_t& n, ErrorCode& ec);

  // Writes a prefix of the buffers: a large first buffer whole, or small
  // leading buffers gathered into one record.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    Span span =
        gatherForWrite(net::buffer_sequence_begin(buffers), net::buffer_sequence_end(buffers));
    return async(Op::write, span, std::forward<Token>(token));
  }

  // Encrypts all of `buffers` (a small write, at most smallWriteLimit
  // bytes) and sends what the socket takes now, without waiting; `waiting`
  // says that records are left for an async_write_some of no bytes to send.
  // False, with nothing done, when earlier output is still waiting or the
  // write is larger.
  static constexpr std::size_t smallWriteLimit = std::size_t{64} * 1024;
  bool WriteNow(std::span<const net::const_buffer> buffers, bool& waiting, ErrorCode& ec);

  // The next read is of a request body that is being thrown away, of which
  // `bytes` bytes are still to come. While a large part of them is sure to
  // arrive, the read may have the kernel wake it only once that much is
  // there (a raised receive low-water mark), rather than for every few
  // segments of a fast upload. It holds for the next read only.
  void ExpectDiscardedBody(std::uint64_t bytes) { bodyAhead_ = bytes; }

  // The client hello is in and the handshake waits for a certificate.
  bool AwaitingCertificate() const { return choice_ == Choice::pending; }
  // What the client offered, once the handshake has stopped for it.
  const ClientHelloInfo& Hello() const { return hello_; }
  // The certificate to present, or nothing with the reason: the handshake
  // then fails with an internal_error alert.
  void SetCertificate(std::shared_ptr<const ServerCertificate> certificate, std::string failure);
  // Why the handshake was refused by this server (rather than by OpenSSL),
  // for the log; empty otherwise.
  const std::string& HandshakeFailure() const { return failure_; }

  // The callback OpenSSL calls with the client hello; the context installs it
  // when certificates are chosen per handshake.
  static int OnClientHello(SSL* ssl, int* alert, void* arg);

  // Readies a server context, made in OpenSSL library context `library`
  // (null: the default one), for streams that open the client's records
  // themselves: it gets a companion context through which the end of each
  // TLS 1.3 handshake hands the stream the client's traffic secret. Without
  // it, or when it cannot be made, OpenSSL opens the records.
  static void PrepareContext(SSL_CTX* ctx, OSSL_LIB_CTX* library);

  // Whether the stream opens the client's records itself (see RecordOpener).
  bool OpensRecords() const { return opener_ != nullptr; }

 private:
  enum class Op { receive, handshake, read, write, shutdown };
  enum class Want { nothing, read, write };
  enum class Choice { none, pending, chosen, failed };
  struct Span {
    void* data = nullptr;
    std::size_t size = 0;
  };
  struct OutBuffer;

  // One attempt at an operation: done (with n bytes or an error) or waiting.
  Want step(Op op, Span span, std::size_t& n, ErrorCode& ec);
  // Moves buffered output to the socket; Want::write while some remains.
  Want flush(ErrorCode& ec);
  ErrorCode errorOf(int result);
  // Where the stream receives what OpenSSL reads.
  DrainingTarget& inbox();
  // Whether the stream gets more to read through a read by the reactor, or
  // else by a wait for readiness.
  bool receiveOnLoop();
  // Takes in how a receive ended; the error that ends the operation, if any.
  ErrorCode endOfReceive(const ErrorCode& ec);
  int onClientHello(int* alert);

  // Opening the client's records. OpenSSL 3.0 tells the client's traffic
  // secret only to a key log callback, and formats every secret of the
  // handshake for it as text, which costs a tenth of a handshake. The
  // stream moves the connection to the companion context that has the
  // callback (see PrepareContext) just before the handshake's last step,
  // when the client's secret is the only one still to come.
  static void onKeyLog(const SSL* ssl, const char* line);
  void takeSecret(const char* line);
  void awaitSecret();
  void startOpening();
  // A read of records the stream opens itself.
  Want readOpened(Span span, std::size_t& n, ErrorCode& ec);
  // Opens the whole record of `body` bytes of body at the front of what was
  // received, into the reader's buffer `into` of `size` bytes, `n` of them
  // filled.
  void openRecord(unsigned char* into, std::size_t size, std::size_t& n, std::size_t body);
  void takeAlert(const unsigned char* content, std::size_t length);
  void takeHandshake(const unsigned char* content, std::size_t length);
  // Ends reading with OpenSSL's error `reason`; tells the client why with a
  // fatal alert `alert` where the stream still seals the records.
  void failRead(int reason, std::uint8_t alert);
  // Sends the key update that the client's asked for, once OpenSSL can.
  void sendOwedKeyUpdate();
  // Sets the socket's receive low-water mark for the wait of a read: raised
  // while much of a discarded body is still to come, else one byte.
  void setLowWater();

  template <class Iterator>
  Span gatherForWrite(Iterator it, Iterator end) {
    for (; it != end && net::const_buffer(*it).size() == 0; ++it) {
    }
    if (it == end) return {};
    net::const_buffer first = *it;
    // A large buffer is encrypted in place; small ones are copied together so
    // that a response head and its chunk line make one record, not several.
    if (first.size() >= gatherLimit) return {const_cast<void*>(first.data()), first.size()};
    gathered_.clear();
    for (; it != end && gathered_.size() < gatherLimit; ++it) {
      net::const_buffer b = *it;
      std::size_t take = std::min(b.size(), gatherLimit - gathered_.size());
      gathered_.append(static_cast<const char*>(b.data()), take);
    }
    return {gathered_.data(), gathered_.size()};
  }

  template <class Token>
  auto async(Op op, Span span, Token&& token) {
    return net::async_compose<Token, void(ErrorCode, std::size_t)>(
        [this, op, span, flushing = false, started = false, completing = false, receiving = false,
         result = ErrorCode{}, resultSize = std::size_t{0}](auto& self, ErrorCode ec = {},
                                                            std::size_t /*received*/ = 0) mutable {
          if (completing) {
            self.complete(result, resultSize);
            return;
          }
          if (receiving) {
            receiving = false;
            ec = endOfReceive(ec);
          }
          bool initiating = !started;
          started = true;
          std::size_t n = 0;
          Want want = Want::nothing;
          if (!ec) {
            if (!flushing) {
              want = step(op, span, n, ec);
              // A finished write or shutdown is complete once its records
              // have left for the socket.
              if (want == Want::nothing && !ec && (op == Op::write || op == Op::shutdown)) {
                flushing = true;
                done_ = n;
              }
            }
            if (flushing) {
              want = flush(ec);
              n = done_;
            }
          }
          if (op == Op::read && want != Want::read) bodyAhead_ = 0;
          if (want == Want::read) setLowWater();
          if (want == Want::read && receiveOnLoop()) {
            // A receive rather than a wait for readiness: Asio re-arms the
            // descriptor with a system call for every wait, and after a
            // receive that left the socket empty, the next one waits without
            // first trying it (see DrainingBuffer).
            receiving = true;
            socket_.async_receive(DrainingReceive(inbox()), 0, std::move(self));
          } else if (want == Want::read) {
            socket_.async_wait(Socket::wait_read, std::move(self));
          } else if (want == Want::write) {
            socket_.async_wait(Socket::wait_write, std::move(self));
          } else if (initiating) {
            // Completing inside the initiating call would resume the caller
            // without a pass through the event loop, so a connection whose
            // data is always ready (a fast upload) would keep its loop, and
            // every other connection and timer on it, to itself. The
            // completion is posted instead, as Asio's own sockets do.
            completing = true;
            result = ec;
            resultSize = ec ? 0 : n;
            net::post(socket_.get_executor(), std::move(self));
          } else {
            self.complete(ec, ec ? 0 : n);
          }
        },
        token, socket_);
  }

  // Buffers below this size are gathered into one record.
  static constexpr std::size_t gatherLimit = std::size_t{16} * 1024;

  Socket socket_;
  std::unique_ptr<OutBuffer> out_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_;
  std::string gathered_;
  std::size_t done_ = 0;
  // Bytes of a discarded body still to come, for the current read and
  // later ones (ExpectDiscardedBody), and the mark that they allow.
  std::uint64_t bodyAhead_ = 0;
  ReceiveLowWater lowWater_;
  Choice choice_ = Choice::none;
  ClientHelloInfo hello_;
  std::shared_ptr<const ServerCertificate> certificate_;
  std::string failure_;

  // The client's traffic secret, from the end of the handshake until the
  // opener is made from it.
  std::array<unsigned char, 48> clientSecret_{};
  std::size_t clientSecretSize_ = 0;
  std::unique_ptr<RecordOpener> opener_;
  // The content of an opened record that a smaller read left: it is at the
  // front of the received bytes, and `tail` more bytes of the record (its
  // content type, padding and tag) follow it.
  struct Opened {
    std::size_t left = 0;
    std::size_t tail = 0;
  };
  Opened opened_;
  // A key update of the client's that came in pieces, so far.
  std::array<unsigned char, 5> keyUpdate_{};
  std::size_t keyUpdateSize_ = 0;
  bool keyUpdateOwed_ = false;
  // Records in a row that brought no data.
  static constexpr int emptyRecordLimit = 32;
  int emptyRecords_ = 0;
  // How reading ended: eof after the client's close_notify or the end of
  // its stream, or the error.
  ErrorCode readEnd_;
};

}  // namespace vorn::http
