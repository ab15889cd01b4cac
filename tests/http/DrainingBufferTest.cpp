#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include "http/Connection.h"
#include "http/DrainingBuffer.h"
#include "support/TestSupport.h"

namespace vorn::http {
namespace {

using namespace std::chrono_literals;
using namespace vorn::test;

// Reads into a DrainingBuffer on the server end of a real loopback
// connection while the test writes the client end, with TCP_INQ set on the
// listening socket as the server sets it, or not set. After a read that left
// the socket empty the reactor no longer tries the socket before it waits;
// these cases check that no bytes, and no end of stream, are ever left
// waiting for all that.
class DrainingBufferTest : public testing::TestWithParam<std::tuple<std::string, bool>> {
 protected:
  struct Read {
    bool done = false;
    ErrorCode error;
    std::string bytes;
  };

  void SetUp() override {
    const auto& [host, inq] = GetParam();
    tcp::acceptor acceptor(loop_, tcp::endpoint(net::ip::make_address(host), 0));
    int on = inq ? 1 : 0;
    ASSERT_EQ(::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on), 0);
    client_.connect(acceptor.local_endpoint());
    acceptor.accept(server_);
    server_.non_blocking(true);
  }

  // Starts a read of at most buffer_.size() bytes into `read`.
  void startRead(Read& read) {
    server_.async_read_some(DrainingBuffer(net::buffer(buffer_)),
                            [this, &read](const ErrorCode& ec, std::size_t n) {
                              read.done = true;
                              read.error = ec;
                              read.bytes.assign(buffer_.data(), n);
                            });
  }

  // Runs the loop until `read` is done, for at most `limit`.
  void runUntil(const Read& read, std::chrono::milliseconds limit = 5s) {
    RunUntil(loop_, read.done, limit);
  }

  void send(std::string_view text) { net::write(client_, net::buffer(text)); }

  // Runs the loop for a while with no read pending, so that the reactor
  // takes in what it has to report on the socket and keeps none of it for a
  // later read.
  void runWithoutRead() {
    std::this_thread::sleep_for(20ms);
    net::steady_timer timer(loop_, 20ms);
    timer.async_wait([](const ErrorCode&) {});
    loop_.restart();
    loop_.run();
  }

  net::io_context loop_;
  Socket client_{loop_.get_executor()};
  Socket server_{loop_.get_executor()};
  std::array<char, 16> buffer_{};
};

TEST_P(DrainingBufferTest, BytesSentAfterAShortReadAreRead) {
  send("GET / HTTP/1.1");
  Read first;
  startRead(first);
  runUntil(first);
  ASSERT_TRUE(first.done);
  EXPECT_EQ(first.bytes, "GET / HTTP/1.1");

  // The socket is empty: the next read waits, and gets what comes later.
  Read second;
  startRead(second);
  runUntil(second, 100ms);
  EXPECT_FALSE(second.done);
  send("ab");
  runUntil(second);
  ASSERT_TRUE(second.done);
  EXPECT_FALSE(second.error);
  EXPECT_EQ(second.bytes, "ab");
}

TEST_P(DrainingBufferTest, BytesSentBetweenReadsAreRead) {
  // The bytes arrive while no read is pending, after a short read. The
  // reactor either has not looked at the socket since, or has and found
  // nothing to do.
  for (bool reactorLooked : {false, true}) {
    SCOPED_TRACE(reactorLooked ? "reactor looked" : "reactor did not look");
    send("short");
    Read first;
    startRead(first);
    runUntil(first);
    ASSERT_EQ(first.bytes, "short");
    send("next");
    if (reactorLooked) {
      runWithoutRead();
    } else {
      std::this_thread::sleep_for(20ms);
    }
    Read second;
    startRead(second);
    runUntil(second);
    ASSERT_TRUE(second.done);
    EXPECT_EQ(second.bytes, "next");
  }
}

TEST_P(DrainingBufferTest, AFullReadLeavesTheRestToTheNextRead) {
  // Sixteen bytes fill the buffer: the socket may hold more, and the next
  // read takes the rest at once, even though the reactor will report
  // nothing new on the socket.
  send("0123456789abcdefXYZ");
  runWithoutRead();
  Read first;
  startRead(first);
  runUntil(first);
  ASSERT_EQ(first.bytes, "0123456789abcdef");
  Read second;
  startRead(second);
  runUntil(second);
  ASSERT_TRUE(second.done);
  EXPECT_EQ(second.bytes, "XYZ");
}

TEST_P(DrainingBufferTest, TheEndOfTheStreamEndsAWaitingRead) {
  send("x");
  Read first;
  startRead(first);
  runUntil(first);
  ASSERT_EQ(first.bytes, "x");
  Read second;
  startRead(second);
  runUntil(second, 50ms);
  ASSERT_FALSE(second.done);
  client_.shutdown(Socket::shutdown_send);
  runUntil(second);
  ASSERT_TRUE(second.done);
  EXPECT_EQ(second.error, net::error::eof);
  EXPECT_EQ(second.bytes, "");
}

// The end of the stream comes with the last bytes, taken by a read that
// does not fill the buffer: the next read must still find it.
TEST_P(DrainingBufferTest, TheEndOfTheStreamBehindAShortReadEndsTheNextRead) {
  send("last");
  client_.shutdown(Socket::shutdown_send);
  runWithoutRead();
  Read first;
  startRead(first);
  runUntil(first);
  ASSERT_EQ(first.bytes, "last");
  Read second;
  startRead(second);
  runUntil(second);
  ASSERT_TRUE(second.done);
  EXPECT_EQ(second.error, net::error::eof);
}

INSTANTIATE_TEST_SUITE_P(Loopback, DrainingBufferTest,
                         testing::Combine(testing::ValuesIn(LoopbackHosts), testing::Bool()),
                         [](const auto& info) {
                           return LoopbackName(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_TcpInq" : "_NoTcpInq");
                         });

}  // namespace
}  // namespace vorn::http
