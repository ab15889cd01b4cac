#include "http/TlsStream.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "http/RecordOpener.h"
#include "http/RecordSealer.h"
#include "http/SpareBuffers.h"
#include "http/Tls.h"
#include "text/Hex.h"

namespace vorn::http {

namespace {

// The controls with which OpenSSL hands a connection's keys to the socket
// end that seals its records (SSL_OP_ENABLE_KTLS), names the content type of
// its next write, and clears it. OpenSSL 3.0 keeps their numbers for its
// socket BIO; bio.h lists them beside BIO_CTRL_GET_KTLS_SEND, which asks
// whether the socket end seals.
constexpr int setKeysControl = 72;
constexpr int recordTypeControl = 74;
constexpr int clearRecordTypeControl = 75;
static_assert(BIO_CTRL_GET_KTLS_SEND == 73, "the numbers of OpenSSL 3.0's sealing controls");

// Frees a TLS stream's receive buffer, or keeps it as one of the thread's
// spares.
struct ReceiveBufferFree {
  std::size_t size = 0;
  void operator()(char* block) const noexcept { SpareBuffers::Free(block, size); }
};

}  // namespace

// The socket end of OpenSSL: reads take what the stream has received, writes
// collect whole records in a buffer that is sent in large pieces (a write of a
// 1 MiB chunk makes 64 records, and sending each alone would cost a system
// call per 16 KiB).
struct TlsStream::OutBuffer final : DrainingTarget {
  int fd = -1;
  bool eof = false;
  std::vector<char, SpareAllocator<char>> bytes;
  std::size_t sent = 0;  // the leading bytes already handed to the kernel

  // Buffered output above this size is sent before more is taken.
  static constexpr std::size_t limit = std::size_t{256} * 1024;
  // The buffer's full size: twice the limit, so that bytes already sent need
  // moving only when they are most of it, and some slack for records.
  static constexpr std::size_t room = 2 * limit + std::size_t{64} * 1024;

  // The error that ended sending (a reset by the peer), kept: once the
  // connection is broken, every later send fails the same way without a
  // system call. A client that resets right after its handshake would
  // otherwise cost one for each session ticket and for the close_notify.
  int sendError = 0;

  // OpenSSL flushes after each of its messages that may be the last before
  // it waits: after its handshake flight and after each session ticket.
  // While set, those flushes send nothing, and the step that ran OpenSSL
  // sends everything at once when OpenSSL returns: the tickets then leave in
  // one segment and wake the client once, not once each.
  bool holdFlushes = false;

  std::size_t pending() const { return bytes.size() - sent; }

  // Sends what it can; false when the kernel took nothing (errno says why).
  bool send() {
    while (pending() > 0) {
      if (sendError != 0) {
        errno = sendError;
        return false;
      }
      ssize_t n = ::send(fd, bytes.data() + sent, pending(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) sendError = errno;
        return false;
      }
      sent += static_cast<std::size_t>(n);
      // A send fails once the peer has reset the connection: the socket was
      // alive when the last read left it empty.
      if (emptyAtLastRead && next == Next::read) next = Next::receive;
    }
    bytes.clear();
    sent = 0;
    return true;
  }

  // Gives the memory back: an idle connection holds no output buffer.
  void release() {
    if (pending() == 0) decltype(bytes)().swap(bytes);
  }

  // The size of the caller's write that OpenSSL is turning into records, 0
  // outside one: it tells a large write from a small one at its first record.
  std::size_t writing = 0;

  // Makes room for `size` more bytes behind the buffered ones.
  void makeRoom(std::size_t size) {
    if (bytes.size() + size <= bytes.capacity()) return;
    if (sent > 0 && bytes.capacity() >= room) {
      // The bytes already sent make room for the record. This happens only
      // once they are most of the buffer (what is left is below the
      // limit), so each byte is moved at most once on average.
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(sent));
      sent = 0;
    } else {
      // Grown at once to its full size for a large write rather than
      // doubled step by step, which would copy the records again and again.
      constexpr std::size_t small = SpareBuffers::size;
      bytes.reserve(bytes.size() + std::max(size, writing) <= small ? small : room);
    }
  }

  // Seals the records of the connection's application traffic keys, once
  // OpenSSL has handed them over (see RecordSealer); null before, and for
  // connections whose records OpenSSL seals itself.
  std::unique_ptr<RecordSealer> sealer;
  // The content type OpenSSL named for its next write, when that is not
  // application data: a session ticket, a key update, an alert.
  std::uint8_t recordType = 0;

