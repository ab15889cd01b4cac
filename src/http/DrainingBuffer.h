#pragma once

// Buffers for reads that tell Asio's reactor when they left the socket
// empty: the read with which a kept-alive plain connection waits for its
// next request, and every read of a TLS stream from its socket.
//
// Asio's reactor tries every read on a socket at once, before it waits for
// the socket to become readable, unless the socket's last read found the end
// of the stream. Between requests that first attempt nearly always fails:
// the client has not seen the response yet, so it has sent nothing. That is
// a system call per request, as costly on a small request as the one that
// reads it. A read into this buffer that leaves the socket empty tells the
// reactor so, as a read that finds the end of the stream does, and the
// reactor's next read on it waits for readiness without trying first.
// Nothing is lost by that: the reactor watches the socket edge-triggered, so
// bytes that arrive later are reported and read as soon as they come.
//
// Only the kernel knows whether a read left the socket empty: a short read
// may have taken the last bytes with the peer's end of the stream behind
// them, which no later readiness would report. So the read asks: with
// TCP_INQ set on the socket (an accepted socket inherits it from its
// listening one), the kernel hands back with every read how much is left to
// read, counting a pending end of stream as one byte. Without that answer
// (another kind of socket, a kernel without TCP_INQ) the read behaves as
// Asio's own.
//
// One thing the kernel's count leaves out: a reset by the peer behind the
// last bytes. The count is then nothing, a later read would report the
// reset, and no readiness will. So a reader that reads again before it has
// sent anything (a send fails once the peer has reset) must try the socket
// itself once first; `reportEmpty` tells it when that is needed. Between
// requests a response has always been sent.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/version.hpp>
#include <cerrno>
#include <cstring>

#include "http/Asio.h"

// What follows replaces a part of Asio's reactor for these buffer types only,
// as it is in Boost 1.81; another version must be checked against it.
static_assert(BOOST_VERSION == 108100, "check the read operation below against this Boost");

namespace vorn::http {
namespace draining {

using Operation = net::detail::reactor_op;

// Whether the kernel said that the read left nothing, not even the end of
// the stream, to read.
inline bool noneLeft(msghdr& message) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) {
      int left = 0;
      std::memcpy(&left, CMSG_DATA(c), sizeof left);
      return left == 0;
    }
  }
  return false;
}

// One read into the buffer, as recv(2) returns it (interrupted reads are
// made again). Sets leftEmpty when the kernel said that the read left
// nothing, not even the end of the stream, to read.
inline ssize_t receiveCountingRest(int socket, net::mutable_buffer buffer, int flags,
                                   bool& leftEmpty) {
  for (;;) {
    iovec vector{buffer.data(), buffer.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    ssize_t n = ::recvmsg(socket, &message, flags);
    if (n < 0 && errno == EINTR) continue;
    leftEmpty = n > 0 && noneLeft(message);
    return n;
  }
}

// One read into the buffer with the outcome and status of Asio's own read
// (in op), but for a read that left the socket empty: it is reported as
// exhausted, as the end of the stream is.
inline Operation::status receive(Operation& op, int socket, bool streamOriented, int flags,
                                 net::mutable_buffer buffer, bool& leftEmpty) {
  ssize_t n = receiveCountingRest(socket, buffer, flags, leftEmpty);
  if (n > 0) {
    op.ec_ = boost::system::error_code();
    op.bytes_transferred_ = static_cast<std::size_t>(n);
    return leftEmpty ? Operation::done_and_exhausted : Operation::done;
  }
  if (n == 0 && streamOriented) {
    op.ec_ = net::error::eof;
    op.bytes_transferred_ = 0;
    return Operation::done_and_exhausted;
  }
  if (n == 0) {
    op.ec_ = boost::system::error_code();
    op.bytes_transferred_ = 0;
    return Operation::done;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) return Operation::not_done;
  op.ec_ = boost::system::error_code(errno, net::error::get_system_category());
  op.bytes_transferred_ = 0;
  return Operation::done_and_exhausted;
}

}  // namespace draining

