// The history commands: a run's summary, its pages, long contents in chunks and sub-agent pages.
#include "commands/history_pages.hpp"

#include "commands/app_state.hpp"
#include "commands/blocking_calls.hpp"
#include "commands/command_table.hpp"
#include "history/builder.hpp"
#include "history/readers.hpp"
#include "storage/runs.hpp"
#include "util/log.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace cmd {
// The tests short-circuit, so an id that is malformed or holds a backslash is refused before
// get_run is asked about it. All three cases give the same text, so a caller can't tell a bad id
// from a missing run.
Status require_history_run(std::string_view run_id) {
  if (!is_valid_run_id(run_id) || run_id.find('\\') != std::string_view::npos || !get_run(run_id))
    return errf("Run {} not found", run_id);
  return {};
}
}  // namespace cmd

namespace {

// The desktop handlers below log under this name; the browser handlers write no log line of their
// own.
constexpr const char* kLog = "commands::history_pages";

// Keeps a missing value and an empty one apart in the logs: no value prints None, an empty string
// prints Some(""), and abc prints Some("abc").
std::string debug_opt(const std::optional<std::string>& v) {
  if (!v) return "None";
  std::string quoted;
  append_json_string(quoted, *v);
  return fmt::format("Some({})", quoted);
}

// The desktop road, shared in shape by the three handlers after it: read the arguments, log them,
// move them into a job, and let desktop_blocking run that job. Bad arguments end the call before
// any job is made.
Task<Result<OJson>> get_history_summary_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<HistorySummaryArgs>(args);
  if (!a) co_return a.err();
  // A missing refresh counts as false, so a plain call doesn't force the build.
  bool force = a->refresh.value_or(false);
  LOG_DEBUG(kLog, "[history] get_summary: run_id={}, refresh={}", a->run_id, force);
  // The job owns its id and its own copy of the writer handle, so it doesn't depend on the
  // argument record. The log line has to stay above this one, because run_id is moved from here.
  auto work = [writer = state.event_writer, id = std::move(a->run_id), force]() -> Result<OJson> {
    // The run is checked inside the job, so the lookup is done where the file work is and not in
    // the handler. An unknown run ends here, before the build is started.
    if (auto st = cmd::require_history_run(id); !st) return st.err();
    auto summary = history::history_build_task(*writer, id, force);
    if (!summary) return summary.err();
    return history::history_summary_to_ojson(*summary);
  };
  // Errors the job returns carry their own text; kHistoryBuildFailure is the wording for a job
  // that fails to complete.
  co_return co_await desktop_blocking(state, std::move(work), kHistoryBuildFailure);
}

// Both the generation and the cursor are optional here. They reach the reader as they came, absent
// or not, and only the cursor appears in the log.
Task<Result<OJson>> get_history_page_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<HistoryPageArgs>(args);
  if (!a) co_return a.err();
  LOG_DEBUG(kLog, "[history] get_page: run_id={}, before_cursor={}", a->run_id, debug_opt(a->before_cursor));
  auto work = [writer = state.event_writer, id = std::move(a->run_id), gen = std::move(a->generation_id),
               cur = std::move(a->before_cursor)]() -> Result<OJson> {
    if (auto st = cmd::require_history_run(id); !st) return st.err();
    auto page = history::read_history_page(*writer, id, gen, cur);
    if (!page) return page.err();
    return history::history_page_to_ojson(*page);
  };
  co_return co_await desktop_blocking(state, std::move(work), kHistoryPageFailure);
}

// Unlike a page request, a chunk must name its generation and its content. The offset and the byte
// limit go to the reader unchanged, so their bounds are the reader's to apply.
Task<Result<OJson>> get_history_content_chunk_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<HistoryContentChunkArgs>(args);
  if (!a) co_return a.err();
  LOG_DEBUG(kLog, "[history] get_content_chunk: run_id={}, generation={}, content={}, offset={}, max_bytes={}",
            a->run_id, a->generation_id, a->content_id, a->offset, a->max_bytes);
  // The whole record moves into the job, so nothing below may read a again, and the log line above
  // has to come first.
  auto work = [writer = state.event_writer, req = std::move(*a)]() -> Result<OJson> {
    if (auto st = cmd::require_history_run(req.run_id); !st) return st.err();
    auto chunk = history::read_history_content_chunk(*writer, req.run_id, req.generation_id, req.content_id, req.offset,
                                                     req.max_bytes);
    if (!chunk) return chunk.err();
    return history::history_content_chunk_to_ojson(*chunk);
  };
  co_return co_await desktop_blocking(state, std::move(work), kHistoryContentFailure);
}

