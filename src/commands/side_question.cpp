/*
 * Puts a side question about an existing run to an agent and returns the question's id, while the
 * answer arrives as events through a sink. The desktop and browser handlers each read the
 * arguments, build the run's sink and pass both to one shared coroutine, which loads the run and
 * picks the Codex or Claude starter. With an emitter the sink feeds the shell and the live
 * channel; without one, the shell alone.
 */
#include "commands/side_question.hpp"

#include "agent/session/session_launch.hpp"
#include "bus/broadcaster.hpp"
#include "commands/blocking_calls.hpp"
#include "commands/command_table.hpp"
#include "platform/shell.hpp"
#include "commands/app_state.hpp"
#include "storage/runs.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::btw";

}  // namespace

namespace cmd {

Task<Result<std::string>> side_question(Runtime& rt, Shell& shell, std::string run_id, std::string question) {
  // The sink is built in its own statement, from a copy of `run_id`, because the next line moves
  // the string away.
  SideQuestionSink sink = side_question_sink(nullptr, &shell, run_id);
  co_return co_await side_question(rt, std::move(sink), std::move(run_id), std::move(question));
}

SideQuestionSink side_question_sink(std::shared_ptr<BroadcastEmitter> emitter, Shell* shell, std::string run_id) {
  if (!emitter) {
    // The shell is held as a bare pointer and tested at each event: null drops the event, and a
    // real shell must outlive the sink.
    return [shell](std::string_view event, const Json& payload) {
      if (shell) shell->emit(event, payload);
    };
  }
  // Like the run's status changes: one rendered payload for the web view and for channel B, which
  // carries it to the browsers subscribed to the run.
  return [emitter = std::move(emitter), shell, run_id = std::move(run_id)](std::string_view event, const Json& payload) {
    // Held by shared pointer so that the broadcast message can keep the text after this call has
    // returned.
    auto text = std::make_shared<const std::string>(dump_compact(payload));
    if (shell) shell->emit_json(event, *text);
    emitter->channels().live.send(BroadcastMessage{std::nullopt, std::string(event), run_id, text});
  };
}

Task<Result<std::string>> side_question(Runtime& rt, SideQuestionSink sink, std::string run_id, std::string question) {
  std::string question_id = uuid_v4();
  // The id exists before the run is looked up, so the log ties it to the run even when the lookup
  // fails. Only a prefix of the question is logged.
  LOG_DEBUG(kLog, "[btw] side_question: run_id={}, btw_id={}, question={}", run_id, question_id, utf8_prefix(question, 80));
  auto meta = co_await load_run(rt, run_id);
  if (!meta) co_return errf("Run {} not found", run_id);
  // Only the exact name "codex" takes this branch; a run with any other agent value goes to the
  // Claude starter.
  if (meta->agent == "codex") {
    auto started = co_await start_codex_side_question(rt, std::move(sink), *meta, std::move(question_id), question);
    co_return started;
  }
  auto started = co_await start_claude_side_question(rt, std::move(sink), *meta, std::move(question_id), question);
  co_return started;
}

}  // namespace cmd

namespace {

Task<Result<OJson>> side_question_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<SideQuestionArgs>(args);
  if (!a) co_return a.err();
  SideQuestionSink sink = cmd::side_question_sink(state.emitter, &state.shell, a->run_id);
  auto started =
      co_await cmd::side_question(state.runtime, std::move(sink), std::move(a->run_id), std::move(a->question));
  if (!started) co_return started.err();
  co_return OJson(std::move(*started));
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

constexpr CommandSpec kSideQuestionCommands[] = {
    task_command<SideQuestionArgs>("side_question", side_question_command, side_question_method),
};

}  // namespace

std::span<const CommandSpec> side_question_commands() { return kSideQuestionCommands; }

}  // namespace qd
