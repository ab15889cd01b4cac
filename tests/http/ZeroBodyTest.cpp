#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "http/Router.h"
#include "http/ZeroSource.h"
#include "support/TestSupport.h"

namespace vorn::http {
namespace {

using namespace vorn::test;

// One write of a plan: `size` zero bytes through WriteZeros ('z'), `size`
// copies of a letter through Write ('w'), or `size` mebibyte chunks of zeros
// through WriteZeroChunks ('c').
struct PlannedWrite {
  char kind;
  std::size_t size;
  bool zeros() const { return kind != 'w'; }
};

// "z1048576,w5" -> the writes; the whole plan is repeated `repeat` times.
std::vector<PlannedWrite> parsePlan(std::string_view plan, std::size_t repeat = 1) {
  std::vector<PlannedWrite> once;
  while (!plan.empty()) {
    auto comma = plan.find(',');
    std::string_view item = plan.substr(0, comma);
    plan = comma == std::string_view::npos ? std::string_view() : plan.substr(comma + 1);
    std::size_t size = 0;
    if (item.size() < 2 || std::string_view("zwc").find(item[0]) == std::string_view::npos) {
      throw std::invalid_argument("plan");
    }
    std::from_chars(item.data() + 1, item.data() + item.size(), size);
    once.push_back({item[0], size});
  }
  std::vector<PlannedWrite> all;
  for (std::size_t i = 0; i < repeat; ++i) all.insert(all.end(), once.begin(), once.end());
  return all;
}

// The writes that a plan amounts to: a run of chunks is that many writes
// of a mebibyte of zeros.
std::vector<PlannedWrite> writesOf(const std::vector<PlannedWrite>& plan) {
  std::vector<PlannedWrite> writes;
  for (const PlannedWrite& w : plan) {
    if (w.kind == 'c') {
      writes.insert(writes.end(), w.size, PlannedWrite{'z', zeroChunkSize});
    } else {
      writes.push_back(w);
    }
  }
  return writes;
}

std::string bytesOf(const PlannedWrite& w) {
  if (w.kind == 'c') return std::string(w.size * zeroChunkSize, '\0');
  return std::string(w.size, w.zeros() ? '\0' : 'a');
}

// The routes of these tests:
//   /zeros?plan=&repeat=  carries out the plan's writes, stopping at the first failure
//   /target               writes the request target
Router zeroRouter() {
  Router router;
  auto add = [&router](std::string_view pattern, Handler handler) {
    if (auto refusal = router.Handle(pattern, std::move(handler))) {
      throw std::logic_error(*refusal);
    }
  };
  add("/zeros", [](Request& request, Response& response) -> Task<void> {
    std::size_t repeat = 1;
    std::string_view text = request.QueryParams().Get("repeat");
    std::from_chars(text.data(), text.data() + text.size(), repeat);
    for (const PlannedWrite& w : parsePlan(request.QueryParams().Get("plan"), repeat)) {
      // Separate statements: with co_await in nested conditional expressions
      // this compiler (GCC 12) ran a write twice.
      ErrorCode ec;
      if (w.kind == 'c') {
        ec = co_await response.WriteZeroChunks(w.size);
      } else if (w.kind == 'z') {
        ec = co_await response.WriteZeros(w.size);
      } else {
        ec = co_await response.Write(bytesOf(w));
      }
      if (ec) break;
    }
  });
  add("/target", [](Request& request, Response& response) -> Task<void> {
    co_await response.Write(request.Target());
  });
  return router;
}

// What the wire carries for a plan on HTTP/1.1: the bytes of each write as
// a chunk of its own, except that writes are held back until they outgrow
// the hold-back buffer and then go out as one chunk with the write that did.
// Nothing when the whole body stays held back (then it has a length).
std::optional<std::string> chunkedWire(const std::vector<PlannedWrite>& plan) {
  std::string held;
  bool started = false;
  std::string wire;
  auto chunk = [&wire](const std::string& data) {
    wire += fmt::format("{:x}\r\n", data.size()) + data + "\r\n";
  };
  for (const PlannedWrite& w : writesOf(plan)) {
    if (!started && held.size() + w.size <= Response::holdBackLimit) {
      held += bytesOf(w);
      continue;
    }
    chunk(started ? bytesOf(w) : held + bytesOf(w));
    started = true;
  }
  if (!started) return std::nullopt;
  return wire + "0\r\n\r\n";
}

std::string bodyOf(const std::vector<PlannedWrite>& plan) {
  std::string body;
  for (const PlannedWrite& w : plan) body += bytesOf(w);
  return body;
}

std::string wireBody(const HttpResponse& response) {
  return response.raw.substr(response.raw.find("\r\n\r\n") + 4);
}

std::string request(std::string_view method, std::string_view target,
                    std::string_view version = "1.1") {
  return std::string(method) + " " + std::string(target) + " HTTP/" + std::string(version) +
         "\r\nHost: node.test\r\n\r\n";
}

std::size_t openDescriptors() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

class ZeroBodyBase {
 protected:
  void start(const std::string& host) {
    host_ = host;
    server_ = std::make_unique<ServerFixture>(router_, ServerSettings{}, host);
  }
  RawClient connect() const { return RawClient(host_, server_->Port()); }

