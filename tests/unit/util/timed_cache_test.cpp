// The time-limited cache: answers come back while fresh, a full cache makes room, clear empties it.
#include <gtest/gtest.h>

#include <string>

#include "util/timed_cache.hpp"

namespace qd {
namespace {

TEST(TimedCache, KeepsAnswersWhileFreshAndMakesRoomWhenFull) {
  TimedCache<std::string, int> cache(std::chrono::seconds(60), 2);
  EXPECT_FALSE(cache.get("a"));
  cache.put("a", 1);
  cache.put("b", 2);
  ASSERT_TRUE(cache.get("a"));
  EXPECT_EQ(cache.get("a")->first, 1);
  EXPECT_LT(cache.get("a")->second, std::chrono::seconds(60));
  // Full and nothing stale: everything goes to make room for the new answer.
  cache.put("c", 3);
  EXPECT_FALSE(cache.get("a"));
  EXPECT_FALSE(cache.get("b"));
  EXPECT_EQ(cache.get("c")->first, 3);
  cache.clear();
  EXPECT_FALSE(cache.get("c"));
}

TEST(TimedCache, AZeroWindowKeepsNothing) {
  TimedValue<int> value(std::chrono::seconds(0));
  value.put(7);
  EXPECT_FALSE(value.get());
  TimedValue<int> kept(std::chrono::seconds(300));
  kept.put(7);
  EXPECT_EQ(kept.get()->first, 7);
  kept.clear();
  EXPECT_FALSE(kept.get());
}

}  // namespace
}  // namespace qd
