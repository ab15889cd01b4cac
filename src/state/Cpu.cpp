#include <array>

#include "state/LineReader.h"
#include "state/Readers.h"

namespace vorn::state {
namespace {

constexpr std::array<std::string_view, 10> columnNames = {
    "user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal", "guest", "guest_nice"};

bool isCpuLine(std::string_view line) {
  return line.size() >= 4 && line.substr(0, 3) == "cpu" && line[3] >= '0' && line[3] <= '9';
}

}  // namespace

Reading<CpuFigures> readCpu(const std::string& path) {
  using Result = Reading<CpuFigures>;
  LineReader reader(path);
  if (!reader.Opened()) return Result::Failure(reader.Error());
  std::string_view line;
  if (!reader.Next(line)) {
    if (!reader.Error().empty())
      return Result::Failure("scan error for /proc/stat: " + reader.Error());
    return Result::Failure("failed to scan /proc/stat");
  }

  CpuFigures cpu;
  std::array<std::uint64_t*, 10> counters = {&cpu.User,   &cpu.Nice,     &cpu.System,  &cpu.Idle,
                                             &cpu.Iowait, &cpu.Irq,      &cpu.Softirq, &cpu.Steal,
                                             &cpu.Guest,  &cpu.GuestNice};
  std::int64_t field = -1;  // the label comes first
  std::string failed;
  ForEachField(line, [&](std::string_view text) {
    ++field;
    if (field == 0 || !failed.empty()) return;
    const auto column = static_cast<std::size_t>(field - 1);
    // Columns past the tenth, which later kernels may add, are counted but
    // not read: they neither fail the reader nor count into Total.
    if (column >= counters.size()) return;
    std::uint64_t value = 0;
    if (!ParseUint(text, value)) {
      failed = "failed to scan " + std::string(columnNames[column]) + " from /proc/stat";
      return;
    }
    *counters[column] = value;
    cpu.Total += value;
  });
  if (!failed.empty()) return Result::Failure(std::move(failed));
  cpu.StatCount = field < 0 ? 0 : field;
  // Guest time is already counted in user and nice time.
  cpu.Total -= cpu.Guest;
  cpu.Total -= cpu.GuestNice;

  while (reader.Next(line)) {
    if (isCpuLine(line)) ++cpu.CPUCount;
  }
  if (!reader.Error().empty())
    return Result::Failure("scan error for /proc/stat: " + reader.Error());
  return {cpu, {}};
}

}  // namespace vorn::state
