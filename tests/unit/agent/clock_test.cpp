/*
 * Checks that a process-wide factor scales durations, and that 4s at 0.0001, which is 0.4ms, is
 * raised to 1ms while a zero duration stays zero.
 */
#include "util/clock.hpp"

#include <gtest/gtest.h>

namespace qd {
namespace {

using namespace std::chrono_literals;

TEST(TimeScale, ScalesLimitsWithAFloor) {
  struct Case {
    double factor;
    std::chrono::steady_clock::duration in, out;
  } cases[] = {
      {1.0, 4s, 4s},         {0.01, 4s, 40ms},    {0.0001, 4s, 1ms},  {0.5, 0ms, 0ms},
      {2.0, 250ms, 500ms},   {-1.0, 4s, 8s},  // a refused factor keeps the previous one (2.0)
  };
  for (const auto& c : cases) {
    set_time_scale(c.factor);
    EXPECT_EQ(scaled(c.in), c.out) << c.factor;
  }
  // The factor outlives this test, so it is put back for whatever runs next.
  set_time_scale(1.0);
  EXPECT_EQ(time_scale(), 1.0);
}

}  // namespace
}  // namespace qd
