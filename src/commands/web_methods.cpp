// The browser's methods over runs, events, sessions, settings, search and statistics: each reads its
// snake_case parameters and calls the desktop command's body.
#include "commands/web_methods.hpp"

#include <limits>

#include "agent/codex/codex_models.hpp"
#include "agent/launch/cli_info.hpp"
#include "commands/artifacts.hpp"
#include "commands/chat.hpp"
#include "commands/cli_info.hpp"
#include "commands/blocking_calls.hpp"
#include "commands/command_caches.hpp"
#include "commands/events.hpp"
#include "commands/export.hpp"
#include "commands/favorites.hpp"
#include "commands/history.hpp"
#include "commands/history_pages.hpp"
#include "commands/files.hpp"
#include "commands/git.hpp"
#include "commands/teams.hpp"
#include "commands/remote_fs.hpp"
#include "commands/clipboard.hpp"
#include "commands/prompt_search.hpp"
#include "commands/runs.hpp"
#include "commands/session.hpp"
#include "commands/session_answers.hpp"
#include "commands/session_fork.hpp"
#include "commands/session_requests.hpp"
#include "commands/settings.hpp"
#include "commands/side_question.hpp"
#include "commands/usage.hpp"
#include "commands/web_server.hpp"
#include "commands/web_methods_config.hpp"
#include "commands/cli_sessions.hpp"
#include "commands/web_methods_extensions.hpp"
#include "commands/skills.hpp"
#include "commands/community.hpp"
#include "commands/web_methods_diagnostics.hpp"
#include "storage/favorites.hpp"
#include "history/builder.hpp"
#include "history/readers.hpp"
#include "storage/run_index.hpp"
#include "storage/settings.hpp"
#include "storage/settings_secrets.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "web_server::dispatch";

// ---------------------------------------------------------------------------------------------------
// Runs and events

// The listing's kept texts spliced as one text, as the web view gets them: no value per run.
Task<Result<Json>> list_runs_method(const WsParams&, WebAppState& app) {
  auto reply = co_await cmd::list_runs_reply(*app.context.runtime);
  if (!reply) co_return reply.err();
  co_return Json(*reply);
}

