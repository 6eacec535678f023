/*
 * Sends requests to live sessions: user messages, control requests, an MCP switch for every
 * session, and the start and cancel of a repeat loop. Requests for one run look up its command
 * sender, put the sending half of a oneshot into an actor command and await the other half. A
 * control request waits twice, first for the actor's ticket and then, with a time limit, for the
 * agent's response. The MCP switch instead goes to a snapshot of all sessions and waits for no
 * answers. Desktop and browser handlers at the end wrap the same functions.
 */
#include "commands/session_requests.hpp"

#include "commands/app_state.hpp"
#include "commands/blocking_calls.hpp"
#include "commands/command_table.hpp"
#include "commands/session.hpp"
#include "storage/boundary/control_requests.hpp"
#include "storage/runs.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

// The answer and fork commands use this log name as well.
constexpr const char* kLog = "commands::session";

// A free-form value as a reply: its members keep the ascending order in which it was built.
OJson as_reply(const Json& value) { return OJson::parse(dump_compact(value)); }

}  // namespace

// The subtype is written first and the params are laid over it, so a param of the same name wins:
// subtype "a" with {"subtype":"b","x":1} gives {"subtype":"b","x":1}. Params that are absent or
// not an object add nothing.
Json build_control_request(const std::string& subtype, const std::optional<Json>& params) {
  Json request = {{"subtype", subtype}};
  if (params && params->is_object())
    for (const auto& [key, value] : params->items()) request[key] = value;
  return request;
}

namespace cmd {

// Success means that the actor reported the message as taken. It does not wait for the agent's
// reply to the message.
Task<Status> send_session_message(SessionMap& sessions, std::string run_id, std::string message,
                                  std::vector<AttachmentData> attachments, std::vector<CodexSkillRef> skills) {
  // Sizes are logged instead of contents, and before the moves below empty the message and the
  // lists.
  LOG_DEBUG(kLog, "[session] send_session_message: run_id={}, msg_len={}, attachments={}, skills={}", run_id,
            message.size(), attachments.size(), skills.size());
  auto sender = co_await get_session_handle(sessions, run_id);
  if (!sender) co_return sender.err();
  auto channel = make_oneshot<Status>();
  ActorCommand command = actor_cmd::SendMessage{std::move(message), std::move(attachments), std::move(skills),
                                                std::move(channel.first)};
  auto delivered = co_await await_actor<Status>(std::move(*sender), std::move(command), std::move(channel.second));
  // The actor's error goes back to the caller unchanged, and the success line below is skipped.
  if (!delivered) co_return delivered;
  LOG_DEBUG(kLog, "[session] send_session_message: delivered to actor, run_id={}", run_id);
  co_return Status{};
}

// Returns the agent's response as it came. The caller chooses closed_text, the error for a channel
// that closes before a response arrives.
Task<Result<Json>> send_session_control(SessionMap& sessions, std::string run_id, std::string subtype,
                                        std::optional<Json> params, std::string closed_text) {
  LOG_DEBUG(kLog, "[session] send_session_control: run_id={}, subtype={}", run_id, subtype);
  auto sender = co_await get_session_handle(sessions, run_id);
  if (!sender) co_return sender.err();
  // This oneshot carries only the ticket. The response comes through a second receiver inside the
  // ticket, so an error here means the request got no ticket at all.
  auto channel = make_oneshot<Result<ControlTicket>>();
  ActorCommand command = actor_cmd::SendControl{build_control_request(subtype, params), std::move(channel.first)};
  auto ticket =
      co_await await_actor<Result<ControlTicket>>(std::move(*sender), std::move(command), std::move(channel.second));
  if (!ticket) co_return ticket.err();
  // Only the agent's answer is timed; the wait for the actor above has no limit.
  auto response = co_await ticket->response.receive_for(scaled(kControlResponseWait));
  // The outer result is empty when the time ran out and the inner one when the sending side went
  // away. They must be tested in this order, since the inner one exists only if the outer one
  // does.
  if (!response) {
    LOG_WARN(kLog, "[session] control request timed out for req_id={}", ticket->request_id);
    co_return Err{"Timeout waiting for control response"};
  }
  if (!*response) {
    LOG_WARN(kLog, "[session] control response channel closed for req_id={}", ticket->request_id);
    co_return Err{std::move(closed_text)};
  }
  LOG_DEBUG(kLog, "[session] control response received for req_id={}", ticket->request_id);
  // The first dereference reaches the received value and the second the JSON in it, which is moved
  // out because the ticket and response end with this call.
  co_return std::move(**response);
}

// Returns how many sessions took the request into their queue, not how many agents carried out the
// switch.
Task<uint64_t> broadcast_mcp_toggle(SessionMap& sessions, std::string server_name, bool enabled) {
  std::vector<std::pair<std::string, ActorCommandSender>> snapshot;
  {
    // The senders are copied under the lock and the lock is released at the end of this block.
    // Sending can suspend, and holding the lock meanwhile would keep every other user of the map
    // waiting.
    auto guard = co_await sessions.mutex.lock();
    for (const auto& [run_id, handle] : sessions.actors) snapshot.emplace_back(run_id, handle.commands);
  }
  // One request serves all sessions; each command below gets its own copy.
  Json request = {{"subtype", "mcp_toggle"}, {"serverName", server_name}, {"enabled", enabled}};
  uint64_t reached = 0;
  for (auto& [run_id, sender] : snapshot) {
    // Nobody waits for the answers: the receiving side is dropped at once.
    auto channel = make_oneshot<Result<ControlTicket>>();
    ActorCommand command = actor_cmd::SendControl{request, std::move(channel.first)};
    channel.second = {};
    // A session that ended after the snapshot was taken makes the send fail. It is skipped without
    // an error, so with three sessions and one gone the result is 2 and the log says 2/3.
    if (!co_await sender.send(std::move(command))) continue;
    ++reached;
    LOG_DEBUG(kLog, "[session] broadcast_mcp_toggle: sent to run_id={}, server={}, enabled={}", run_id, server_name,
              enabled);
  }
  LOG_DEBUG(kLog, "[session] broadcast_mcp_toggle: sent to {}/{} sessions", reached, snapshot.size());
  co_return reached;
}

// The loop runs in the actor; this call only hands over its settings and waits for the status. The
// iteration limit and the optional promise are passed on without a check here.
Task<Status> start_repeat_loop(SessionMap& sessions, std::string run_id, std::string prompt, uint32_t max_iterations,
                              std::optional<std::string> completion_promise) {
  // The log uses the registered command name, start_ralph_loop, which differs from the function's
  // name.
  LOG_DEBUG(kLog, "[session] start_ralph_loop: run_id={}, prompt_len={}, max_iterations={}, promise={}", run_id,
            prompt.size(), max_iterations, debug_optional(completion_promise));
  auto sender = co_await get_session_handle(sessions, run_id);
  if (!sender) co_return sender.err();
  auto channel = make_oneshot<Status>();
  ActorCommand command =
      actor_cmd::StartRepeatLoop{std::move(prompt), max_iterations, std::move(completion_promise), std::move(channel.first)};
  co_return co_await await_actor<Status>(std::move(*sender), std::move(command), std::move(channel.second));
}

// Needs a live session, so cancelling on a run without one is an error. The result tells the
// iteration and whether the cancel was immediate, both as the actor reports them.
Task<Result<RepeatLoopCancelResult>> cancel_repeat_loop(SessionMap& sessions, std::string run_id) {
  LOG_DEBUG(kLog, "[session] cancel_ralph_loop: run_id={}", run_id);
  auto sender = co_await get_session_handle(sessions, run_id);
  if (!sender) co_return sender.err();
  auto channel = make_oneshot<Result<RepeatLoopCancelResult>>();
  ActorCommand command = actor_cmd::CancelRepeatLoop{std::move(channel.first)};
  co_return co_await await_actor<Result<RepeatLoopCancelResult>>(std::move(*sender), std::move(command),
                                                             std::move(channel.second));
}

}  // namespace cmd

