#include "http/SendZeros.h"

#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "http/ZeroSource.h"

namespace vorn::http {
namespace {

// A header, a chunk-size line and held-back body bytes at most.
constexpr std::size_t maxBefore = 4;
// A run of zero records that never waits for room passes through the event
// loop after about this many bytes.
constexpr std::size_t fairnessBytes = std::size_t{16} << 20;

ErrorCode lastError() {
  return {errno, net::error::get_system_category()};
}

// sendfile takes no MSG_NOSIGNAL: on a connection the peer has closed it
// raises SIGPIPE, which would end a process that has not chosen to ignore
// it (the node does). Such a process gets the zeros copied instead.
bool sigpipeIgnored() {
  struct sigaction current {};
  return ::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

bool wouldBlock() {
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

// Waits until the socket has room to send.
Task<ErrorCode> awaitRoom(Socket& socket) {
  ErrorCode ec;
  co_await socket.async_wait(Socket::wait_write, net::redirect_error(net::use_awaitable, ec));
  co_return ec;
}

// Sends the buffers with MSG_MORE, so that the kernel holds them back for
// the segments of the file bytes behind them. Sets `waited` when the socket
// had no room.
Task<ErrorCode> sendBefore(Socket& socket, std::span<const net::const_buffer> before,
                           bool& waited) {
  std::array<iovec, maxBefore> vectors{};
  std::size_t count = 0;
  for (const auto& buffer : before) {
    if (buffer.size() == 0) continue;
    vectors[count++] = {const_cast<void*>(buffer.data()), buffer.size()};
  }
  std::size_t first = 0;
  while (first < count) {
    if (!socket.is_open()) co_return net::error::bad_descriptor;
    msghdr message{};
    message.msg_iov = &vectors[first];
    message.msg_iovlen = count - first;
    ssize_t n = ::sendmsg(socket.native_handle(), &message, MSG_NOSIGNAL | MSG_MORE);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!wouldBlock()) co_return lastError();
      waited = true;
      if (ErrorCode ec = co_await awaitRoom(socket)) co_return ec;
      continue;
    }
    auto sent = static_cast<std::size_t>(n);
    while (first < count && sent >= vectors[first].iov_len) sent -= vectors[first++].iov_len;
    if (first < count) {
      vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + sent;
      vectors[first].iov_len -= sent;
    }
  }
  co_return ErrorCode{};
}

bool usable(int fd, std::span<const net::const_buffer> before) {
  return fd >= 0 && before.size() <= maxBefore && sigpipeIgnored();
}

}  // namespace

Task<ErrorCode> SendZeroFile(Socket& socket, std::span<const net::const_buffer> before,
                             std::size_t size) {
  const int zeros = ZeroFile();
  if (!usable(zeros, before) || size > zeroChunkSize) {
    co_return net::error::operation_not_supported;
  }
  bool waited = false;
  if (ErrorCode ec = co_await sendBefore(socket, before, waited)) co_return ec;

  off_t offset = 0;
  while (static_cast<std::size_t>(offset) < size) {
    if (!socket.is_open()) co_return net::error::bad_descriptor;
    ssize_t n =
        ::sendfile(socket.native_handle(), zeros, &offset, size - static_cast<std::size_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!wouldBlock()) co_return lastError();
      waited = true;
      if (ErrorCode ec = co_await awaitRoom(socket)) co_return ec;
      continue;
    }
    // The zero file is sealed at its full length, so it never ends early.
    if (n == 0) co_return net::error::eof;
  }
  // A fast reader may leave room after every call: pass through the loop
  // once per call so that other connections on it are served in between.
  if (!waited) co_await net::post(socket.get_executor(), net::use_awaitable);
  co_return ErrorCode{};
}

Task<ErrorCode> SendZeroRecords(Socket& socket, std::span<const net::const_buffer> before,
                                std::size_t count) {
  const int records = ZeroRecordFile();
  if (!usable(records, before) || count == 0) co_return net::error::operation_not_supported;
  bool waited = false;
  if (ErrorCode ec = co_await sendBefore(socket, before, waited)) co_return ec;

  constexpr std::size_t fileSize = zeroRecordCount * zeroRecordSize;
  // The last chunk's line end stays out: it leads the last chunk instead.
  std::size_t left = count * zeroRecordSize - 2;
  std::size_t sinceYield = 0;
  off_t offset = 0;
  while (left > 0) {
    if (!socket.is_open()) co_return net::error::bad_descriptor;
    if (static_cast<std::size_t>(offset) == fileSize) offset = 0;
    std::size_t length = std::min(left, fileSize - static_cast<std::size_t>(offset));
    ssize_t n = ::sendfile(socket.native_handle(), records, &offset, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!wouldBlock()) co_return lastError();
      sinceYield = 0;
      if (ErrorCode ec = co_await awaitRoom(socket)) co_return ec;
      continue;
    }
    // The record file is sealed at its full length, so it never ends early.
    if (n == 0) co_return net::error::eof;
    left -= static_cast<std::size_t>(n);
    sinceYield += static_cast<std::size_t>(n);
    // A reader as fast as the sender never makes the socket wait: pass
    // through the loop now and then so that other connections on it are
    // served in between, but not after every call.
    if (sinceYield >= fairnessBytes && left > 0) {
      sinceYield = 0;
      co_await net::post(socket.get_executor(), net::use_awaitable);
    }
  }
  co_return ErrorCode{};
}

}  // namespace vorn::http