Task<Result<Json>> get_run_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<RunRefArgs>(params);
  if (!a) co_return a.err();
  auto work = [id = std::move(a->id)]() -> Result<Json> {
    auto summary = cmd::get_run(id);
    if (!summary) return summary.err();
    return run_summary_to_value(*summary);
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> start_run_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<cmd::StartRunArgs>(params);
  if (!a) co_return a.err();
  auto work = [args = std::move(*a), probe = app.context.codex_app_server_probe]() -> Result<Json> {
    auto summary = cmd::start_run(args, probe);
    if (!summary) return summary.err();
    return run_summary_to_value(*summary);
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> rename_run_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<cmd::RenameRunArgs>(params);
  if (!a) co_return a.err();
  auto work = [req = std::move(*a)] { return true_or_error(cmd::rename_run(req.id, req.name)); };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> update_run_model_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<cmd::UpdateRunModelArgs>(params);
  if (!a) co_return a.err();
  auto work = [req = std::move(*a)] { return true_or_error(cmd::update_run_model(req.id, req.model)); };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> stop_run_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<RunRefArgs>(params);
  if (!a) co_return a.err();
  co_await stop_run_impl(a->id, app);
  co_return Json(true);
}

Task<Result<Json>> soft_delete_runs_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<cmd::SoftDeleteRunsArgs>(params);
  if (!a) co_return a.err();
  auto work = [ids = std::move(a->ids)]() -> Result<Json> {
    auto count = cmd::soft_delete_runs(ids);
    if (!count) return count.err();
    return Json(*count);
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> search_prompts_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<SearchPromptsArgs>(params);
  if (!a) co_return a.err();
  auto hits = co_await search_prompts(*app.context.runtime, std::move(a->query), a->max_results);
  if (!hits) co_return hits.err();
  co_return prompt_hit_to_value(*hits);
}

Task<Result<Json>> get_run_events_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<RunEventsArgs>(params);
  if (!a) co_return a.err();
  auto work = [id = std::move(a->id), since = a->since_seq]() -> Result<Json> {
    auto events = cmd::get_run_events(id, since);
    if (!events) return events.err();
    Json out = Json::array();
    for (const auto& event : *events) out.push_back(browser_value(run_event_to_json(event)));
    return out;
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> get_bus_events_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<RunEventsArgs>(params);
  if (!a) co_return a.err();
  auto work = [id = std::move(a->id), since = a->since_seq]() -> Result<Json> {
    auto items = cmd::get_bus_events_text(id, since);
    if (!items) return items.err();
    return raw_browser_reply(std::move(*items));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> get_bus_events_page_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<BusEventsPageArgs>(params);
  if (!a) co_return a.err();
  auto work = [req = std::move(*a), writer = app.context.event_writer]() -> Result<Json> {
    auto page = cmd::get_bus_events_page_text(req.id, req.since_seq, req.offset, writer.get());
    if (!page) return page.err();
    return bus_events_page_browser_reply(*page);
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> get_run_artifacts_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<RunRefArgs>(params);
  if (!a) co_return a.err();
  auto work = [id = std::move(a->id)]() -> Result<Json> {
    auto artifact = get_run_artifacts(id);
    if (!artifact) return artifact.err();
    return browser_value(run_artifact_to_json(*artifact));
  };
  co_return co_await browser_blocking(app, std::move(work));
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

// ---------------------------------------------------------------------------------------------------
// Favourite prompts

Task<Result<Json>> add_prompt_favorite_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<AddFavoriteArgs>(params);
  if (!a) co_return a.err();
  auto work = [req = std::move(*a)]() -> Result<Json> {
    auto added = add_prompt_favorite(req.run_id, req.seq, req.text);
    if (!added) return added.err();
    return browser_value(prompt_favorite_to_json(*added));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> remove_prompt_favorite_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<FavoriteRefArgs>(params);
  if (!a) co_return a.err();
  auto work = [req = std::move(*a)] { return true_or_error(remove_prompt_favorite(req.run_id, req.seq)); };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> update_prompt_favorite_tags_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<FavoriteTagsArgs>(params);
  if (!a) co_return a.err();
  auto work = [req = std::move(*a)] {
    return true_or_error(update_prompt_favorite_tags(req.run_id, req.seq, req.tags));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> update_prompt_favorite_note_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<FavoriteNoteArgs>(params);
  if (!a) co_return a.err();
  auto work = [req = std::move(*a)] {
    return true_or_error(update_prompt_favorite_note(req.run_id, req.seq, req.note));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> list_prompt_favorites_method(const WsParams&, WebAppState& app) {
  auto work = []() -> Result<Json> { return browser_value(prompt_favorites_to_json(list_prompt_favorites())); };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> list_prompt_tags_method(const WsParams&, WebAppState& app) {
  auto work = []() -> Result<Json> {
    Json tags = Json::array();
    for (auto& tag : list_prompt_tags()) tags.push_back(std::move(tag));
    return tags;
  };
  co_return co_await browser_blocking(app, std::move(work));
}

// ---------------------------------------------------------------------------------------------------
// Sessions and their prompts

// The shared objects of the session commands, as the desktop's command handler hands them over.
SessionContext browser_session_context(WebAppState& app) {
  const WebServerContext& c = app.context;
  return SessionContext{.runtime = c.runtime,
                        .emitter = c.emitter,
                        .sessions = c.sessions,
                        .spawn_locks = c.spawn_locks,
                        .app_cancel = c.app_cancel,
                        .shell = c.shell,
                        .notifier = c.notifier};
}

Task<Result<Json>> start_session_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<cmd::StartSessionArgs>(params);
  if (!a) co_return a.err();
  auto ctx = browser_session_context(app);
  auto started = co_await cmd::start_session(std::move(ctx), std::move(*a));
  co_return true_or_error(started);
}

Task<Result<Json>> stop_session_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<RunIdArgs>(params);
  if (!a) co_return a.err();
  auto ctx = browser_session_context(app);
  co_await cmd::stop_session(std::move(ctx), std::move(a->run_id));
  co_return Json(true);
}

Task<Result<Json>> approve_session_tool_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<cmd::ApproveSessionToolArgs>(params);
  if (!a) co_return a.err();
  auto ctx = browser_session_context(app);
  auto approved = co_await cmd::approve_session_tool(std::move(ctx), std::move(a->run_id), std::move(a->tool_name));
  co_return true_or_error(approved);
}

Task<Result<Json>> send_session_message_method(const WsParams& params, WebAppState& app) {
  // Files that cannot be sent as given fail the call: the message never goes out without them.
  auto a = read_args<cmd::SendSessionMessageArgs>(params);
  if (!a) co_return a.err();
  auto skills = std::move(a->skills).value_or(std::vector<CodexSkillRef>{});
  LOG_DEBUG(kLog, "[dispatch] send_session_message: run_id={}, msg_len={}, attachments={}", a->run_id,
            a->message.size(), a->attachments.size());
  auto call = cmd::send_session_message(*app.context.sessions, std::move(a->run_id), std::move(a->message),
                                        std::move(a->attachments), std::move(skills));
  auto sent = co_await std::move(call);
  co_return true_or_error(sent);
}

Task<Result<Json>> send_session_control_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<cmd::SendSessionControlArgs>(params);
  if (!a) co_return a.err();
  LOG_DEBUG(kLog, "[dispatch] send_session_control: run_id={}, subtype={}", a->run_id, a->subtype);
  auto call = cmd::send_session_control(*app.context.sessions, std::move(a->run_id), std::move(a->subtype),
                                        std::move(a->params), "Control response channel closed");
  // Only the agent's control response is timed (inside the command); the actor's answer is awaited.
  auto response = co_await std::move(call);
  co_return response;
}

Task<Result<Json>> respond_permission_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<cmd::RespondPermissionArgs>(params);
  if (!a) co_return a.err();
  LOG_DEBUG(kLog, "[dispatch] respond_permission: run_id={}, req_id={}, behavior={}", a->run_id, a->request_id,
            a->answer.behavior);
  auto call = cmd::respond_permission(*app.context.sessions, std::move(a->run_id), std::move(a->request_id),
                                      std::move(a->answer));
  auto done = co_await std::move(call);
  co_return true_or_error(done);
}

Task<Result<Json>> respond_hook_callback_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<cmd::RespondHookCallbackArgs>(params);
  if (!a) co_return a.err();
  LOG_DEBUG(kLog, "[dispatch] respond_hook_callback: run_id={}, req_id={}, decision={}, has_updated_input={}",
            a->run_id, a->request_id, a->decision, a->updated_input.has_value());
  auto call = cmd::respond_hook_callback(*app.context.sessions, std::move(a->run_id), std::move(a->request_id),
                                         std::move(a->decision), std::move(a->updated_input));
  auto done = co_await std::move(call);
  co_return true_or_error(done);
}

Task<Result<Json>> cancel_control_request_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<cmd::CancelControlRequestArgs>(params);
  if (!a) co_return a.err();
  LOG_DEBUG(kLog, "[dispatch] cancel_control_request: run_id={}, req_id={}", a->run_id, a->request_id);
  auto call = cmd::cancel_control_request(*app.context.sessions, std::move(a->run_id), std::move(a->request_id));
  auto done = co_await std::move(call);
  co_return true_or_error(done);
}

Task<Result<Json>> respond_elicitation_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<cmd::RespondElicitationArgs>(params);
  if (!a) co_return a.err();
  LOG_DEBUG(kLog, "[dispatch] respond_elicitation: run_id={}, req_id={}, action={}", a->run_id, a->request_id,
            a->action);
  auto call = cmd::respond_elicitation(*app.context.sessions, std::move(a->run_id), std::move(a->request_id),
                                       std::move(a->action), std::move(a->content));
  auto done = co_await std::move(call);
  co_return true_or_error(done);
}

