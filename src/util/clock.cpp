/*
 * Keeps one process-wide time factor, read from the environment on first use and replaceable
 * later, and stretches or shrinks durations by it.
 */
#include "util/clock.hpp"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>

namespace qd {

namespace {

double scale_from_env() {
  const char* v = std::getenv("QUILLMOOR_TIME_SCALE");
  if (!v || !*v) return 1.0;
  try {
    size_t used = 0;
    double d = std::stod(v, &used);
    // The whole text must be a number: "2x" stops after one character and leaves the factor at 1.
    if (used == std::string(v).size() && std::isfinite(d) && d > 0) return d;
  } catch (...) {
  }
  return 1.0;
}

std::atomic<double>& scale_slot() {
  static std::atomic<double> slot{scale_from_env()};
  return slot;
}

}  // namespace

double time_scale() { return scale_slot().load(); }

void set_time_scale(double factor) {
  if (std::isfinite(factor) && factor > 0) scale_slot().store(factor);
}

std::chrono::steady_clock::duration scaled(std::chrono::steady_clock::duration d) {
  double f = time_scale();
  if (f == 1.0 || d <= d.zero()) return d;
  auto out = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double, std::chrono::steady_clock::period>(static_cast<double>(d.count()) * f));
  // A positive wait never shrinks below 1 ms: 5 ms at factor 0.1 would be 0.5 ms and becomes 1 ms.
  auto floor = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::milliseconds(1));
  return out < floor ? floor : out;
}

}  // namespace qd