 private:
  Router router_ = zeroRouter();
  std::string host_;
  std::unique_ptr<ServerFixture> server_;  // last: goes first, before the routes
};

struct PlanCase {
  const char* name;
  const char* plan;
};
void PrintTo(const PlanCase& c, std::ostream* os) {
  *os << c.name;
}

const PlanCase kPlans[] = {
    {"OneMebibyte", "z1048576"},
    {"SeveralRuns", "z1048576,z1048576,z65536"},
    {"BehindHeldBackBytes", "w5,z70000"},
    {"BetweenCopiedWrites", "w9000,z1048576,w3,z65536,w10"},
    {"ShortRunsAreCopied", "z100,z65535,z1"},
    {"SmallBodyHasALength", "z100"},
    // Runs of whole chunks around the size of the zero record file.
    {"OneChunk", "c1"},
    {"TwoChunks", "c2"},
    {"ChunksFillingAllRecordsButOne", "c7"},
    {"ChunksFillingAllRecords", "c8"},
    {"ChunksWrappingPastTheRecords", "c9"},
    {"ChunksWrappingTwice", "c17"},
    {"ChunksBehindHeldBackBytes", "w5,c2"},
    {"ChunksBetweenOtherWrites", "w9000,c2,z65536,c3,w10"},
    {"NoChunks", "c0,w3"},
};

class ZeroBodyTest : public testing::TestWithParam<std::tuple<std::string, PlanCase>>,
                     protected ZeroBodyBase {
 protected:
  void SetUp() override { start(std::get<0>(GetParam())); }
};

TEST_P(ZeroBodyTest, FramesTheZerosExactly) {
  const PlanCase& c = std::get<1>(GetParam());
  std::vector<PlannedWrite> plan = parsePlan(c.plan);
  std::string target = std::string("/zeros?plan=") + c.plan;
  RawClient client = connect();
  // A request right behind, in the same write: it must be served after the body.
  ASSERT_TRUE(client.Send(request("GET", target) + request("GET", "/target?next")));
  auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  ASSERT_TRUE(response->complete);
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(response->body == bodyOf(plan));
  if (auto wire = chunkedWire(plan)) {
    EXPECT_EQ(response->Get("Transfer-Encoding"), "chunked");
    EXPECT_TRUE(wireBody(*response) == *wire) << "the chunk framing differs";
  } else {
    EXPECT_EQ(response->Get("Content-Length"), std::to_string(bodyOf(plan).size()));
  }
  auto next = client.ReadResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "/target?next");
}

TEST_P(ZeroBodyTest, Http10BodyEndsWithTheConnection) {
  const PlanCase& c = std::get<1>(GetParam());
  std::vector<PlannedWrite> plan = parsePlan(c.plan);
  RawClient client = connect();
  ASSERT_TRUE(client.Send(request("GET", std::string("/zeros?plan=") + c.plan, "1.0")));
  std::string all = client.ReadUntilClose();
  auto headerEnd = all.find("\r\n\r\n");
  ASSERT_NE(headerEnd, std::string::npos);
  std::string_view head = std::string_view(all).substr(0, headerEnd + 2);
  EXPECT_TRUE(head.starts_with("HTTP/1.0 200 OK\r\n"));
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string_view::npos);
  EXPECT_TRUE(all.substr(headerEnd + 4) == bodyOf(plan));
}

