#pragma once

#include <fmt/format.h>

#include <string_view>

// The process log: one logger for the whole process, writing to standard
// error. Every line starts with the local date and time ("2026/01/31 23:59:59 ")
// and is written whole, so lines from concurrent connections never interleave.
// Lines go through a queue to a writer thread, so a slow reader of standard
// error never stalls a thread that serves connections.
namespace vorn::log {

// Sets up the logger. Safe to call more than once; Write calls it on first use.
void Init();

// Writes one line (without its line end).
void Write(std::string_view line);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Write(fmt::format(format, std::forward<Args>(args)...));
}

// Writes the line, flushes the log and ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view line);

}  // namespace vorn::log