// A single buffer, as a mutable_buffer is; only the reactor tells it apart.
// The read sets `*reportEmpty`, when given, to whether it left the socket
// empty.
struct DrainingBuffer : net::mutable_buffer {
  explicit DrainingBuffer(net::mutable_buffer buffer, bool* reportEmpty = nullptr)
      : net::mutable_buffer(buffer), reportEmpty(reportEmpty) {}

  draining::Operation::status Read(draining::Operation& op, int socket, bool streamOriented,
                                   int flags) const {
    bool leftEmpty = false;
    auto result = draining::receive(op, socket, streamOriented, flags, *this, leftEmpty);
    if (reportEmpty != nullptr && result != draining::Operation::not_done) {
      *reportEmpty = leftEmpty;
    }
    return result;
  }

  bool* reportEmpty;
};

// Where a read puts its bytes when its memory is only found once the socket
// has bytes for it, so that a read waiting on an idle connection holds none.
// Called on the loop's thread, from within the reactor: none of it may throw.
class DrainingTarget {
 public:
  // Room for the bytes; empty when there is no memory for them.
  virtual net::mutable_buffer Room() noexcept = 0;
  // The read put n bytes (at least one) at the start of the room, and left
  // the socket empty or not. Counted at once, not when the read completes,
  // so that the bytes are never taken for unused memory in between.
  virtual void Received(std::size_t n, bool leftEmpty) noexcept = 0;
  // The read took nothing: the room may be given back.
  virtual void Unused() noexcept = 0;

 protected:
  ~DrainingTarget() = default;
};

// The buffers of a read into a DrainingTarget. To Asio it is a one-byte
// buffer (an empty one would complete the read at once); the reactor reads
// into the target's room instead, which it asks for only when the read is
// tried.
struct DrainingReceive : net::mutable_buffer {
  explicit DrainingReceive(DrainingTarget& target)
      : net::mutable_buffer(&target, 1), target(&target) {}

  draining::Operation::status Read(draining::Operation& op, int socket, bool streamOriented,
                                   int flags) const {
    net::mutable_buffer room = target->Room();
    if (room.size() == 0) {
      op.ec_ = net::error::no_memory;
      op.bytes_transferred_ = 0;
      return draining::Operation::done;
    }
    bool leftEmpty = false;
    auto result = draining::receive(op, socket, streamOriented, flags, room, leftEmpty);
    if (result != draining::Operation::not_done && op.bytes_transferred_ > 0) {
      target->Received(op.bytes_transferred_, leftEmpty);
    } else {
      target->Unused();
    }
    return result;
  }

  DrainingTarget* target;
};

namespace draining {

// Asio's read operation for a socket, as in Boost 1.81, with the read made
// by the buffers (see above).
template <class Buffers>
class ReadOperation : public Operation {
 public:
  ReadOperation(const boost::system::error_code& successEc, int socket,
                net::detail::socket_ops::state_type state, const Buffers& buffers,
                net::socket_base::message_flags flags, func_type completeFunc)
      : Operation(successEc, &ReadOperation::perform, completeFunc),
        socket_(socket),
        streamOriented_((state & net::detail::socket_ops::stream_oriented) != 0),
        buffers_(buffers),
        flags_(flags) {}

 private:
  static status perform(Operation* base) {
    auto* o = static_cast<ReadOperation*>(base);
    return o->buffers_.Read(*o, o->socket_, o->streamOriented_, o->flags_);
  }

  int socket_;
  bool streamOriented_;
  Buffers buffers_;
  int flags_;
};

}  // namespace draining
}  // namespace vorn::http

namespace boost::asio::detail {

template <>
class reactive_socket_recv_op_base<vorn::http::DrainingBuffer>
    : public vorn::http::draining::ReadOperation<vorn::http::DrainingBuffer> {
 public:
  using ReadOperation::ReadOperation;
};

template <>
class reactive_socket_recv_op_base<vorn::http::DrainingReceive>
    : public vorn::http::draining::ReadOperation<vorn::http::DrainingReceive> {
 public:
  using ReadOperation::ReadOperation;
};

}  // namespace boost::asio::detail
