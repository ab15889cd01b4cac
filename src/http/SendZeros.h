#pragma once

#include <cstddef>
#include <span>

#include "http/Asio.h"
#include "http/Connection.h"

namespace vorn::http {

// Sends the buffers and then `size` zero bytes (at most zeroChunkSize) on a
// plain socket in non-blocking mode, the zeros from the zero file with
// sendfile, so that their bytes are never copied from user space. The
// buffers (a header, a chunk-size line) go out with MSG_MORE: the kernel
// holds them back and sends them in the same segments as the zeros. When the
// socket has no room the coroutine waits for it on the event loop; closing
// the socket (the write deadline) ends the wait with an error. Fails with
// operation_not_supported, before sending anything, when the zero file could
// not be made or the process does not ignore SIGPIPE (sendfile would raise it
// on a closed connection).
Task<ErrorCode> SendZeroFile(Socket& socket, std::span<const net::const_buffer> before,
                             std::size_t size);

// Sends the buffers and then `count` chunks of a chunked body, each a
// mebibyte of zeros behind its size line, from the zero record file: one
// sendfile covers as many chunks as the socket takes. The last chunk's
// closing line end is not sent; it has to lead the last chunk. Waits, fails
// and refuses as SendZeroFile does; passes through the event loop every few
// mebibytes when the socket never made it wait.
Task<ErrorCode> SendZeroRecords(Socket& socket, std::span<const net::const_buffer> before,
                                std::size_t count);

}  // namespace vorn::http
