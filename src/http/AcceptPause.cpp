#include "http/AcceptPause.h"

#include <algorithm>

namespace vorn::http {

AcceptPause::Step AcceptPause::Failed(Clock::time_point now) {
  using std::chrono::milliseconds;
  std::lock_guard lock(mutex_);
  failing_.store(true, std::memory_order_relaxed);
  if (now < until_) {
    // Another loop began this pause: wait for its end, rounded up so that
    // the retry does not come a moment too early and fail into a new one.
    auto left = std::chrono::ceil<milliseconds>(until_ - now);
    return {left, false};
  }
  length_ = length_ == milliseconds{0} ? milliseconds{5}
                                       : std::min<milliseconds>(length_ * 2, milliseconds{1000});
  until_ = now + length_;
  return {length_, true};
}

}  // namespace vorn::http