  static int write(BIO* bio, const char* data, int length) {
    auto* self = static_cast<OutBuffer*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (self->pending() >= limit && !self->send()) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
      return -1;
    }
    auto size = static_cast<std::size_t>(length);
    if (self->sealer) return self->seal(data, size) ? length : -1;
    self->makeRoom(size);
    self->bytes.insert(self->bytes.end(), data, data + length);
    return length;
  }

  // Appends the plaintext OpenSSL wrote as sealed records.
  bool seal(const char* data, std::size_t size) {
    std::uint8_t type = recordType != 0 ? recordType : RecordSealer::applicationData;
    std::size_t sealed = RecordSealer::SealedSize(size);
    makeRoom(sealed);
    std::size_t at = bytes.size();
    bytes.resize(at + sealed);  // Left uninitialised: sealed into at once.
    const auto* plain = reinterpret_cast<const unsigned char*>(data);
    if (!sealer->Seal(type, plain, size, reinterpret_cast<unsigned char*>(bytes.data() + at))) {
      bytes.resize(at);
      errno = EPROTO;
      return false;
    }
    // As with the kernel's TLS, a named type holds for one write.
    recordType = 0;
    // A key update of its own goes out under the old keys, and OpenSSL then
    // changes to new ones. It does not hand those over: it seals every
    // later record itself, with its own copy of the new keys and a
    // sequence that starts again at zero.
    if (type == RecordSealer::handshake && size > 0 &&
        static_cast<unsigned char>(data[0]) == SSL3_MT_KEY_UPDATE) {
      sealer.reset();
    }
    return true;
  }

  // Received bytes not yet handed to OpenSSL. OpenSSL asks for a record's
  // header and then its body; one receive into this buffer brings many
  // records. (OpenSSL's own read-ahead moves the rest of its buffer to the
  // front for every record, which costs more than this one copy.)
  std::unique_ptr<char, ReceiveBufferFree> in;
  std::size_t inSize = 0;
  std::size_t inStart = 0;
  std::size_t inEnd = 0;
  bool lastFull = false;  // the last receive filled the buffer: more is likely waiting
  // The error that ended receiving, handed to OpenSSL as its read's own.
  int readError = 0;

  // How the stream gets more to read. Asio's reactor tries every read
  // before it waits, unless its last read on the socket left it empty (see
  // DrainingBuffer): the wait between requests then costs no read that finds
  // nothing. But the kernel counts nothing left to read behind the last
  // bytes before a reset, and no readiness reports the reset later: the
  // reactor's next read would wait for the deadline. So after a read that
  // left the socket empty the stream goes on reading at once until a read
  // finds nothing, or until a send succeeds (it fails once the peer has
  // reset). Between requests a response has been sent.
  enum class Next {
    read,     // the socket is read at once
    receive,  // the reactor reads it, waiting first if it holds nothing
    wait,     // the socket was found empty: wait for readiness, then read
  };
  // A new connection's first bytes are read by the reactor, which tries
  // the socket at once. When that read leaves the socket empty, as a client
  // hello does, the read after the server's answer waits for the client's
  // next flight without trying the socket first.
  Next next = Next::receive;
  bool emptyAtLastRead = false;

  static constexpr std::size_t firstInSize = SpareBuffers::size;
  static constexpr std::size_t bulkInSize = std::size_t{256} * 1024;
  static_assert(firstInSize >= RecordOpener::headerSize + RecordOpener::largestBody,
                "a whole record fits in the receive buffer");

  std::size_t received() const { return inEnd - inStart; }
  // Every byte received on the connection, for spacing out checks.
  std::uint64_t receivedTotal = 0;

  static int read(BIO* bio, char* data, int length) {
    auto* self = static_cast<OutBuffer*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (self->received() == 0 && !self->receiveNow()) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
      return -1;
    }
    if (self->received() == 0) return 0;  // the end of the stream
    std::size_t take = std::min(self->received(), static_cast<std::size_t>(length));
    std::memcpy(data, self->in.get() + self->inStart, take);
    self->inStart += take;
    return static_cast<int>(take);
  }

  // The received bytes from the first not handed out.
  unsigned char* front() { return reinterpret_cast<unsigned char*>(in.get() + inStart); }

  // Nothing received and nothing to report: a read can only wait for the
  // socket (see Next), as receiveNow would say without a system call.
  bool waitsForSocket() const {
    return received() == 0 && readError == 0 && !eof && next != Next::read;
  }

  // Reads the socket now unless the stream is to wait for it (see Next).
  // False, with errno, when there is nothing to hand out yet: EAGAIN when
  // the stream is to wait on the event loop. True with nothing received at
  // the end of the stream.
  bool receiveNow() {
    if (readError != 0) {
      errno = readError;
      return false;
    }
    if (eof) return true;
    if (next != Next::read) {
      errno = EAGAIN;
      return false;
    }
    // Output held back by the handshake (holdFlushes) is sent before the
    // stream waits, and a send that succeeds shows that no reset had come
    // (see send): the socket, found empty by the last read, need not be
    // tried again now.
    if (holdFlushes && emptyAtLastRead && pending() > 0) {
      errno = EAGAIN;
      return false;
    }
    net::mutable_buffer room = Room();
    if (room.size() == 0) {
      readError = ENOMEM;
      errno = readError;
      return false;
    }
    bool leftEmpty = false;
    ssize_t n = draining::receiveCountingRest(fd, room, 0, leftEmpty);
    if (n > 0) {
      Received(static_cast<std::size_t>(n), leftEmpty);
      return true;
    }
    Unused();
    if (n == 0) {
      eof = true;
      return true;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      next = Next::wait;
    } else {
      readError = errno;
    }
    return false;
  }

  // A receive buffer of `size` bytes, null when memory ran out. Left
  // uninitialised: only received bytes are ever read from it.
  static std::unique_ptr<char, ReceiveBufferFree> newIn(std::size_t size) {
    return {SpareBuffers::Allocate(size), ReceiveBufferFree{size}};
  }

  net::mutable_buffer Room() noexcept override {
    if (received() == 0) inStart = inEnd = 0;
    // A receive that filled the buffer means bulk data (an upload): the
    // next ones take more at once. The bytes not handed out yet, part of a
    // record, move along.
    if (in && lastFull && inSize < bulkInSize) {
      if (auto bulk = newIn(bulkInSize)) {
        std::memcpy(bulk.get(), in.get() + inStart, received());
        inEnd -= inStart;
        inStart = 0;
        in = std::move(bulk);
        inSize = bulkInSize;
      }
    }
    if (!in) {
      std::size_t size = lastFull ? bulkInSize : firstInSize;
      in = newIn(size);
      if (!in) return {};
      inSize = size;
    }
    if (inStart > 0) {
      std::memmove(in.get(), in.get() + inStart, received());
      inEnd -= inStart;
      inStart = 0;
    }
    return {in.get() + inEnd, inSize - inEnd};
  }

  void Received(std::size_t n, bool leftEmpty) noexcept override {
    inEnd += n;
    receivedTotal += n;
    lastFull = inEnd == inSize;
    // Bytes left behind are read at once; after a read that left the socket
    // empty, only a send or a read that finds nothing lets the stream wait.
    emptyAtLastRead = leftEmpty;
    next = Next::read;
  }

  void Unused() noexcept override {
    lastFull = false;
    releaseIn();
  }

  void dropIn() {
    in.reset();
    inSize = inStart = inEnd = 0;
  }

  // Gives the memory back once everything received has been handed out,
  // unless bulk data is arriving.
  void releaseIn() {
    if (received() == 0 && !lastFull) dropIn();
  }

  static long control(BIO* bio, int command, long number, void* pointer) {
    auto* self = static_cast<OutBuffer*>(BIO_get_data(bio));
    switch (command) {
      case setKeysControl:
        // Only the keys for writing are taken: OpenSSL opens the records it
        // reads itself. New keys replace the old ones, as they do in the
        // kernel; when the sealer refuses them, OpenSSL seals with them.
        if (number == 0) return 0;
        self->sealer = RecordSealer::FromKeys(pointer);
        return self->sealer ? 1 : 0;
      case BIO_CTRL_GET_KTLS_SEND:
        return self->sealer ? 1 : 0;
      case recordTypeControl:
        self->recordType = static_cast<std::uint8_t>(number);
        return 1;
      case clearRecordTypeControl:
        self->recordType = 0;
        return 1;
      case BIO_CTRL_FLUSH:
        BIO_clear_retry_flags(bio);
        if (self->holdFlushes) return 1;
        if (self->send()) return 1;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
        return 0;
      case BIO_CTRL_WPENDING:
        return static_cast<long>(self->pending());
      case BIO_CTRL_EOF:
        return self->eof && self->received() == 0 ? 1 : 0;
      case BIO_CTRL_PENDING:
        return static_cast<long>(self->received());
      default:
        return 0;
    }
  }

  static const BIO_METHOD* method() {
    static const BIO_METHOD* const made = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vorn socket");
      if (m == nullptr) throw std::bad_alloc();
      BIO_meth_set_write(m, &OutBuffer::write);
      BIO_meth_set_read(m, &OutBuffer::read);
      BIO_meth_set_ctrl(m, &OutBuffer::control);
      BIO_meth_set_create(m, [](BIO* bio) {
        BIO_set_init(bio, 1);
        return 1;
      });
      return m;
    }();
    return made;
  }
};

