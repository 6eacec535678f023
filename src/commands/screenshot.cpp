/*
 * Takes one area capture at a time and hands the picture to the page as an event. The command and
 * the global shortcut both go through `start_capture`, which claims the flag
 * `screenshot_capture_running` and starts `capture_once` detached; that coroutine picks a tool,
 * prepares the folder, waits for the tool to exit, sends the encoded file and deletes it. Nobody
 * awaits the coroutine, so its failures reach the log and not the caller. The flag is given back
 * when the coroutine ends, whichever way it ends.
 */
#include "commands/screenshot.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

#include "agent/process/child_process.hpp"
#include "agent/session/notify.hpp"
#include "commands/app_state.hpp"
#include "commands/arg_source.hpp"
#include "commands/command_table.hpp"
#include "platform/global_shortcut.hpp"
#include "platform/shell.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"

namespace qd {

namespace {

constexpr const char* kModule = "commands::screenshot";
constexpr std::string_view kSelectTitle = "Screenshot";
constexpr std::string_view kSelectHint = "Drag an area of the screen to capture it, or press Esc to cancel.";

// The interactive capture tools this system knows, in the order they are looked for; each writes a PNG
// of the area the user selects to the path given last.
struct CaptureTool {
  // Serves both as the program name searched on PATH and as the value the environment override is
  // compared with.
  std::string_view name;
  std::array<std::string_view, 2> args;  // before the path; empty entries are left out
};
// Order decides when several tools are installed. `import` takes no options before the path, so
// both its entries are empty.
constexpr CaptureTool kCaptureTools[] = {
    {"maim", {"--select", "--hidecursor"}},
    {"gnome-screenshot", {"--area", "--file"}},
    {"import", {"", ""}},
};

// `QUILLMOOR_SCREENSHOT_TOOL` names one of the known tools; otherwise the first of them on PATH.
Result<std::pair<std::string, const CaptureTool*>> find_capture_tool() {
  const char* path = std::getenv("PATH");
  std::string path_value = path ? path : "";
  const char* chosen = std::getenv("QUILLMOOR_SCREENSHOT_TOOL");
  for (const auto& tool : kCaptureTools) {
    // An empty override counts as unset. A name outside the table skips every entry, so the loop
    // ends without a result and the error below quotes the name.
    if (chosen && *chosen && tool.name != chosen) continue;
    // ImageMagick's `import` is looked for in its own folder: another `import` may come first on PATH.
    auto program = tool.name == "import" ? std::optional<std::string>("/usr/bin/import")
                                         : find_program(std::string(tool.name), path_value);
    // `import` has a fixed path that no search has confirmed, so the file is tested here before it
    // is accepted. The returned tool pointer refers to the static table and stays valid.
    if (program && ::access(program->c_str(), X_OK) == 0) return std::pair{*program, &tool};
  }
  if (chosen && *chosen) return errf("the capture tool {} is not installed", chosen);
  return Err{"no capture tool is installed (maim, gnome-screenshot or ImageMagick's import)"};
}

// The per-user folder of capture files: created 0700, and used only while it is a real folder of this
// user that nobody else can enter, since another user could otherwise read or replace the capture.
Result<std::filesystem::path> capture_folder() {
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path dir = std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
                              fmt::format("quillmoor-screenshots-{}", ::getuid());
  // A folder left by an earlier capture gives EEXIST, which is accepted here; the checks below
  // then decide whether it may be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errf("{}: {}", dir.string(), std::strerror(errno));
  struct stat st{};
  // `lstat` looks at the entry itself, so a symbolic link fails the S_ISDIR test even when it
  // points to a proper folder.
  if (::lstat(dir.c_str(), &st) != 0) return errf("{}: {}", dir.string(), std::strerror(errno));
  // The mask 077 covers the group and other bits: mode 0750 leaves 050 and is refused, mode 0700
  // leaves 0 and passes.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return errf("{} is not a private folder of this user", dir.string());
  return dir;
}

// Six digits of local time for the file name the page shows: 09:05:07 gives "090507".
std::string local_time_hhmmss() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H%M%S", &tm);
  return buf;
}

// Holds `state` by reference across its suspension, so the application state must outlive a
// running capture. The caller must already have set the running flag.
Task<void> capture_once(AppState& state) {
  // Clears the flag on every way out, early returns included. Without it one failed capture would
  // block all later ones.
  struct Release {
    std::atomic<bool>& running;
    ~Release() { running = false; }
  } release{state.screenshot_capture_running};
  auto tool = find_capture_tool();
  if (!tool) {
    LOG_WARN(kModule, "[screenshot] screencapture failed: {}", tool.error());
    co_return;
  }
  auto dir = capture_folder();
  if (!dir) {
    LOG_WARN(kModule, "[screenshot] screencapture failed: {}", dir.error());
    co_return;
  }
  // The time in milliseconds gives each capture a new file name, so that finding the file later
  // means that this run of the tool wrote it.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::filesystem::path file = *dir / fmt::format("qrl-screenshot-{}.png", ms);
  LOG_DEBUG(kModule, "[screenshot] starting capture: {}", file.string());

  ChildSpec spec;
  spec.program = tool->first;
  for (auto arg : tool->second->args)
    if (!arg.empty()) spec.args.emplace_back(arg);
  spec.args.push_back(file.string());
  spec.stdout_mode = OutputMode::Null;
  spec.stderr_mode = OutputMode::Null;
  // Starting comes before the hint is shown, so a tool that cannot start never leaves the page
  // asking for a selection.
  SpawnOutcome started = spawn_child(state.runtime.executor(), spec);
  if (!started) {
    LOG_WARN(kModule, "[screenshot] screencapture failed: {}", started.error.text);
    co_return;
  }
  // The tools wait silently for a selection: the page (or, with the window behind others, a desktop
  // notification) says what to do.
  state.shell.emit("screenshot-selecting", Json::object());
  send_desktop_notification(state.notifier.get(), kSelectTitle, kSelectHint);
  // The coroutine is suspended here for as long as the user takes to select.
  ExitStatus status = co_await started.child->wait();
  std::error_code ec;
  // A capture counts only when the tool exits with success and the file exists. Anything else, a
  // failing tool included, ends as a cancellation: a debug line and no further event. With `ec`
  // given, the file calls report errors through it and do not throw; removing an absent file is no
  // error.
  if (!status.success() || !std::filesystem::exists(file, ec)) {
    LOG_DEBUG(kModule, "[screenshot] cancelled by user (ESC)");
    std::filesystem::remove(file, ec);
    co_return;
  }
  LOG_DEBUG(kModule, "[screenshot] capture succeeded, reading file");
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened sets the fail bit without the end-of-file bit, and so ends
  // here.
  if (!in.good() && !in.eof()) {
    LOG_WARN(kModule, "[screenshot] read failed: {}", std::strerror(errno));
    std::filesystem::remove(file, ec);
    co_return;
  }
  // The event carries JSON text, which cannot hold raw bytes. Base64 makes 4 characters of every 3
  // bytes, so a 300 KB picture travels as about 400 KB.
  std::string encoded = encode_base64(bytes);
  LOG_DEBUG(kModule, "[screenshot] encoded {}KB, emitting event", bytes.size() / 1024);
  state.shell.show_main_window();
  // The name given here is only a label for the page; the file on disk has another name and is
  // deleted right after the event.
  Json payload{{"contentBase64", std::move(encoded)},
               {"filename", fmt::format("screenshot-{}.png", local_time_hhmmss())},
               {"mediaType", "image/png"}};
  state.shell.emit("screenshot-taken", payload);
  std::filesystem::remove(file, ec);
}

// The exchange sets the flag and reads its old value in one atomic step, so two callers arriving
// together cannot both go on. From there `capture_once` owns the flag and clears it.
void start_capture(AppState& state) {
  // One capture at a time: a second press while the user is still selecting is ignored.
  if (state.screenshot_capture_running.exchange(true)) {
    LOG_DEBUG(kModule, "[screenshot] a capture is already running");
    return;
  }
  spawn_detached(state.runtime.executor(), capture_once(state), "screenshot capture");
}

// Replies null as soon as the capture is launched; the picture arrives later as an event.
Result<OJson> capture_screenshot(AppState& state, const CommandArgs&) {
  start_capture(state);
  return OJson(nullptr);
}

// Without a shortcut the screenshot has none.
struct ScreenshotHotkeyArgs {
  std::optional<std::string> hotkey;
  template <class V>
  void visit(V& v) {
    v.text("hotkey", hotkey);
  }
};

// The old shortcut is removed before the new text is examined, so a text that cannot be parsed or
// registered leaves no shortcut at all. A call without one stops after the removal.
Result<OJson> update_screenshot_hotkey_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<ScreenshotHotkeyArgs>(args);
  if (!a) return a.err();
  LOG_DEBUG(kModule, "[screenshot] update_hotkey: {}", a->hotkey.value_or("None"));
  LOG_DEBUG(kModule, "[screenshot] unregistering all hotkeys");
  unregister_global_shortcut();
  if (!a->hotkey) return OJson(nullptr);
  if (auto st = register_screenshot_hotkey(state, normalize_hotkey(*a->hotkey)); !st) return st.err();
  return OJson(nullptr);
}

