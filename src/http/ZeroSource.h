#pragma once

#include <cstddef>

#include "http/Asio.h"

namespace vorn::http {

// Zero bytes for response bodies that consist of nothing else.

// The size of the shared zero buffer and of the zero file.
constexpr std::size_t zeroChunkSize = std::size_t{1} << 20;

// One process-wide buffer of zeroChunkSize zero bytes that is never written:
// responses send it as often as they like, from any thread.
net::const_buffer ZeroChunk();

// A sealed in-memory file (memfd) holding zeroChunkSize zero bytes, made on
// first use and kept for the life of the process: one descriptor per process,
// whatever the number of connections. The kernel sends its pages to a socket
// (sendfile) without copying them. -1 when it could not be made.
int ZeroFile();

// The zero file's records: a sealed in-memory file holding zeroRecordCount
// identical chunks of a chunked body, each its size line ("100000\r\n"), a
// mebibyte of zeros and the closing line end. A run of chunks goes out with
// one sendfile over consecutive records, starting again at the file's start
// after the last one, instead of a system call per chunk. -1 when it could
// not be made.
constexpr std::size_t zeroRecordCount = 8;
constexpr std::size_t zeroRecordLineSize = 8;  // "100000\r\n"
constexpr std::size_t zeroRecordSize = zeroRecordLineSize + zeroChunkSize + 2;
int ZeroRecordFile();

}  // namespace vorn::http