namespace {

// Where a stream finds itself from OpenSSL's callbacks.
int streamIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Where a server context keeps its companion with the key log callback
// (TlsStream::PrepareContext); the companion goes with it.
int companionIndex() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void* /*parent*/, void* companion, CRYPTO_EX_DATA* /*data*/, int /*index*/, long /*argl*/,
         void* /*argp*/) { SSL_CTX_free(static_cast<SSL_CTX*>(companion)); });
  return index;
}

// The body length in a record's header.
std::size_t recordBody(const unsigned char* header) {
  return std::size_t{header[3]} << 8 | header[4];
}

// Whether all that a record of `body` bytes of body may hold fits in `room`
// bytes of the reader's buffer.
bool fitsDirectly(std::size_t room, std::size_t body) {
  return body >= RecordOpener::tagSize && room >= body - RecordOpener::tagSize;
}

// OpenSSL's error of reason `reason` in its TLS library, as the stream
// reports the errors OpenSSL finds itself.
ErrorCode sslError(int reason) {
  return {static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)), net::error::get_ssl_category()};
}

// Collects what the certificate choice looks at from the hello OpenSSL has
// received and framed.
bool readClientHello(SSL* ssl, ClientHelloInfo& out) {
  out = ClientHelloInfo{};
  out.legacyVersion = static_cast<std::uint16_t>(SSL_client_hello_get0_legacy_version(ssl));
  const unsigned char* data = nullptr;
  std::size_t length = SSL_client_hello_get0_ciphers(ssl, &data);
  if (!ReadCipherSuites({data, length}, out)) return false;
  for (std::uint16_t type : HelloExtensions) {
    if (SSL_client_hello_get0_ext(ssl, type, &data, &length) != 1) continue;
    if (!ReadHelloExtension(type, {data, length}, out)) return false;
  }
  return true;
}

}  // namespace

