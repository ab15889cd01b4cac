#pragma once

// The buffer of the read with which a kept-alive plain connection waits for
// its next request.
//
// Asio's reactor tries every read on a socket at once, before it waits for
// the socket to become readable, unless the socket's last read found the end
// of the stream. Between requests that first attempt nearly always fails:
// the client has not seen the response yet, so it has sent nothing. That is
// a system call per request, as costly on a small request as the one that
// reads it. A read into this buffer that comes back short tells the reactor
// that it left the socket empty, as a read that finds the end of the stream
// does, and the reactor's next read on it waits for readiness without trying
// first. Nothing is lost by that: the reactor watches the socket
// edge-triggered, so bytes that arrive after the short read are reported
// and read as soon as they come.

#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/version.hpp>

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
// of a short read (see above).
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
    const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    status result = socket_ops::non_blocking_recv1(o->socket_, o->buffer_.data(), o->buffer_.size(),
                                                   o->flags_, stream, o->ec_, o->bytes_transferred_)
                        ? done
                        : not_done;
    // Fewer bytes than asked for (none at the end of the stream) leave the
    // socket empty.
    if (result == done && stream && o->bytes_transferred_ < o->buffer_.size()) {
      result = done_and_exhausted;
    }
    return result;
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  boost::asio::mutable_buffer buffer_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
