// Attachments from the desktop: the clipboard's file list, reading one of those files back, and saving
// content into a private temporary file.
#include "commands/clipboard.hpp"

#include <memory>
#include <mutex>

#include "agent/process/captured_run.hpp"
#include "commands/blocking_calls.hpp"
#include "commands/command_table.hpp"
#include "platform/clipboard_files.hpp"
#include "platform/shell.hpp"
#include "storage/workspace/attachment_files.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::clipboard";

// The clipboard's "text/uri-list" as the window reads it on its main thread; none when the clipboard
// holds no files or the window does not answer in time.
Task<std::optional<std::string>> read_shell_uri_list(Shell& shell) {
  // Held jointly by this task and the window's callback: after a timeout the task is gone, and a
  // late answer must still have somewhere to land.
  struct Answer {
    std::mutex mutex;
    std::optional<std::string> text;
    Latch done;
  };
  auto answer = std::make_shared<Answer>();
  shell.main_loop().post([&shell, answer] {
    shell.request_clipboard_uri_list([answer](std::optional<std::string> text) {
      {
        std::lock_guard lock(answer->mutex);
        answer->text = std::move(text);
      }
      // Set after the text is stored and the lock released, so a woken waiter finds the answer in
      // place and the mutex free.
      answer->done.set();
    });
  });
  if (!co_await answer->done.wait_for(kClipboardQueryLimit)) {
    LOG_WARN(kLog, "[clipboard] the window did not read the clipboard within {}s", kClipboardQueryLimit.count());
    co_return std::nullopt;
  }
  std::lock_guard lock(answer->mutex);
  if (!answer->text) co_return std::nullopt;
  // The list may hold bytes that are not UTF-8, and the text ends up in a JSON reply.
  co_return lossy_utf8(*answer->text);
}

// The clipboard's "text/uri-list": from the window when it runs (it owns the display connection, and
// the session may have no clipboard tool), else through the first clipboard tool present; none when the
// clipboard holds no files (or the tool could not read it), an error when no tool can be started.
Task<Result<std::optional<std::string>>> read_uri_list(Shell& shell) {
  if (shell.has_clipboard()) co_return co_await read_shell_uri_list(shell);
  const auto queries = clipboard_uri_list_queries();
  // No candidates is an ordinary empty answer, not an error, so the caller replies with an empty
  // list.
  if (queries.empty()) {
    LOG_DEBUG(kLog, "[clipboard] no display: no clipboard to read");
    co_return std::optional<std::string>();
  }
  std::string missing;
  // The candidates are tried in order, and only a program that is not installed moves the loop on.
  // With the first missing and the second present, the second one's answer is final, whether it is
  // a list, a timeout or a failed exit.
  for (const auto& query : queries) {
    ChildSpec spec;
    spec.program = query.program;
    spec.args = query.args;
    auto run = co_await run_captured(std::move(spec), kClipboardQueryLimit, "clipboard query limit");
    if (run.spawn_error) {
      const SpawnError& failure = *run.spawn_error;
      // The tool is there but could not be started, so this is reported at once instead of being
      // hidden by the next candidate.
      if (!failure.not_found) co_return errf("{} failed: {}", query.program, failure.text);
      missing = fmt::format("{} failed: {}", query.program, failure.text);
      continue;
    }
    if (run.timed_out) {
      LOG_WARN(kLog, "[clipboard] {} did not answer within {}s", query.program, kClipboardQueryLimit.count());
      co_return std::optional<std::string>();
    }
    // A failed exit is read as a clipboard without files, hence the debug level and the empty
    // result.
    if (!run.status.success()) {
      LOG_DEBUG(kLog, "[clipboard] {} error: {}", query.program, trim(lossy_utf8(run.err)));
      co_return std::optional<std::string>();
    }
    co_return std::optional<std::string>(lossy_utf8(run.out));
  }
  // Reached when each candidate was missing; the message names the last one tried.
  co_return Err{std::move(missing)};
}

