#include <cstdlib>

#include "state/Stats.h"

namespace vorn::state {

std::string DurationText(std::int64_t nanoseconds) {
  // Uptimes are whole seconds; a fraction would not come from the kernel.
  std::int64_t seconds = nanoseconds / 1000000000;
  if (seconds == 0) return "0s";
  std::string text = seconds < 0 ? "-" : "";
  // In unsigned arithmetic the most negative value has a magnitude too.
  std::uint64_t rest =
      seconds < 0 ? 0 - static_cast<std::uint64_t>(seconds) : static_cast<std::uint64_t>(seconds);
  const std::uint64_t hours = rest / 3600;
  const std::uint64_t minutes = rest / 60 % 60;
  rest %= 60;
  if (hours > 0) text += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) text += std::to_string(minutes) + "m";
  return text + std::to_string(rest) + "s";
}

Stats BuildStats(const HostSources& sources, cache::Cache& cache, bool full, bool clear,
                 const Report& report) {
  Stats stats;
  if (auto loadAvg = readLoadAvg(sources.loadAvg); loadAvg.value) {
    stats.LoadAvg = *loadAvg.value;
  } else {
    report("can't get loadavg: " + loadAvg.error);
  }
  if (auto uptime = readUptime(sources.sysinfo); !uptime.value) {
    report("can't get uptime: " + uptime.error);
  } else if (*uptime.value <= 0) {
    report("invalid uptime value: " + DurationText(*uptime.value));
  } else {
    stats.Uptime = *uptime.value;
  }
  if (auto cpu = readCpu(sources.stat); cpu.value) {
    stats.Cpu = *cpu.value;
  } else {
    report("can't get cpu: " + cpu.error);
  }
  if (auto memory = readMemory(sources.memInfo); memory.value) {
    stats.Memory = *memory.value;
  } else {
    report("can't get memory: " + memory.error);
  }
  if (auto network = readNetwork(sources.netDev); !network.value) {
    report("can't get network: " + network.error);
  } else if (!network.value->empty()) {
    // A host without interfaces but "lo" reports null, not an empty list.
    stats.Network = std::move(*network.value);
  }
  // Only after every figure is read, so no file is read while the cache's
  // lock is held.
  if (full) {
    cache::SnapshotResult snapshot = cache.Snapshot(clear);
    if (!snapshot.results.empty()) stats.Speedtests = std::move(snapshot.results);
    stats.Cache = std::move(snapshot.figures);
  }
  return stats;
}

}  // namespace vorn::state
