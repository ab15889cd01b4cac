#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "http/SpareBuffers.h"

namespace vorn::http {
namespace {

// A thread hands its kept blocks out again, the last one given back first,
// and each only once.
TEST(SpareBuffersTest, AThreadHandsItsKeptBlocksOutAgainEachOnce) {
  std::thread([] {
    std::vector<char*> taken;
    for (int i = 0; i < 8; ++i) taken.push_back(SpareBuffers::Take());
    ASSERT_EQ(std::count(taken.begin(), taken.end(), nullptr), 0);
    for (char* block : taken) SpareBuffers::Give(block);
    std::vector<char*> again;
    for (int i = 0; i < 8; ++i) again.push_back(SpareBuffers::Take());
    std::set<char*> distinct(again.begin(), again.end());
    EXPECT_EQ(distinct.size(), again.size()) << "a kept block was handed out twice";
    // Four are kept, the first four given back; the rest went back to malloc.
    EXPECT_EQ(std::vector<char*>(again.begin(), again.begin() + 4),
              (std::vector<char*>{taken[3], taken[2], taken[1], taken[0]}));
    for (char* block : again) SpareBuffers::Give(block);
  }).join();
}

// The byte vectors of the TLS stream's send buffer take blocks of the kept
// size from the thread's spares and give them back when they let go.
TEST(SpareBuffersTest, AVectorReservingTheKeptSizeUsesTheSpares) {
  std::thread([] {
    char* spare = SpareBuffers::Take();
    SpareBuffers::Give(spare);
    std::vector<char, SpareAllocator<char>> bytes;
    bytes.reserve(SpareBuffers::size);
    EXPECT_EQ(bytes.data(), spare);
    bytes.assign(SpareBuffers::size + 1, 'x');  // grows past the kept size
    EXPECT_NE(bytes.data(), spare);
    EXPECT_EQ(SpareBuffers::Take(), spare) << "the outgrown block was not given back";
    SpareBuffers::Give(spare);
  }).join();
}

}  // namespace
}  // namespace vorn::http
