// Kept apart from the tests' other sources: the kernel's struct tcp_info,
// which has the data segment counter, and glibc's older one, which the
// tests otherwise see through <netinet/tcp.h>, cannot share a file.
#include "support/TcpInfo.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace vorn::test {

std::optional<std::uint32_t> DataSegmentsSent(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_data_segs_out) + sizeof info.tcpi_data_segs_out) {
    return std::nullopt;
  }
  return info.tcpi_data_segs_out;
}

}  // namespace vorn::test
