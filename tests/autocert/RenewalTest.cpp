/*
 * Pins the renewal time to exact bounds by passing the jitter fraction in by hand: 0.0 gives the
 * earliest time, 1.0 the latest, and 0.5 must fall strictly between. The retry delay is checked
 * the same way, and then with fractions drawn from RandomFraction.
 */
#include <gtest/gtest.h>

#include <string>

#include "autocert/Renewal.h"

namespace vorn::autocert {
namespace {

using namespace std::chrono_literals;
using Days = std::chrono::duration<std::int64_t, std::ratio<86400>>;

// For a 90-day lifetime, before is 30 days, a third; a 365-day one would give about 121 days but
// stays at 30. In these cases the jitter is a tenth of that window, at most one hour: 30 s gives 3
// s.
struct ScheduleCase {
  std::string label;
  std::chrono::seconds lifetime;
  std::chrono::seconds before;     // renewal time at the earliest, before NotAfter
  std::chrono::seconds maxJitter;  // the latest renewal time is this much later
};

class RenewalTest : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(RenewalTest, RenewsWithinTheWindow) {
  const ScheduleCase& c = GetParam();
  SystemTime notBefore = std::chrono::system_clock::from_time_t(1'700'000'000);
  SystemTime notAfter = notBefore + c.lifetime;
  EXPECT_EQ(RenewalTime(notBefore, notAfter, 0.0), notAfter - c.before);
  EXPECT_EQ(RenewalTime(notBefore, notAfter, 1.0), notAfter - c.before + c.maxJitter);
  SystemTime middle = RenewalTime(notBefore, notAfter, 0.5);
  EXPECT_GT(middle, notAfter - c.before);
  EXPECT_LT(middle, notAfter - c.before + c.maxJitter);
}

INSTANTIATE_TEST_SUITE_P(
    Lifetimes, RenewalTest,
    ::testing::Values(ScheduleCase{"NinetyDays", Days(90), Days(30), 1h},
                      ScheduleCase{"OneYearCappedAtThirtyDays", Days(365), Days(30), 1h},
                      ScheduleCase{"SixDays", Days(6), Days(2), 1h},
                      // A tenth of a 6-hour window (18 h lifetime) is 36 minutes.
                      ScheduleCase{"EighteenHours", 18h, 6h, 36min},
                      ScheduleCase{"NinetySeconds", 90s, 30s, 3s}),
    [](const auto& info) { return info.param.label; });

TEST(RenewalRetryTest, WaitsThirtyToSixtyMinutes) {
  EXPECT_EQ(RetryDelay(0.0), 30min);
  EXPECT_EQ(RetryDelay(1.0), 60min);
  for (int i = 0; i < 100; ++i) {
    double fraction = RandomFraction();
    ASSERT_GE(fraction, 0.0);
    // The upper bound is exclusive, so the 1.0 used above is a limit that random draws do not
    // reach.
    ASSERT_LT(fraction, 1.0);
    auto delay = RetryDelay(fraction);
    EXPECT_GE(delay, 30min);
    EXPECT_LE(delay, 60min);
  }
}

}  // namespace
}  // namespace vorn::autocert
