// The desktop window's commands as a shell sees them: the preview window's address checks before the
// shell is asked, the screenshot capture through the capture tool on PATH, and the screenshot shortcut.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include <unistd.h>

#include "commands/app_state.hpp"
#include "commands/registry.hpp"
#include "commands/screenshot.hpp"
#include "platform/global_shortcut.hpp"
#include "platform/shell.hpp"
#include "test_support.hpp"
#include "wait_until.hpp"
#include "util/base64.hpp"

namespace qd {
namespace {

// Records what the commands ask of the shell and the events it is sent.
class RecordingShell : public Shell {
 public:
  void emit_json(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex);
    // The views are copied into owned strings here, so a test can read an event long after the
    // emitting call has returned.
    events.emplace_back(event, payload);
    cv.notify_all();
  }
  Status create_tray(const std::vector<MenuItem>&) override { return Err{"no tray"}; }
  Status open_preview_window(const std::string& url, const std::string& instance_id) override {
    std::lock_guard lock(mutex);
    opened.emplace_back(url, instance_id);
    return {};
  }
  // Counted without the mutex, which is why the counter is atomic.
  void show_main_window() override { ++shown; }

  // Counts everything recorded since the vector was last cleared, not just new events, and returns
  // false when the limit passes first. The predicate also covers events that arrived before the
  // wait began.
  bool wait_events(size_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return events.size() >= n; });
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::pair<std::string, std::string>> opened;
  std::atomic<int> shown{0};
};

// Turns the callback reply into a return value: the callback fills `got`, and this thread waits
// for it. An unknown command gives an error at once, and ten seconds without a reply gives "no
// reply", so a stuck command fails its test instead of hanging it.
Result<OJson> call(AppState& state, const std::string& name, Json args) {
  std::mutex m;
  std::condition_variable cv;
  // Empty means no reply yet, which keeps that state apart from a reply that is itself an error.
  std::optional<Result<OJson>> got;
  CommandCall c;
  c.name = name;
  c.payload = std::move(args);
  bool found = invoke_handler(state, std::move(c), [&](Result<OJson> r) {
    std::lock_guard lock(m);
    got.emplace(std::move(r));
    // Notifying under the lock keeps the waiter from returning, and destroying `cv`, before this
    // call is done.
    cv.notify_all();
  });
  if (!found) return errf("Command {} not found", name);
  std::unique_lock lock(m);
  cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.has_value(); });
  return got ? std::move(*got) : Result<OJson>(Err{"no reply"});
}

class DesktopCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    std::filesystem::create_directories(bin);
    // A std::string cannot be built from a null pointer, so an unset PATH is kept as empty text.
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    ::setenv("QUILLMOOR_SCREENSHOT_TOOL", "maim", 1);
  }
  // The environment belongs to the whole process, so later tests would otherwise still find the
  // fake tool.
  void TearDown() override {
    ::setenv("PATH", old_path.c_str(), 1);
    ::unsetenv("TMPDIR");
    ::unsetenv("QUILLMOOR_SCREENSHOT_TOOL");
  }
  // A fake `maim` running `body` with the capture path as "$last".
  void fake_tool(const std::string& body) {
    // The empty loop walks the script's arguments and leaves the final one in `last`: for
    // arguments `-a /t/x.png` it ends as `/t/x.png`.
    test::write_text(bin / "maim", "#!/bin/sh\nfor last; do :; done\n" + body + "\n");
    std::filesystem::permissions(bin / "maim", std::filesystem::perms::owner_all);
  }
  // Has to match the name the capture code builds under TMPDIR; for user id 1000 it ends in
  // "quillmoor-screenshots-1000".
  std::filesystem::path capture_dir() const { return tmp.path() / ("quillmoor-screenshots-" + std::to_string(::getuid())); }
  // Whether the capture in progress has ended, everything it sends sent and its file gone.
  bool capture_ended() { return test::wait_until([&] { return !state.screenshot_capture_running.load(); }); }

  // The order of these members matters: `bin` is built from `tmp`, and `state` takes `runtime` and
  // `shell`, so it is constructed after them and destroyed before them.
  test::TempDir tmp;
  std::filesystem::path bin = tmp.path() / "bin";
  std::string old_path;
  Runtime runtime{2, 1};
  RecordingShell shell;
  AppState state{runtime, shell};
};

