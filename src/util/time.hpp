#pragma once
// Timestamps in the system's one form: UTC, RFC 3339, three fraction digits, suffix "Z".
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qd {

using SystemTime = std::chrono::system_clock::time_point;

// "2025-03-01T09:15:27.123Z" for the given instant (now when omitted).
std::string format_rfc3339_millis(SystemTime t);
std::string now_rfc3339();
// Any RFC 3339 date-time (offset or "Z", any number of fraction digits); none when malformed.
std::optional<SystemTime> parse_rfc3339(std::string_view text);
// Nanoseconds since 1970 on the wall clock; 0 when the clock reads earlier.
uint64_t unix_nanos_now();
int64_t unix_millis(SystemTime t);

}  // namespace qd