namespace {

Task<Result<OJson>> send_session_message_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<cmd::SendSessionMessageArgs>(args);
  if (!a) co_return a.err();
  // Skills may be left out of the arguments; the command then gets an empty list.
  auto skills = std::move(a->skills).value_or(std::vector<CodexSkillRef>{});
  auto sent = co_await cmd::send_session_message(state.sessions, std::move(a->run_id), std::move(a->message),
                                                 std::move(a->attachments), std::move(skills));
  if (!sent) co_return sent.err();
  co_return OJson(nullptr);
}

// Passes no closed_text, so the default from the declaration applies, while the browser handler
// gives its own.
Task<Result<OJson>> send_session_control_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<cmd::SendSessionControlArgs>(args);
  if (!a) co_return a.err();
  auto response = co_await cmd::send_session_control(state.sessions, std::move(a->run_id), std::move(a->subtype),
                                                     std::move(a->params));
  if (!response) co_return response.err();
  // The response is an arbitrary JSON value of the sorted kind, so it is converted through its
  // text form into the reply type.
  co_return as_reply(*response);
}

// Has no error of its own once the arguments are read: with no live session the reply is 0.
Task<Result<OJson>> broadcast_mcp_toggle_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<cmd::BroadcastMcpToggleArgs>(args);
  if (!a) co_return a.err();
  auto reached = co_await cmd::broadcast_mcp_toggle(state.sessions, std::move(a->server_name), a->enabled);
  co_return OJson(reached);
}

Task<Result<OJson>> start_repeat_loop_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<cmd::StartRepeatLoopArgs>(args);
  if (!a) co_return a.err();
  auto started = co_await cmd::start_repeat_loop(state.sessions, std::move(a->run_id), std::move(a->prompt),
                                                a->max_iterations, std::move(a->completion_promise));
  if (!started) co_return started.err();
  co_return OJson(nullptr);
}

