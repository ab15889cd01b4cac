#pragma once

#include <cstdint>
#include <optional>

namespace vorn::test {

// How many TCP segments with data the socket has sent, as the kernel counts
// them (TCP_INFO): a count of sends that left one by one, which the byte
// stream the peer reads cannot tell. Nothing when the kernel does not report
// it.
std::optional<std::uint32_t> DataSegmentsSent(int fd);

}  // namespace vorn::test
