#include <gtest/gtest.h>

#include "util/time.hpp"

namespace qd {
namespace {

TEST(Rfc3339, ParsesOffsetsAndFractionsToTheSameInstant) {
  auto utc = parse_rfc3339("2025-03-03T01:00:00Z");
  ASSERT_TRUE(utc);
  const char* same_instant[] = {"2025-03-03T09:00:00+08:00", "2025-03-02T20:00:00-05:00", "2025-03-03T01:00:00.000Z",
                                "2025-03-03t01:00:00z"};
  for (const char* text : same_instant) {
    auto t = parse_rfc3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(*t, *utc) << text;
  }
  for (const char* bad : {"", "2025-03-03", "2025-03-03T01:00:00", "2025-03-03T01:00:00Zjunk", "yesterday"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST(Rfc3339, FormatsWithMillisecondsAndZ) {
  auto t = parse_rfc3339("2025-03-01T09:15:27.123456Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(format_rfc3339_millis(*t), "2025-03-01T09:15:27.123Z");
  EXPECT_EQ(now_rfc3339().size(), 24u);
}

}  // namespace
}  // namespace qd
