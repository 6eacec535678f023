// The file commands and their browser rows; every body runs on the blocking pool.
#include "commands/files.hpp"

#include "agent/launch/binaries.hpp"
#include "commands/app_state.hpp"
#include "commands/blocking_calls.hpp"
#include "commands/command_table.hpp"
#include "storage/boundary/agent_file_secrets.hpp"
#include "storage/boundary/browser_writes.hpp"
#include "storage/boundary/file_guard.hpp"
#include "storage/boundary/program_places.hpp"
#include "storage/boundary/project_folders.hpp"
#include "storage/boundary/secret_addresses.hpp"
#include "storage/workspace/memory_files.hpp"
#include "storage/workspace/workspace_files.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

// Shapes a successful read as a two-element array, first then second, so the page must take the
// parts by position. An error passes through unchanged.
Result<OJson> base64_reply(Result<std::pair<std::string, std::string>> r) {
  if (!r) return r.err();
  return OJson::array({std::move(r->first), std::move(r->second)});
}

// How the agents read the file as configuration, found by its real path.
std::optional<AgentConfigFile> browser_file_config_kind(std::string_view path, const std::optional<std::string>& cwd) {
  // A path that does not validate gives the same empty answer as a file the agents do not read as
  // configuration; a caller cannot tell the two apart.
  auto resolved = validate_file_path(path, cwd);
  if (!resolved) return std::nullopt;
  std::vector<std::filesystem::path> call_folders;
  // The call's own folder is handed to the classifier along with the path, since a file's role can
  // depend on the project it belongs to.
  if (cwd) call_folders.emplace_back(*cwd);
  return agent_config_kind_at(*resolved, call_folders);
}

// The agents' configuration files reach a browser with their secrets masked, as the settings do: the
// text masked in place, or, for the bytes of `read_file_base64`, not at all when it holds any. The path
// is guarded once, or taken as the dispatcher's check let it through, and read and classified as that.
Result<std::string> browser_file_text(std::string_view path, const std::optional<std::string>& cwd,
                                      const GuardedPath* checked) {
  // The dispatcher's result is copied when there is one; otherwise the guard runs here. From then
  // on there is one guarded value to follow, whichever way it came.
  auto guarded = checked ? Result<GuardedPath>(*checked) : guard_file_path(path, cwd);
  if (!guarded) return guarded.err();
  auto text = read_guarded_text_file(*guarded, path);
  if (!text) return text;
  std::vector<std::filesystem::path> call_folders;
  if (cwd) call_folders.emplace_back(*cwd);
  // The kind is looked up by the resolved path, so a link with a harmless name is still classified
  // by the file it leads to.
  auto kind = agent_config_kind_at(guarded->resolved, call_folders);
  if (!kind) return text;
  // The masking can itself fail, and its error is then the reply; the unmasked text is not used as
  // a fallback.
  return mask_agent_config_text(*text, *kind, path);
}

// Raw bytes cannot be masked in place, so this decides between all and nothing. A file that is not
// agent configuration passes at once.
Status refuse_secret_bytes(std::string_view path, const std::optional<std::string>& cwd) {
  auto kind = browser_file_config_kind(path, cwd);
  if (!kind) return {};
  auto text = read_text_file(path, cwd);
  if (!text) return {};
  // Masking serves as the test for secrets: if the masked text equals the original, there was
  // nothing to hide. Any difference refuses the read, and so does a failure to mask.
  auto masked = mask_agent_config_text(*text, *kind, path);
  if (masked && *masked == *text) return {};
  return errf("{} holds secrets; a browser reads it only as text, with the secrets masked", path);
}

Task<Result<OJson>> read_text_file_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<TextFileArgs>(args);
  if (!a) co_return a.err();
  // The window's commands name FileAsker::Window, while the browser methods below leave the asker
  // out or go through the guard. Keep that difference when adding a command, because it tells the
  // storage layer who is asking.
  auto work = [req = std::move(*a)] { return shaped(read_text_file(req.path, req.cwd, FileAsker::Window)); };
  co_return co_await desktop_blocking(state, std::move(work));
}

Task<Result<OJson>> stat_text_file_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<TextFileArgs>(args);
  if (!a) co_return a.err();
  auto work = [req = std::move(*a)] { return shaped(stat_text_file(req.path, req.cwd, FileAsker::Window)); };
  co_return co_await desktop_blocking(state, std::move(work));
}

Task<Result<OJson>> write_text_file_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<WriteTextFileArgs>(args);
  if (!a) co_return a.err();
  auto work = [req = std::move(*a)] {
    // A write has no value to return, so the window gets null on success.
    return null_or_error(write_text_file(req.path, req.content, req.cwd, FileAsker::Window));
  };
  co_return co_await desktop_blocking(state, std::move(work));
}

Task<Result<OJson>> agents_md_exists_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<ProjectDirArgs>(args);
  if (!a) co_return a.err();
  // Only the folder is needed, so it alone is moved out of the record.
  auto work = [cwd = std::move(a->cwd)] { return shaped(agents_md_exists(cwd)); };
  co_return co_await desktop_blocking(state, std::move(work));
}

