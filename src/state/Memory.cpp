#include <array>
#include <utility>

#include "state/LineReader.h"
#include "state/Readers.h"

namespace vorn::state {

Reading<MemoryFigures> readMemory(const std::string& path) {
  MemoryFigures memory;
  const std::array<std::pair<std::string_view, std::uint64_t*>, 16> sources = {{
      {"MemTotal", &memory.Total},
      {"Buffers", &memory.Buffers},
      {"Cached", &memory.Cached},
      {"MemFree", &memory.Free},
      {"MemAvailable", &memory.Available},
      {"Active", &memory.Active},
      {"Inactive", &memory.Inactive},
      {"SwapTotal", &memory.SwapTotal},
      {"SwapCached", &memory.SwapCached},
      {"SwapFree", &memory.SwapFree},
      {"Mapped", &memory.Mapped},
      {"Shmem", &memory.Shmem},
      {"Slab", &memory.Slab},
      {"PageTables", &memory.PageTables},
      {"Committed_AS", &memory.Committed},
      {"VmallocUsed", &memory.VmallocUsed},
  }};

  LineReader reader(path);
  if (!reader.Opened()) return Reading<MemoryFigures>::Failure(reader.Error());
  std::string_view line;
  while (reader.Next(line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The name is taken exactly as it stands before the colon.
    const std::string_view name = line.substr(0, colon);
    for (const auto& [source, member] : sources) {
      if (name != source) continue;
      std::string_view figure = line.substr(colon + 1);
      // The unit: every "k" and "B" at the end goes, then the white space.
      while (!figure.empty() && (figure.back() == 'k' || figure.back() == 'B')) {
        figure.remove_suffix(1);
      }
      std::uint64_t kib = 0;
      // A figure that does not parse leaves the member as it was.
      if (ParseUint(TrimSpace(figure), kib)) *member = kib * 1024;
      if (name == "MemAvailable") memory.MemAvailableEnabled = true;
      break;
    }
  }
  if (!reader.Error().empty()) {
    return Reading<MemoryFigures>::Failure("scan error for /proc/meminfo: " + reader.Error());
  }
  // Unsigned arithmetic, as the kernel's own figures are.
  memory.SwapUsed = memory.SwapTotal - memory.SwapFree;
  memory.Used = memory.MemAvailableEnabled
                    ? memory.Total - memory.Available
                    : memory.Total - memory.Free - memory.Buffers - memory.Cached;
  return {memory, {}};
}

}  // namespace vorn::state