TlsStream::TlsStream(Socket socket, SSL_CTX* ctx)
    : socket_(std::move(socket)),
      out_(std::make_unique<OutBuffer>()),
      ssl_(SSL_new(ctx), &SSL_free) {
  if (!ssl_) throw std::bad_alloc();
  // OpenSSL must never wait on the descriptor: the loop waits instead.
  ErrorCode ignored;
  socket_.non_blocking(true, ignored);
  out_->fd = socket_.native_handle();
  BIO* bio = BIO_new(OutBuffer::method());
  if (bio == nullptr) throw std::bad_alloc();
  BIO_set_data(bio, out_.get());
  SSL_set_bio(ssl_.get(), bio, bio);
  SSL_set_ex_data(ssl_.get(), streamIndex(), this);
  SSL_set_accept_state(ssl_.get());
#if OPENSSL_VERSION_NUMBER >= 0x30000000L && OPENSSL_VERSION_NUMBER < 0x30100000L
  // OpenSSL 3.0 then hands the keys for writing to the output buffer, which
  // seals the records from the caller's bytes (see RecordSealer). Later
  // versions write through a record layer of another design, and seal their
  // records themselves.
  SSL_set_options(ssl_.get(), SSL_OP_ENABLE_KTLS);
#endif
}

TlsStream::~TlsStream() {
  OPENSSL_cleanse(clientSecret_.data(), clientSecret_.size());
}

void TlsStream::PrepareContext(SSL_CTX* ctx, OSSL_LIB_CTX* library) {
  SSL_CTX* companion = SSL_CTX_new_ex(library, nullptr, TLS_server_method());
  if (companion == nullptr) {
    ERR_clear_error();
    return;
  }
  SSL_CTX_set_keylog_callback(companion, &TlsStream::onKeyLog);
  if (SSL_CTX_set_ex_data(ctx, companionIndex(), companion) != 1) {
    SSL_CTX_free(companion);
    ERR_clear_error();
  }
}

void TlsStream::onKeyLog(const SSL* ssl, const char* line) {
  auto* self = static_cast<TlsStream*>(SSL_get_ex_data(ssl, streamIndex()));
  if (self != nullptr) self->takeSecret(line);
}

void TlsStream::takeSecret(const char* line) {
  // "CLIENT_TRAFFIC_SECRET_0 <client random> <secret>", both in hex.
  constexpr std::string_view label = "CLIENT_TRAFFIC_SECRET_0 ";
  std::string_view text(line);
  if (!text.starts_with(label)) return;
  text.remove_prefix(label.size());
  std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return;
  text.remove_prefix(space + 1);
  clientSecretSize_ = 0;
  if (text.size() % 2 != 0 || text.size() / 2 > clientSecret_.size()) return;
  for (std::size_t i = 0; i < text.size() / 2; ++i) {
    int high = text::HexDigitValue(text[2 * i]);
    int low = text::HexDigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      OPENSSL_cleanse(clientSecret_.data(), clientSecret_.size());
      return;
    }
    clientSecret_[i] = static_cast<unsigned char>(high << 4 | low);
  }
  clientSecretSize_ = text.size() / 2;
}

void TlsStream::awaitSecret() {
  SSL* ssl = ssl_.get();
  // The server's Finished is out, and what comes next is the client's: once
  // OpenSSL has read it, it derives the client's traffic secret. OpenSSL
  // names the state after the server's flight as that of early data, which
  // is where it would read any.
  const OSSL_HANDSHAKE_STATE state = SSL_get_state(ssl);
  if ((state != TLS_ST_SW_FINISHED && state != TLS_ST_EARLY_DATA) ||
      SSL_version(ssl) != TLS1_3_VERSION) {
    return;
  }
  auto* companion =
      static_cast<SSL_CTX*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), companionIndex()));
  // After the switch, or for a context without one, there is nothing to do.
  // The companion takes the place of the context for the rest of the
  // connection: the session tickets still come from the context the
  // connection was made with (its session context), and the certificate
  // has been sent.
  if (companion != nullptr && SSL_set_SSL_CTX(ssl, companion) == nullptr) ERR_clear_error();
}

void TlsStream::startOpening() {
  SSL* ssl = ssl_.get();
  // Only while OpenSSL holds nothing it has read: from then on every record
  // is the stream's to open.
  if (clientSecretSize_ > 0 && SSL_version(ssl) == TLS1_3_VERSION && SSL_has_pending(ssl) == 0) {
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    if (cipher != nullptr) {
      opener_ = RecordOpener::FromSecret(SSL_CIPHER_get_protocol_id(cipher), clientSecret_.data(),
                                         clientSecretSize_);
    }
  }
  OPENSSL_cleanse(clientSecret_.data(), clientSecret_.size());
  clientSecretSize_ = 0;
}

