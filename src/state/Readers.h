#pragma once

#include <sys/sysinfo.h>

#include <cstdint>
#include <string>
#include <vector>

#include "state/Figures.h"

// The five host figure readers. Each reads one kernel file (or makes one
// system call) front to back and returns its record or an error text; none
// keeps anything between calls. The node passes the /proc paths; tests pass
// files of their own.
namespace vorn::state {

Reading<LoadAvgFigures> readLoadAvg(const std::string& path);

// The system-information call; tests give one that reports what they need.
using SysinfoCall = int (*)(struct sysinfo*);

// The uptime in nanoseconds (whole seconds since boot times 10^9).
Reading<std::int64_t> readUptime(SysinfoCall call = ::sysinfo);

Reading<CpuFigures> readCpu(const std::string& path);
Reading<MemoryFigures> readMemory(const std::string& path);
Reading<std::vector<InterfaceFigures>> readNetwork(const std::string& path);

}  // namespace vorn::state