constexpr CommandSpec kScreenshotCommands[] = {
    at_once_command("capture_screenshot", capture_screenshot).only_on_the_desktop(),
    at_once_command<ScreenshotHotkeyArgs>("update_screenshot_hotkey", update_screenshot_hotkey_command).only_on_the_desktop(),
};

}  // namespace

// Splits at each plus sign, translates the modifier names and copies other parts unchanged:
// "Shift+Alt+F5" becomes "shift+alt+F5". Matching is case-sensitive, so text that is already
// normalised passes through as it is.
std::string normalize_hotkey(std::string_view text) {
  std::string out;
  size_t start = 0;
  for (;;) {
    auto plus = text.find('+', start);
    auto part = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    // The test on `start` keeps the plus sign after an empty first part: "+S" stays "+S", although
    // `out` is still empty when "S" is reached.
    if (!out.empty() || start > 0) out += '+';
    if (part == "Shift") out += "shift";
    else if (part == "Ctrl" || part == "Cmd") out += "ctrl";
    else if (part == "Meta" || part == "Super") out += "super";
    else if (part == "Alt") out += "alt";
    else out += part;
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return out;
}

// Text that does not parse returns before anything is registered. The callback keeps a reference
// to `state`, which must therefore live as long as the registration.
Status register_screenshot_hotkey(AppState& state, std::string_view normalized) {
  LOG_DEBUG(kModule, "[screenshot] registering hotkey: {}", normalized);
  auto shortcut = parse_shortcut(normalized);
  if (!shortcut) return errf("invalid shortcut '{}': {}", normalized, shortcut.error());
  auto st = register_global_shortcut(*shortcut, [&state] {
    LOG_DEBUG(kModule, "[screenshot] global hotkey pressed");
    start_capture(state);
  });
  if (!st) return errf("failed to register shortcut: {}", st.error());
  LOG_DEBUG(kModule, "[screenshot] hotkey registered successfully");
  return {};
}

std::span<const CommandSpec> screenshot_commands() { return kScreenshotCommands; }

}  // namespace qd
