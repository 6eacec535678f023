/*
 * Turns a run's messages into Markdown and writes HTML exports to disk. The Markdown path goes
 * from the stored event lines through the renderer to the reply and touches no file. The HTML path
 * checks the extension first, then works out the file mode, refuses symbolic links and replaces
 * the target in one step on the blocking pool. The command wrappers at the end read the arguments
 * and shape the replies; only the Markdown export is also offered to browsers.
 */
#include "commands/export.hpp"

#include <cerrno>
#include <fstream>

#include <sys/stat.h>

#include "commands/app_state.hpp"
#include "commands/blocking_calls.hpp"
#include "commands/command_table.hpp"
#include "storage/events.hpp"
#include "storage/runs.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::export";

// The process's file-creation mask, read without changing it (umask(2) would race other threads).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The mask is octal text after the label: "Umask:\t0022" leaves "\t0022", where stoul skips
    // the tab and base 8 gives 022.
    if (line.rfind("Umask:", 0) == 0) {
      try {
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
      } catch (const std::exception&) {
        break;
      }
    }
  }
  // Used when the status file cannot be opened, has no such line or holds a number that does not
  // parse.
  return 022;
}

// Trailing slashes and "/." are peeled off in turn until neither is left, so "/a/b.html/./" gives
// "b.html". The path "/" gives an empty name.
std::string_view last_component(std::string_view path) {
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string render_conversation_markdown(std::string_view run_id, const std::vector<RunEvent>& events) {
  std::string out = fmt::format("# Conversation \u2014 {}\n\n", run_id);
  for (const auto& event : events) {
    // The label stays null for every other event type, which drops those events from the export.
    const char* label = nullptr;
    if (event.type == RunEventType::User) label = "User";
    if (event.type == RunEventType::Assistant) label = "Assistant";
    if (!label || !event.payload.is_object()) continue;
    auto it = event.payload.find("text");
    // "message" is tried only when "text" is absent; a "text" that is not a string skips the
    // event.
    if (it == event.payload.end()) it = event.payload.find("message");
    if (it == event.payload.end() || !it->is_string()) continue;
    const auto& text = it->get_ref<const std::string&>();
    if (text.empty()) continue;
    // A user message "hi" becomes "## User", "hi" and a "---" rule, each followed by a blank line.
    out += fmt::format("## {}\n\n{}\n\n---\n\n", label, text);
  }
  return out;
}

Result<std::string> export_conversation(std::string_view run_id) {
  LOG_DEBUG(kLog, "[export] export_conversation: run_id={}", run_id);
  // Without this lookup an unknown run could yield a document with only a heading instead of an
  // error.
  if (!get_run(run_id)) return errf("Run {} not found", run_id);
  return render_conversation_markdown(run_id, list_run_events(run_id, 0));
}

bool is_html_export_path(std::string_view path) {
  auto name = last_component(path);
  if (name.empty() || name == "." || name == "..") return false;
  auto dot = name.rfind('.');
  // A dot at position 0 marks a hidden file and not an extension, so ".html" is refused while
  // "a.HTML" passes.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == "html" || ext == "htm";
}

Status write_export_file(const std::string& path, std::string_view content) {
  struct stat st {};
  // The mode for a new file: 0666 with a mask of 022 gives 0644. It is worked out here because the
  // mode is handed to the writer explicitly.
  mode_t mode = 0666 & ~current_umask();
  if (::lstat(path.c_str(), &st) == 0) {
    // Writing through a link would put the user's export wherever the link points.
    if (S_ISLNK(st.st_mode)) return Err{os_error_text(ELOOP)};
    // An existing regular file keeps its permission bits, so replacing a 0600 file does not open
    // it to others.
    if (S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  }
  AtomicWriteOptions options;
  options.mode = mode;
  // Covers a link that appears after the lstat above; it is reported with the same ELOOP text.
  options.refuse_symlink_target = true;
  if (auto failure = write_file_replacing(path, unique_tmp_path(path), content, options)) {
    if (failure->step == AtomicWriteError::Step::SymlinkTarget) return Err{os_error_text(ELOOP)};
    return Err{failure->text};
  }
  return {};
}

Task<Status> write_html_export(Runtime& rt, std::string path, std::string content) {
  LOG_DEBUG(kLog, "[export] write_html_export: path={}, content_len={}", path, content.size());
  if (!is_html_export_path(path)) {
    LOG_ERROR(kLog, "[export] write_html_export rejected non-html path: {}", path);
    co_return Err{"write_html_export: only .html/.htm paths allowed"};
  }
  std::optional<Status> written;
  try {
    // The lambda may hold references because path and content are coroutine parameters, which live
    // in its frame until the awaited call has finished.
    written.emplace(co_await run_blocking(rt, [&path, &content] { return write_export_file(path, content); }));
  } catch (const std::exception&) {
    // An exception from the pool becomes an ordinary error, so the caller has one kind of failure
    // to handle.
    written.emplace(Err{"background task failed"});
  }
  if (!*written) {
    LOG_ERROR(kLog, "[export] write_html_export failed: {}", written->error());
    co_return written->err();
  }
  co_return Status{};
}

namespace {

// Reads the run's whole log: on the blocking pool, not on the shell's thread.
Task<Result<OJson>> export_conversation_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<ExportConversationArgs>(args);
  if (!a) co_return a.err();
  auto work = [run_id = std::move(a->run_id)]() -> Result<OJson> {
    auto markdown = export_conversation(run_id);
    if (!markdown) return markdown.err();
    return OJson(std::move(*markdown));
  };
  co_return co_await desktop_blocking(state, std::move(work));
}

Task<Result<OJson>> write_html_export_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<WriteHtmlExportArgs>(args);
  if (!a) co_return a.err();
  auto written = co_await write_html_export(state.runtime, std::move(a->path), std::move(a->content));
  if (!written) co_return written.err();
  // Success has no value to return, so the window gets null.
  co_return OJson(nullptr);
}

Task<Result<Json>> export_conversation_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<ExportConversationArgs>(params);
  if (!a) co_return a.err();
  auto work = [id = std::move(a->run_id)]() -> Result<Json> {
    auto markdown = export_conversation(id);
    if (!markdown) return markdown.err();
    return Json(std::move(*markdown));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

// write_html_export has no browser method in its row; it is given the window handler alone.
constexpr CommandSpec kExportCommands[] = {
    task_command<ExportConversationArgs>("export_conversation", export_conversation_command, export_conversation_method),
    task_command<WriteHtmlExportArgs>("write_html_export", write_html_export_command),
};

}  // namespace

std::span<const CommandSpec> export_commands() { return kExportCommands; }

}  // namespace qd
