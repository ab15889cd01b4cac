#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/Cache.h"
#include "state/Figures.h"
#include "state/Readers.h"

// The state document: the node version, the host figures read afresh for each
// request and, for a full document, the captured results and the cache
// figures.
namespace vorn::state {

inline constexpr std::string_view nodeVersion = "0.12";

struct Stats {
  std::string Version{nodeVersion};
  std::optional<LoadAvgFigures> LoadAvg;  // null when unreadable
  std::int64_t Uptime = 0;                // nanoseconds; 0 when unreadable
  std::optional<CpuFigures> Cpu;
  std::optional<MemoryFigures> Memory;
  // Null when unreadable and when no interface but "lo" is listed.
  std::optional<std::vector<InterfaceFigures>> Network;
  // Full documents only; left out when there are no results.
  std::optional<cache::Results> Speedtests;
  // Full documents only.
  std::optional<cache::Figures> Cache;
};

// Where the host figures come from.
struct HostSources {
  std::string loadAvg = "/proc/loadavg";
  std::string stat = "/proc/stat";
  std::string memInfo = "/proc/meminfo";
  std::string netDev = "/proc/net/dev";
  SysinfoCall sysinfo = ::sysinfo;
};

// Receives the line that tells why a figure is missing.
using Report = std::function<void(const std::string& line)>;

// Builds a document: reads the five host figures in order (a figure that
// cannot be read is reported and left empty; the others are read all the
// same), then, only when full, takes the cache's Snapshot(clear). The cache is
// not touched otherwise, whatever clear says.
Stats BuildStats(const HostSources& sources, cache::Cache& cache, bool full, bool clear,
                 const Report& report);

// The document in the compact JSON form; error is set (and text is not to be
// sent) when a value cannot be encoded.
struct Encoded {
  std::string text;
  std::string error;
};
Encoded EncodeStats(const Stats& stats);

// The body sent in place of a document that cannot be encoded: {"error":"..."}.
std::string EncodeError(std::string_view error);

// An uptime that is zero or negative as a duration text: "0s", "-5s", "-1m30s", "-2h0m0s".
std::string DurationText(std::int64_t nanoseconds);

}  // namespace vorn::state
