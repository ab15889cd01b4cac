#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "http/Connection.h"
#include "http/HeadReader.h"

namespace vorn::http {
namespace {

using namespace std::chrono_literals;

// A request head read from a real loopback connection whose client end is
// written by the test.
class HeadReaderTest : public testing::Test {
 protected:
  struct Outcome {
    bool finished = false;  // the read ended (with or without a head)
    ErrorCode error;
    std::string target;    // of the parsed head
    std::string leftover;  // what stayed in the read buffer
    std::size_t capacity = 0;
  };

  void SetUp() override {
    tcp::acceptor acceptor(loop_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    client_.connect(acceptor.local_endpoint());
    acceptor.accept(server_);
  }

  // Reads a head that starts with `buffered` (already in the read buffer)
  // and goes on with what the client sends; the client then shuts its
  // sending side when `close` is set, else keeps the connection open.
  Outcome read(std::string_view buffered, std::string_view sent, bool close,
               std::size_t headerLimit = std::size_t{1} << 20) {
    beast::flat_buffer buffer;
    buffer.commit(net::buffer_copy(buffer.prepare(buffered.size()), net::buffer(buffered)));
    RequestHead head;
    Outcome outcome;
    net::co_spawn(
        loop_,
        [&]() -> Task<void> {
          outcome.error = co_await ReadRequestHead(server_, buffer, head, headerLimit, remote_);
          outcome.finished = true;
          // Ends a client write that the server no longer reads.
          ErrorCode ignored;
          client_.close(ignored);
        },
        net::detached);
    net::async_write(client_, net::buffer(sent), [this, close](const ErrorCode& ec, std::size_t) {
      ErrorCode ignored;
      if (!ec && close) client_.shutdown(Socket::shutdown_send, ignored);
    });
    loop_.run_for(10s);
    if (outcome.finished && !outcome.error) outcome.target = std::string(head.target());
    outcome.leftover.assign(static_cast<const char*>(buffer.data().data()), buffer.size());
    outcome.capacity = buffer.capacity();
    return outcome;
  }

  net::io_context loop_;
  Socket client_{loop_.get_executor()};
  Socket server_{loop_.get_executor()};
  const std::string remote_ = "127.0.0.1:1";
};

struct HeadCase {
  std::string_view name;
  std::string_view buffered;
  std::string_view sent;
  bool close;
  ErrorCode error;  // none: the head was read
  std::string_view target;
  std::string_view leftover;
};
void PrintTo(const HeadCase& c, std::ostream* os) {
  *os << c.name;
}

class HeadCaseTest : public HeadReaderTest, public testing::WithParamInterface<HeadCase> {};

const HeadCase kHeadCases[] = {
    {"WholeHead",
     "",
     "GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
     false,
     {},
     "/a",
     "hello"},
    {"NextRequestStaysBuffered",
     "",
     "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
     false,
     {},
     "/a",
     "GET /b HTTP/1.1\r\n\r\n"},
    {"StartsWithTheBufferedBytes", "GET /a HT", "TP/1.1\r\nHost: x\r\n\r\n", false, {}, "/a", ""},
    // Nothing is read from the socket, where nothing will come.
    {"WholeHeadAlreadyBuffered", "GET /a HTTP/1.1\r\n\r\nrest", "", false, {}, "/a", "rest"},
    {"ClosedBeforeSending", "", "", true, bhttp::error::end_of_stream, "", ""},
    {"ClosedPartWay", "", "GET /a HTTP/1.1\r\nHost:", true, bhttp::error::partial_message, "", ""},
    // Refused at once rather than left waiting for a version that never comes.
    {"RequestLineWithoutVersion", "", "GET /x \r\n", false, bhttp::error::bad_version, "", ""},
    {"FoldedField", "", "GET / HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n", false, bhttp::error::bad_field, "", ""},
};

TEST_P(HeadCaseTest, ReadsTheHeadAndLeavesWhatFollows) {
  const HeadCase& c = GetParam();
  Outcome outcome = read(c.buffered, c.sent, c.close);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.error, c.error) << outcome.error.message();
  if (!c.error) {
    EXPECT_EQ(outcome.target, c.target);
    EXPECT_EQ(outcome.leftover, c.leftover);
  }
}

INSTANTIATE_TEST_SUITE_P(Heads, HeadCaseTest, testing::ValuesIn(kHeadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A client that sends far more than the header limit, and never closes,
// costs the server a read buffer of the limit plus one read at most.
struct Flood {
  std::string_view name;
  std::string bytes;
};
void PrintTo(const Flood& f, std::ostream* os) {
  *os << f.name;
}

class FloodTest : public HeadReaderTest, public testing::WithParamInterface<Flood> {};

std::string manyFields() {
  std::string head = "GET / HTTP/1.1\r\n";
  while (head.size() < (std::size_t{4} << 20)) head += "X-A: " + std::string(100, 'a') + "\r\n";
  return head;
}

TEST_P(FloodTest, StopsAtTheLimitPlusOneRead) {
  constexpr std::size_t limit = 4096;
  constexpr std::size_t oneRead = std::size_t{64} * 1024;
  Outcome outcome = read("", GetParam().bytes, false, limit);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.error, ErrorCode(bhttp::error::header_limit)) << outcome.error.message();
  EXPECT_LE(outcome.capacity, limit + oneRead);
}

INSTANTIATE_TEST_SUITE_P(Floods, FloodTest,
                         testing::Values(Flood{"ManyFields", manyFields()},
                                         Flood{"EndlessRequestLine",
                                               "GET /" + std::string(std::size_t{4} << 20, 'a')}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::http
