#pragma once
// The user's answers to the prompts a live session's agent waits on (a tool permission, a hook review,
// an MCP elicitation, a question), and the withdrawal of a pending prompt. Each command builds the
// answer object and hands it with the request id to the run's actor, which delivers it in the agent's
// own protocol and records the outcome.
#include <optional>
#include <span>
#include <string>

#include "agent/session/session_handle.hpp"
#include "commands/arg_source.hpp"
#include "commands/registry.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace qd {

// Only "allow" allows: {"behavior":"allow","updatedInput":…(an empty object when not given),
// "updatedPermissions":… (when given and not empty)}; anything else denies: {"behavior":"deny",
// "message":… ("User denied permission" when not given),"interrupt":true (only when asked for)}.
Json build_permission_answer(const std::string& behavior, const std::optional<Json>& updated_permissions,
                             const std::optional<Json>& updated_input, const std::optional<std::string>& deny_message,
                             std::optional<bool> interrupt);
// {"decision":…}, with "updatedInput" only when the decision is "allow" and an input is given.
Json build_hook_answer(const std::string& decision, const std::optional<Json>& updated_input);
// {"action":"accept","content":{…}}, {"action":"decline"} or {"action":"cancel"}. Fails with
// "Invalid elicitation action: {}" or "content must be a JSON object for accept".
Result<Json> build_elicitation_answer(const std::string& action, const std::optional<Json>& content);
// {"answers":{…}}; fails with "answers must be a JSON object keyed by question id".
Result<Json> build_user_input_answer(const Json& answers);

namespace cmd {

struct PermissionAnswer {
  std::string behavior{};
  std::optional<Json> updated_permissions{};  // a list
  std::optional<Json> updated_input{};
  std::optional<std::string> deny_message{};
  std::optional<bool> interrupt{};
};

// The commands' argument records.
struct RespondPermissionArgs {
  std::string run_id;
  std::string request_id;
  PermissionAnswer answer;
  template <class V>
  void visit(V& v) {
    v.text("run_id", run_id);
    v.text("request_id", request_id);
    v.text("behavior", answer.behavior);
    v.value("updated_permissions", answer.updated_permissions, ValueRule::List);
    v.value("updated_input", answer.updated_input);
    v.text("deny_message", answer.deny_message);
    v.flag("interrupt", answer.interrupt);
  }
};
struct RespondHookCallbackArgs {
  std::string run_id;
  std::string request_id;
  std::string decision;
  std::optional<Json> updated_input;
  template <class V>
  void visit(V& v) {
    v.text("run_id", run_id);
    v.text("request_id", request_id);
    v.text("decision", decision);
    v.value("updated_input", updated_input);
  }
};
struct RespondElicitationArgs {
  std::string run_id;
  std::string request_id;
  std::string action;
  std::optional<Json> content;
  template <class V>
  void visit(V& v) {
    v.text("run_id", run_id);
    v.text("request_id", request_id);
    v.text("action", action);
    v.value("content", content);
  }
};
struct RespondUserInputArgs {
  std::string run_id;
  std::string request_id;
  Json answers;
  template <class V>
  void visit(V& v) {
    v.text("run_id", run_id);
    v.text("request_id", request_id);
    v.value("answers", answers);
  }
};
struct CancelControlRequestArgs {
  std::string run_id;
  std::string request_id;
  template <class V>
  void visit(V& v) {
    v.text("run_id", run_id);
    v.text("request_id", request_id);
  }
};

Task<Status> respond_permission(SessionMap& sessions, std::string run_id, std::string request_id,
                                PermissionAnswer answer);
Task<Status> respond_hook_callback(SessionMap& sessions, std::string run_id, std::string request_id,
                                   std::string decision, std::optional<Json> updated_input);
Task<Status> respond_elicitation(SessionMap& sessions, std::string run_id, std::string request_id, std::string action,
                                 std::optional<Json> content);
Task<Status> respond_user_input(SessionMap& sessions, std::string run_id, std::string request_id, Json answers);
Task<Status> cancel_control_request(SessionMap& sessions, std::string run_id, std::string request_id);

}  // namespace cmd

// The five commands above for the command registry.
std::span<const CommandSpec> session_answer_commands();

}  // namespace qd
