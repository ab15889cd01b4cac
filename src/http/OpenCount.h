#pragma once

#include <atomic>
#include <cstddef>

namespace vorn::http {

// Counts the connections of the process that are open, and the most that were
// open at once since the high mark was last taken. Each connection holds one
// OpenCount from its start to its end; the server reads the figures to know
// when a burst of connections has passed. A connection is also counted in its
// thread's own count, when the thread has one (see CountThisThreadIn).
class OpenCount {
 public:
  OpenCount() noexcept : threadOpen_(threadOpen) {
    if (threadOpen_ != nullptr) threadOpen_->fetch_add(1, std::memory_order_relaxed);
    std::size_t now = open.fetch_add(1, std::memory_order_relaxed) + 1;
    std::size_t mark = peak.load(std::memory_order_relaxed);
    while (mark < now && !peak.compare_exchange_weak(mark, now, std::memory_order_relaxed)) {
    }
  }
  ~OpenCount() {
    open.fetch_sub(1, std::memory_order_relaxed);
    if (threadOpen_ != nullptr) threadOpen_->fetch_sub(1, std::memory_order_relaxed);
  }
  OpenCount(const OpenCount&) = delete;
  OpenCount& operator=(const OpenCount&) = delete;

  // Connections open now.
  static std::size_t Now() noexcept { return open.load(std::memory_order_relaxed); }

  // The most connections open at once since the last call (or the start); the
  // next mark starts from those open now.
  static std::size_t TakePeak() noexcept {
    return peak.exchange(open.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }

  // Connections that begin on the calling thread from now on are also
  // counted in `count` until they end. An event loop's thread calls it, so
  // that the server knows how many connections each loop serves. `count`
  // must outlive every connection counted in it.
  static void CountThisThreadIn(std::atomic<std::size_t>* count) noexcept { threadOpen = count; }

 private:
  static inline thread_local std::atomic<std::size_t>* threadOpen = nullptr;
  // Kept, rather than looked up again at the end: a connection that outlives
  // its loop's thread ends on whichever thread frees it.
  std::atomic<std::size_t>* threadOpen_;

  static inline std::atomic<std::size_t> open{0};
  static inline std::atomic<std::size_t> peak{0};
};

}  // namespace vorn::http
