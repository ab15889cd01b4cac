#pragma once

// The buffer of the read with which a kept-alive plain connection waits for
// its next request.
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

// What follows replaces a part of Asio's reactor for this buffer type only,
// as it is in Boost 1.81; another version must be checked against it.
static_assert(BOOST_VERSION == 108100, "check the read operation below against this Boost");

namespace vorn::http {

// A single buffer, as a mutable_buffer is; only the reactor tells it apart.
struct DrainingBuffer : net::mutable_buffer {
  explicit DrainingBuffer(net::mutable_buffer buffer) : net::mutable_buffer(buffer) {}
};

}  // namespace vorn::http

namespace boost::asio::detail {

// Asio's read operation for a socket, as in Boost 1.81, but for the status
// of a read that left the socket empty (see above).
template <>
class reactive_socket_recv_op_base<vorn::http::DrainingBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& successEc, socket_type socket,
                               socket_ops::state_type state,
                               const vorn::http::DrainingBuffer& buffers,
                               socket_base::message_flags flags, func_type completeFunc)
      : reactor_op(successEc, &reactive_socket_recv_op_base::do_perform, completeFunc),
        socket_(socket),
        state_(state),
        buffer_(buffers),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    for (;;) {
      iovec vector{o->buffer_.data(), o->buffer_.size()};
      alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
      msghdr message{};
      message.msg_iov = &vector;
      message.msg_iovlen = 1;
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      ssize_t n = ::recvmsg(o->socket_, &message, o->flags_);
      if (n > 0) {
        o->ec_ = boost::system::error_code();
        o->bytes_transferred_ = static_cast<std::size_t>(n);
        return leftEmpty(message) ? done_and_exhausted : done;
      }
      if (n == 0 && (o->state_ & socket_ops::stream_oriented) != 0) {
        o->ec_ = boost::asio::error::eof;
        o->bytes_transferred_ = 0;
        return done_and_exhausted;
      }
      if (n == 0) {
        o->ec_ = boost::system::error_code();
        o->bytes_transferred_ = 0;
        return done;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      o->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
      o->bytes_transferred_ = 0;
      return done_and_exhausted;
    }
  }

 private:
  // Whether the kernel said that the read left nothing, not even the end of
  // the stream, to read.
  static bool leftEmpty(msghdr& message) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) {
        int left = 0;
        std::memcpy(&left, CMSG_DATA(c), sizeof left);
        return left == 0;
      }
    }
    return false;
  }

  socket_type socket_;
  socket_ops::state_type state_;
  boost::asio::mutable_buffer buffer_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
