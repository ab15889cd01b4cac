/*
 * Turns a finished Stats record into the JSON text of the state document, and an error text into
 * the small object sent in its place. One json::Writer is passed down through the helpers, each of
 * which writes exactly one value, so a member's key has to be written before the helper is called.
 * An empty host record stays in the document as null, while empty cache parts drop out entirely.
 * The writer is asked for an error once, after the last member.
 */
#include <algorithm>

#include "json/Writer.h"
#include "state/Stats.h"

namespace vorn::state {
namespace {

void writeLoadAvg(json::Writer& w, const LoadAvgFigures& l) {
  w.BeginObject();
  w.Key("Loadavg1");
  w.Double(l.Loadavg1);
  w.Key("Loadavg5");
  w.Double(l.Loadavg5);
  w.Key("Loadavg15");
  w.Double(l.Loadavg15);
  w.EndObject();
}

void writeCpu(json::Writer& w, const CpuFigures& c) {
  w.BeginObject();
  // The order of this list is the order of the members in the text. The two counts after it are
  // signed, so they go through Int, not Uint.
  const std::pair<std::string_view, std::uint64_t> counters[] = {
      {"User", c.User},           {"Nice", c.Nice},     {"System", c.System},
      {"Idle", c.Idle},           {"Iowait", c.Iowait}, {"Irq", c.Irq},
      {"Softirq", c.Softirq},     {"Steal", c.Steal},   {"Guest", c.Guest},
      {"GuestNice", c.GuestNice}, {"Total", c.Total}};
  for (const auto& [name, value] : counters) {
    w.Key(name);
    w.Uint(value);
  }
  w.Key("CPUCount");
  w.Int(c.CPUCount);
  w.Key("StatCount");
  w.Int(c.StatCount);
  w.EndObject();
}

void writeMemory(json::Writer& w, const MemoryFigures& m) {
  w.BeginObject();
  // Each size stands beside its name, so a further one is written by adding an entry. The flag is
  // a bool and follows the loop.
  const std::pair<std::string_view, std::uint64_t> sizes[] = {{"Total", m.Total},
                                                              {"Used", m.Used},
                                                              {"Buffers", m.Buffers},
                                                              {"Cached", m.Cached},
                                                              {"Free", m.Free},
                                                              {"Available", m.Available},
                                                              {"Active", m.Active},
                                                              {"Inactive", m.Inactive},
                                                              {"SwapTotal", m.SwapTotal},
                                                              {"SwapUsed", m.SwapUsed},
                                                              {"SwapCached", m.SwapCached},
                                                              {"SwapFree", m.SwapFree},
                                                              {"Mapped", m.Mapped},
                                                              {"Shmem", m.Shmem},
                                                              {"Slab", m.Slab},
                                                              {"PageTables", m.PageTables},
                                                              {"Committed", m.Committed},
                                                              {"VmallocUsed", m.VmallocUsed}};
  for (const auto& [name, value] : sizes) {
    w.Key(name);
    w.Uint(value);
  }
  w.Key("MemAvailableEnabled");
  w.Bool(m.MemAvailableEnabled);
  w.EndObject();
}

void writeNetwork(json::Writer& w, const std::vector<InterfaceFigures>& interfaces) {
  w.BeginArray();
  for (const auto& i : interfaces) {
    w.BeginObject();
    w.Key("Name");
    w.String(i.Name);
    w.Key("RxBytes");
    w.Uint(i.RxBytes);
    w.Key("TxBytes");
    w.Uint(i.TxBytes);
    w.EndObject();
  }
  w.EndArray();
}

// The key is already out when this runs, so an empty value must still write something: null keeps
// the member and the JSON valid.
template <typename T, typename Write>
void writeOptional(json::Writer& w, const std::optional<T>& value, Write write) {
  if (value) {
    write(w, *value);
  } else {
    w.Null();
  }
}

// Mapping members go out sorted by the bytes of their keys.
void writeResults(json::Writer& w, const cache::Results& results) {
  // Pointers spare copying the texts; they hold because results is not changed while they are in
  // use.
  std::vector<const cache::Results::value_type*> entries;
  entries.reserve(results.size());
  for (const auto& entry : results) entries.push_back(&entry);
  // Bytes compare as unsigned, so "Z" (0x5A) comes before "a" (0x61), and a non-ASCII key after
  // both.
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  w.BeginObject();
  for (const auto* entry : entries) {
    w.Key(entry->first);
    w.String(entry->second);
  }
  w.EndObject();
}

void writeFigures(json::Writer& w, const cache::Figures& f) {
  w.BeginObject();
  w.Key("free_space");
  w.Int(f.freeSpace);
  w.Key("keys");
  w.BeginArray();
  for (const auto& key : f.keys) w.String(key);
  w.EndArray();
  w.Key("max_size");
  w.Int(f.maxSize);
  w.Key("size");
  w.Int(f.size);
  w.EndObject();
}

}  // namespace

Encoded EncodeStats(const Stats& stats) {
  json::Writer w;
  w.BeginObject();
  w.Key("version");
  w.String(stats.Version);
  w.Key("loadavg");
  writeOptional(w, stats.LoadAvg, writeLoadAvg);
  w.Key("uptime");
  w.Int(stats.Uptime);
  w.Key("cpu");
  writeOptional(w, stats.Cpu, writeCpu);
  w.Key("memory");
  writeOptional(w, stats.Memory, writeMemory);
  w.Key("network");
  writeOptional(w, stats.Network, writeNetwork);
  // BuildStats leaves this and Cache unset unless a full document was asked for, and this one also
  // when there are no results.
  if (stats.Speedtests) {
    w.Key("speedtests");
    writeResults(w, *stats.Speedtests);
  }
  if (stats.Cache) {
    w.Key("cache");
    writeFigures(w, *stats.Cache);
  }
  w.EndObject();
  // Checked before the text is taken: one value that fails gives up the whole document, and the
  // caller gets only the error.
  if (!w.Error().empty()) return {{}, w.Error()};
  return {w.TakeText(), {}};
}

std::string EncodeError(std::string_view error) {
  json::Writer w;
  w.BeginObject();
  w.Key("error");
  w.String(error);
  w.EndObject();
  return w.TakeText();
}

}  // namespace vorn::state