// The run id is the only argument, so the shared record for a single id is enough.
Task<Result<OJson>> cancel_repeat_loop_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<RunIdArgs>(args);
  if (!a) co_return a.err();
  auto cancelled = co_await cmd::cancel_repeat_loop(state.sessions, std::move(a->run_id));
  if (!cancelled) co_return cancelled.err();
  // The same two members as in the browser reply below, built here in the desktop reply type.
  OJson out = OJson::object();
  out["iteration"] = cancelled->iteration;
  out["immediate"] = cancelled->immediate;
  co_return out;
}

Task<Result<Json>> send_session_message_method(const WsParams& params, WebAppState& app) {
  // Files that cannot be sent as given fail the call: the message never goes out without them.
  auto a = read_args<cmd::SendSessionMessageArgs>(params);
  if (!a) co_return a.err();
  auto skills = std::move(a->skills).value_or(std::vector<CodexSkillRef>{});
  // Has to come before the call, which moves the run id, message and attachments out of the
  // record.
  LOG_DEBUG(kBrowserCallLog, "[dispatch] send_session_message: run_id={}, msg_len={}, attachments={}", a->run_id,
            a->message.size(), a->attachments.size());
  auto call = cmd::send_session_message(*app.context.sessions, std::move(a->run_id), std::move(a->message),
                                        std::move(a->attachments), std::move(skills));
  auto sent = co_await std::move(call);
  co_return true_or_error(sent);
}

// The check below and the command both build the request with build_control_request from the same
// subtype and params, so what is checked is what is sent. Building it differently in either place
// would break that match, and the check must run before the arguments are moved away.
Task<Result<Json>> send_session_control_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<cmd::SendSessionControlArgs>(params);
  if (!a) co_return a.err();
  LOG_DEBUG(kBrowserCallLog, "[dispatch] send_session_control: run_id={}, subtype={}", a->run_id, a->subtype);
  // Checked as the agent would receive it: a "subtype" among the params replaces the argument.
  if (auto allowed = check_browser_control_request(build_control_request(a->subtype, a->params)); !allowed)
    co_return allowed.err();
  auto call = cmd::send_session_control(*app.context.sessions, std::move(a->run_id), std::move(a->subtype),
                                        std::move(a->params), "Control response channel closed");
  // Only the agent's control response is timed (inside the command); the actor's answer is awaited.
  auto response = co_await std::move(call);
  co_return response;
}

// The repeat loop and the MCP switch of every live session: a signed-in browser owns these sessions as
// the desktop page does.
Task<Result<Json>> start_repeat_loop_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<cmd::StartRepeatLoopArgs>(params);
  if (!a) co_return a.err();
  LOG_DEBUG(kBrowserCallLog, "[dispatch] start_ralph_loop: run_id={}, max_iterations={}", a->run_id, a->max_iterations);
  auto call = cmd::start_repeat_loop(*app.context.sessions, std::move(a->run_id), std::move(a->prompt),
                                    a->max_iterations, std::move(a->completion_promise));
  auto started = co_await std::move(call);
  if (!started) co_return started.err();
  // Replies with null, as the desktop handler does, and not through true_or_error like the message
  // call above.
  co_return Json(nullptr);
}

Task<Result<Json>> cancel_repeat_loop_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<RunIdArgs>(params);
  if (!a) co_return a.err();
  LOG_DEBUG(kBrowserCallLog, "[dispatch] cancel_ralph_loop: run_id={}", a->run_id);
  auto call = cmd::cancel_repeat_loop(*app.context.sessions, std::move(a->run_id));
  auto cancelled = co_await std::move(call);
  if (!cancelled) co_return cancelled.err();
  // Both values come from the actor's cancel result, which is read only after the error check
  // above.
  co_return Json{{"immediate", cancelled->immediate}, {"iteration", cancelled->iteration}};
}

// The count goes back as a plain number, and as on the desktop route sessions that could not be
// reached lower it without failing the call.
Task<Result<Json>> broadcast_mcp_toggle_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<cmd::BroadcastMcpToggleArgs>(params);
  if (!a) co_return a.err();
  auto reached = co_await cmd::broadcast_mcp_toggle(*app.context.sessions, std::move(a->server_name), a->enabled);
  co_return Json(reached);
}

// The last two rows are registered under names that differ from their handlers' names. Callers use
// the quoted names, so renaming a function must leave these strings alone.
constexpr CommandSpec kSessionRequestCommands[] = {
    task_command<cmd::SendSessionMessageArgs>("send_session_message", send_session_message_command, send_session_message_method),
    task_command<cmd::SendSessionControlArgs>("send_session_control", send_session_control_command, send_session_control_method),
    task_command<cmd::BroadcastMcpToggleArgs>("broadcast_mcp_toggle", broadcast_mcp_toggle_command, broadcast_mcp_toggle_method),
    task_command<cmd::StartRepeatLoopArgs>("start_ralph_loop", start_repeat_loop_command, start_repeat_loop_method),
    task_command<RunIdArgs>("cancel_ralph_loop", cancel_repeat_loop_command, cancel_repeat_loop_method),
};

}  // namespace

// The table has static storage, so the registry may keep the span without copying the rows.
std::span<const CommandSpec> session_request_commands() { return kSessionRequestCommands; }

}  // namespace qd