Task<Result<OJson>> list_directory_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<ListDirectoryArgs>(args);
  if (!a) co_return a.err();
  // show_hidden is optional; when it is left out, it counts as false.
  auto work = [path = std::move(a->path), hidden = a->show_hidden.value_or(false)]() -> Result<OJson> {
    auto listing = list_directory(path, hidden, FileAsker::Window);
    if (!listing) return listing.err();
    return dir_listing_to_json(*listing);
  };
  co_return co_await desktop_blocking(state, std::move(work));
}

Task<Result<OJson>> check_is_directory_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<OnePathArgs<PathRole::Browse>>(args);
  if (!a) co_return a.err();
  auto work = [path = std::move(a->path)]() -> Result<OJson> {
    // The answer is a bare boolean with no error branch, so the page cannot learn from it why a
    // path is not a directory.
    return OJson(check_is_directory(path, FileAsker::Window));
  };
  co_return co_await desktop_blocking(state, std::move(work));
}

Task<Result<OJson>> read_file_base64_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<FileBase64Args>(args);
  if (!a) co_return a.err();
  auto work = [path = std::move(a->path), cwd = std::move(a->cwd)] {
    // In this record cwd is a plain string, so an empty one stands for no folder and is turned
    // into nullopt before the call.
    return base64_reply(read_file_base64(path, cwd.empty() ? std::nullopt : std::optional(cwd), FileAsker::Window));
  };
  co_return co_await desktop_blocking(state, std::move(work));
}

Task<Result<OJson>> list_memory_files_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<MemoryFilesArgs>(args);
  if (!a) co_return a.err();
  // The result is converted to JSON on the pool thread too, so the calling thread only passes on
  // the finished reply.
  auto work = [cwd = std::move(a->cwd)]() -> Result<OJson> { return memory_files_to_json(list_memory_files(cwd)); };
  co_return co_await desktop_blocking(state, std::move(work));
}

Task<Result<OJson>> read_task_output_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<OnePathArgs<PathRole::TaskOutput>>(args);
  if (!a) co_return a.err();
  // No asker is passed here, so the window and the browser make the same call.
  auto work = [path = std::move(a->path)] { return shaped(read_task_output(path)); };
  co_return co_await desktop_blocking(state, std::move(work));
}

Task<Result<OJson>> open_project_folder_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<OnePathArgs<PathRole::NewProject>>(args);
  if (!a) co_return a.err();
  // Opening a folder gives only a status, which becomes null or the error.
  auto work = [path = std::move(a->path)] { return null_or_error(open_project_folder(path, FileAsker::Window)); };
  co_return co_await desktop_blocking(state, std::move(work));
}

// Each row joins the window handler above with the browser method defined further down. Those
// methods stand outside the unnamed namespace, so the table relies on their earlier declaration in
// a header. The argument type in a row must match the one both handlers read.
constexpr CommandSpec kCommands[] = {
    task_command<TextFileArgs>("read_text_file", read_text_file_cmd, read_text_file_method),
    task_command<TextFileArgs>("stat_text_file", stat_text_file_cmd, stat_text_file_method),
    task_command<WriteTextFileArgs>("write_text_file", write_text_file_cmd, write_text_file_method),
    task_command<ProjectDirArgs>("agents_md_exists", agents_md_exists_cmd, agents_md_exists_method),
    task_command<ListDirectoryArgs>("list_directory", list_directory_cmd, list_directory_method),
    task_command<OnePathArgs<PathRole::Browse>>("check_is_directory", check_is_directory_cmd, check_is_directory_method),
    task_command<FileBase64Args>("read_file_base64", read_file_base64_cmd, read_file_base64_method),
    task_command<MemoryFilesArgs>("list_memory_files", list_memory_files_cmd, list_memory_files_method),
    task_command<OnePathArgs<PathRole::TaskOutput>>("read_task_output", read_task_output_cmd, read_task_output_method),
    task_command<OnePathArgs<PathRole::NewProject>>("open_project_folder", open_project_folder_cmd, open_project_folder_method),
};

}  // namespace

std::span<const CommandSpec> files_commands() { return kCommands; }

Task<Result<Json>> read_text_file_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<TextFileArgs>(params);
  if (!a) co_return a.err();
  // Null when the call did not pass the dispatcher's path check. The name must be that of the
  // argument that was checked.
  const GuardedPath* checked = params.checked_file("path");
  // The guarded path is copied into the lambda, so the work does not rely on a pointer into the
  // request's parameters once it runs on the pool.
  auto work = [req = std::move(*a), passed = checked ? std::optional(*checked) : std::nullopt] {
    // The pointer refers to the lambda's own copy and is used only during this call; null makes
    // browser_file_text guard the path itself.
    return to_browser(shaped(browser_file_text(req.path, req.cwd, passed ? &*passed : nullptr)));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> stat_text_file_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<TextFileArgs>(params);
  if (!a) co_return a.err();
  // The same storage call as for the window, but without the window's asker; to_browser then
  // converts the shaped reply.
  auto work = [req = std::move(*a)] { return to_browser(shaped(stat_text_file(req.path, req.cwd))); };
  co_return co_await browser_blocking(app, std::move(work));
}

