#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The host figures of the state document, as the kernel reports them. The
// member names are the names the document carries.
namespace vorn::state {

// From "/proc/loadavg".
struct LoadAvgFigures {
  double Loadavg1 = 0;
  double Loadavg5 = 0;
  double Loadavg15 = 0;
};

// From the first line of "/proc/stat", in clock ticks.
struct CpuFigures {
  std::uint64_t User = 0;
  std::uint64_t Nice = 0;
  std::uint64_t System = 0;
  std::uint64_t Idle = 0;
  std::uint64_t Iowait = 0;
  std::uint64_t Irq = 0;
  std::uint64_t Softirq = 0;
  std::uint64_t Steal = 0;
  std::uint64_t Guest = 0;
  std::uint64_t GuestNice = 0;
  // The sum of the named columns read, less Guest and GuestNice (which the
  // kernel already counts in User and Nice).
  std::uint64_t Total = 0;
  // Lines "cpu<digit>...": one per CPU.
  std::int64_t CPUCount = 0;
  // The number of value columns on the first line.
  std::int64_t StatCount = 0;
};

// From "/proc/meminfo", in bytes.
struct MemoryFigures {
  std::uint64_t Total = 0;
  std::uint64_t Used = 0;
  std::uint64_t Buffers = 0;
  std::uint64_t Cached = 0;
  std::uint64_t Free = 0;
  std::uint64_t Available = 0;
  std::uint64_t Active = 0;
  std::uint64_t Inactive = 0;
  std::uint64_t SwapTotal = 0;
  std::uint64_t SwapUsed = 0;
  std::uint64_t SwapCached = 0;
  std::uint64_t SwapFree = 0;
  std::uint64_t Mapped = 0;
  std::uint64_t Shmem = 0;
  std::uint64_t Slab = 0;
  std::uint64_t PageTables = 0;
  std::uint64_t Committed = 0;
  std::uint64_t VmallocUsed = 0;
  bool MemAvailableEnabled = false;
};

// One interface line of "/proc/net/dev".
struct InterfaceFigures {
  std::string Name;
  std::uint64_t RxBytes = 0;
  std::uint64_t TxBytes = 0;
};

// What a reader returns: its whole result, or the error text, never both.
template <typename T>
struct Reading {
  std::optional<T> value;
  std::string error;

  static Reading Failure(std::string text) { return {std::nullopt, std::move(text)}; }
};

}  // namespace vorn::state
