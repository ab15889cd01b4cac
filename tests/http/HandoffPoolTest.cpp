#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "http/HandoffPool.h"

namespace vorn::http {
namespace {

TEST(HandoffPoolTest, ABlockFreedOnAnotherThreadIsHandedOutAgain) {
  HandoffPool pool;
  std::vector<void*> taken;
  for (int i = 0; i < 8; ++i) taken.push_back(pool.Allocate(96));
  // Freed by another thread, as a loop frees what the loop that handed it a
  // connection allocated.
  std::thread([&] {
    for (void* block : taken) pool.Deallocate(block, 96);
  }).join();
  std::vector<void*> again;
  for (int i = 0; i < 8; ++i) again.push_back(pool.Allocate(HandoffPool::blockSize));
  std::sort(taken.begin(), taken.end());
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, taken);
  for (void* block : again) pool.Deallocate(block, HandoffPool::blockSize);
}

}  // namespace
}  // namespace vorn::http
