#pragma once
// The time scale of the system's own time limits (login-shell probe, turn deadlines, back-offs), so
// tests and end-to-end runs can shrink minutes to milliseconds without touching the logic that uses them.
#include <chrono>

namespace qd {

// The factor every scaled limit is multiplied by: 1.0 unless set by `set_time_scale` or, once at first
// use, by the environment variable QUILLMOOR_TIME_SCALE (a positive number; anything else is ignored).
double time_scale();
void set_time_scale(double factor);

// `d` multiplied by the time scale, at least one millisecond when `d` is positive.
std::chrono::steady_clock::duration scaled(std::chrono::steady_clock::duration d);

}  // namespace qd
