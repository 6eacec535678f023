// The process as a whole: single-instance lock, data folder choice, start-up clean-up and shut-down.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include <sys/stat.h>

#include "test_support.hpp"
#include "wait_until.hpp"
#include "util/json.hpp"

namespace qd::test {
namespace {

// A start of the whole application, which a sanitized build on a loaded machine stretches to many seconds.
constexpr double kStartWait = 60;

TEST(Startup, CreatesThePrivateDataFolderWithItsLockAndExitsOnEndOfInput) {
  TempDir home;
  auto r = run_app_stdio(home.path(), "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Quillmoor Desktop starting"), std::string::npos);
  EXPECT_EQ(file_mode(home / ".da-deva-gui"), 0700u);
  EXPECT_TRUE(std::filesystem::exists(home / ".da-deva-gui" / ".writer.lock"));
}

TEST(Startup, UnknownCommandNamesAreAnsweredNotFound) {
  TempDir home;
  auto r = run_app_stdio(home.path(),
                         R"({"id":1,"cmd":"get_run_x","args":{}})"
                         "\n"
                         R"({"id":"b","cmd":"load_run_data"})"
                         "\n");
  EXPECT_NE(r.out.find(R"({"id":1,"err":"Command get_run_x not found"})"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"({"id":"b","err":"Command load_run_data not found"})"), std::string::npos) << r.out;
}

TEST(Startup, TaskRepliesArriveBeforeEndOfInputClosesTheWindow) {
  TempDir home;
  auto r = run_app_stdio(home.path(), R"({"id":7,"cmd":"update_user_settings","args":{"patch":{"ui_zoom":1}}})"
                                      "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(R"({"id":7,"ok":{)"), std::string::npos) << r.out << r.err;
}

TEST(Startup, SecondInstanceOnTheSameDataFolderStops) {
  TempDir home;
  AppProcess first(home.path());
  ASSERT_TRUE(first.wait_for_stderr("[app] tray unavailable", kStartWait));
  // A second instance that waited for the lock would be killed at the 5 s limit before it could name
  // the lock holder, so the message alone shows that it gave up at once; a wall-clock bound here only
  // measured how busy the machine was.
  auto second = run_app_stdio(home.path(), "", 5);
  // The README promises this status to scripts, apart from the web server's 1.
  EXPECT_EQ(second.status, 101);
  auto data = (home / ".da-deva-gui").string();
  EXPECT_NE(second.err.find("[app] data writer lock failed: another Vq Ziva instance is already using " + data),
            std::string::npos)
      << second.err;
  first.close_stdin();
  EXPECT_EQ(first.wait_exit(), 0);
}

// Arguments other than the shell flags are answered before the home folder is touched.
TEST(Startup, CommandLineQuestionsAndUnknownArgumentsStartNothing) {
  const std::string usage = "usage: quillmoor-desktop [--window | --headless | --stdio] [--automation]\n";
  struct Case {
    std::string arg;
    int status;
    std::string out_starts, err_has;
  };
  const Case cases[] = {
      {"--version", 0, "quillmoor-desktop 0.162.6\n", ""},
      {"--help", 0, usage, ""},
      {"--bogus", 2, "", "unknown argument '--bogus'\n" + usage},
      {"-v", 2, "", "unknown argument '-v'\n" + usage},
      {"stdio", 2, "", usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    TempDir home;
    AppProcess app(home.path(), {}, c.arg);
    EXPECT_EQ(app.wait_exit(kStartWait), c.status);
    EXPECT_TRUE(app.out().starts_with(c.out_starts)) << app.out();
    if (c.err_has.empty()) EXPECT_EQ(app.err(), "");
    else EXPECT_NE(app.err().find(c.err_has), std::string::npos) << app.err();
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
  }
}

TEST(Startup, UsesTheOlderDataFolderWhenOnlyItExists) {
  TempDir home;
  std::filesystem::create_directory(home / ".vq-code-gui");
  auto r = run_app_stdio(home.path(), "");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(home / ".vq-code-gui" / ".writer.lock"));
  EXPECT_FALSE(std::filesystem::exists(home / ".da-deva-gui"));
}

TEST(Startup, DataFolderThatIsAFileStopsTheStart) {
  TempDir home;
  write_text(home / ".da-deva-gui", "not a folder");
  auto r = run_app_stdio(home.path(), "");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("[app] data writer lock failed: create data directory: Not a directory"), std::string::npos)
      << r.err;
  EXPECT_EQ(read_text(home / ".da-deva-gui"), "not a folder");
}

// A crash between an atomic write's temporary file and its rename leaves a full copy behind; the next
// start removes those, and nothing that merely looks like them.
TEST(Startup, RemovesTemporaryFilesOfInterruptedWritesAndTightensTheRunsFolder) {
  TempDir home;
  const auto data = home / ".da-deva-gui";
  const auto run = data / "runs" / "11111111-1111-4111-8111-111111111111";
  std::filesystem::create_directories(run);
  ::chmod((data / "runs").c_str(), 0755);
  const char* removed[] = {"settings.json.4242.1733000000123456789.tmp", "prompt-favorites.json.tmp",
                           "run-index.tmp", "run-index-manifest.tmp", "prompt-index.tmp",
                           "prompt-index-manifest.tmp"};
  const char* removed_in_run[] = {"meta.json.4242.1733000000123456789.tmp", "events.jsonl.7.8.tmp"};
  const char* kept[] = {"notes.tmp", "settings.json.tmp", "settings.json.1.x.tmp", "meta.json.1.2.tmp",
                        "prompt-favorites.json"};
  const char* kept_in_run[] = {"settings.json.1.2.tmp", "meta.json.tmp", "attachments.1.2.tmp"};
  for (auto name : removed) write_text(data / name, "copy");
  for (auto name : kept) write_text(data / name, "keep");
  for (auto name : removed_in_run) write_text(run / name, "copy");
  for (auto name : kept_in_run) write_text(run / name, "keep");
  // Names of ours on things that are no regular files: a link (and what it points at), a folder.
  write_text(home / "target", "keep");
  std::filesystem::create_symlink(home / "target", run / "meta.json.1.2.tmp");
  std::filesystem::create_directory(run / "events.jsonl.1.2.tmp");

  // The run folders are swept in the background once the process serves.
  AppProcess app(home.path());
  EXPECT_TRUE(app.wait_for_stderr("[storage/leftovers] removed 6 temporary files of interrupted writes", kStartWait));
  EXPECT_TRUE(app.wait_for_stderr("[storage/leftovers] removed 2 temporary files of interrupted writes", kStartWait));
  app.close_stdin();
  ASSERT_EQ(app.wait_exit(), 0) << app.err();
  for (auto name : removed) EXPECT_FALSE(std::filesystem::exists(data / name)) << name;
  for (auto name : removed_in_run) EXPECT_FALSE(std::filesystem::exists(run / name)) << name;
  for (auto name : kept) EXPECT_EQ(read_text(data / name), "keep") << name;
  for (auto name : kept_in_run) EXPECT_EQ(read_text(run / name), "keep") << name;
  EXPECT_TRUE(std::filesystem::is_symlink(run / "meta.json.1.2.tmp"));
  EXPECT_EQ(read_text(home / "target"), "keep");
  EXPECT_TRUE(std::filesystem::is_directory(run / "events.jsonl.1.2.tmp"));
  EXPECT_EQ(file_mode(data / "runs"), 0700u);
}

// The libraries a program or module loads, as the dynamic loader resolves them.
std::string loaded_libraries(const std::filesystem::path& binary) {
  std::string out;
  FILE* ldd = ::popen(("ldd '" + binary.string() + "'").c_str(), "r");
  if (!ldd) return out;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, ldd)) > 0;) out.append(chunk, n);
  ::pclose(ldd);
  return out;
}