TEST_F(DesktopCommands, PreviewAddressesAreCheckedBeforeTheShellIsAsked) {
  auto refused = call(state, "open_preview_window", {{"url", "http://192.168.1.20:5173/"}, {"instanceId", "a"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "preview_invalid_url: only localhost allowed, got 192.168.1.20");
  // The host is allowed here, so only the scheme can cause the refusal.
  auto ftp = call(state, "open_preview_window", {{"url", "ftp://localhost/"}, {"instanceId", "a"}});
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error(), "preview_invalid_url: only http/https allowed, got ftp");
  auto missing = call(state, "open_preview_window", {{"url", "http://localhost:5173/"}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("instanceId"), std::string::npos) << missing.error();
  EXPECT_TRUE(shell.opened.empty());

  // The bracketed IPv6 loopback address counts as localhost too.
  auto opened = call(state, "open_preview_window", {{"url", "http://[::1]:5173/app"}, {"instanceId", "B"}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->is_null());
  ASSERT_EQ(shell.opened.size(), 1u);
  EXPECT_EQ(shell.opened[0], std::make_pair(std::string("http://[::1]:5173/app"), std::string("B")));
  EXPECT_TRUE(call(state, "close_preview_window", Json::object()));
}

TEST_F(DesktopCommands, ACaptureSendsThePngOnceAndLeavesNoFile) {
  fake_tool("printf 'PNGDATA' > \"$last\"");
  auto reply = call(state, "capture_screenshot", Json::object());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->is_null());
  ASSERT_TRUE(shell.wait_events(2));
  // The second event can arrive before the file is removed, so the event count and the empty
  // folder are checked only after the capture has ended.
  ASSERT_TRUE(capture_ended());
  std::lock_guard lock(shell.mutex);
  ASSERT_EQ(shell.events.size(), 2u);
  // While the tool waits for a selection, the page is told to say so.
  EXPECT_EQ(shell.events[0], std::make_pair(std::string("screenshot-selecting"), std::string("{}")));
  EXPECT_EQ(shell.events[1].first, "screenshot-taken");
  auto payload = parse_json(shell.events[1].second);
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["mediaType"], "image/png");
  // The bytes are no real picture, yet come back unchanged: the file's content is passed on as it
  // is.
  EXPECT_EQ(*decode_base64((*payload)["contentBase64"].get<std::string>()), "PNGDATA");
  EXPECT_TRUE(std::regex_match((*payload)["filename"].get<std::string>(), std::regex(R"(screenshot-\d{6}\.png)")));
  EXPECT_EQ(shell.events[1].second.find("{\"contentBase64\""), 0u) << "keys in sorted order";
  EXPECT_EQ(shell.shown.load(), 1);
  EXPECT_TRUE(std::filesystem::is_empty(capture_dir()));
  EXPECT_EQ(test::file_mode(capture_dir()), 0700u);
}

TEST_F(DesktopCommands, ACancelledOrFailedCaptureSendsNothing) {
  // Escape: the tool exits without writing; a failing tool that wrote a file anyway.
  for (const char* body : {"exit 1", "printf x > \"$last\"; exit 2"}) {
    fake_tool(body);
    ASSERT_TRUE(call(state, "capture_screenshot", Json::object()));
    // No second event will come to wait for, so the end of the capture is the only signal.
    ASSERT_TRUE(capture_ended()) << body;
    std::lock_guard lock(shell.mutex);
    EXPECT_EQ(shell.events.size(), 1u) << body;
    // EXPECT does not stop the test, and back() on an empty vector is undefined.
    if (!shell.events.empty()) {
      EXPECT_EQ(shell.events.back().first, "screenshot-selecting") << body;
    }
    // Makes the next body count from zero again.
    shell.events.clear();
    EXPECT_TRUE(std::filesystem::is_empty(capture_dir())) << body;
  }
}

TEST_F(DesktopCommands, OneCaptureAtATime) {
  const auto starts = tmp.path() / "starts";
  // Each start appends a line to the file, and the sleep keeps the first capture running while the
  // second call arrives.
  fake_tool("echo started >> \"" + starts.string() + "\"; sleep 1; printf 'PNG' > \"$last\"");
  ASSERT_TRUE(call(state, "capture_screenshot", Json::object()));
  // The second call still replies with success; it just starts no tool.
  ASSERT_TRUE(call(state, "capture_screenshot", Json::object()));
  ASSERT_TRUE(shell.wait_events(2));
  ASSERT_TRUE(capture_ended());
  EXPECT_EQ(shell.events.size(), 2u);
  EXPECT_EQ(test::read_text(starts), "started\n") << "a second capture ran beside the first";
  // Once it ended, the next one runs.
  ASSERT_TRUE(call(state, "capture_screenshot", Json::object()));
  // The events were not cleared, so four means two from each capture that ran.
  EXPECT_TRUE(shell.wait_events(4));
}

TEST_F(DesktopCommands, ACaptureFolderOthersCanEnterIsNotUsed) {
  fake_tool("printf 'PNG' > \"$last\"");
  std::filesystem::create_directories(capture_dir());
  // Mode 0755 lets other users list and enter the folder, unlike the 0700 a capture gives its own.
  std::filesystem::permissions(capture_dir(), std::filesystem::perms(0755));
  test::LogCapture logs;
  // The command itself succeeds; the refusal shows only in the log and in the absence of even the
  // "screenshot-selecting" event.
  ASSERT_TRUE(call(state, "capture_screenshot", Json::object()));
  ASSERT_TRUE(capture_ended());
  EXPECT_TRUE(shell.events.empty());
  EXPECT_TRUE(logs.contains("is not a private folder of this user"));
}

TEST_F(DesktopCommands, TheShortcutIsReplacedOrRemoved) {
  auto invalid = call(state, "update_screenshot_hotkey", {{"hotkey", "disabled"}});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "invalid shortcut 'disabled': unknown key 'disabled'");
  EXPECT_FALSE(registered_global_shortcut());

  // Keys as the interface records them outside macOS: "Cmd" is Control, "Meta" the Super key.
  struct Case {
    std::string hotkey;
    std::vector<std::string> modifiers;
  } cases[] = {
      {"Meta+Alt+P", {"super", "alt"}},
      {std::string(kDefaultScreenshotHotkey), {"ctrl", "super"}},
      {"Cmd+Shift+4", {"ctrl", "shift"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(call(state, "update_screenshot_hotkey", {{"hotkey", c.hotkey}})) << c.hotkey;
    auto registered = registered_global_shortcut();
    ASSERT_TRUE(registered);
    // Vectors compare in order, so "Meta+Alt+P" must give super before alt.
    EXPECT_EQ(registered->modifiers, c.modifiers) << c.hotkey;
  }
  // Each registration replaced the one before, so the last case, "Cmd+Shift+4", is what remains.
  auto shortcut = registered_global_shortcut();
  EXPECT_EQ(shortcut->key, "4");
  EXPECT_TRUE(parse_shortcut("meta+S").ok());

  // A press of the shortcut runs a capture: the page hears it wait for a selection, then its picture.
  fake_tool("printf 'PNG' > \"$last\"");
  trigger_global_shortcut();
  ASSERT_TRUE(shell.wait_events(2));
  ASSERT_TRUE(capture_ended());

  // A null hotkey removes the shortcut, whereas the unknown key above was an error.
  ASSERT_TRUE(call(state, "update_screenshot_hotkey", {{"hotkey", nullptr}}));
  EXPECT_FALSE(registered_global_shortcut());
  // Two spellings of Control with Super come out as the same text, while the combination without
  // Super below is returned as given.
  EXPECT_EQ(normalize_hotkey("Cmd+Meta+S"), "ctrl+super+S");
  EXPECT_EQ(normalize_hotkey("Ctrl+Super+S"), "ctrl+super+S");
  EXPECT_EQ(normalize_hotkey("cmd+shift+4"), "cmd+shift+4");
}

}  // namespace
}  // namespace qd
