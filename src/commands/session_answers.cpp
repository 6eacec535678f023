/*
 * Carries a user's answer to a waiting prompt from the desktop command or browser call to the
 * actor of the run that asked. A handler reads its argument record and calls the matching function
 * in cmd, which looks up the run's command sender, shapes the answer as JSON, and passes both to
 * deliver with a oneshot channel. The sending half travels inside the actor command and the
 * receiving half is awaited, so a call finishes with the actor's own status. The desktop and
 * browser handlers share the cmd functions and differ in how they get the session map and form the
 * reply.
 */
#include "commands/session_answers.hpp"

#include "commands/app_state.hpp"
#include "commands/blocking_calls.hpp"
#include "commands/command_table.hpp"
#include "commands/session.hpp"
#include "util/log.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

// The fork and request commands log under this same name, so the bracketed function name in a
// message tells them apart.
constexpr const char* kLog = "commands::session";

// An answer command's actor request: the run's sender, the command around the reply, the reply.
template <class Command>
Task<Status> deliver(ActorCommandSender sender, Command command, OneshotReceiver<Status> answer) {
  // The concrete command becomes an ActorCommand in a named local before the co_await, which keeps
  // the conversion out of the awaiting expression.
  ActorCommand request = std::move(command);
  co_return co_await await_actor<Status>(std::move(sender), std::move(request), std::move(answer));
}

}  // namespace

// Each branch reads only its own inputs: an allow ignores the deny message and the interrupt flag,
// and a deny ignores the updated permissions and input.
Json build_permission_answer(const std::string& behavior, const std::optional<Json>& updated_permissions,
                             const std::optional<Json>& updated_input, const std::optional<std::string>& deny_message,
                             std::optional<bool> interrupt) {
  // The match is exact, so "Allow" or an empty string falls through to the deny below. An unknown
  // behavior can therefore never grant a tool.
  if (behavior == "allow") {
    Json answer = {{"behavior", "allow"}, {"updatedInput", updated_input ? *updated_input : Json::object()}};
    // An empty list is left out just like an absent one: "allow" with [] and no input gives
    // {"behavior":"allow","updatedInput":{}}.
    if (updated_permissions && !updated_permissions->empty()) answer["updatedPermissions"] = *updated_permissions;
    return answer;
  }
  // Only an absent message gets the default text; a message given as an empty string is passed on
  // empty.
  Json answer = {{"behavior", "deny"}, {"message", deny_message ? *deny_message : "User denied permission"}};
  // An explicit false and an absent flag give the same answer, with no "interrupt" member at all.
  if (interrupt.value_or(false)) answer["interrupt"] = true;
  return answer;
}

// The decision is passed on unchecked, whatever its text. With "deny" and an input of {"x":1} the
// result is just {"decision":"deny"}, because the input is dropped.
Json build_hook_answer(const std::string& decision, const std::optional<Json>& updated_input) {
  Json answer = {{"decision", decision}};
  if (decision == "allow" && updated_input) answer["updatedInput"] = *updated_input;
  return answer;
}

// Unlike the permission and hook builders this one can fail, so callers must check the result
// before using it.
Result<Json> build_elicitation_answer(const std::string& action, const std::optional<Json>& content) {
  if (action == "accept") {
    // Absent content becomes an empty object below, but content that is present and not an object,
    // including a JSON null, is an error.
    if (content && !content->is_object()) return Err{"content must be a JSON object for accept"};
    return Json{{"action", "accept"}, {"content", content ? *content : Json::object()}};
  }
  // Content is ignored for these two actions, so even a malformed one does not make them fail.
  if (action == "decline" || action == "cancel") return Json{{"action", action}};
  return errf("Invalid elicitation action: {}", action);
}

// Only the outer shape is checked. An empty object passes, and neither the question ids nor the
// values under them are examined.
Result<Json> build_user_input_answer(const Json& answers) {
  if (!answers.is_object()) return Err{"answers must be a JSON object keyed by question id"};
  return Json{{"answers", answers}};
}

