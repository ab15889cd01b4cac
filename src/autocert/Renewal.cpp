/*
 * Works out when to renew a certificate and how long to wait after a failure, adding a random
 * share to a fixed part.
 */
#include "autocert/Renewal.h"

#include <algorithm>
#include <mutex>
#include <random>

namespace vorn::autocert {
namespace {

using std::chrono::seconds;

constexpr seconds maxWindow = std::chrono::hours(24 * 30);
constexpr seconds maxJitter = std::chrono::hours(1);
constexpr seconds retryBase = std::chrono::minutes(30);
constexpr seconds retrySpread = std::chrono::minutes(30);

seconds scaled(seconds span, double fraction) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  return seconds(static_cast<seconds::rep>(static_cast<double>(span.count()) * fraction));
}

}  // namespace

seconds RenewalWindow(SystemTime notBefore, SystemTime notAfter) {
  auto lifetime = std::chrono::duration_cast<seconds>(notAfter - notBefore);
  // Dates in reverse order give an empty window, so the renewal falls on notAfter.
  if (lifetime < seconds::zero()) lifetime = seconds::zero();
  return std::min(lifetime / 3, maxWindow);
}

SystemTime RenewalTime(SystemTime notBefore, SystemTime notAfter, double fraction) {
  seconds window = RenewalWindow(notBefore, notAfter);
  seconds jitterSpan = std::min(window / 10, maxJitter);
  // A 6-hour certificate has a window of 2 hours and a jitter span of 12 minutes; fraction 0.5
  // gives 1 hour 54 minutes before its end.
  return notAfter - window + scaled(jitterSpan, fraction);
}

seconds RetryDelay(double fraction) {
  return retryBase + scaled(retrySpread, fraction);
}

double RandomFraction() {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  // The engine is shared by all threads and each draw changes its state.
  std::lock_guard lock(mutex);
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace vorn::autocert
