// The page's notifications as the shell keeps them: the ones on screen until the daemon closes them,
// and the scheduled ones until their time (once, or again and again).
#include <gtest/gtest.h>

#include "platform/notification_book.hpp"

namespace qd {
namespace {

using std::chrono::seconds;

const SystemTime kNow = *parse_rfc3339("2026-12-17T10:00:00Z");

std::vector<int64_t> ids_of(const OJson& list) {
  std::vector<int64_t> out;
  for (const auto& n : list) out.push_back(n["id"].get<int64_t>());
  return out;
}

TEST(NotificationBook, Schedules) {
  struct Case {
    Json schedule;
    std::optional<SystemTime> due;  // none: refused with `error`
    std::optional<seconds> every;
    const char* error;
  };
  const Case cases[] = {
      {{{"at", {{"date", "2026-12-17T10:05:00.000Z"}}}}, kNow + seconds(300), std::nullopt, nullptr},
      {{{"every", {{"interval", "minute"}, {"count", 2}}}}, kNow + seconds(120), seconds(120), nullptr},
      {{{"every", {{"interval", "twoWeeks"}}}}, kNow + seconds(14 * 86400), seconds(14 * 86400), nullptr},
      {{{"at", {{"date", "tomorrow"}}}}, std::nullopt, std::nullopt, "invalid args `schedule`: `at` needs a date"},
      {{{"at", {{"date", "2026-12-17T10:05:00Z"}, {"repeating", true}}}}, std::nullopt, std::nullopt,
       "repeating notifications at a date are not available on this desktop"},
      {{{"every", {{"interval", "month"}}}}, std::nullopt, std::nullopt, "notifications every month are not available on this desktop"},
      {{{"interval", {{"interval", {{"hour", 9}}}}}}, std::nullopt, std::nullopt,
       "notifications scheduled by interval are not available on this desktop"},
  };
  for (const auto& c : cases) {
    auto got = parse_notification_schedule(c.schedule, kNow);
    if (!c.due) {
      ASSERT_FALSE(got) << c.schedule.dump();
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.schedule.dump() << ": " << got.error();
    EXPECT_EQ(got->due, *c.due) << c.schedule.dump();
    EXPECT_EQ(got->every, c.every) << c.schedule.dump();
  }
}

TEST(NotificationBook, ShownUntilClosed) {
  NotificationBook book;
  // The page's own ids are kept; ids it leaves out continue after the highest seen.
  EXPECT_EQ(book.id_for({{"id", 7}}), 7);
  EXPECT_EQ(book.id_for({{"title", "x"}}), 8);
  book.shown(7, {{"title", "a"}});
  book.shown(8, {{"title", "b"}});
  book.shown(7, {{"title", "a again"}});  // the same id replaces the old one
  EXPECT_EQ(ids_of(book.active()), (std::vector<int64_t>{8, 7}));
  EXPECT_EQ(book.active()[1]["title"], "a again");
  EXPECT_TRUE(book.closed(8));
  EXPECT_FALSE(book.closed(8));
  EXPECT_EQ(ids_of(book.active()), (std::vector<int64_t>{7}));
}

TEST(NotificationBook, PendingUntilDue) {
  NotificationBook book;
  book.schedule(1, {{"title", "once"}}, {kNow + seconds(60), std::nullopt});
  book.schedule(2, {{"title", "every 10 s"}}, {kNow + seconds(10), seconds(10)});
  book.schedule(3, {{"title", "cancelled"}}, {kNow + seconds(5), std::nullopt});
  EXPECT_TRUE(book.cancel(3));
  EXPECT_FALSE(book.cancel(3));
  EXPECT_EQ(ids_of(book.pending()), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(book.next_due(), kNow + seconds(10));
  EXPECT_TRUE(book.take_due(kNow + seconds(9)).empty());
  // Late by three periods: one showing, and the next time lies ahead.
  auto due = book.take_due(kNow + seconds(35));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0]["id"], 2);
  EXPECT_EQ(book.next_due(), kNow + seconds(40));
  due = book.take_due(kNow + seconds(60));
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(ids_of(book.pending()), (std::vector<int64_t>{2}));
  book.cancel(2);
  EXPECT_EQ(book.next_due(), std::nullopt);
}

}  // namespace
}  // namespace qd
