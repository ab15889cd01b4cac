#pragma once

#include <chrono>

namespace vorn::autocert {

using SystemTime = std::chrono::system_clock::time_point;

// The renewal window of a certificate valid from notBefore to notAfter: a third of its
// lifetime, at most 30 days.
std::chrono::seconds RenewalWindow(SystemTime notBefore, SystemTime notAfter);

// When to renew: notAfter minus the window, plus a delay of `fraction` (drawn uniformly from
// [0, 1)) times a tenth of the window, that delay being at most an hour. For a 90-day
// certificate, 30 days before its end plus up to an hour.
SystemTime RenewalTime(SystemTime notBefore, SystemTime notAfter, double fraction);

// How long to wait after a failed renewal: 30 minutes plus `fraction` times 30 minutes.
std::chrono::seconds RetryDelay(double fraction);

// A uniform draw from [0, 1), safe to call from any thread.
double RandomFraction();

}  // namespace vorn::autocert