namespace cmd {

// Fails before anything is sent when the run has no session handle. Otherwise the result is what
// the actor puts into the oneshot, or the error of the failed exchange.
Task<Status> respond_permission(SessionMap& sessions, std::string run_id, std::string request_id,
                                PermissionAnswer answer) {
  // Inputs and the deny message are logged only as present or not. The permission count is 0 both
  // for an absent and for an empty list.
  LOG_DEBUG(kLog,
            "[session] respond_permission: run_id={}, req_id={}, behavior={}, updated_perms={}, has_updated_input={}, "
            "has_deny_message={}, interrupt={}",
            run_id, request_id, answer.behavior, answer.updated_permissions ? answer.updated_permissions->size() : 0,
            answer.updated_input.has_value(), answer.deny_message.has_value(),
            answer.interrupt ? fmt::format("Some({})", *answer.interrupt) : std::string("None"));
  auto sender = co_await get_session_handle(sessions, run_id);
  if (!sender) co_return sender.err();
  // Building after the lookup is fine here because this builder cannot fail; the elicitation and
  // user input answers are built first because theirs can.
  Json response = build_permission_answer(answer.behavior, answer.updated_permissions, answer.updated_input,
                                          answer.deny_message, answer.interrupt);
  auto channel = make_oneshot<Status>();
  // The request id is copied, not moved, because the log line after the delivery still prints it.
  actor_cmd::RespondPermission command{request_id, std::move(response), std::move(channel.first)};
  auto delivered = co_await deliver(std::move(*sender), std::move(command), std::move(channel.second));
  if (delivered) LOG_DEBUG(kLog, "[session] respond_permission: delivered req_id={}", request_id);
  co_return delivered;
}

// Works like respond_permission, with the answer built directly inside the actor command.
Task<Status> respond_hook_callback(SessionMap& sessions, std::string run_id, std::string request_id,
                                   std::string decision, std::optional<Json> updated_input) {
  LOG_DEBUG(kLog, "[session] respond_hook_callback: run_id={}, req_id={}, decision={}, has_updated_input={}", run_id,
            request_id, decision, updated_input.has_value());
  auto sender = co_await get_session_handle(sessions, run_id);
  if (!sender) co_return sender.err();
  auto channel = make_oneshot<Status>();
  actor_cmd::RespondHookCallback command{request_id, build_hook_answer(decision, updated_input),
                                         std::move(channel.first)};
  auto delivered = co_await deliver(std::move(*sender), std::move(command), std::move(channel.second));
  if (delivered) LOG_DEBUG(kLog, "[session] respond_hook_callback: delivered req_id={}", request_id);
  co_return delivered;
}

// Validates before it looks up the session, so a bad action is reported as such even when the run
// has no live session, and the actor never sees it.
Task<Status> respond_elicitation(SessionMap& sessions, std::string run_id, std::string request_id, std::string action,
                                 std::optional<Json> content) {
  LOG_DEBUG(kLog, "[session] respond_elicitation: run_id={}, req_id={}, action={}", run_id, request_id, action);
  auto response = build_elicitation_answer(action, content);
  if (!response) co_return response.err();
  auto sender = co_await get_session_handle(sessions, run_id);
  if (!sender) co_return sender.err();
  auto channel = make_oneshot<Status>();
  actor_cmd::RespondElicitation command{request_id, std::move(*response), std::move(channel.first)};
  auto delivered = co_await deliver(std::move(*sender), std::move(command), std::move(channel.second));
  if (delivered) LOG_DEBUG(kLog, "[session] respond_elicitation: delivered req_id={}", request_id);
  co_return delivered;
}

// Takes the same order as respond_elicitation: the shape of the answers is checked first, and a
// failure returns without touching the session map.
Task<Status> respond_user_input(SessionMap& sessions, std::string run_id, std::string request_id, Json answers) {
  LOG_DEBUG(kLog, "[session] respond_user_input: run_id={}, req_id={}", run_id, request_id);
  auto response = build_user_input_answer(answers);
  if (!response) co_return response.err();
  auto sender = co_await get_session_handle(sessions, run_id);
  if (!sender) co_return sender.err();
  auto channel = make_oneshot<Status>();
  actor_cmd::RespondUserInput command{request_id, std::move(*response), std::move(channel.first)};
  auto delivered = co_await deliver(std::move(*sender), std::move(command), std::move(channel.second));
  if (delivered) LOG_DEBUG(kLog, "[session] respond_user_input: delivered req_id={}", request_id);
  co_return delivered;
}

// Carries no answer, only the request id. The actor's status is returned as it comes, without a
// log line for success.
Task<Status> cancel_control_request(SessionMap& sessions, std::string run_id, std::string request_id) {
  LOG_DEBUG(kLog, "[session] cancel_control_request: run_id={}, req_id={}", run_id, request_id);
  auto sender = co_await get_session_handle(sessions, run_id);
  if (!sender) co_return sender.err();
  auto channel = make_oneshot<Status>();
  actor_cmd::CancelControlRequest command{request_id, std::move(channel.first)};
  co_return co_await deliver(std::move(*sender), std::move(command), std::move(channel.second));
}

}  // namespace cmd

