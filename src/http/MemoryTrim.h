#pragma once

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>

#include "http/Asio.h"

namespace vorn::http {

// Whether the open connections have fallen from `peak` to `now` far enough
// that the memory the others held is worth giving back: to half the peak or
// less, and by a few dozen connections at least, so that the everyday coming
// and going of a handful of test clients never leads to a trim.
bool BurstHasPassed(std::size_t peak, std::size_t now);

// Gives the heap memory that a burst of connections left free back to the
// system: every `every`, once the open connections have fallen well below
// their peak since the last trim (BurstHasPassed), the allocator's free pages
// are returned. Runs until its executor stops. Run it on a thread that serves
// no connections. The trim itself runs on `trimmer`: it walks and locks each
// allocator arena in turn, which took up to 160 ms after a burst of 10,000
// connections on a loaded machine, and the checks must go on meanwhile.
Task<void> TrimAfterBursts(std::chrono::steady_clock::duration every,
                           net::thread_pool::executor_type trimmer);

}  // namespace vorn::http