int TlsStream::OnClientHello(SSL* ssl, int* alert, void* /*arg*/) {
  auto* self = static_cast<TlsStream*>(SSL_get_ex_data(ssl, streamIndex()));
  if (self == nullptr) return SSL_CLIENT_HELLO_SUCCESS;
  return self->onClientHello(alert);
}

int TlsStream::onClientHello(int* alert) {
  switch (choice_) {
    case Choice::none:
      if (!readClientHello(ssl_.get(), hello_)) {
        failure_ = "malformed client hello";
        *alert = SSL_AD_DECODE_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
      }
      // A server name never ends with a dot (RFC 6066), and OpenSSL does not
      // check this itself: such a hello is refused before any certificate
      // is chosen, so that no name is ever normalised into an allowed one.
      if (hello_.hasServerName && hello_.serverName.ends_with('.')) {
        failure_ = "tls: server name ends with a dot";
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
      }
      choice_ = Choice::pending;
      return SSL_CLIENT_HELLO_RETRY;
    case Choice::pending:
      return SSL_CLIENT_HELLO_RETRY;
    case Choice::chosen:
      if (certificate_->Use(ssl_.get())) return SSL_CLIENT_HELLO_SUCCESS;
      failure_ = "cannot use the chosen certificate";
      break;
    case Choice::failed:
      break;
  }
  *alert = SSL_AD_INTERNAL_ERROR;
  return SSL_CLIENT_HELLO_ERROR;
}

void TlsStream::SetCertificate(std::shared_ptr<const ServerCertificate> certificate,
                               std::string failure) {
  if (certificate) {
    certificate_ = std::move(certificate);
    choice_ = Choice::chosen;
  } else {
    failure_ = failure.empty() ? "no certificate" : std::move(failure);
    choice_ = Choice::failed;
  }
}

TlsStream::Want TlsStream::step(Op op, Span span, std::size_t& n, ErrorCode& ec) {
  // A connection closed by its deadline may have its descriptor number
  // reused at once by another connection: OpenSSL must not touch it again.
  if (!socket_.is_open()) {
    ec = net::error::bad_descriptor;
    return Want::nothing;
  }
  if (op == Op::receive) {
    while (out_->received() < span.size) {
      if (out_->receiveNow()) {
        if (!out_->eof) continue;
        ec = net::error::eof;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return Want::read;
      } else {
        ec = ErrorCode(errno, net::error::get_system_category());
      }
      return Want::nothing;
    }
    n = out_->received();
    return Want::nothing;
  }
  if (op == Op::read && opener_) return span.size > 0 ? readOpened(span, n, ec) : Want::nothing;
  SSL* ssl = ssl_.get();
  // The wait for a kept-alive connection's next request starts with a read
  // that finds nothing: OpenSSL holds no bytes, the stream has received none,
  // and the socket is to be waited on. OpenSSL would ask the stream for more
  // and report that it wants to read, after a trip through its record layer
  // that costs more than the request's parsing. Once the handshake is over,
  // with nothing held and no close_notify taken in (which OpenSSL reports by
  // itself), that is all such a read can do. A fatal error puts OpenSSL back
  // into its handshake state, so that the read reports it.
  if (op == Op::read && span.size > 0 && out_->waitsForSocket() && out_->pending() == 0 &&
      SSL_is_init_finished(ssl) == 1 && SSL_has_pending(ssl) == 0 &&
      (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) == 0) {
    return Want::read;
  }
  // SSL_get_error needs an empty error queue before the call. Clearing it
  // walks every slot of the thread's queue, which costs more than a small
  // request's own parsing; looking at it first costs little, and the queue
  // is almost always empty (errorOf empties it).
  if (ERR_peek_error() != 0) ERR_clear_error();
  errno = 0;
  int result = 1;
  switch (op) {
    case Op::receive:
      break;  // Answered above.
    case Op::handshake: {
      awaitSecret();
      out_->holdFlushes = true;
      result = SSL_do_handshake(ssl);
      out_->holdFlushes = false;
      if (result == 1) startOpening();
      int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, result);
      if (error == SSL_ERROR_WANT_CLIENT_HELLO_CB) {
        return Want::nothing;  // The caller chooses the certificate.
      }
      // What the handshake wrote goes out before it waits for the client or
      // ends. When the socket cannot take it all, the step waits to write,
      // and the next one sends the rest: OpenSSL, called again, has nothing
      // more to do until the client answers.
      if ((error == SSL_ERROR_NONE || error == SSL_ERROR_WANT_READ) && out_->pending() > 0) {
        Want sending = flush(ec);
        if (ec || sending == Want::write) {
          out_->releaseIn();
          return sending;
        }
      }
      break;
    }
    case Op::shutdown:
      result = SSL_shutdown(ssl);
      if (result == 0) result = 1;  // close_notify is out; the peer's is not awaited.
      break;
    case Op::write:
      if (span.size > 0) {
        out_->writing = span.size;
        result = SSL_write_ex(ssl, span.data, span.size, &n);
        out_->writing = 0;
      }
      break;
    case Op::read: {
      if (span.size == 0) break;
      auto* at = static_cast<char*>(span.data);
      result = SSL_read_ex(ssl, at, span.size, &n);
      // Records that already arrived are handed out in the same step, so a
      // large read costs one trip through the loop, not one per record.
      while (result == 1 && n < span.size &&
             (SSL_has_pending(ssl) == 1 || out_->received() > 0 || out_->lastFull)) {
        std::size_t more = 0;
        if (SSL_read_ex(ssl, at + n, span.size - n, &more) != 1) {
          ERR_clear_error();  // Reported by the next read, if it persists.
          break;
        }
        n += more;
      }
      // A read may make OpenSSL answer (a key update): sent now if it fits.
      if (out_->pending() > 0) {
        ErrorCode ignored;
        flush(ignored);
      }
      break;
    }
  }
  out_->releaseIn();
  if (result == 1) return Want::nothing;
  int error = SSL_get_error(ssl, result);
  if (error == SSL_ERROR_WANT_READ) return Want::read;
  if (error == SSL_ERROR_WANT_WRITE) return Want::write;
  n = 0;
  ec = errorOf(error);
  // An alert OpenSSL wrote (a refused handshake) goes out before the close.
  ErrorCode ignored;
  flush(ignored);
  return Want::nothing;
}

