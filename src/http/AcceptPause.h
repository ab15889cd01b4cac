#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

namespace vorn::http {

// How long accepting pauses after a failure that passes by itself (the
// process is out of descriptors, say). Every event loop accepts on its own
// listening socket, and such a failure hits them all at once: they share one
// pause, so that they retry together, each pause is twice the last (up to a
// second), and the log reports each pause once however many loops there are.
// Thread-safe.
class AcceptPause {
 public:
  using Clock = std::chrono::steady_clock;

  struct Step {
    std::chrono::milliseconds wait;
    // Whether this failure began a new pause, which is the one to report.
    bool begun;
  };

  // A failure at `now`: how long the loop is to wait before it accepts again.
  Step Failed(Clock::time_point now);

  // An accept succeeded: the next failure pauses briefly again. Cheap while
  // no pause is on, as it is for nearly every accept.
  void Succeeded() {
    if (!failing_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mutex_);
    failing_.store(false, std::memory_order_relaxed);
    length_ = std::chrono::milliseconds{0};
    until_ = {};
  }

 private:
  std::atomic<bool> failing_{false};
  std::mutex mutex_;
  std::chrono::milliseconds length_{0};
  Clock::time_point until_{};
};

}  // namespace vorn::http
