#pragma once

// How long to wait before repeating a request the authority did not answer as
// expected, and how to read its Retry-After header (RFC 9110 section 10.2.3).

#include <chrono>
#include <optional>
#include <string_view>

namespace vorn::acme {

// The wait before the repetition after `attempt` failed replies (1 for the
// first): 1, 2, 4 and 8 seconds, then 10 seconds for every further one. A
// Retry-After value replaces that exponential part and its cap. The random part
// (1 to 1000 ms, drawn by the caller) is added in either case.
std::chrono::milliseconds BackoffDelay(int attempt, std::optional<std::chrono::seconds> retryAfter,
                                       std::chrono::milliseconds jitter);

// A random delay of 1 to 1000 ms.
std::chrono::milliseconds BackoffJitter();

// The wait a Retry-After value asks for: delay-seconds, or an HTTP date (a date
// already past asks for none). Nothing when the value is neither.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

}  // namespace vorn::acme
