#include "log/Log.h"

#include <spdlog/async.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <memory>
#include <mutex>

namespace vorn::log {
namespace {

// Lines waiting for the writer thread. When standard error cannot keep up the
// oldest waiting lines are dropped rather than blocking a serving thread.
constexpr std::size_t queueLines = 2048;

std::once_flag initOnce;
std::shared_ptr<spdlog::async_logger> logger;

}  // namespace

void Init() {
  std::call_once(initOnce, [] {
    spdlog::init_thread_pool(queueLines, 1);
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    logger = std::make_shared<spdlog::async_logger>("vorn", std::move(sink), spdlog::thread_pool(),
                                                    spdlog::async_overflow_policy::overrun_oldest);
    // No level and no other prefix: the local date and time, a blank, the text.
    logger->set_pattern("%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local);
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::off);
  });
}

void Write(std::string_view line) {
  Init();
  logger->info(line);
}

void Fatal(std::string_view line) {
  Write(line);
  // Shutting down joins the writer thread after it has written every queued
  // line, the fatal one included.
  spdlog::shutdown();
  // _exit: the serving threads are still running, so static destructors must not run.
  ::_exit(1);
}

}  // namespace vorn::log