// Needs the generation and the sub-history id; the cursor alone may be missing. It isn't part of
// the log line.
Task<Result<OJson>> get_subhistory_page_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<SubhistoryPageArgs>(args);
  if (!a) co_return a.err();
  LOG_DEBUG(kLog, "[history] get_subhistory_page: run_id={}, generation={}, subhistory={}", a->run_id,
            a->generation_id, a->sub_history_id);
  auto work = [writer = state.event_writer, req = std::move(*a)]() -> Result<OJson> {
    if (auto st = cmd::require_history_run(req.run_id); !st) return st.err();
    auto page =
        history::read_subhistory_page(*writer, req.run_id, req.generation_id, req.sub_history_id, req.before_cursor);
    if (!page) return page.err();
    return history::subhistory_page_to_ojson(*page);
  };
  co_return co_await desktop_blocking(state, std::move(work), kSubhistoryPageFailure);
}

// The browser's road to the same build: the same argument record, run check and failure text as
// the desktop handler, but the summary becomes a Json value instead of an OJson one.
Task<Result<Json>> get_history_summary_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<HistorySummaryArgs>(params);
  if (!a) co_return a.err();
  // Moving run_id out leaves refresh untouched, so both captures can read the same record.
  auto work = [writer = app.context.event_writer, id = std::move(a->run_id),
               force = a->refresh.value_or(false)]() -> Result<Json> {
    if (auto st = cmd::require_history_run(id); !st) return st.err();
    auto summary = history::history_build_task(*writer, id, force);
    if (!summary) return summary.err();
    return history::history_summary_to_value(*summary);
  };
  co_return co_await browser_blocking(app, std::move(work), kHistoryBuildFailure);
}

// Reads the same record as the desktop handler, so a rule added to HistoryPageArgs holds for both
// roads. A rule written into just one of the two handlers would not.
Task<Result<Json>> get_history_page_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<HistoryPageArgs>(params);
  if (!a) co_return a.err();
  auto work = [writer = app.context.event_writer, req = std::move(*a)]() -> Result<Json> {
    if (auto st = cmd::require_history_run(req.run_id); !st) return st.err();
    auto page = history::read_history_page(*writer, req.run_id, req.generation_id, req.before_cursor);
    if (!page) return page.err();
    return history::history_page_to_value(*page);
  };
  co_return co_await browser_blocking(app, std::move(work), kHistoryPageFailure);
}

// Calls the same reader with the same five request values as the desktop handler; a changed reader
// signature has to be followed in both.
Task<Result<Json>> get_history_content_chunk_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<HistoryContentChunkArgs>(params);
  if (!a) co_return a.err();
  auto work = [writer = app.context.event_writer, req = std::move(*a)]() -> Result<Json> {
    if (auto st = cmd::require_history_run(req.run_id); !st) return st.err();
    auto chunk = history::read_history_content_chunk(*writer, req.run_id, req.generation_id, req.content_id,
                                                     req.offset, req.max_bytes);
    if (!chunk) return chunk.err();
    return history::history_content_chunk_to_value(*chunk);
  };
  co_return co_await browser_blocking(app, std::move(work), kHistoryContentFailure);
}

// A missing cursor is handed on as missing, and what page that means is decided by
// read_subhistory_page.
Task<Result<Json>> get_subhistory_page_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<SubhistoryPageArgs>(params);
  if (!a) co_return a.err();
  auto work = [writer = app.context.event_writer, req = std::move(*a)]() -> Result<Json> {
    if (auto st = cmd::require_history_run(req.run_id); !st) return st.err();
    auto page =
        history::read_subhistory_page(*writer, req.run_id, req.generation_id, req.sub_history_id, req.before_cursor);
    if (!page) return page.err();
    return history::subhistory_page_to_value(*page);
  };
  co_return co_await browser_blocking(app, std::move(work), kSubhistoryPageFailure);
}

// Each row ties one command name to its argument record, its desktop handler and its browser
// handler, in that order. Both handlers must read the record named in the row.
constexpr CommandSpec kHistoryPagesCommands[] = {
    task_command<HistorySummaryArgs>("get_history_summary", get_history_summary_cmd, get_history_summary_method),
    task_command<HistoryPageArgs>("get_history_page", get_history_page_cmd, get_history_page_method),
    task_command<HistoryContentChunkArgs>("get_history_content_chunk", get_history_content_chunk_cmd, get_history_content_chunk_method),
    task_command<SubhistoryPageArgs>("get_subhistory_page", get_subhistory_page_cmd, get_subhistory_page_method),
};

}  // namespace

// The span points into the constant table, which lives as long as the program, so callers may keep
// it.
std::span<const CommandSpec> history_pages_commands() { return kHistoryPagesCommands; }

}  // namespace qd
