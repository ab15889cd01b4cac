#include "http/MemoryTrim.h"

#include <malloc.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/OpenCount.h"

namespace vorn::http {
namespace {

// A burst is at least this many connections more than are open now.
constexpr std::size_t burstSize = 32;

}  // namespace

bool BurstHasPassed(std::size_t peak, std::size_t now) {
  return peak >= now + burstSize && now <= peak / 2;
}

Task<void> TrimAfterBursts(std::chrono::steady_clock::duration every,
                           net::thread_pool::executor_type trimmer) {
  net::steady_timer timer(co_await net::this_coro::executor);
  std::size_t peak = 0;
  for (;;) {
    timer.expires_after(every);
    ErrorCode ec;
    co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    peak = std::max(peak, OpenCount::TakePeak());
    std::size_t now = OpenCount::Now();
    if (!BurstHasPassed(peak, now)) continue;
    // glibc keeps what a thread frees in that thread's arena, and returns on
    // its own only the free space at the top of each heap. The connections of
    // a burst leave free pages everywhere in between, as long as anything
    // allocated after them is still in use: malloc_trim(0) returns those too.
    co_await net::co_spawn(
        trimmer,
        []() -> Task<void> {
          ::malloc_trim(0);
          co_return;
        },
        net::use_awaitable);
    peak = now;
  }
}

}  // namespace vorn::http