// The query is awaited here, while looking up the files goes to the blocking pool. An empty
// clipboard and one without file paths both give an empty array; an error is left for a tool that
// could not be started.
Task<Result<OJson>> get_clipboard_files_cmd(AppState& state, const CommandArgs&) {
  auto listed = co_await read_uri_list(state.shell);
  if (!listed) co_return listed.err();
  std::vector<std::string> paths = *listed ? paths_from_uri_list(**listed) : std::vector<std::string>{};
  if (paths.empty()) {
    LOG_DEBUG(kLog, "[clipboard] no file URLs in clipboard");
    co_return OJson::array();
  }
  auto work = [paths = std::move(paths)]() -> Result<OJson> {
    OJson files = OJson::array();
    // A path for which `clipboard_file_at` finds nothing is left out, so the reply can be shorter
    // than the clipboard's list: three paths with one missing give two entries.
    for (const auto& path : paths)
      if (auto file = clipboard_file_at(path)) files.push_back(clipboard_file_to_json(*file));
    LOG_DEBUG(kLog, "[clipboard] returning {} files", files.size());
    return files;
  };
  co_return co_await desktop_blocking(state, std::move(work));
}

// The body shared by the window's command and the browser's method, so both give the same content
// and errors; the browser side only converts the result. It reads the file in place, so callers
// run it as blocking work.
Result<OJson> content_reply(std::string_view path, bool as_text) {
  auto content = read_clipboard_file(path, as_text);
  if (!content) return content.err();
  return clipboard_file_content_to_json(*content);
}

// Shared by both roads like `content_reply`. The JSON string returned is what the save handed
// back, moved out of the result.
Result<OJson> saved_reply(std::string_view name, std::string_view content_base64) {
  auto saved = save_temp_attachment(name, content_base64);
  if (!saved) return saved.err();
  return OJson(std::move(*saved));
}

Task<Result<OJson>> read_clipboard_file_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<ClipboardFileArgs>(args);
  if (!a) co_return a.err();
  // The work owns its path: it runs on another thread, so it holds no reference into the parsed
  // arguments.
  auto work = [path = std::move(a->path), as_text = a->as_text] { return content_reply(path, as_text); };
  co_return co_await desktop_blocking(state, std::move(work));
}

Task<Result<OJson>> save_temp_attachment_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<TempAttachmentArgs>(args);
  if (!a) co_return a.err();
  auto work = [name = std::move(a->name), content = std::move(a->content_base64)] { return saved_reply(name, content); };
  co_return co_await desktop_blocking(state, std::move(work));
}

// The first row has no browser body, as the clipboard belongs to the desktop. The other two name
// browser methods defined further down, which works because the header declares them.
constexpr CommandSpec kCommands[] = {
    task_command("get_clipboard_files", get_clipboard_files_cmd).only_on_the_desktop(),
    task_command<ClipboardFileArgs>("read_clipboard_file", read_clipboard_file_cmd, read_clipboard_file_method),
    task_command<TempAttachmentArgs>("save_temp_attachment", save_temp_attachment_cmd, save_temp_attachment_method),
};

}  // namespace

std::span<const CommandSpec> clipboard_commands() { return kCommands; }

Task<Result<Json>> read_clipboard_file_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<ClipboardFileArgs>(params);
  if (!a) co_return a.err();
  // Converting to the browser's JSON happens inside the work, so a large file's content is not
  // converted on the thread that serves the connection.
  auto work = [path = std::move(a->path), as_text = a->as_text] {
    return to_browser(content_reply(path, as_text));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> save_temp_attachment_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<TempAttachmentArgs>(params);
  if (!a) co_return a.err();
  // Name and content are moved, not copied, since an upload's base64 text can be large.
  auto work = [name = std::move(a->name), content = std::move(a->content_base64)] {
    return to_browser(saved_reply(name, content));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

}  // namespace qd
