/*
 * Checks the waiting times between repeated requests: the delay for an attempt, its random part,
 * and the reading of a Retry-After value. Delay and parser take the random part and the current
 * time as arguments, so their tables can state exact results. Only the jitter itself is random,
 * and it is checked by its range.
 */
#include <gtest/gtest.h>

#include "acme/Backoff.h"

namespace vorn::acme {
namespace {

using namespace std::chrono_literals;

TEST(BackoffDelay, DoublesFromOneSecondThenStaysAtTen) {
  struct Case {
    int attempt;
    std::optional<std::chrono::seconds> retryAfter;
    std::chrono::milliseconds jitter;
    std::chrono::milliseconds expected;
  };
  // Without Retry-After the base is 1 s doubled per further attempt, plus the jitter: attempt 4
  // gives 8000 + 5 ms. Attempt 5 would give 16 s and is held at 10 s, to which the jitter is still
  // added. A Retry-After of 0 s differs from none: only the 7 ms remain.
  const Case cases[] = {
      {1, std::nullopt, 1ms, 1001ms},
      {2, std::nullopt, 1000ms, 3000ms},
      {3, std::nullopt, 5ms, 4005ms},
      {4, std::nullopt, 5ms, 8005ms},
      {5, std::nullopt, 5ms, 10005ms},
      {40, std::nullopt, 5ms, 10005ms},
      // Retry-After replaces the exponential part and its cap, not the random part.
      {1, 30s, 7ms, 30007ms},
      {9, 60s, 7ms, 60007ms},
      {2, 0s, 7ms, 7ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BackoffDelay(c.attempt, c.retryAfter, c.jitter), c.expected) << c.attempt;
  }
}

TEST(BackoffJitter, StaysBetweenOneAndAThousandMilliseconds) {
  // Many draws, since a single one would rarely come near either bound.
  for (int i = 0; i < 10000; ++i) {
    auto jitter = BackoffJitter();
    ASSERT_GE(jitter, 1ms);
    ASSERT_LE(jitter, 1000ms);
  }
}

TEST(ParseRetryAfter, SecondsAndDates) {
  // Wed, 21 Oct 2015 07:28:00 GMT
  auto now = std::chrono::system_clock::from_time_t(1445412480);
  struct Case {
    const char* value;
    std::optional<std::chrono::seconds> expected;
  };
  // Dates become the distance from `now`: 07:28:30 is 30 s ahead, and a past date gives 0 rather
  // than a negative wait. Both forms are capped at a day, 86400 s, even when the digits exceed any
  // integer type. 29 February is accepted in 2004, a leap year, but not in 2015.
  const Case cases[] = {
      {"120", 120s},
      {" 5 ", 5s},
      {"0", 0s},
      {"99999999999999999999999", 86400s},
      {"Wed, 21 Oct 2015 07:28:30 GMT", 30s},
      {"Wed, 21 Oct 2015 08:28:00 GMT", 3600s},
      {"Wed, 21 Oct 2015 07:00:00 GMT", 0s},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"12abc", std::nullopt},
      {"", std::nullopt},
      {"Wed, 21 Foo 2015 07:28:30 GMT", std::nullopt},
      {"Wednesday, 21-Oct-15 07:28:30 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:30 UTC", std::nullopt},
      // Far beyond what the clock holds in nanoseconds: a long wait, read without overflow.
      {"Sun, 06 Nov 3988 08:49:37 GMT", 86400s},
      // Fields out of range are no date, rather than one carried over to the next minute.
      {"Wed, 21 Oct 2015 07:28:60 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 07:60:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 24:00:00 GMT", std::nullopt},
      {"Wed, 32 Oct 2015 07:28:30 GMT", std::nullopt},
      {"Wed, 00 Oct 2015 07:28:30 GMT", std::nullopt},
      {"Wed, 31 Nov 2015 07:28:30 GMT", std::nullopt},
      {"Wed, 29 Feb 2015 07:28:30 GMT", std::nullopt},
      {"Sun, 29 Feb 2004 07:28:30 GMT", 0s},
      {"Wed, -1 Oct 2015 07:28:30 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:-0 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.expected) << c.value;
  }
}

}  // namespace
}  // namespace vorn::acme
