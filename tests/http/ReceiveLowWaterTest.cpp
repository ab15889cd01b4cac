// The receive low-water mark that a thrown-away body's reads set: never
// above what is sure to arrive, and only as high as the socket's receive
// buffer allows without clamping TCP's window.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>

#include "http/Asio.h"
#include "http/ReceiveLowWater.h"
#include "support/TestSupport.h"

namespace vorn::http {
namespace {

using namespace vorn::test;

// The receiving end of a loopback connection, with a receive buffer of
// `buffer` bytes as asked of the kernel (which doubles it).
class ReceiveLowWaterTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(loop_, tcp::endpoint(net::ip::make_address(GetParam()), 0));
    client_.connect(acceptor.local_endpoint());
    acceptor.accept(server_);
  }
  void setBuffer(int bytes) {
    ASSERT_EQ(::setsockopt(fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes), 0);
  }
  int fd() { return server_.native_handle(); }
  int mark() {
    int value = 0;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(fd(), SOL_SOCKET, SO_RCVLOWAT, &value, &length), 0);
    return value;
  }

  net::io_context loop_;
  tcp::socket client_{loop_};
  tcp::socket server_{loop_};
};

TEST_P(ReceiveLowWaterTest, NeverAboveWhatIsSureToArrive) {
  setBuffer(4 << 20);
  struct Case {
    std::uint64_t sure;
    int mark;
  };
  constexpr int largest = ReceiveLowWater::largest;
  const Case cases[] = {
      {std::uint64_t{1} << 30, largest},
      {largest + 1, largest},
      {largest, largest},
      {largest - 1, largest - 1},
      {100 * 1024, 100 * 1024},
      {64 * 1024, 64 * 1024},
      // Below 64 KiB a mark saves too little to be worth setting.
      {64 * 1024 - 1, 1},
      {1, 1},
      {0, 1},
      {std::uint64_t{1} << 30, largest},
  };
  ReceiveLowWater lowWater;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sure << " bytes sure to arrive");
    lowWater.Set(fd(), c.sure, 0);
    EXPECT_EQ(lowWater.Mark(), c.mark);
    EXPECT_EQ(mark(), c.mark);
  }
  lowWater.Reset(fd());
  EXPECT_EQ(mark(), 1);
}

// A receive buffer less than four times the mark would have Linux clamp
// the window to the mark: the mark waits until TCP has grown the buffer,
// which is looked at again only after another mebibyte.
TEST_P(ReceiveLowWaterTest, FollowsTheReceiveBuffer) {
  constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;
  setBuffer(64 * 1024);  // 128 KiB: a quarter is below the smallest mark worth setting
  ReceiveLowWater lowWater;
  lowWater.Set(fd(), std::uint64_t{1} << 30, 0);
  EXPECT_EQ(mark(), 1);
  setBuffer(256 * 1024);  // 512 KiB: a quarter is 128 KiB
  lowWater.Set(fd(), std::uint64_t{1} << 30, mebibyte - 1);
  EXPECT_EQ(mark(), 1) << "looked at the buffer again before a mebibyte had arrived";
  lowWater.Set(fd(), std::uint64_t{1} << 30, mebibyte);
  EXPECT_EQ(mark(), 128 * 1024);
  setBuffer(4 << 20);
  lowWater.Set(fd(), std::uint64_t{1} << 30, 2 * mebibyte);
  EXPECT_EQ(mark(), ReceiveLowWater::largest);
}

INSTANTIATE_TEST_SUITE_P(Loopback, ReceiveLowWaterTest, testing::ValuesIn(LoopbackHosts),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return LoopbackName(info.param);
                         });

}  // namespace
}  // namespace vorn::http
