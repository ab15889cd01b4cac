#include "acme/Backoff.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <random>

namespace vorn::acme {
namespace {

// The largest wait taken from Retry-After, a day: the caller's deadline cuts
// every wait shorter anyway, and larger numbers only risk overflow.
constexpr std::int64_t MaxRetryAfterSeconds = 86400;

// Reads an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the only date form
// servers send today.
std::optional<std::time_t> parseHttpDate(std::string_view value) {
  static constexpr std::array<std::string_view, 12> Months = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Sun, 06 Nov 1994 08:49:37 GMT" is 29 characters.
  if (value.size() != 29 || value.substr(3, 2) != ", " || value.substr(25) != " GMT") {
    return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t length, int& out) {
    auto text = value.substr(at, length);
    // Digits only: from_chars would also take a minus sign ("-0").
    for (char c : text) {
      if (c < '0' || c > '9') return false;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
  };
  std::tm tm{};
  int month = -1;
  for (std::size_t i = 0; i < Months.size(); ++i) {
    if (value.substr(8, 3) == Months[i]) month = static_cast<int>(i);
  }
  if (month < 0 || value[7] != ' ' || value[11] != ' ' || value[16] != ' ' || value[19] != ':' ||
      value[22] != ':' || !number(5, 2, tm.tm_mday) || !number(12, 4, tm.tm_year) ||
      !number(17, 2, tm.tm_hour) || !number(20, 2, tm.tm_min) || !number(23, 2, tm.tm_sec)) {
    return std::nullopt;
  }
  // Fields out of range would be carried over by timegm ("30 Feb" as 2 March); such a
  // value is no date.
  static constexpr std::array<int, 12> Days = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (tm.tm_mday < 1 || tm.tm_mday > Days[static_cast<std::size_t>(month)] || tm.tm_year < 0 ||
      tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 ||
      tm.tm_sec > 59) {
    return std::nullopt;
  }
  tm.tm_mon = month;
  tm.tm_year -= 1900;
  std::time_t date = ::timegm(&tm);
  // 29 February of a year without one.
  if (tm.tm_mon != month) return std::nullopt;
  return date;
}

}  // namespace

std::chrono::milliseconds BackoffDelay(int attempt, std::optional<std::chrono::seconds> retryAfter,
                                       std::chrono::milliseconds jitter) {
  using namespace std::chrono_literals;
  std::chrono::milliseconds base = 10s;
  if (retryAfter) {
    base = *retryAfter;
  } else if (attempt >= 1 && attempt <= 4) {
    base = std::chrono::seconds(1LL << (attempt - 1));
  }
  return base + jitter;
}

std::chrono::milliseconds BackoffJitter() {
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> distribution(1, 1000);
  return std::chrono::milliseconds(distribution(generator));
}

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (value.front() >= '0' && value.front() <= '9') {
    std::int64_t seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (end != value.data() + value.size()) return std::nullopt;
    // A number too large to read is a very long wait, not a malformed value.
    if (ec == std::errc::result_out_of_range || seconds > MaxRetryAfterSeconds) {
      seconds = MaxRetryAfterSeconds;
    } else if (ec != std::errc()) {
      return std::nullopt;
    }
    return std::chrono::seconds(seconds);
  }
  auto date = parseHttpDate(value);
  if (!date) return std::nullopt;
  // In whole seconds: a date a few centuries ahead does not fit the clock's own resolution.
  std::int64_t wait = static_cast<std::int64_t>(*date) -
                      static_cast<std::int64_t>(std::chrono::system_clock::to_time_t(now));
  return std::chrono::seconds(std::clamp<std::int64_t>(wait, 0, MaxRetryAfterSeconds));
}

}  // namespace vorn::acme