namespace {

// Arguments that cannot be read end the call before any session is looked up. Success has nothing
// to report, so the reply is a JSON null, as in the other desktop handlers here.
Task<Result<OJson>> respond_permission_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<cmd::RespondPermissionArgs>(args);
  if (!a) co_return a.err();
  auto done = co_await cmd::respond_permission(state.sessions, std::move(a->run_id), std::move(a->request_id),
                                               std::move(a->answer));
  if (!done) co_return done.err();
  co_return OJson(nullptr);
}

Task<Result<OJson>> respond_hook_callback_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<cmd::RespondHookCallbackArgs>(args);
  if (!a) co_return a.err();
  auto done = co_await cmd::respond_hook_callback(state.sessions, std::move(a->run_id), std::move(a->request_id),
                                                  std::move(a->decision), std::move(a->updated_input));
  if (!done) co_return done.err();
  co_return OJson(nullptr);
}

// An invalid action or content is not caught while reading the arguments but comes back as the
// error of cmd::respond_elicitation.
Task<Result<OJson>> respond_elicitation_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<cmd::RespondElicitationArgs>(args);
  if (!a) co_return a.err();
  auto done = co_await cmd::respond_elicitation(state.sessions, std::move(a->run_id), std::move(a->request_id),
                                                std::move(a->action), std::move(a->content));
  if (!done) co_return done.err();
  co_return OJson(nullptr);
}

Task<Result<OJson>> respond_user_input_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<cmd::RespondUserInputArgs>(args);
  if (!a) co_return a.err();
  auto done = co_await cmd::respond_user_input(state.sessions, std::move(a->run_id), std::move(a->request_id),
                                               std::move(a->answers));
  if (!done) co_return done.err();
  co_return OJson(nullptr);
}

Task<Result<OJson>> cancel_control_request_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<cmd::CancelControlRequestArgs>(args);
  if (!a) co_return a.err();
  auto done = co_await cmd::cancel_control_request(state.sessions, std::move(a->run_id), std::move(a->request_id));
  if (!done) co_return done.err();
  co_return OJson(nullptr);
}