// A browser's write, each check made once on the way: the path as the dispatcher's check let it through
// (guarded here only when the call did not pass that check), what the file is to the agents worked out
// once from its real path, the places of programs, then the file's own rules, then the write itself,
// through the folder the guard opened.
Task<Result<Json>> write_text_file_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<WriteTextFileArgs>(params);
  if (!a) co_return a.err();
  const GuardedPath* checked = params.checked_file("path");
  // The lambda is mutable because it moves the guarded path and the content out of its own
  // captures; it can therefore do its work only once.
  auto work = [req = std::move(*a), passed = checked ? std::optional(*checked) : std::nullopt]() mutable -> Result<Json> {
    auto guarded = passed ? Result<GuardedPath>(std::move(*passed)) : guard_file_path(req.path, req.cwd);
    if (!guarded) return guarded.err();
    // Despite its name, refused is a status that is false when the place is refused. This runs
    // before the content is looked at, so a forbidden place is reported first.
    if (auto refused = check_browser_program_place(guarded->resolved, req.path, agent_program_candidates()); !refused)
      return refused.err();
    // The guard's root always comes first, and the call's folder is added when given, so a project
    // file is recognised relative to either.
    std::vector<std::filesystem::path> call_folders = {guarded->root};
    if (req.cwd) call_folders.emplace_back(*req.cwd);
    // The target has to be known before the content is prepared, because the rules applied to the
    // content depend on what the file is.
    const BrowserWriteTarget target = browser_write_target(guarded->resolved, req.path, call_folders);
    // The content is moved in here, so from this line on only the returned text may be used. The
    // write below takes that text and not the request's.
    auto content = browser_write_content(target, std::move(req.content));
    if (!content) return content.err();
    // Like every browser method whose body returns nothing, it replies true.
    if (auto written = write_guarded_text_file(*guarded, req.path, *content); !written) return written.err();
    return Json(true);
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> agents_md_exists_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<ProjectDirArgs>(params);
  if (!a) co_return a.err();
  // The window and browser versions make the same call; only the conversion of the reply differs.
  auto work = [cwd = std::move(a->cwd)] { return to_browser(shaped(agents_md_exists(cwd))); };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> list_directory_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<ListDirectoryArgs>(params);
  if (!a) co_return a.err();
  // The default for hidden entries matches the window command, so both show the same kind of
  // listing when the flag is left out.
  auto work = [path = std::move(a->path), hidden = a->show_hidden.value_or(false)]() -> Result<Json> {
    auto listing = list_directory(path, hidden);
    if (!listing) return listing.err();
    // The listing takes the window's JSON shape first, so a change to that shape reaches both
    // kinds of caller.
    return browser_value(dir_listing_to_json(*listing));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> check_is_directory_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<OnePathArgs<PathRole::Browse>>(params);
  if (!a) co_return a.err();
  // As for the window, a plain true or false, but asked without the window's asker.
  auto work = [path = std::move(a->path)]() -> Result<Json> { return Json(check_is_directory(path)); };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> read_file_base64_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<FileBase64Args>(params);
  if (!a) co_return a.err();
  auto work = [path = std::move(a->path), cwd = std::move(a->cwd)]() -> Result<Json> {
    // The folder is worked out once and given to both calls below, so the check and the read
    // interpret a relative path in the same way.
    const auto folder = cwd.empty() ? std::nullopt : std::optional(cwd);
    // This has to come before the read: once the bytes are encoded, there is no later step that
    // would mask them.
    if (auto refused = refuse_secret_bytes(path, folder); !refused) return refused.err();
    return to_browser(base64_reply(read_file_base64(path, folder)));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> list_memory_files_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<MemoryFilesArgs>(params);
  if (!a) co_return a.err();
  auto work = [cwd = std::move(a->cwd)]() -> Result<Json> {
    // The lambda owns the folder and leaves its optional state, if any, for list_memory_files to
    // interpret.
    return browser_value(memory_files_to_json(list_memory_files(cwd)));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> read_task_output_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<OnePathArgs<PathRole::TaskOutput>>(params);
  if (!a) co_return a.err();
  // to_browser wraps the same shaped result the window gets, errors included.
  auto work = [path = std::move(a->path)] { return to_browser(shaped(read_task_output(path))); };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> open_project_folder_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<OnePathArgs<PathRole::NewProject>>(params);
  if (!a) co_return a.err();
  auto work = [path = std::move(a->path)]() -> Result<Json> {
    // The status is tested in the same statement that opens the folder, so true is sent only after
    // the opening succeeded.
    if (auto opened = open_project_folder(path); !opened) return opened.err();
    return Json(true);
  };
  co_return co_await browser_blocking(app, std::move(work));
}

}  // namespace qd
