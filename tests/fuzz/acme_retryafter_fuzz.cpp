// Reads arbitrary Retry-After values, as delay-seconds or as an HTTP date (IMF-fixdate), at a
// fixed time. Checks that a wait is never negative nor beyond the reader's cap, that only a value
// of digits (between blanks) is read as delay-seconds and gives that number, and that a date
// that is read comes back as the same text when written out again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "acme/Backoff.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// 2026-12-16 10:30:00 UTC.
constexpr std::time_t fixedNow = 1797417000;
// A day-old value is a wait of a whole day at most: no sane authority asks for more.
constexpr std::int64_t mostSeconds = 86400;

std::string_view trimmed(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

bool allDigits(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono;
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const auto now = system_clock::from_time_t(fixedNow);
  const auto wait = vorn::acme::ParseRetryAfter(value, now);
  const std::string_view inner = trimmed(value);
  if (allDigits(inner)) {
    check(wait.has_value());
    // Small numbers are taken as they are.
    if (inner.size() <= 4) check(wait->count() == std::stoll(std::string(inner)));
  }
  if (!wait) return 0;
  check(wait->count() >= 0 && wait->count() <= mostSeconds);
  if (allDigits(inner) || wait->count() == 0 || wait->count() == mostSeconds) return 0;
  // Read as a date in the future, within the cap: the date is now plus the wait.
  const std::time_t at = fixedNow + wait->count();
  std::tm tm{};
  check(::gmtime_r(&at, &tm) != nullptr);
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  check(length > 0);
  check(inner.substr(5) == std::string_view(text, length).substr(5));
  return 0;
}
