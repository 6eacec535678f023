#pragma once
// The live-session commands: starting a session, stopping one, and the restart that allows a tool
// permanently (the launching itself is agent/session/session_launch). Every command that starts or
// ends a run's agent holds the run's spawn lock throughout.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/session/session_launch.hpp"
#include "commands/arg_source.hpp"
#include "commands/registry.hpp"
#include "storage/turn_input.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace qd {

struct AppState;

// The session objects of the application.
SessionContext session_context(AppState& state);

namespace cmd {

struct StartSessionArgs {
  std::string run_id{};
  std::optional<SessionMode> mode{};
  std::optional<std::string> session_id{};
  std::optional<std::string> initial_message{};
  std::vector<AttachmentData> attachments{};
  std::optional<std::string> platform_id{};
  std::optional<std::string> permission_mode_override{};
  template <class V>
  void visit(V& v) {
    v.text("run_id", run_id);
    v.choice("mode", mode, parse_session_mode);
    v.text("session_id", session_id);
    v.text("initial_message", initial_message);
    v.attachments("attachments", attachments);
    v.text("platform_id", platform_id);
    v.text("permission_mode_override", permission_mode_override);
  }
};
struct ApproveSessionToolArgs {
  std::string run_id;
  std::string tool_name;
  template <class V>
  void visit(V& v) {
    v.text("run_id", run_id);
    v.text("tool_name", tool_name);
  }
};

// Starts the run's agent and its session actor and hands over the first message. In a folder whose own
// agent configuration the user has not answered for, nothing starts and nothing of the run changes:
// `trust_ask` (when given) receives what to ask (folder_trust_reply), else the start fails with
// folder_trust_needed_error.
Task<Status> start_session(SessionContext ctx, StartSessionArgs args, std::optional<Json>* trust_ask = nullptr);
// Ends the run's actor and agent; a run that had one becomes stopped. Never fails.
Task<void> stop_session(SessionContext ctx, std::string run_id);
// Allows `tool_name` for the run's agent for good, restarts the session so the allowance takes effect
// and asks the agent to retry.
Task<Status> approve_session_tool(SessionContext ctx, std::string run_id, std::string tool_name);

}  // namespace cmd

// start_session, stop_session and approve_session_tool for the command registry.
std::span<const CommandSpec> session_commands();

}  // namespace qd
