#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vorn::autocert {

// One result that any number of coroutines wait for, each on its own executor: handshakes
// of several event loops may wait for one issuance, and each resumes on its own loop. Set
// once; waiting afterwards gives the result at once.
template <typename T>
class SharedOutcome {
 public:
  void Set(T value) {
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
      value_ = std::move(value);
      waiters.swap(waiters_);
    }
    for (auto& resume : waiters) resume();
  }

  boost::asio::awaitable<T> Wait() {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          auto executor = boost::asio::get_associated_executor(handler);
          // The handler is move-only; std::function needs a copyable target.
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          auto resume = [shared, executor] {
            boost::asio::post(executor, [shared] { std::move (*shared)(); });
          };
          std::unique_lock lock(mutex_);
          if (!done_) {
            waiters_.push_back(std::move(resume));
            return;
          }
          lock.unlock();
          resume();
        },
        boost::asio::use_awaitable);
    std::lock_guard lock(mutex_);
    co_return value_;
  }

 private:
  std::mutex mutex_;
  bool done_ = false;
  T value_{};
  std::vector<std::function<void()>> waiters_;
};

}  // namespace vorn::autocert