Task<Result<Json>> respond_user_input_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<cmd::RespondUserInputArgs>(params);
  if (!a) co_return a.err();
  LOG_DEBUG(kLog, "[dispatch] respond_user_input: run_id={}, req_id={}", a->run_id, a->request_id);
  auto call = cmd::respond_user_input(*app.context.sessions, std::move(a->run_id), std::move(a->request_id),
                                      std::move(a->answers));
  auto done = co_await std::move(call);
  co_return true_or_error(done);
}

// A message of a run that starts one agent process per message; its output reaches the browsers
// following the run as "run-event", "chat-delta" and "chat-done".
Task<Result<Json>> send_chat_message_method(const WsParams& params, WebAppState& app) {
  auto args = read_args<cmd::SendChatMessageArgs>(params);
  if (!args) co_return args.err();
  const auto& c = app.context;
  if (!c.runtime || !c.shell || !c.processes) co_return Err{"one-process runs are not served here"};
  // Named first: g++ 12 destroys a temporary that owns data twice inside a co_await expression.
  cmd::ChatRunDeps deps{*c.runtime, *c.shell, *c.processes, c.event_writer, c.emitter};
  auto sent = co_await cmd::send_chat_message(deps, std::move(*args));
  if (!sent) co_return sent.err();
  co_return Json(nullptr);
}