TlsStream::Want TlsStream::readOpened(Span span, std::size_t& n, ErrorCode& ec) {
  auto* into = static_cast<unsigned char*>(span.data);
  OutBuffer& in = *out_;
  n = 0;
  while (n < span.size) {
    if (opened_.left > 0) {
      std::size_t take = std::min(opened_.left, span.size - n);
      std::memcpy(into + n, in.front(), take);
      in.inStart += take;
      opened_.left -= take;
      n += take;
      if (opened_.left == 0) {
        in.inStart += opened_.tail;
        opened_.tail = 0;
      }
      continue;
    }
    if (readEnd_) break;
    // The next record's header, once it is in: after the handshake only
    // protected records may come, none longer than TLS 1.3 allows.
    if (in.received() >= RecordOpener::headerSize) {
      const unsigned char* header = in.front();
      const std::size_t body = recordBody(header);
      if (header[0] != RecordOpener::applicationData) {
        failRead(SSL_R_UNEXPECTED_RECORD, SSL_AD_UNEXPECTED_MESSAGE);
        continue;
      }
      if (body > RecordOpener::largestBody) {
        failRead(SSL_R_ENCRYPTED_LENGTH_TOO_LONG, SSL_AD_RECORD_OVERFLOW);
        continue;
      }
      if (in.received() >= RecordOpener::headerSize + body) {
        // A record whose content may not fit in what is left of the
        // reader's buffer waits for the next read, which then takes it
        // straight into its buffer, unless this read has nothing yet.
        if (n > 0 && !fitsDirectly(span.size - n, body)) break;
        openRecord(into, span.size, n, body);
        continue;
      }
    }
    // The next record is not all here. A read that has bytes ends with
    // them, unless the last receive filled the buffer: then more is waiting.
    if (n > 0 && !in.lastFull) break;
    if (in.receiveNow()) {
      if (in.eof) {
        // As OpenSSL reports it with SSL_OP_IGNORE_UNEXPECTED_EOF: the end
        // of the stream, even inside a record.
        SSL_set_shutdown(ssl_.get(), SSL_get_shutdown(ssl_.get()) | SSL_RECEIVED_SHUTDOWN);
        readEnd_ = net::error::eof;
      }
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (n > 0) break;
      in.releaseIn();
      return Want::read;
    }
    readEnd_ = ErrorCode(errno, net::error::get_system_category());
  }
  if (n == 0) ec = readEnd_;
  sendOwedKeyUpdate();
  in.releaseIn();
  return Want::nothing;
}

