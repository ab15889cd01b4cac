/*
 * Checks how host figures and cache contents become one JSON document. BuildStats reads the host
 * through the paths and the system call held in HostSources, so the tests point it at fixture
 * files and a lambda, and EncodeStats turns the result into text. Trouble with a source arrives as
 * a line at the callback, while a figure that cannot be encoded shows up in the error of Encoded.
 * The parameterized cases replace parts of one fixture host, then look for fragments in the body
 * and compare the whole list of reports.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "TempFiles.h"
#include "state/Stats.h"

namespace vorn::state {
namespace {

const std::string fixtures = VORN_STATE_FIXTURES;

// A host as the fixture files describe it, up for a minute.
HostSources fixtureHost() {
  HostSources sources;
  sources.loadAvg = fixtures + "/loadavg";
  sources.stat = fixtures + "/stat";
  sources.memInfo = fixtures + "/meminfo";
  sources.netDev = fixtures + "/net_dev";
  // Follows the convention of sysinfo(2): 0 means success and uptime is in whole seconds. The
  // document carries nanoseconds, so 60 becomes 60000000000.
  sources.sysinfo = [](struct sysinfo* info) {
    info->uptime = 60;
    return 0;
  };
  return sources;
}

// The closing brace is left off so that a test can append either "}" or the cache members. Some
// figures are derived: the CPU Total is the sum from User to Steal, 22637015, without Guest and
// GuestNice; memory Used is Total minus Available, 2097152000 - 1048576000; SwapUsed is SwapTotal
// minus SwapFree.
const std::string fixtureFigures =
    R"({"version":"0.12",)"
    R"("loadavg":{"Loadavg1":0.52,"Loadavg5":0.58,"Loadavg15":0.59},)"
    R"("uptime":60000000000,)"
    R"("cpu":{"User":2255,"Nice":34,"System":2290,"Idle":22625563,"Iowait":6290,"Irq":127,)"
    R"("Softirq":456,"Steal":0,"Guest":10,"GuestNice":5,"Total":22637015,"CPUCount":2,)"
    R"("StatCount":10},)"
    R"("memory":{"Total":2097152000,"Used":1048576000,"Buffers":65536000,"Cached":262144000,)"
    R"("Free":524288000,"Available":1048576000,"Active":614400000,"Inactive":307200000,)"
    R"("SwapTotal":1024000000,"SwapUsed":102400000,"SwapCached":0,"SwapFree":921600000,)"
    R"("Mapped":81920000,"Shmem":12288000,"Slab":40960000,"PageTables":6144000,)"
    R"("Committed":1536000000,"VmallocUsed":20480000,"MemAvailableEnabled":true},)"
    R"("network":[{"Name":"eth0","RxBytes":9876543,"TxBytes":1234567},)"
    R"({"Name":"wlan0","RxBytes":0,"TxBytes":0}])";

struct Built {
  std::string body;
  std::vector<std::string> lines;
};

Built build(const HostSources& sources, cache::Cache& cache, bool full, bool clear) {
  Built built;
  Stats stats = BuildStats(sources, cache, full, clear,
                           [&](const std::string& line) { built.lines.push_back(line); });
  Encoded encoded = EncodeStats(stats);
  // Not fatal, so the body is still handed back for comparison. A test that expects an encoding
  // error has to call BuildStats and EncodeStats itself.
  EXPECT_EQ(encoded.error, "");
  built.body = encoded.text;
  return built;
}

TEST(StatsTest, FullDocumentByteForByteThenCleared) {
  cache::Cache cache(1000);
  cache.Set("b<&>", "rec<1>");
  cache.Set("a", "x&y");
  Built built = build(fixtureHost(), cache, true, true);
  EXPECT_EQ(built.body,
            fixtureFigures +
                R"(,"speedtests":{"a":"x\u0026y","b\u003c\u0026\u003e":"rec\u003c1\u003e"},)"
                R"("cache":{"free_space":998,"keys":["b\u003c\u0026\u003e","a"],)"
                R"("max_size":1000,"size":2}})");
  EXPECT_TRUE(built.lines.empty());
  // The body above still held both entries, so clearing must come after the contents have been
  // copied into the document.
  EXPECT_EQ(cache.Stats().size, 0);

  // Nothing stored since: no "speedtests", the figures of an empty cache.
  Built second = build(fixtureHost(), cache, true, true);
  EXPECT_EQ(second.body,
            fixtureFigures + R"(,"cache":{"free_space":1000,"keys":[],"max_size":1000,"size":0}})");
}

TEST(StatsTest, WithoutFullTheCacheIsNotTouched) {
  // Clearing depends on full: with full false, even clear = true must leave the entry in place,
  // and the body ends right after the host figures.
  for (bool clear : {false, true}) {
    cache::Cache cache(1000);
    cache.Set("k", "r");
    Built built = build(fixtureHost(), cache, false, clear);
    EXPECT_EQ(built.body, fixtureFigures + "}");
    EXPECT_EQ(cache.Keys(), std::vector<std::string>{"k"});
  }
  cache::Cache cache(1000);
  cache.Set("k", "r");
  // The opposite pair, full without clear, shows the entry and keeps it.
  Built kept = build(fixtureHost(), cache, true, false);
  EXPECT_NE(kept.body.find(R"("speedtests":{"k":"r"})"), std::string::npos);
  EXPECT_EQ(cache.Keys(), std::vector<std::string>{"k"});
}

struct HostCase {
  std::string name;
  // Files written over the fixture host's, by source: "loadavg", "stat", "meminfo", "net_dev".
  std::map<std::string, std::string> files;
  long uptimeSeconds;  // -1: the call fails with EFAULT
  // Each fragment must occur somewhere in the body; their order is not checked.
  std::vector<std::string> expectedInBody;
  std::vector<std::string> expectedLines;  // the reports, "@" standing for the files' directory
};

class HostTest : public testing::TestWithParam<HostCase> {};

// Lives at namespace scope so that the lambda can read it without a capture. It has to be set
// before build runs, because the call happens in there.
long caseUptime;  // what the injected system call reports

TEST_P(HostTest, FiguresAndReports) {
  const HostCase& c = GetParam();
  TempFiles files;
  HostSources sources = fixtureHost();
  for (const auto& [name, text] : c.files) {
    // "<absent>" is a marker, not file content: the path is formed but nothing is written, so
    // opening it fails with "No such file or directory".
    std::string path = text == "<absent>" ? files.Path(name) : files.Write(name, text);
    if (name == "loadavg") sources.loadAvg = path;
    if (name == "stat") sources.stat = path;
    if (name == "meminfo") sources.memInfo = path;
    if (name == "net_dev") sources.netDev = path;
  }
  caseUptime = c.uptimeSeconds;
  sources.sysinfo = [](struct sysinfo* info) {
    // Since -1 is taken as the failure marker, the negative uptime case uses -90, reported as
    // -1m30s. errno must be set before returning, as the expected report ends in its text, "Bad
    // address".
    if (caseUptime == -1) {
      errno = EFAULT;
      return -1;
    }
    info->uptime = caseUptime;
    return 0;
  };
  cache::Cache cache(1000);
  Built built = build(sources, cache, false, false);
  for (const auto& part : c.expectedInBody) {
    EXPECT_NE(built.body.find(part), std::string::npos) << part << "\nin " << built.body;
  }
  std::vector<std::string> expectedLines;
  for (std::string line : c.expectedLines) {
    // Path("") ends in a slash, so "@stat" becomes the directory, "/" and "stat". Just the first
    // "@" in a line is replaced.
    if (auto at = line.find('@'); at != std::string::npos) line.replace(at, 1, files.Path(""));
    expectedLines.push_back(line);
  }
  // Compares the complete list in order, so an additional, missing or reordered report fails the
  // case.
  EXPECT_EQ(built.lines, expectedLines);
}

// A source that fails turns into null, or 0 for the uptime, and the remaining figures are still
// delivered. Reports follow the order loadavg, cpu, memory, network. In the bad CPU row the
// seventh column is "x", hence softirq in the message. Without MemAvailable, Used falls back on
// the free memory: 2048 - 1024 = 1024. Loopback alone gives a null network without any report. In
// the escaped name row RxBytes is column 1 and TxBytes column 9. Case names become part of the
// test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostTest,
    testing::Values(
        HostCase{"LowLoad",
                 {{"loadavg", "0.00 0.01 0.05 1/99 123\n"}},
                 60,
                 {R"("loadavg":{"Loadavg1":0,"Loadavg5":0.01,"Loadavg15":0.05},)"},
                 {}},
        HostCase{"UptimeOneSecond", {}, 1, {R"("uptime":1000000000,)"}, {}},
        HostCase{"UptimeZero", {}, 0, {R"("uptime":0,)"}, {"invalid uptime value: 0s"}},
        HostCase{"UptimeNegative", {}, -90, {R"("uptime":0,)"}, {"invalid uptime value: -1m30s"}},
        HostCase{"UptimeCallFails", {}, -1, {R"("uptime":0,)"}, {"can't get uptime: Bad address"}},
        HostCase{"LoadAvgUnreadable",
                 {{"loadavg", "<absent>"}},
                 60,
                 {R"({"version":"0.12","loadavg":null,"uptime":60000000000,"cpu":{"User":2255)",
                  R"("network":[{"Name":"eth0")"},
                 {"can't get loadavg: open @loadavg: No such file or directory"}},
        HostCase{"EveryFileUnreadable",
                 {{"loadavg", "<absent>"},
                  {"stat", "<absent>"},
                  {"meminfo", "<absent>"},
                  {"net_dev", "<absent>"}},
                 60,
                 {R"({"version":"0.12","loadavg":null,"uptime":60000000000,"cpu":null,)"
                  R"("memory":null,"network":null})"},
                 {"can't get loadavg: open @loadavg: No such file or directory",
                  "can't get cpu: open @stat: No such file or directory",
                  "can't get memory: open @meminfo: No such file or directory",
                  "can't get network: open @net_dev: No such file or directory"}},
        HostCase{"OnlyLoopback",
                 {{"net_dev", "  lo: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"}},
                 60,
                 {R"("network":null})"},
                 {}},
        HostCase{"BadCpuColumnAndMemoryWithoutAvailable",
                 {{"stat", "cpu 1 2 3 4 5 6 x\n"}, {"meminfo", "MemTotal: 2 kB\nMemFree: 1 kB\n"}},
                 60,
                 {R"("cpu":null,)",
                  R"("memory":{"Total":2048,"Used":1024,"Buffers":0,"Cached":0,"Free":1024,)"
                  R"("Available":0,)",
                  R"("MemAvailableEnabled":false},)"},
                 {"can't get cpu: failed to scan softirq from /proc/stat"}},
        HostCase{"InterfaceNameEscaped",
                 {{"net_dev", "  a<b>&\"c\": 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"}},
                 60,
                 {R"("network":[{"Name":"a\u003cb\u003e\u0026\"c\"","RxBytes":1,"TxBytes":9}]})"},
                 {}}),
    [](const auto& info) { return info.param.name; });

TEST(StatsTest, AFigureThatCannotBeEncodedGivesTheErrorObject) {
  TempFiles files;
  HostSources sources = fixtureHost();
  // "nan" is accepted as a number when the file is read, so the trouble surfaces in EncodeStats,
  // JSON having no way to write NaN.
  sources.loadAvg = files.Write("loadavg", "0.5 nan 0.5\n");
  cache::Cache cache(1000);
  Stats stats = BuildStats(sources, cache, false, false, [](const std::string&) {});
  Encoded encoded = EncodeStats(stats);
  EXPECT_EQ(encoded.error, "json: unsupported value: NaN");
  EXPECT_EQ(EncodeError(encoded.error), R"({"error":"json: unsupported value: NaN"})");
}

TEST(StatsTest, DurationTexts) {
  // Units below the largest one are kept even when zero: -7205 s is -2h0m5s. The minimum has no
  // positive counterpart in 64 bits, so simply negating it would overflow; its 16.85 s are cut to
  // 16s, not rounded.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0s"},
      {-5'000'000'000, "-5s"},
      {-60'000'000'000, "-1m0s"},
      {-7'205'000'000'000, "-2h0m5s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16s"}};
  for (const auto& [nanoseconds, text] : cases) EXPECT_EQ(DurationText(nanoseconds), text);
}

}  // namespace
}  // namespace vorn::state
