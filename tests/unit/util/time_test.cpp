/*
 * Checks reading RFC 3339 text into instants and writing instants back as text. One test holds
 * several spellings against a parsed UTC reference; the next builds its expected instants from
 * calendar dates, so a mistake shared by every spelling would still show. The formatting test
 * takes its input from the parser, so it relies on parsing being right.
 */
#include <gtest/gtest.h>

#include "util/time.hpp"

namespace qd {
namespace {

TEST(Rfc3339, ParsesOffsetsAndFractionsToTheSameInstant) {
  auto utc = parse_rfc3339("2025-03-03T01:00:00Z");
  ASSERT_TRUE(utc);
  // 09:00 at +08:00 and 20:00 the day before at -05:00 are both 01:00 UTC, the latter by crossing
  // midnight.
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

// The common UTC shape has a reader of its own; it must agree with the general one on every edge.
TEST(Rfc3339, TheCommonShapeReadsAsTheGeneralForm) {
  using namespace std::chrono;
  auto at = [](sys_days d, nanoseconds within) { return time_point_cast<SystemTime::duration>(d + within); };
  const sys_days leap_day = sys_days(year(2024) / February / 29);
  const std::pair<const char*, std::optional<SystemTime>> cases[] = {
      {"2024-02-29T23:59:59Z", at(leap_day, hours(23) + minutes(59) + seconds(59))},
      {"2024-02-29 00:00:00.5z", at(leap_day, milliseconds(500))},
      {"2024-02-29T00:00:00.123456789Z", at(leap_day, nanoseconds(123456789))},
      {"2024-02-29T00:00:00.000000001+00:00", at(leap_day, nanoseconds(1))},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-03-01T24:00:00Z", std::nullopt},
      {"2025-03-01T00:60:00Z", std::nullopt},
      {"2025-03-01T00:00:0xZ", std::nullopt},
      {"2025-03-01X00:00:00Z", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_rfc3339(text), want) << text;
}

TEST(Rfc3339, FormatsWithMillisecondsAndZ) {
  auto t = parse_rfc3339("2025-03-01T09:15:27.123456Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(format_rfc3339_millis(*t), "2025-03-01T09:15:27.123Z");
  // Date 10, T 1, time 8, fraction with its dot 4, Z 1: 24 characters.
  EXPECT_EQ(now_rfc3339().size(), 24u);
}

}  // namespace
}  // namespace qd
