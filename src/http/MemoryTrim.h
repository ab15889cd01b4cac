#pragma once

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
// no connections: a trim walks and locks each allocator arena in turn, which
// takes up to a few milliseconds after a large burst.
Task<void> TrimAfterBursts(std::chrono::steady_clock::duration every);

}  // namespace vorn::http