// The repeat loop and the MCP switch of every live session: a signed-in browser owns these sessions as
// the desktop page does.
Task<Result<Json>> start_repeat_loop_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<cmd::StartRepeatLoopArgs>(params);
  if (!a) co_return a.err();
  LOG_DEBUG(kLog, "[dispatch] start_ralph_loop: run_id={}, max_iterations={}", a->run_id, a->max_iterations);
  auto call = cmd::start_repeat_loop(*app.context.sessions, std::move(a->run_id), std::move(a->prompt),
                                    a->max_iterations, std::move(a->completion_promise));
  auto started = co_await std::move(call);
  if (!started) co_return started.err();
  co_return Json(nullptr);
}

Task<Result<Json>> cancel_repeat_loop_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<RunIdArgs>(params);
  if (!a) co_return a.err();
  LOG_DEBUG(kLog, "[dispatch] cancel_ralph_loop: run_id={}", a->run_id);
  auto call = cmd::cancel_repeat_loop(*app.context.sessions, std::move(a->run_id));
  auto cancelled = co_await std::move(call);
  if (!cancelled) co_return cancelled.err();
  co_return Json{{"immediate", cancelled->immediate}, {"iteration", cancelled->iteration}};
}

// A side question's answer reaches the browsers following its run as "btw-*" events.
Task<Result<Json>> side_question_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<SideQuestionArgs>(params);
  if (!a) co_return a.err();
  SideQuestionSink sink = cmd::side_question_sink(app.context.emitter, app.context.shell, a->run_id);
  auto started =
      co_await cmd::side_question(*app.context.runtime, std::move(sink), std::move(a->run_id), std::move(a->question));
  if (!started) co_return started.err();
  co_return Json(std::move(*started));
}

Task<Result<Json>> broadcast_mcp_toggle_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<cmd::BroadcastMcpToggleArgs>(params);
  if (!a) co_return a.err();
  auto reached = co_await cmd::broadcast_mcp_toggle(*app.context.sessions, std::move(a->server_name), a->enabled);
  co_return Json(reached);
}

// ---------------------------------------------------------------------------------------------------
// Settings and the web server

// A browser's view of the user settings: secrets masked, the access token never included.
Json browser_user_settings(UserSettings settings) {
  Json out = user_settings_to_value(mask_user_settings_secrets(std::move(settings)));
  out.erase("web_server_token");
  return out;
}

Task<Result<Json>> get_user_settings_method(const WsParams&, WebAppState& app) {
  auto work = []() -> Result<Json> { return browser_user_settings(get_user_settings()); };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> update_user_settings_method(const WsParams& params, WebAppState& app) {
  // The web server's own settings (bind, port, origins, token) are not patch keys: they change only
  // through the desktop's web server commands, so a browser cannot open the server wider or learn or set
  // its token.
  auto a = read_args<PatchArgs>(params);
  if (!a) co_return a.err();
  auto updated = co_await cmd::update_user_settings(*app.context.runtime, a->patch, unmask_user_settings_patch);
  if (!updated) co_return updated.err();
  co_return browser_user_settings(std::move(*updated));
}

Task<Result<Json>> get_web_server_status_method(const WsParams&, WebAppState& app) {
  LOG_DEBUG(kLog, "[web_server] get_web_server_status");
  // The start-up warning is for the desktop's user; a browser's reply never carries it.
  auto status =
      co_await cmd::get_web_server_status(*app.context.runtime, app.web.effective_port.load(), app.bind, std::nullopt);
  co_return browser_value(status);
}

// ---------------------------------------------------------------------------------------------------
// Session fork and CLI information

Task<Result<Json>> fork_session_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<RunIdArgs>(params);
  if (!a) co_return a.err();
  const auto& c = app.context;
  SessionContext ctx{.runtime = c.runtime,
                     .emitter = c.emitter,
                     .sessions = c.sessions,
                     .spawn_locks = c.spawn_locks,
                     .app_cancel = c.app_cancel,
                     .shell = c.shell,
                     .notifier = nullptr};
  auto forked = co_await cmd::fork_session(std::move(ctx), std::move(a->run_id));
  if (!forked) co_return forked.err();
  co_return Json(std::move(*forked));
}

