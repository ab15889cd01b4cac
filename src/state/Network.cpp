/*
 * Collects the receive and transmit byte counts of the interfaces other than "lo", one record per
 * line with a colon and enough columns. Lines of another shape are passed over, but a bad byte
 * count in a kept line fails the whole reading.
 */
#include <vector>

#include "state/LineReader.h"
#include "state/Readers.h"

namespace vorn::state {
namespace {

// An interface line: the name, a colon, 8 receive and 8 transmit columns.
constexpr std::size_t minFields = 16;
constexpr std::size_t rxBytesField = 0;
constexpr std::size_t txBytesField = 8;

}  // namespace

Reading<std::vector<InterfaceFigures>> readNetwork(const std::string& path) {
  using Result = Reading<std::vector<InterfaceFigures>>;
  std::vector<InterfaceFigures> interfaces;
  LineReader reader(path);
  if (!reader.Opened()) return Result::Failure(reader.Error());
  std::string_view line;
  std::vector<std::string_view> fields;
  while (reader.Next(line)) {
    // The two heading lines have no colon.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    fields.clear();
    // Splitting starts behind the colon, so a count that touches it, as in "eth0:123", is still
    // field 0.
    ForEachField(line.substr(colon + 1), [&](std::string_view field) { fields.push_back(field); });
    if (fields.size() < minFields) continue;
    InterfaceFigures figures;
    figures.Name = std::string(TrimSpace(line.substr(0, colon)));
    // Tested before the counts are parsed, so a bad one on "lo" cannot fail the reading.
    if (figures.Name == "lo") continue;
    if (!ParseUint(fields[rxBytesField], figures.RxBytes)) {
      return Result::Failure("failed to parse rxBytes of " + figures.Name);
    }
    if (!ParseUint(fields[txBytesField], figures.TxBytes)) {
      return Result::Failure("failed to parse txBytes of " + figures.Name);
    }
    interfaces.push_back(std::move(figures));
  }
  // Without this check a list cut short by a read error would pass as complete.
  if (!reader.Error().empty())
    return Result::Failure("scan error for /proc/net/dev: " + reader.Error());
  return {std::move(interfaces), {}};
}

}  // namespace vorn::state
