/*
 * Checks how the tools' login output becomes progress events and how logins and logouts end. The
 * line cleaning and the splitter are tested alone first, with made-up times instead of sleeps;
 * after that whole logins run on the fake tools, with a Collected object gathering the events.
 * "setup-progress" adds a line and "setup-progress-replace" redraws one, and only the redraws are
 * throttled. Events may arrive from other threads and after the command has answered, so a test
 * has to settle before it compares them.
 */
#include "commands/login_flows.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "diag_support.hpp"
#include "test_support.hpp"
#include "wait_until.hpp"

namespace qd {
namespace {

using namespace std::chrono_literals;
using test::EnvVar;
using test::pinned_tools;
using test::run;

std::string fake_cli(const char* name) { return (test::fake_tools_dir() / name).string(); }

// A line with nothing visible left gives no value. The sequence that moves the cursor right
// becomes spaces: one without a number, none for 0, and at most 20, so 99 gives 20. With a
// question mark it is no move and is just dropped. A sequence cut off by the end of the line is
// dropped as well.
TEST(LoginFlows, StripAnsiLine) {
  struct Case {
    std::string line;
    std::optional<std::string> clean;
  } cases[] = {
      {"\x1b[1;32mVisit\x1b[0m", "Visit"},
      {"\x1b[31m  \x1b[0m ", std::nullopt},
      {"a\x1b[5Cb", "a     b"},
      {"a\x1b[Cb", "a b"},
      {"a\x1b[99Cb", "a" + std::string(20, ' ') + "b"},
      {"a\x1b[0Cb", "ab"},
      {"\x1b[?25lhidden cursor", "hidden cursor"},
      {"\x1b[?5Cx", "x"},
      {"a\x1b" "Xb", "ab"},
      {"cut\x1b[12", "cut"},
      {"end\x1b", "end"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_ansi_line(c.line), c.clean) << c.line;
}

TEST(LoginFlows, SplitterLineEndsAndThrottle) {
  // Times are passed in, counted from this fixed point, so the throttle can be tested exactly
  // without waiting.
  auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  using E = ProgressEvent;
  {
    // CRLF is a line end, also when the two bytes arrive apart.
    ProgressSplitter s(t0);
    // "two" is held back, because its "\r" may be a redraw or the first half of a line end. The
    // "\n" of the next feed settles it as one plain line. Empty and blank lines give no event.
    EXPECT_EQ(s.feed("one\r\ntwo\r", t0), (std::vector<E>{{"setup-progress", "one"}}));
    EXPECT_EQ(s.feed("\nthree\n\n  \n", t0), (std::vector<E>{{"setup-progress", "two"}, {"setup-progress", "three"}}));
    EXPECT_FALSE(s.finish());
  }
  {
    // A spinner redrawn every 50 ms: at most one replace per 300 ms, the first no sooner than 300 ms.
    ProgressSplitter s(t0);
    std::vector<E> got;
    // Text i arrives at i × 50 ms but is decided by the next feed, 50 ms later. "spin 5" is thus
    // decided at 300 ms, "spin 11" at 600 ms and "spin 17" at 900 ms. "spin 19" is decided by the
    // "x" at 1000 ms, only 100 ms after the last replace, and is dropped.
    for (int i = 0; i < 20; ++i) {
      auto now = t0 + i * 50ms;
      for (auto& e : s.feed("spin " + std::to_string(i) + "\r", now)) got.push_back(e);
    }
    for (auto& e : s.feed("x", t0 + 1s)) got.push_back(e);
    // The last "\r" is decided by the byte after it.
    EXPECT_EQ(got, (std::vector<E>{{"setup-progress-replace", "spin 5"},
                                   {"setup-progress-replace", "spin 11"},
                                   {"setup-progress-replace", "spin 17"}}));
    // Text without a line end comes out only when the stream is finished, as an added line.
    EXPECT_EQ(s.finish(), (E{"setup-progress", "x"}));
  }
  {
    // A character split between two reads arrives whole.
    ProgressSplitter s(t0);
    EXPECT_TRUE(s.feed("caf\xc3", t0).empty());
    EXPECT_EQ(s.feed("\xa9\n", t0), (std::vector<E>{{"setup-progress", "café"}}));
  }
}

// Gathers events under a lock, since the sink is called while the test's thread may be reading.
struct Collected {
  std::mutex mutex;
  std::vector<ProgressEvent> events;
  // The sink keeps a pointer to this object, so the object must outlive the login and any lines
  // that arrive late.
  ProgressSink sink() {
    return [this](const ProgressEvent& e) {
      std::lock_guard lock(mutex);
      events.push_back(e);
    };
  }
  // The pumps may send their last lines just after the command answered. Only appended lines count: the
  // redraws come in any number, and counting them let a slow machine stop before the last line.
  std::vector<ProgressEvent> settle(size_t appended_lines) {
    (void)test::wait_until([&] {
      // Locked anew for every look, so the pumps can add events in between. If the lines do not
      // come within 5 s, what is there is returned and the caller's comparison fails.
      std::lock_guard lock(mutex);
      return std::ranges::count_if(events, [](const ProgressEvent& e) { return e.event == "setup-progress"; }) >=
             static_cast<std::ptrdiff_t>(appended_lines);
    }, 5s);
    std::lock_guard lock(mutex);
    return events;
  }
};

TEST(LoginFlows, ClaudeLoginStreamsProgress) {
  Collected got;
  auto done = run(claude_login_with(fake_cli("claude"), pinned_tools(), got.sink()));
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_TRUE(*done);
  auto events = got.settle(4);
  std::vector<std::string> appended, replaced;
  for (const auto& e : events) (e.event == "setup-progress" ? appended : replaced).push_back(e.line);
  // Sorted so that the order in which the pumps delivered the lines does not matter.
  std::sort(appended.begin(), appended.end());
  EXPECT_EQ(appended, (std::vector<std::string>{"Login successful", "Opening browser to sign in", "Paste code here",
                                                "Visit https://login.example.test/device"}));
  // Twelve redraws about 50 ms apart: the throttle lets through one per 300 ms.
  EXPECT_LE(replaced.size(), 4u);
  for (const auto& r : replaced) EXPECT_TRUE(r.starts_with("⠋ Waiting ")) << r;
}

TEST(LoginFlows, LoginOutcomes) {
  // The same exit code ends differently for the two tools: Claude's login succeeds with the value
  // false, while Codex's is an error that names the code.
  EnvVar exit1("QD_FAKE_LOGIN_EXIT", "1");
  Collected a, b;
  auto claude = run(claude_login_with(fake_cli("claude"), pinned_tools(), a.sink()));
  ASSERT_TRUE(claude.ok());
  EXPECT_FALSE(*claude);
  auto codex = run(codex_login_with(fake_cli("vq"), pinned_tools(), b.sink()));
  ASSERT_FALSE(codex.ok());
  EXPECT_EQ(codex.error(), "Codex login exited with code 1");

  auto spawn = run(codex_login_with("/nowhere/vq", pinned_tools(), b.sink()));
  ASSERT_FALSE(spawn.ok());
  EXPECT_TRUE(spawn.error().starts_with("Failed to spawn codex login: ")) << spawn.error();

  EnvVar hang("QD_FAKE_LOGIN", "hang");
  // Three minutes × 0.002 is 360 ms. Both messages still name the full limit.
  test::ScaledLimits fast(0.002);
  auto start = std::chrono::steady_clock::now();
  auto timed_out = run(claude_login_with(fake_cli("claude"), pinned_tools(), a.sink()));
  EXPECT_LT(test::seconds_since(start), test::ended_early_s());
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(), "Login timed out after 3 minutes");
  auto codex_timed_out = run(codex_login_with(fake_cli("vq"), pinned_tools(), b.sink()));
  ASSERT_FALSE(codex_timed_out.ok());
  EXPECT_EQ(codex_timed_out.error(), "Codex login timed out after 3 minutes");
}

// What the tool printed is preferred as the error; the exit code is named only when the tool said
// nothing.
TEST(LoginFlows, CodexLogout) {
  struct Case {
    const char* mode;
    std::optional<std::string> error;
  } cases[] = {
      {"ok", std::nullopt},
      {"fail", "Error: not logged in"},
      {"silent", "Codex logout exited with code 3"},
  };
  for (const auto& c : cases) {
    EnvVar mode("QD_FAKE_VQ_LOGOUT", c.mode);
    auto out = run(codex_logout_with(fake_cli("vq"), pinned_tools()));
    if (!c.error) {
      EXPECT_TRUE(out.ok()) << c.mode;
      continue;
    }
    ASSERT_FALSE(out.ok()) << c.mode;
    EXPECT_EQ(out.error(), *c.error);
  }
  EnvVar hang("QD_FAKE_VQ_LOGOUT", "hang");
  // The 30 s limit becomes 600 ms.
  test::ScaledLimits fast(0.02);
  auto start = std::chrono::steady_clock::now();
  auto timed_out = run(codex_logout_with(fake_cli("vq"), pinned_tools()));
  EXPECT_LT(test::seconds_since(start), test::ended_early_s());
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(), "Codex logout timed out after 30 seconds");
}

}  // namespace
}  // namespace qd