// Loading GTK and WebKitGTK costs more than the rest of a start: only the window's module, which a start
// that opens a window loads, brings them.
TEST(Startup, OnlyTheWindowModuleLoadsTheWindowLibraries) {
  const auto program = loaded_libraries(built_program("quillmoor-desktop"));
  ASSERT_NE(program.find("libc.so"), std::string::npos) << program;
  // The sanitized build has no module; the program's half of the rule still holds there.
  const auto module = window_module_built() ? loaded_libraries(binary_dir() / "quillmoor-desktop-window.so") : std::string();
  for (const char* library : {"libgtk-3.so", "libwebkit2gtk-4.1.so", "libayatana-appindicator3.so", "libkeybinder-3.0.so"}) {
    EXPECT_EQ(program.find(library), std::string::npos) << library;
    if (window_module_built()) {
      EXPECT_NE(module.find(library), std::string::npos) << library;
    }
  }
}

TEST(Startup, TokenIsNeverLogged) {
  TempDir home;
  auto r = run_app_stdio(home.path(), "", 20, {"RUST_LOG=trace"});
  EXPECT_NE(r.err.find("[app] ephemeral web token generated (masked)"), std::string::npos);
  // No run of 32 letters and digits may appear anywhere in the log.
  size_t run = 0;
  for (char c : r.err) {
    run = std::isalnum(static_cast<unsigned char>(c)) ? run + 1 : 0;
    ASSERT_LT(run, 32u) << r.err;
  }
}

TEST(Shutdown, EndOfInputAndSigtermBothShutDownGracefully) {
  for (bool by_signal : {false, true}) {
    TempDir home;
    AppProcess app(home.path());
    ASSERT_TRUE(app.wait_for_stderr("[app] tray unavailable: no system tray in the stdio shell, window close = quit", kStartWait));
    auto start = std::chrono::steady_clock::now();
    if (by_signal) app.send_signal(SIGTERM);
    else app.close_stdin();
    EXPECT_EQ(app.wait_exit(5), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::widened(std::chrono::seconds(1)));
    auto err = app.err();
    auto a = err.find("[app] tray unavailable, starting graceful shutdown");
    auto b = err.find("[app] graceful shutdown complete");
    EXPECT_NE(a, std::string::npos) << err;
    EXPECT_NE(b, std::string::npos) << err;
    EXPECT_LT(a, b);
  }
}

