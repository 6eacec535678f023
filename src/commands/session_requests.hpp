#pragma once
// Commands that talk to a run's live session through its actor: a further message, a control request
// whose response is returned, the MCP switch told to every session, and the repeat-until-done loop.
// None of them touches the agent process or takes the run's spawn lock.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/session/session_handle.hpp"
#include "storage/turn_input.hpp"
#include "commands/arg_source.hpp"
#include "commands/registry.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace qd {

// How long a command waits for the agent's control response once the actor has sent the request.
// Scaled by the time scale.
inline constexpr std::chrono::seconds kControlResponseWait{10};
// The desktop's error when the session ends before the agent answers a control request.
inline constexpr std::string_view kControlChannelClosed = "Control response channel closed (session may have ended)";

// The control request object: {"subtype": subtype} with the members of `params` copied over it when
// `params` is an object (so a "subtype" member of `params` wins); any other `params` is ignored.
Json build_control_request(const std::string& subtype, const std::optional<Json>& params);

namespace cmd {

// The commands' argument records.
struct SendSessionMessageArgs {
  std::string run_id;
  std::string message;
  std::vector<AttachmentData> attachments;
  std::optional<std::vector<CodexSkillRef>> skills;
  template <class V>
  void visit(V& v) {
    v.text("run_id", run_id);
    v.text("message", message);
    v.attachments("attachments", attachments);
    v.record("skills", skills, decode_skills);
  }
};
struct SendSessionControlArgs {
  std::string run_id;
  std::string subtype;
  std::optional<Json> params;
  template <class V>
  void visit(V& v) {
    v.text("run_id", run_id);
    v.text("subtype", subtype);
    v.value("params", params);
  }
};
struct BroadcastMcpToggleArgs {
  std::string server_name;
  bool enabled = false;
  template <class V>
  void visit(V& v) {
    v.text("server_name", server_name);
    v.flag("enabled", enabled);
  }
};
struct StartRepeatLoopArgs {
  std::string run_id;
  std::string prompt;
  uint32_t max_iterations = 0;
  std::optional<std::string> completion_promise;
  template <class V>
  void visit(V& v) {
    v.text("run_id", run_id);
    v.text("prompt", prompt);
    v.integer("max_iterations", max_iterations);
    v.text("completion_promise", completion_promise);
  }
};

Task<Status> send_session_message(SessionMap& sessions, std::string run_id, std::string message,
                                  std::vector<AttachmentData> attachments, std::vector<CodexSkillRef> skills);
// The agent's control response, or "Timeout waiting for control response" after 10 s. `closed_text` is
// the error when the session ends before the agent answers.
Task<Result<Json>> send_session_control(SessionMap& sessions, std::string run_id, std::string subtype,
                                        std::optional<Json> params,
                                        std::string closed_text = std::string(kControlChannelClosed));
// The number of live sessions told; sessions that have ended are skipped.
Task<uint64_t> broadcast_mcp_toggle(SessionMap& sessions, std::string server_name, bool enabled);
Task<Status> start_repeat_loop(SessionMap& sessions, std::string run_id, std::string prompt, uint32_t max_iterations,
                              std::optional<std::string> completion_promise);
Task<Result<RepeatLoopCancelResult>> cancel_repeat_loop(SessionMap& sessions, std::string run_id);

}  // namespace cmd

// The commands above for the command registry.
std::span<const CommandSpec> session_request_commands();

}  // namespace qd