// The browser route takes the same argument record as the desktop one but leaves the form of the
// reply to true_or_error.
Task<Result<Json>> respond_permission_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<cmd::RespondPermissionArgs>(params);
  if (!a) co_return a.err();
  // The log must stay ahead of the call, since the moves below empty the strings of the argument
  // record.
  LOG_DEBUG(kBrowserCallLog, "[dispatch] respond_permission: run_id={}, req_id={}, behavior={}", a->run_id, a->request_id,
            a->answer.behavior);
  // The task is held in a named local and then awaited. The strings are moved into its by-value
  // parameters, but the session map is passed by reference and must outlive the call.
  auto call = cmd::respond_permission(*app.context.sessions, std::move(a->run_id), std::move(a->request_id),
                                      std::move(a->answer));
  auto done = co_await std::move(call);
  co_return true_or_error(done);
}

Task<Result<Json>> respond_hook_callback_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<cmd::RespondHookCallbackArgs>(params);
  if (!a) co_return a.err();
  LOG_DEBUG(kBrowserCallLog, "[dispatch] respond_hook_callback: run_id={}, req_id={}, decision={}, has_updated_input={}",
            a->run_id, a->request_id, a->decision, a->updated_input.has_value());
  auto call = cmd::respond_hook_callback(*app.context.sessions, std::move(a->run_id), std::move(a->request_id),
                                         std::move(a->decision), std::move(a->updated_input));
  auto done = co_await std::move(call);
  co_return true_or_error(done);
}

// Withdraws a prompt rather than answering it, yet follows the same path as the answers: read,
// log, call, reply.
Task<Result<Json>> cancel_control_request_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<cmd::CancelControlRequestArgs>(params);
  if (!a) co_return a.err();
  LOG_DEBUG(kBrowserCallLog, "[dispatch] cancel_control_request: run_id={}, req_id={}", a->run_id, a->request_id);
  auto call = cmd::cancel_control_request(*app.context.sessions, std::move(a->run_id), std::move(a->request_id));
  auto done = co_await std::move(call);
  co_return true_or_error(done);
}

Task<Result<Json>> respond_elicitation_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<cmd::RespondElicitationArgs>(params);
  if (!a) co_return a.err();
  LOG_DEBUG(kBrowserCallLog, "[dispatch] respond_elicitation: run_id={}, req_id={}, action={}", a->run_id, a->request_id,
            a->action);
  auto call = cmd::respond_elicitation(*app.context.sessions, std::move(a->run_id), std::move(a->request_id),
                                       std::move(a->action), std::move(a->content));
  auto done = co_await std::move(call);
  co_return true_or_error(done);
}

// Only the ids are logged; the answers themselves stay out of the log.
Task<Result<Json>> respond_user_input_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<cmd::RespondUserInputArgs>(params);
  if (!a) co_return a.err();
  LOG_DEBUG(kBrowserCallLog, "[dispatch] respond_user_input: run_id={}, req_id={}", a->run_id, a->request_id);
  auto call = cmd::respond_user_input(*app.context.sessions, std::move(a->run_id), std::move(a->request_id),
                                      std::move(a->answers));
  auto done = co_await std::move(call);
  co_return true_or_error(done);
}

// Each row ties a public command name to its argument record, its desktop handler and its browser
// handler, in that order. The record must be the one both handlers read.
constexpr CommandSpec kSessionAnswerCommands[] = {
    task_command<cmd::RespondPermissionArgs>("respond_permission", respond_permission_command, respond_permission_method),
    task_command<cmd::RespondHookCallbackArgs>("respond_hook_callback", respond_hook_callback_command, respond_hook_callback_method),
    task_command<cmd::RespondElicitationArgs>("respond_elicitation", respond_elicitation_command, respond_elicitation_method),
    task_command<cmd::RespondUserInputArgs>("respond_user_input", respond_user_input_command, respond_user_input_method),
    task_command<cmd::CancelControlRequestArgs>("cancel_control_request", cancel_control_request_command, cancel_control_request_method),
};

}  // namespace

// The span points at a table with static storage, so it stays valid for the whole run of the
// program.
std::span<const CommandSpec> session_answer_commands() { return kSessionAnswerCommands; }

}  // namespace qd