void TlsStream::openRecord(unsigned char* into, std::size_t size, std::size_t& n,
                           std::size_t body) {
  OutBuffer& in = *out_;
  unsigned char* record = in.front();
  // Straight into the reader's buffer when all the record may hold fits
  // there; otherwise in place, to be handed out from there.
  const bool direct = fitsDirectly(size - n, body);
  unsigned char* content = direct ? into + n : record + RecordOpener::headerSize;
  std::size_t length = 0;
  std::uint8_t type = 0;
  switch (opener_->Open(record, body, content, length, type)) {
    case RecordOpener::Result::opened:
      break;
    case RecordOpener::Result::badRecordMac:
      failRead(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC, SSL_AD_BAD_RECORD_MAC);
      return;
    case RecordOpener::Result::tooLong:
      failRead(SSL_R_DATA_LENGTH_TOO_LONG, SSL_AD_RECORD_OVERFLOW);
      return;
    case RecordOpener::Result::noContentType:
      failRead(SSL_R_BAD_RECORD_TYPE, SSL_AD_UNEXPECTED_MESSAGE);
      return;
    case RecordOpener::Result::exhausted:
      failRead(SSL_R_INVALID_SEQUENCE_NUMBER, SSL_AD_INTERNAL_ERROR);
      return;
  }
  // Records that bring no data (empty ones, key updates, warnings) cost a
  // decryption each, and a read that gets none goes on receiving: a client
  // sending nothing else would keep the loop to itself. As OpenSSL does,
  // only so many come in a row.
  if (type == RecordOpener::applicationData && length > 0) {
    emptyRecords_ = 0;
  } else if (++emptyRecords_ > emptyRecordLimit) {
    failRead(SSL_R_RECORD_TOO_SMALL, SSL_AD_UNEXPECTED_MESSAGE);
    return;
  }
  if (type == RecordOpener::applicationData) {
    // Data may not come between the pieces of a handshake message.
    if (keyUpdateSize_ > 0) {
      failRead(SSL_R_UNEXPECTED_MESSAGE, SSL_AD_UNEXPECTED_MESSAGE);
      return;
    }
    if (direct) {
      n += length;
      in.inStart += RecordOpener::headerSize + body;
    } else {
      in.inStart += RecordOpener::headerSize;
      opened_ = Opened{length, body - length};
      if (length == 0) {
        in.inStart += opened_.tail;
        opened_ = Opened{};
      }
    }
    return;
  }
  // The content stays where it was opened while it is looked at: nothing is
  // received in between.
  in.inStart += RecordOpener::headerSize + body;
  if (type == RecordOpener::alert) {
    takeAlert(content, length);
  } else if (type == RecordOpener::handshake) {
    takeHandshake(content, length);
  } else {
    failRead(SSL_R_UNEXPECTED_RECORD, SSL_AD_UNEXPECTED_MESSAGE);
  }
}

void TlsStream::takeAlert(const unsigned char* content, std::size_t length) {
  if (length != 2) {
    failRead(SSL_R_INVALID_ALERT, SSL_AD_DECODE_ERROR);
    return;
  }
  SSL* ssl = ssl_.get();
  const std::uint8_t description = content[1];
  if (description == SSL_AD_USER_CANCELLED) return;  // A close_notify follows.
  if (description == SSL_AD_CLOSE_NOTIFY) {
    // Whatever follows it is not read (RFC 8446, 6.1); the connection's
    // close sends the server's own.
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    readEnd_ = net::error::eof;
  } else {
    // Every other alert is fatal in TLS 1.3, and is not answered.
    SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    readEnd_ = sslError(SSL_AD_REASON_OFFSET + description);
  }
  out_->inStart = out_->inEnd;
}

void TlsStream::takeHandshake(const unsigned char* content, std::size_t length) {
  // After the handshake a client may send only key updates: a message of
  // type 24, its one byte of length, and whether it asks for the server's
  // (RFC 8446, 4.6.3). A key update ends its record, as the keys change
  // behind it; it may come in pieces of several records.
  if (length == 0 || keyUpdateSize_ + length > keyUpdate_.size()) {
    failRead(SSL_R_UNEXPECTED_MESSAGE, SSL_AD_UNEXPECTED_MESSAGE);
    return;
  }
  std::memcpy(keyUpdate_.data() + keyUpdateSize_, content, length);
  keyUpdateSize_ += length;
  if (keyUpdate_[0] != SSL3_MT_KEY_UPDATE) {
    failRead(SSL_R_UNEXPECTED_MESSAGE, SSL_AD_UNEXPECTED_MESSAGE);
    return;
  }
  constexpr std::array<unsigned char, 3> oneByte = {0, 0, 1};
  if (!std::equal(keyUpdate_.begin() + 1,
                  keyUpdate_.begin() + std::min<std::size_t>(keyUpdateSize_, 4), oneByte.begin())) {
    failRead(SSL_R_BAD_KEY_UPDATE, SSL_AD_DECODE_ERROR);
    return;
  }
  if (keyUpdateSize_ < keyUpdate_.size()) return;
  const unsigned char request = keyUpdate_[4];
  keyUpdateSize_ = 0;
  if (request > SSL_KEY_UPDATE_REQUESTED) {
    failRead(SSL_R_BAD_KEY_UPDATE, SSL_AD_ILLEGAL_PARAMETER);
    return;
  }
  if (!opener_->Update()) {
    failRead(SSL_R_BAD_KEY_UPDATE, SSL_AD_INTERNAL_ERROR);
    return;
  }
  if (request == SSL_KEY_UPDATE_REQUESTED) keyUpdateOwed_ = true;
}

void TlsStream::failRead(int reason, std::uint8_t alert) {
  readEnd_ = sslError(reason);
  // Nothing more is read.
  out_->inStart = out_->inEnd;
  opened_ = Opened{};
  keyUpdateOwed_ = false;
  if (out_->sealer) {
    const char fatal[2] = {2, static_cast<char>(alert)};
    out_->recordType = RecordOpener::alert;
    if (out_->seal(fatal, sizeof fatal)) {
      ErrorCode ignored;
      flush(ignored);
    }
  }
  // A fatal alert ends the connection: no close_notify follows it.
  SSL_set_shutdown(ssl_.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
}

void TlsStream::sendOwedKeyUpdate() {
  if (!keyUpdateOwed_ || readEnd_) return;
  SSL* ssl = ssl_.get();
  // OpenSSL takes it only between writes; it is tried again after the
  // next read otherwise.
  if (SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED) != 1) {
    ERR_clear_error();
    return;
  }
  keyUpdateOwed_ = false;
  // The handshake step sends it now; what the socket does not take yet
  // goes with the next write.
  if (SSL_do_handshake(ssl) != 1) ERR_clear_error();
  if (out_->pending() > 0) {
    ErrorCode ignored;
    flush(ignored);
  }
}

