// Desktop notifications: at most one every five seconds, none while the main window is in front.
#include <gtest/gtest.h>

#include "actor_harness.hpp"
#include "agent/session/notify.hpp"

namespace qd {
namespace {

using Window = Shell::WindowState;

TEST(DesktopNotifier, ShowsAtMostOneEveryFiveSecondsAndNoneToAWindowInFront) {
  // Time is an argument of send_at, so the cases need no sleeping. An empty window stands for no
  // main window at all, and shown says whether this step adds a notification.
  struct Step {
    uint64_t at_ms;
    std::optional<Window> window;
    bool shown;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The two flags are focus and visibility, in that order. Only both together count as in front;
  // either one alone still lets a notification through.
  const Window background{false, true}, front{true, true}, minimised{true, false}, hidden{false, false};
  // The interval runs from the last notification shown: 14'999 is 4999 ms after 10'000 and stays
  // silent, 15'000 is exactly 5000 ms after it and shows. The silent attempt in between does not
  // restart the wait.
  const Case cases[] = {
      {"4999 ms apart", {{10'000, background, true}, {14'999, background, false}, {15'000, background, true}}},
      {"a window in front starts no quiet period", {{10'000, front, false}, {10'001, background, true}}},
      {"focused but minimised, or hidden", {{10'000, minimised, true}, {20'000, hidden, true}}},
      {"no main window", {{10'000, std::nullopt, false}, {10'001, background, true}}},
      {"a clock before the last one counts as no time passed", {{10'000, background, true}, {9'000, background, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RecordingShell shell;
    auto sink = std::make_shared<test::RecordingSink>();
    DesktopNotifier notifier(shell, sink);
    // The sink keeps everything shown so far, so the running total also catches a step that should
    // have stayed silent.
    size_t expected = 0;
    for (const auto& step : c.steps) {
      shell.set_window(step.window);
      notifier.send_at("Title", "Body", step.at_ms);
      if (step.shown) ++expected;
      EXPECT_EQ(sink->shown().size(), expected) << step.at_ms;
    }
  }
}

class NotificationNames : public test::TempHomeTest {};

// Bodies name the run as the sidebar does; without a record, by the first eight bytes of its id.
TEST_F(NotificationNames, TheChatsTitleElseTheIdsFirstEightBytes) {
  struct Case {
    const char* id;
    std::optional<std::string> name;
    std::string prompt;
    std::optional<std::string> parent;
    std::string shown;
  } cases[] = {
      {"0123456789a1", std::string("Fix the build"), "make it pass", std::nullopt, "Fix the build"},
      {"0123456789a2", std::nullopt, "  make it pass\nand more  ", std::nullopt, "make it pass"},
      {"0123456789a3", std::nullopt, std::string(61, 'x'), std::nullopt, std::string(60, 'x') + "…"},
      {"0123456789a4", std::nullopt, "make it pass", std::string("0123456789a2"), "Fork: make it pass"},
      {"0123456789a5", std::string(" "), "", std::nullopt, "01234567"},
  };
  // A blank name counts as none. The prompt then gives its first line, trimmed and cut to 60
  // characters plus an ellipsis, and a parent run puts "Fork: " in front.
  for (const auto& c : cases) {
    RunMeta m;
    m.id = c.id;
    m.name = c.name;
    m.prompt = c.prompt;
    m.parent_run_id = c.parent;
    m.cwd = "/tmp";
    m.agent = "claude";
    m.started_at = now_rfc3339();
    ASSERT_TRUE(save_meta(m));
    EXPECT_EQ(notification_run_name(c.id), c.shown) << c.id;
  }
  // The eighth byte here is the first half of a two-byte character, so a plain cut would leave
  // broken UTF-8. The partial character is dropped and seven bytes remain.
  EXPECT_EQ(notification_run_name("abcdefg\xc3\xa9xyz"), "abcdefg");
}

}  // namespace
}  // namespace qd
