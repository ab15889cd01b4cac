/*
 * Turns the uptime that the passed call reports in whole seconds into nanoseconds; a failure
 * carries errno's text.
 */
#include <cerrno>
#include <cstring>

#include "state/Readers.h"

namespace vorn::state {

Reading<std::int64_t> readUptime(SysinfoCall call) {
  struct sysinfo info {};
  if (call(&info) != 0) return Reading<std::int64_t>::Failure(std::strerror(errno));
  return {static_cast<std::int64_t>(info.uptime) * 1000000000, {}};
}

}  // namespace vorn::state