TEST_P(ZeroBodyTest, HeadSendsNoBody) {
  const PlanCase& c = std::get<1>(GetParam());
  RawClient client = connect();
  ASSERT_TRUE(client.Send(request("HEAD", std::string("/zeros?plan=") + c.plan) +
                          request("GET", "/target?after-head")));
  auto head = client.ReadResponse(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The very next bytes are the next response.
  auto next = client.ReadResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "/target?after-head");
}

INSTANTIATE_TEST_SUITE_P(Loopback, ZeroBodyTest,
                         testing::Combine(testing::ValuesIn(LoopbackHosts),
                                          testing::ValuesIn(kPlans)),
                         [](const testing::TestParamInfo<std::tuple<std::string, PlanCase>>& info) {
                           return LoopbackName(std::get<0>(info.param)) + "_" +
                                  std::get<1>(info.param).name;
                         });

class ZeroFileTest : public testing::TestWithParam<std::string>, protected ZeroBodyBase {
 protected:
  void SetUp() override { start(GetParam()); }
};

TEST_P(ZeroFileTest, ClientsLeavingMidBodyLeaveNoDescriptorBehind) {
  // Once zero bodies of both kinds have gone out, the process holds its
  // zero file and its zero record file.
  {
    RawClient client = connect();
    ASSERT_TRUE(client.Send(request("GET", "/zeros?plan=z1048576,c2")));
    auto response = client.ReadResponse();
    ASSERT_TRUE(response && response->complete);
  }
  ASSERT_GE(ZeroFile(), 0);
  ASSERT_GE(ZeroRecordFile(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::size_t before = openDescriptors();
  for (int i = 0; i < 8; ++i) {
    RawClient client = connect();
    // 1 GiB, a write per mebibyte or as one run of chunks, of which the
    // client takes a little and leaves.
    ASSERT_TRUE(client.Send(
        request("GET", i % 2 == 0 ? "/zeros?plan=z1048576&repeat=1024" : "/zeros?plan=c1024")));
    ASSERT_EQ(client.ReadBytes(100000).size(), 100000U);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (openDescriptors() > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(openDescriptors(), before);
  // And the server serves on.
  RawClient client = connect();
  ASSERT_TRUE(client.Send(request("GET", "/zeros?plan=z1048576")));
  auto response = client.ReadResponse();
  ASSERT_TRUE(response && response->complete);
  EXPECT_EQ(response->body.size(), zeroChunkSize);
}

INSTANTIATE_TEST_SUITE_P(Loopback, ZeroFileTest, testing::ValuesIn(LoopbackHosts),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return LoopbackName(info.param);
                         });

// The files the zero bodies are sent from hold exactly their bytes, however
// they were filled (holes or written pages), and are sealed against change.
TEST(ZeroSourceTest, FilesHoldExactlyTheirBytesAndAreSealed) {
  auto contents = [](int fd) {
    std::string bytes;
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
      ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
    return bytes;
  };
  const std::string zeros(zeroChunkSize, '\0');
  std::string records;
  for (std::size_t i = 0; i < zeroRecordCount; ++i) records += "100000\r\n" + zeros + "\r\n";

  const struct {
    const char* name;
    int fd;
    const std::string& expected;
  } files[] = {{"zero file", ZeroFile(), zeros}, {"record file", ZeroRecordFile(), records}};
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    ASSERT_GE(file.fd, 0);
    EXPECT_TRUE(contents(file.fd) == file.expected);
    const int seals = ::fcntl(file.fd, F_GET_SEALS);
    EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL),
              F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
  }
}

}  // namespace
}  // namespace vorn::http
