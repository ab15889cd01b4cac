/*
 * Checks the readers that turn /proc/loadavg, /proc/stat, /proc/meminfo, /proc/net/dev and sysinfo
 * into figures. A file reader is handed the path of a temporary file holding the text under test,
 * so results do not depend on the machine; only the uptime test also makes a real reading. A
 * reading carries either a value or an error text, and failing cases pin that text word for word.
 * Most cases sit in tables whose parameterised test body writes the text, reads it back and
 * compares the fields.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>

#include "TempFiles.h"
#include "state/Readers.h"

namespace vorn::state {
namespace {

// ---- /proc/loadavg

struct LoadAvgCase {
  // Becomes part of the test's name through the lambda at the instantiation, so it must be unique
  // in its table and hold only letters, digits and underscores.
  std::string name;
  std::string text;
  std::optional<std::array<double, 3>> expected;  // nothing: the format error
};

class LoadAvgTest : public testing::TestWithParam<LoadAvgCase> {};

// A case without expected figures must give the format error and no value. The early return keeps
// the empty optional from being dereferenced below.
TEST_P(LoadAvgTest, Reads) {
  TempFiles files;
  auto reading = readLoadAvg(files.Write("loadavg", GetParam().text));
  if (!GetParam().expected) {
    EXPECT_FALSE(reading.value);
    // The message names /proc/loadavg even though a temporary file was read: format errors carry a
    // fixed name, while open errors carry the path that was passed in.
    EXPECT_EQ(reading.error, "unexpected format of /proc/loadavg");
    return;
  }
  ASSERT_TRUE(reading.value) << reading.error;
  // Exact comparison of doubles works here because the text and the literal are the same decimal,
  // so both become the same nearest double.
  EXPECT_EQ(reading.value->Loadavg1, (*GetParam().expected)[0]);
  EXPECT_EQ(reading.value->Loadavg5, (*GetParam().expected)[1]);
  EXPECT_EQ(reading.value->Loadavg15, (*GetParam().expected)[2]);
}

// Three blank-separated figures are enough, and whatever follows the third is ignored, even
// directly attached as in "3x". A comma or a line feed between figures is not accepted as a
// separator, so "0.5\n0.6 0.7" fails although it holds three numbers.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadAvgTest,
    testing::Values(LoadAvgCase{"Kernel", "0.00 0.01 0.05 1/123 4567\n",
                                std::array{0.0, 0.01, 0.05}},
                    LoadAvgCase{"ThreeFiguresOnly", "1.5 2.25 12", std::array{1.5, 2.25, 12.0}},
                    LoadAvgCase{"TrailingTextIgnored", "1 2 3x", std::array{1.0, 2.0, 3.0}},
                    LoadAvgCase{"TwoFigures", "0.5 0.6\n", std::nullopt},
                    LoadAvgCase{"Empty", "", std::nullopt},
                    LoadAvgCase{"NotANumber", "0.5 abc 0.7\n", std::nullopt},
                    LoadAvgCase{"NoBlankBetween", "0.5,0.6 0.7\n", std::nullopt},
                    LoadAvgCase{"LineFeedBetween", "0.5\n0.6 0.7\n", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(LoadAvgReadTest, MissingFileGivesTheOpenError) {
  TempFiles files;
  auto reading = readLoadAvg(files.Path("absent"));
  EXPECT_FALSE(reading.value);
  EXPECT_EQ(reading.error, "open " + files.Path("absent") + ": No such file or directory");
}

TEST(LoadAvgReadTest, NotANumberIsReadAsSuch) {
  // The kernel never writes it, but a figure that reads as NaN must reach the
  // encoder, which refuses it.
  TempFiles files;
  // Kept out of the table because NaN never compares equal to itself, so an expected value could
  // not be matched with EXPECT_EQ.
  auto reading = readLoadAvg(files.Write("loadavg", "nan 1 inf\n"));
  ASSERT_TRUE(reading.value);
  EXPECT_TRUE(std::isnan(reading.value->Loadavg1));
  EXPECT_TRUE(std::isinf(reading.value->Loadavg15));
}

// ---- sysinfo

TEST(UptimeTest, WholeSecondsInNanoseconds) {
  // The callable stands in for the sysinfo call, which makes both the figure and the failure
  // predictable. An uptime of 1 must come out as 1000000000 nanoseconds.
  auto oneSecond = readUptime([](struct sysinfo* info) {
    info->uptime = 1;
    return 0;
  });
  ASSERT_TRUE(oneSecond.value);
  EXPECT_EQ(*oneSecond.value, 1000000000);
  auto real = readUptime();
  ASSERT_TRUE(real.value) << real.error;
  EXPECT_GT(*real.value, 0);
  // sysinfo counts whole seconds, so the real reading must be a multiple of 1000000000.
  EXPECT_EQ(*real.value % 1000000000, 0);
  // Follows the system call's convention: errno is set and -1 returned. The reader must turn that
  // errno into its message, EFAULT giving "Bad address".
  auto failing = readUptime([](struct sysinfo*) {
    errno = EFAULT;
    return -1;
  });
  EXPECT_FALSE(failing.value);
  EXPECT_EQ(failing.error, "Bad address");
}

// ---- /proc/stat

struct CpuCase {
  std::string name;
  std::string text;
  std::string error;  // "" when the reading succeeds
  // Not looked at when error is set, which is why failing cases leave it as {}.
  CpuFigures expected;
};

// Builds the expected figures by position: the ten columns, then total, CPU count and column
// count. A shorter list for c is filled with zeros, as columns absent from the line are expected
// to read as 0.
CpuFigures cpu(std::array<std::uint64_t, 10> c, std::uint64_t total, std::int64_t cpus,
               std::int64_t columns) {
  return {c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], total, cpus, columns};
}

class CpuTest : public testing::TestWithParam<CpuCase> {};

TEST_P(CpuTest, Reads) {
  TempFiles files;
  auto reading = readCpu(files.Write("stat", GetParam().text));
  // A case that expects an error must also have no value, so figures gathered before the failure
  // are not handed out.
  if (!GetParam().error.empty()) {
    EXPECT_FALSE(reading.value);
    EXPECT_EQ(reading.error, GetParam().error);
    return;
  }
  ASSERT_TRUE(reading.value) << reading.error;
  const CpuFigures& got = *reading.value;
  const CpuFigures& want = GetParam().expected;
  EXPECT_EQ(std::tie(got.User, got.Nice, got.System, got.Idle, got.Iowait, got.Irq, got.Softirq,
                     got.Steal, got.Guest, got.GuestNice),
            std::tie(want.User, want.Nice, want.System, want.Idle, want.Iowait, want.Irq,
                     want.Softirq, want.Steal, want.Guest, want.GuestNice));
  EXPECT_EQ(got.Total, want.Total);
  EXPECT_EQ(got.CPUCount, want.CPUCount);
  EXPECT_EQ(got.StatCount, want.StatCount);
}

// The total leaves out guest and guest_nice: the first case sums to 370, less 8 and 9 gives 353.
// Its CPU count is 3, from cpu0, cpu1 and cpu12; cpux has no digit after the prefix, and what
// follows the label does not matter. An eleventh column raises the column count but not the total.
// The largest 64-bit counter is accepted and one more fails, the error naming the column. An
// overlong line after a good first one still fails the reading, since later lines are scanned for
// CPUs.
INSTANTIATE_TEST_SUITE_P(
    Cases, CpuTest,
    testing::Values(
        CpuCase{"TenColumnsGuestTakenOffTheTotal",
                "cpu  10 1 20 300 4 5 6 7 8 9\ncpu0 1\ncpu1 2\ncpux 3\nintr 5\ncpu12 x\n", "",
                cpu({10, 1, 20, 300, 4, 5, 6, 7, 8, 9}, 353, 3, 10)},
        CpuCase{"SevenColumns", "cpu 1 2 3 4 5 6 7\n", "", cpu({1, 2, 3, 4, 5, 6, 7}, 28, 0, 7)},
        CpuCase{"ElevenColumnsCountedNotAdded", "cpu 1 1 1 1 1 1 1 1 0 0 99\n", "",
                cpu({1, 1, 1, 1, 1, 1, 1, 1, 0, 0}, 8, 0, 11)},
        CpuCase{"LabelOnly", "cpu\n", "", cpu({}, 0, 0, 0)},
        CpuCase{"LargestCounter", "cpu 18446744073709551615\n", "",
                cpu({18446744073709551615u}, 18446744073709551615u, 0, 1)},
        CpuCase{"NoLineAtAll", "", "failed to scan /proc/stat", {}},
        CpuCase{"BadSystemColumn", "cpu 1 2 x 4\n", "failed to scan system from /proc/stat", {}},
        CpuCase{"NegativeGuestNice",
                "cpu 1 2 3 4 5 6 7 8 9 -1\n",
                "failed to scan guest_nice from /proc/stat",
                {}},
        CpuCase{
            "Overflow", "cpu 18446744073709551616\n", "failed to scan user from /proc/stat", {}},
        CpuCase{"OverlongLaterLine",
                "cpu 1\n" + std::string(70000, 'a') + "\n",
                "scan error for /proc/stat: line longer than 65535 bytes",
                {}},
        CpuCase{"LongestLineAllowed", "cpu 1\ncpu0" + std::string(65531, ' ') + "\n", "",
                cpu({1}, 1, 1, 1)}),
    [](const auto& info) { return info.param.name; });

TEST(CpuReadTest, LineOfExactly64KiBWithItsLineFeedFails) {
  TempFiles files;
  // "cpu0" and 65532 blanks make 65536 bytes before the line feed, one over the limit. The table's
  // longest allowed line has 65531 blanks and so 65535 bytes.
  auto reading = readCpu(files.Write("stat", "cpu 1\ncpu0" + std::string(65532, ' ') + "\n"));
  EXPECT_FALSE(reading.value);
  EXPECT_EQ(reading.error, "scan error for /proc/stat: line longer than 65535 bytes");
}

TEST(CpuReadTest, MissingFileGivesTheOpenError) {
  TempFiles files;
  auto reading = readCpu(files.Path("absent"));
  EXPECT_EQ(reading.error, "open " + files.Path("absent") + ": No such file or directory");
}

// ---- /proc/meminfo

struct MemoryCase {
  std::string name;
  std::string text;
  // There is no error field: missing, malformed or unknown lines do not fail this reading, they
  // only leave figures at 0 or at their earlier value.
  MemoryFigures expected;
};

class MemoryTest : public testing::TestWithParam<MemoryCase> {};

TEST_P(MemoryTest, Reads) {
  TempFiles files;
  auto reading = readMemory(files.Write("meminfo", GetParam().text));
  ASSERT_TRUE(reading.value) << reading.error;
  const MemoryFigures& got = *reading.value;
  const MemoryFigures& want = GetParam().expected;
  EXPECT_EQ(std::tie(got.Total, got.Used, got.Buffers, got.Cached, got.Free, got.Available),
            std::tie(want.Total, want.Used, want.Buffers, want.Cached, want.Free, want.Available));
  // memory() does not set these four fields, so for table cases this checks that text without swap
  // or commit lines leaves them at their defaults.
  EXPECT_EQ(std::tie(got.SwapTotal, got.SwapUsed, got.SwapFree, got.Committed),
            std::tie(want.SwapTotal, want.SwapUsed, want.SwapFree, want.Committed));
  EXPECT_EQ(got.MemAvailableEnabled, want.MemAvailableEnabled);
}

// Takes bytes, whereas the texts are in kB, so expected figures are 1024 times those in the text.
MemoryFigures memory(std::uint64_t total, std::uint64_t used, std::uint64_t buffers,
                     std::uint64_t cached, std::uint64_t free, std::uint64_t available,
                     bool availableEnabled) {
  MemoryFigures m;
  m.Total = total;
  m.Used = used;
  m.Buffers = buffers;
  m.Cached = cached;
  m.Free = free;
  m.Available = available;
  m.MemAvailableEnabled = availableEnabled;
  return m;
}

// Without a MemAvailable line, used is total less free, buffers and cached: 100 - 10 - 20 - 30 =
// 40 kB, or 40960 bytes. With one it is total less available: 100 - 70 = 30 kB, or 30720. The
// line's presence decides, so an unreadable value counts as 0 available and used equals total. A
// repeated name overrides the earlier figure unless it cannot be parsed. Figures are scaled by
// 1024 even without a unit, and free above total wraps in unsigned arithmetic, as 5120 - 7168
// does.
INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryTest,
    testing::Values(
        MemoryCase{"TwoKilobytes", "MemTotal:       2 kB\n", memory(2048, 2048, 0, 0, 0, 0, false)},
        MemoryCase{"WithoutMemAvailable",
                   "MemTotal: 100 kB\nMemFree: 10 kB\nBuffers: 20 kB\nCached: 30 kB\n",
                   memory(102400, 40960, 20480, 30720, 10240, 0, false)},
        MemoryCase{"WithMemAvailable",
                   "MemTotal: 100 kB\nMemFree: 10 kB\nMemAvailable: 70 kB\nBuffers: 20 kB\n",
                   memory(102400, 30720, 20480, 0, 10240, 71680, true)},
        MemoryCase{"UnparsableMemAvailableStillCounts", "MemTotal: 100 kB\nMemAvailable: many\n",
                   memory(102400, 102400, 0, 0, 0, 0, true)},
        MemoryCase{"LaterLineOverrides", "MemTotal: 1 kB\nMemTotal: 3 kB\nMemTotal: x kB\n",
                   memory(3072, 3072, 0, 0, 0, 0, false)},
        MemoryCase{"NameTakenExactly", " MemTotal: 1 kB\nMemTotal : 1 kB\nmemtotal: 1 kB\n",
                   memory(0, 0, 0, 0, 0, 0, false)},
        MemoryCase{"UnitLettersOnlyAtTheEnd", "MemTotal: 5 kBkB\nMemFree:\t7\n",
                   memory(5120, 5120 - 7168, 0, 0, 7168, 0, false)},
        MemoryCase{"NoLinesAtAll", "", memory(0, 0, 0, 0, 0, 0, false)}),
    [](const auto& info) { return info.param.name; });

// Swap used is total less free, 10 - 4 = 6 kB or 6144 bytes. The last line has no colon and must
// be passed over without an error.
TEST(MemoryReadTest, SwapAndCommitted) {
  TempFiles files;
  auto reading = readMemory(
      files.Write("meminfo", "SwapTotal: 10 kB\nSwapFree: 4 kB\nCommitted_AS: 3 kB\nnocolon\n"));
  ASSERT_TRUE(reading.value);
  EXPECT_EQ(reading.value->SwapUsed, 6144u);
  EXPECT_EQ(reading.value->Committed, 3072u);
}

TEST(MemoryReadTest, OverlongLineIsAReadError) {
  TempFiles files;
  // No line feed ends this text, so the length limit is shown to hold for an unterminated last
  // line too.
  auto reading = readMemory(files.Write("meminfo", std::string(65536, 'x')));
  EXPECT_EQ(reading.error, "scan error for /proc/meminfo: line longer than 65535 bytes");
}

// ---- /proc/net/dev

struct NetworkCase {
  std::string name;
  std::string text;
  std::string error;
  // Interface name, received bytes and sent bytes, in the order the reader must return them, since
  // the vectors are compared element by element.
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> expected;
};

class NetworkTest : public testing::TestWithParam<NetworkCase> {};

TEST_P(NetworkTest, Reads) {
  TempFiles files;
  auto reading = readNetwork(files.Write("dev", GetParam().text));
  if (!GetParam().error.empty()) {
    EXPECT_FALSE(reading.value);
    EXPECT_EQ(reading.error, GetParam().error);
    return;
  }
  ASSERT_TRUE(reading.value) << reading.error;
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> got;
  for (const auto& i : *reading.value) got.emplace_back(i.Name, i.RxBytes, i.TxBytes);
  EXPECT_EQ(got, GetParam().expected);
}

// Neither heading line contains a colon, unlike the interface lines. Some cases omit the heading
// and still expect their first lines to be parsed, so the reader may not simply drop two lines.
const std::string heading =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

// Received bytes are the first figure after the colon and sent bytes the ninth, so 1 to 16 gives 1
// and 9. The loopback interface is left out, and no blank is needed after the colon. A line with
// three figures is skipped while one with seventeen is read. The name ends at the first colon, so
// "a:b: 1" yields the name a and "b:" as its received bytes, which fails. One bad line fails the
// whole reading, even after a good eth0.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkTest,
    testing::Values(NetworkCase{"OnlyLoopback",
                                heading + "    lo: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n",
                                "",
                                {}},
                    NetworkCase{"KernelOrderKept",
                                heading + " eth1: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"
                                          "eth0:5 0 0 0 0 0 0 0 7 0 0 0 0 0 0 0\n",
                                "",
                                {{"eth1", 1, 9}, {"eth0", 5, 7}}},
                    NetworkCase{"ShortLinePassedOver",
                                "x: 1 2 3\nab: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n",
                                "",
                                {{"ab", 1, 9}}},
                    NetworkCase{"NameAfterFirstColon",
                                "a:b: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n",
                                "failed to parse rxBytes of a",
                                {}},
                    NetworkCase{"BadReceiveBytes",
                                "eth0: x 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n",
                                "failed to parse rxBytes of eth0",
                                {}},
                    NetworkCase{"BadTransmitBytes",
                                "eth0: 1 2 3 4 5 6 7 8 -9 10 11 12 13 14 15 16\n",
                                "failed to parse txBytes of eth0",
                                {}},
                    NetworkCase{"ErrorDiscardsWhatWasGathered",
                                "eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"
                                "eth1: 1 2 3 4 5 6 7 8 x 10 11 12 13 14 15 16\n",
                                "failed to parse txBytes of eth1",
                                {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vorn::state