TEST(Setup, ScreenshotShortcutFollowsTheFirstOverride) {
  struct Case {
    const char* overrides;
    const char* expected_log;
  };
  const Case cases[] = {
      {R"([{"command":"app:screenshot","key":"disabled"}])", "[screenshot] hotkey empty/disabled, skipping"},
      {R"([{"command":"app:screenshot","key":""}])", "[screenshot] hotkey empty/disabled, skipping"},
      {R"([{"command":"app:screenshot","key":"Disabled"}])", "[screenshot] registering hotkey: Disabled"},
      {R"([])", "[screenshot] registering hotkey: ctrl+super+S"},
      {R"([{"command":"app:screenshot","key":"Shift+Alt+P"},{"command":"app:screenshot","key":"disabled"}])",
       "[screenshot] registering hotkey: shift+alt+P"},
  };
  for (const auto& c : cases) {
    TempDir home;
    write_text(home / ".da-deva-gui" / "settings.json",
               fmt::format(R"({{"user":{{"default_agent":"codex","allowed_tools":[],"provider_mode":"local",)"
                           R"("keybinding_overrides":{},"updated_at":"2025-01-01T00:00:00.000Z"}},"agents":{{}}}})",
                           c.overrides));
    auto r = run_app_stdio(home.path(), "");
    EXPECT_NE(r.err.find(c.expected_log), std::string::npos) << c.overrides << "\n" << r.err;
  }
}

// Only entries naming our own script in the data folder go: another tool's script of the same name stays.
TEST(HookBridge, StartRemovesBridgeEntriesAtomicallyAndThenTheScript) {
  TempDir home;
  auto settings = home / ".claude" / "settings.json";
  write_text(settings, R"({"zeta":1,"hooks":{"PreToolUse":[{"matcher":"*","hooks":[{"type":"command","command":"node ~/.da-deva-gui/hook-bridge.mjs"}]},{"hooks":[{"type":"command","command":"my-own-hook"}]}],"Stop":[{"hooks":[{"command":"/opt/other/hook-bridge.mjs stop"}]}],"Empty":[]}})");
  std::filesystem::permissions(settings, std::filesystem::perms(0640));
  write_text(home / ".da-deva-gui" / "hook-bridge.mjs", "// bridge");
  auto r = run_app_stdio(home.path(), "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_text(settings),
            "{\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\n        \"hooks\": [\n          {\n            \"command\": "
            "\"my-own-hook\",\n            \"type\": \"command\"\n          }\n        ]\n      }\n    ],\n    \"Stop\": [\n"
            "      {\n        \"hooks\": [\n          {\n            \"command\": \"/opt/other/hook-bridge.mjs stop\"\n"
            "          }\n        ]\n      }\n    ]\n  },\n  \"zeta\": 1\n}");
  EXPECT_EQ(file_mode(settings), 0640u);
  EXPECT_FALSE(std::filesystem::exists(home / ".da-deva-gui" / "hook-bridge.mjs"));
  EXPECT_NE(r.err.find("[hooks/setup] cleaned hook-bridge entries from " + settings.string()), std::string::npos);
  EXPECT_NE(r.err.find("[hooks/setup] deleted hook-bridge script at"), std::string::npos);
  // Nothing left of the temporary file (the team watcher's folders may appear beside it).
  for (const auto& e : std::filesystem::directory_iterator(home / ".claude"))
    if (!e.is_directory()) {
      EXPECT_EQ(e.path().filename(), "settings.json");
    }
}

TEST(HookBridge, UnparseableSettingsKeepTheScriptAndTheFile) {
  TempDir home;
  auto settings = home / ".claude" / "settings.json";
  write_text(settings, R"({"hooks": {"Stop": [hook-bridge.mjs]})");
  write_text(home / ".da-deva-gui" / "hook-bridge.mjs", "// bridge");
  auto r = run_app_stdio(home.path(), "");
  EXPECT_EQ(read_text(settings), R"({"hooks": {"Stop": [hook-bridge.mjs]})");
  EXPECT_TRUE(std::filesystem::exists(home / ".da-deva-gui" / "hook-bridge.mjs"));
  EXPECT_NE(r.err.find("[hooks/setup] failed to parse"), std::string::npos);
}

TEST(HookBridge, EmptyHooksObjectIsNotRewritten) {
  TempDir home;
  auto settings = home / ".claude" / "settings.json";
  write_text(settings, R"({"hooks": {}, "b": 2})");
  auto r = run_app_stdio(home.path(), "");
  EXPECT_EQ(read_text(settings), R"({"hooks": {}, "b": 2})");
  EXPECT_EQ(r.err.find("[hooks/setup] cleaned"), std::string::npos);
}

}  // namespace
}  // namespace qd::test