bool TlsStream::WriteNow(std::span<const net::const_buffer> buffers, bool& waiting, ErrorCode& ec) {
  waiting = false;
  static_assert(smallWriteLimit + smallWriteLimit / 2 <= OutBuffer::limit,
                "a small write's records fit below the output buffer's limit");
  if (out_->pending() > 0 || net::buffer_size(buffers) > smallWriteLimit) return false;
  beast::buffers_suffix<std::span<const net::const_buffer>> rest(buffers);
  while (net::buffer_size(rest) > 0) {
    Span span = gatherForWrite(net::buffer_sequence_begin(rest), net::buffer_sequence_end(rest));
    std::size_t n = 0;
    // Below the output buffer's limit OpenSSL's writes never wait for the
    // socket, and each takes its span whole.
    if (step(Op::write, span, n, ec) != Want::nothing && !ec) ec = net::error::fault;
    if (ec) return true;
    rest.consume(n);
  }
  waiting = flush(ec) == Want::write;
  return true;
}

bool TlsStream::ReadNow(net::mutable_buffer into, std::size_t& n, ErrorCode& ec) {
  n = 0;
  if (into.size() == 0) return false;
  if (step(Op::read, Span{into.data(), into.size()}, n, ec) != Want::nothing) {
    n = 0;
    return false;
  }
  bodyAhead_ = 0;
  return true;
}

bool TlsStream::ReceiveHeldNow(std::size_t count, ErrorCode& ec) {
  // The reactor's receive would try the socket first thing as well.
  if (out_->next == OutBuffer::Next::receive) out_->next = OutBuffer::Next::read;
  std::size_t n = 0;
  return step(Op::receive, Span{nullptr, count}, n, ec) == Want::nothing;
}

std::string_view TlsStream::Held() const {
  return {out_->in.get() + out_->inStart, out_->received()};
}

DrainingTarget& TlsStream::inbox() {
  return *out_;
}

bool TlsStream::receiveOnLoop() {
  if (out_->next == OutBuffer::Next::receive) return true;
  // The socket was found empty just now: a read by the reactor would try it
  // again first. A wait for readiness costs the same system call, and the
  // socket is read at once when it is over.
  out_->next = OutBuffer::Next::read;
  return false;
}

void TlsStream::setLowWater() {
  // Besides what the stream has received and not handed to OpenSSL, OpenSSL
  // may hold part of one record, and records it has decrypted but not yet
  // handed out. Each of those bytes may carry a byte of the body that will
  // then not come through the socket, so they are taken off what is sure
  // to arrive there.
  constexpr std::uint64_t largestRecord = RecordOpener::headerSize + RecordOpener::largestBody;
  static_assert(ReceiveLowWater::largest <= static_cast<int>(OutBuffer::bulkInSize),
                "one receive takes all that a wait was woken for");
  const std::uint64_t held =
      out_->received() + largestRecord + static_cast<std::uint64_t>(SSL_pending(ssl_.get()));
  lowWater_.Set(socket_.native_handle(), bodyAhead_ > held ? bodyAhead_ - held : 0,
                out_->receivedTotal);
}

ErrorCode TlsStream::endOfReceive(const ErrorCode& ec) {
  if (!ec) return ec;
  if (ec == net::error::eof) {
    out_->eof = true;
    return {};
  }
  // A failed receive is OpenSSL's failed read, as if it had made it.
  if (ec != net::error::operation_aborted && ec.category() == net::error::get_system_category()) {
    out_->readError = ec.value();
    return {};
  }
  return ec;
}

TlsStream::Want TlsStream::flush(ErrorCode& ec) {
  if (!socket_.is_open()) {
    ec = net::error::bad_descriptor;
    return Want::nothing;
  }
  if (out_->send()) {
    out_->release();
    return Want::nothing;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) return Want::write;
  ec = ErrorCode(errno, net::error::get_system_category());
  return Want::nothing;
}

ErrorCode TlsStream::errorOf(int error) {
  if (error == SSL_ERROR_ZERO_RETURN) return net::error::eof;  // close_notify
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (error == SSL_ERROR_SYSCALL && code == 0) {
    if (errno != 0 && !out_->eof) return ErrorCode(errno, net::error::get_system_category());
    return net::ssl::error::stream_truncated;
  }
  if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    return net::ssl::error::stream_truncated;  // closed without close_notify
  }
  if (code == 0) return net::error::fault;
  return ErrorCode(static_cast<int>(code), net::error::get_ssl_category());
}

}  // namespace vorn::http