Task<Result<Json>> get_cli_info_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<ForceRefreshArgs>(params);
  if (!a) co_return a.err();
  auto work = [forced = a->force_refresh.value_or(false)]() -> Result<Json> {
    return browser_value(cli_info_to_json(get_cli_info(forced)));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

// The Codex models for the model picker of a browser's Codex run: the same cache as the web view's.
Task<Result<Json>> get_codex_models_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<ForceRefreshArgs>(params);
  if (!a) co_return a.err();
  bool forced = a->force_refresh.value_or(false);
  LOG_DEBUG(kLog, "[dispatch] get_codex_models: force={}", forced);
  if (!app.context.codex_info) co_return Err{"Codex model cache not available"};
  auto list = co_await get_codex_models(*app.context.runtime, *app.context.codex_info, forced);
  co_return browser_value(codex_model_list_to_json(list));
}

// ---------------------------------------------------------------------------------------------------
// Search and history

Task<Result<Json>> search_runs_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<SearchRunsArgs>(params);
  if (!a) co_return a.err();
  auto work = [f = std::move(a->filters)]() -> Result<Json> {
    auto index = load_run_index();
    if (!index) return index.err();
    return Json::parse(dump_compact(cmd::search_run_index(*index, f)));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> get_run_files_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<RunIdArgs>(params);
  if (!a) co_return a.err();
  auto work = [id = std::move(a->run_id)]() -> Result<Json> {
    auto index = load_run_index();
    if (!index) return index.err();
    auto files = cmd::run_files(*index, id);
    if (!files) return files.err();
    return Json(*files);
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> get_history_summary_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<HistorySummaryArgs>(params);
  if (!a) co_return a.err();
  auto work = [writer = app.context.event_writer, id = std::move(a->run_id),
               force = a->refresh.value_or(false)]() -> Result<Json> {
    if (auto st = cmd::require_history_run(id); !st) return st.err();
    auto summary = history::history_build_task(*writer, id, force);
    if (!summary) return summary.err();
    return history::history_summary_to_value(*summary);
  };
  co_return co_await browser_blocking(app, std::move(work), kHistoryBuildFailure);
}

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

// ---------------------------------------------------------------------------------------------------
// Statistics

Task<Result<Json>> get_usage_overview_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<UsageDaysArgs>(params);
  if (!a) co_return a.err();
  auto work = [days = a->days]() -> Result<Json> {
    return browser_value(usage_overview_to_json(cmd::get_usage_overview(days)));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> get_global_usage_overview_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<UsageDaysArgs>(params);
  if (!a) co_return a.err();
  auto work = [caches = app.context.caches, days = a->days]() -> Result<Json> {
    auto overview = cmd::get_global_usage_overview(caches->usage, days);
    if (!overview) return overview.err();
    return browser_value(usage_overview_to_json(*overview));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> clear_usage_cache_method(const WsParams&, WebAppState& app) {
  auto work = [caches = app.context.caches]() -> Result<Json> {
    cmd::clear_usage_cache(caches->usage);
    return Json(true);
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> get_heatmap_daily_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<HeatmapArgs>(params);
  if (!a) co_return a.err();
  auto work = [caches = app.context.caches, scope = std::move(a->scope)]() -> Result<Json> {
    auto days = cmd::get_heatmap_daily(caches->usage, scope);
    if (!days) return days.err();
    Json out = Json::array();
    for (const auto& d : *days) out.push_back(browser_value(daily_usage_to_json(d)));
    return out;
  };
  co_return co_await browser_blocking(app, std::move(work));
}

constexpr WsMethod kWebMethods[] = {
    // Runs and events
    {"get_run", get_run_method, describe_args<RunRefArgs>},
    {"list_runs", list_runs_method, describe_args<NoArgs>},
    {"start_run", start_run_method, describe_args<cmd::StartRunArgs>},
    {"rename_run", rename_run_method, describe_args<cmd::RenameRunArgs>},
    {"update_run_model", update_run_model_method, describe_args<cmd::UpdateRunModelArgs>},
    {"stop_run", stop_run_method, describe_args<RunRefArgs>},
    {"soft_delete_runs", soft_delete_runs_method, describe_args<cmd::SoftDeleteRunsArgs>},
    {"search_prompts", search_prompts_method, describe_args<SearchPromptsArgs>},
    {"get_run_events", get_run_events_method, describe_args<RunEventsArgs>},
    {"get_bus_events", get_bus_events_method, describe_args<RunEventsArgs>},
    {"get_bus_events_page", get_bus_events_page_method, describe_args<BusEventsPageArgs>},
    {"get_run_artifacts", get_run_artifacts_method, describe_args<RunRefArgs>},
    {"export_conversation", export_conversation_method, describe_args<ExportConversationArgs>},
    // Search and history
    {"search_runs", search_runs_method, describe_args<SearchRunsArgs>},
    {"get_run_files", get_run_files_method, describe_args<RunIdArgs>},
    {"get_history_summary", get_history_summary_method, describe_args<HistorySummaryArgs>},
    {"get_history_page", get_history_page_method, describe_args<HistoryPageArgs>},
    {"get_history_content_chunk", get_history_content_chunk_method, describe_args<HistoryContentChunkArgs>},
    {"get_subhistory_page", get_subhistory_page_method, describe_args<SubhistoryPageArgs>},
    // Favourite prompts
    {"add_prompt_favorite", add_prompt_favorite_method, describe_args<AddFavoriteArgs>},
    {"remove_prompt_favorite", remove_prompt_favorite_method, describe_args<FavoriteRefArgs>},
    {"update_prompt_favorite_tags", update_prompt_favorite_tags_method, describe_args<FavoriteTagsArgs>},
    {"update_prompt_favorite_note", update_prompt_favorite_note_method, describe_args<FavoriteNoteArgs>},
    {"list_prompt_favorites", list_prompt_favorites_method, describe_args<NoArgs>},
    {"list_prompt_tags", list_prompt_tags_method, describe_args<NoArgs>},
    // Sessions and their prompts
    {"start_session", start_session_method, describe_args<cmd::StartSessionArgs>},
    {"stop_session", stop_session_method, describe_args<RunIdArgs>},
    {"approve_session_tool", approve_session_tool_method, describe_args<cmd::ApproveSessionToolArgs>},
    {"send_session_message", send_session_message_method, describe_args<cmd::SendSessionMessageArgs>},
    {"send_chat_message", send_chat_message_method, describe_args<cmd::SendChatMessageArgs>},
    {"send_session_control", send_session_control_method, describe_args<cmd::SendSessionControlArgs>},
    {"respond_permission", respond_permission_method, describe_args<cmd::RespondPermissionArgs>},
    {"respond_hook_callback", respond_hook_callback_method, describe_args<cmd::RespondHookCallbackArgs>},
    {"cancel_control_request", cancel_control_request_method, describe_args<cmd::CancelControlRequestArgs>},
    {"respond_elicitation", respond_elicitation_method, describe_args<cmd::RespondElicitationArgs>},
    {"respond_user_input", respond_user_input_method, describe_args<cmd::RespondUserInputArgs>},
    {"start_ralph_loop", start_repeat_loop_method, describe_args<cmd::StartRepeatLoopArgs>},
    {"cancel_ralph_loop", cancel_repeat_loop_method, describe_args<RunIdArgs>},
    {"broadcast_mcp_toggle", broadcast_mcp_toggle_method, describe_args<cmd::BroadcastMcpToggleArgs>},
    {"side_question", side_question_method, describe_args<SideQuestionArgs>},
    // Settings and the web server
    {"get_user_settings", get_user_settings_method, describe_args<NoArgs>},
    {"update_user_settings", update_user_settings_method, describe_args<PatchArgs>},
    {"get_web_server_status", get_web_server_status_method, describe_args<NoArgs>},
    // Session fork and CLI information
    {"fork_session", fork_session_method, describe_args<RunIdArgs>},
    {"get_cli_info", get_cli_info_method, describe_args<ForceRefreshArgs>},
    {"get_codex_models", get_codex_models_method, describe_args<ForceRefreshArgs>},
    // Statistics
    {"get_usage_overview", get_usage_overview_method, describe_args<UsageDaysArgs>},
    {"get_global_usage_overview", get_global_usage_overview_method, describe_args<UsageDaysArgs>},
    {"clear_usage_cache", clear_usage_cache_method, describe_args<NoArgs>},
    {"get_heatmap_daily", get_heatmap_daily_method, describe_args<HeatmapArgs>},
    // Files and folders of the workspace
    {"read_text_file", read_text_file_method, describe_args<TextFileArgs>},
    {"stat_text_file", stat_text_file_method, describe_args<TextFileArgs>},
    {"write_text_file", write_text_file_method, describe_args<WriteTextFileArgs>},
    {"agents_md_exists", agents_md_exists_method, describe_args<ProjectDirArgs>},
    {"list_directory", list_directory_method, describe_args<ListDirectoryArgs>},
    {"check_is_directory", check_is_directory_method, describe_args<PathArgs>},
    {"read_file_base64", read_file_base64_method, describe_args<FileBase64Args>},
    {"list_memory_files", list_memory_files_method, describe_args<MemoryFilesArgs>},
    {"read_task_output", read_task_output_method, describe_args<PathArgs>},
    {"open_project_folder", open_project_folder_method, describe_args<PathArgs>},
    // Repository queries
    {"get_git_status", get_git_status_method, describe_args<GitCwdArgs>},
    {"get_git_diff", get_git_diff_method, describe_args<GitDiffArgs>},
    {"get_git_branch", get_git_branch_method, describe_args<GitCwdArgs>},
    {"get_git_summary", get_git_summary_method, describe_args<GitCwdArgs>},
    // Agent teams
    {"list_teams", list_teams_method, describe_args<NoArgs>},
    {"get_team_config", get_team_config_method, describe_args<TeamArgs>},
    {"list_team_tasks", list_team_tasks_method, describe_args<TeamTasksArgs>},
    {"get_team_task", get_team_task_method, describe_args<TeamTaskArgs>},
    {"get_team_inbox", get_team_inbox_method, describe_args<TeamInboxArgs>},
    {"get_all_team_inboxes", get_all_team_inboxes_method, describe_args<TeamArgs>},
    {"delete_team", delete_team_method, describe_args<TeamArgs>},
    // Remote folders and attachments
    {"resolve_remote_home", resolve_remote_home_method, describe_args<RemoteHomeArgs>},
    {"list_remote_directory", list_remote_directory_method, describe_args<RemoteDirectoryArgs>},
    {"read_clipboard_file", read_clipboard_file_method, describe_args<ClipboardFileArgs>},
    {"save_temp_attachment", save_temp_attachment_method, describe_args<TempAttachmentArgs>},
};

}  // namespace

Task<void> stop_run_impl(const std::string& run_id, WebAppState& app) {
  LOG_DEBUG(kLog, "[dispatch] stop_run_impl: id={}", run_id);
  auto stopped = co_await cmd::stop_run(*app.context.runtime, run_id, *app.context.sessions, *app.context.processes);
  if (!stopped) LOG_WARN(kLog, "[dispatch] stop_run: failed to update status: {}", stopped.error());
}

Json raw_browser_reply(std::vector<uint8_t>&& text) {
  static const auto raw_subtype = Json(raw_json("0")).get_binary().subtype();
  return Json::binary(std::move(text), raw_subtype);
}

Json bus_events_page_browser_reply(const BusEventsPageText& page) {
  // Written straight into the bytes of the value that splices them, so the page's text is copied once
  // on its way to the reply and once into the frame.
  std::vector<uint8_t> text;
  append_bus_events_page_browser_reply(text, page);
  return raw_browser_reply(std::move(text));
}

std::span<const WsMethod> web_methods() {
  static const std::vector<WsMethod> all = [] {
    std::vector<WsMethod> rows(std::begin(kWebMethods), std::end(kWebMethods));
    auto config = agent_config_web_methods();
    rows.insert(rows.end(), config.begin(), config.end());
    auto cli_sessions = cli_sessions_web_methods();
    rows.insert(rows.end(), cli_sessions.begin(), cli_sessions.end());
    auto extensions = extension_web_methods();
    rows.insert(rows.end(), extensions.begin(), extensions.end());
    auto skills = skill_web_methods();
    rows.insert(rows.end(), skills.begin(), skills.end());
    auto community = community_web_methods();
    rows.insert(rows.end(), community.begin(), community.end());
    auto diagnostics = diagnostics_web_methods();
    rows.insert(rows.end(), diagnostics.begin(), diagnostics.end());
    return rows;
  }();
  return all;
}

}  // namespace qd
