#pragma once
// Client side of the Codex app-server protocol (JSON-RPC 2.0, one JSON text per line): the state of
// one session, the request frames the system sends, and the translation of what the server sends
// into bus events. Nothing here does I/O: lines go in, events and frames to write come out, and the
// clock reading is an argument, so the session actor owns the process and the time.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/codex/codex_approvals.hpp"
#include "storage/turn_input.hpp"
#include "storage/bus_event.hpp"
#include "util/json.hpp"

namespace qd {

// An agentMessage item that has started and not completed yet, with the text streamed so far; the
// server leaves such items open when a turn is interrupted or steered.
struct CodexOpenMessage {
  std::string item_id;
  std::string thread_id;  // empty for items without a thread id
  std::optional<std::string> parent_tool_use_id;
  std::string text;
};

// Protocol state of one app-server connection, owned by the session actor.
struct CodexAppServerState {
  std::vector<std::string> known_turn_ids{};
  std::vector<std::string> writable_roots{};
  std::optional<std::string> thread_id{};
  std::optional<std::string> active_turn_id{};
  std::optional<std::string> approval_policy{};
  std::optional<std::string> sandbox_mode{};
  std::optional<std::string> model{};
  std::optional<std::string> effort{};
  std::map<std::string, CodexPendingRequest> pending_interactive{};
  std::map<uint64_t, std::string> pending_control_requests{};
  std::map<uint64_t, std::string> pending_thread_reads{};
  // A resumed thread comes without its turns: they are listed once it is ready, so that a rewind can
  // still reach the turns of earlier sessions. The ids of the list requests on their way.
  bool list_turns_when_ready = false;
  std::set<uint64_t> pending_turn_lists{};
  size_t listed_turns = 0;  // how many of `known_turn_ids`, from the front, came from those lists
  std::set<std::string> identity_requested{};
  std::map<std::string, std::string> subagent_parents{};
  InteractiveBuffer buffer{};
  uint64_t next_request_id = 3;
  bool thread_ready = false;
  bool turn_settings_pending = true;
  // The message of the last final "error" of the main thread's turn: the server reports a failed
  // turn as that notification followed by "turn/completed" with status "failed".
  std::optional<std::string> last_turn_error{};
  std::vector<CodexOpenMessage> open_messages{};
  // The shown input of tool items that started and have not completed, by item id: the server's
  // approval request names only the item, and the prompt shows what the item does.
  std::map<std::string, Json> item_inputs{};
  // When the server last said its skills changed: the notices of one burst of changes are shown once.
  std::optional<CodexInstant> last_skills_change{};
};

// What a message says about the main thread's turn.
enum class TurnSignalKind { None, Started, Completed, Failed, Interrupted };
struct TurnSignal {
  TurnSignalKind kind = TurnSignalKind::None;
  std::optional<std::string> message;  // the failure's text, for Failed
};

// Everything one incoming line produces for the session actor.
struct CodexEffects {
  std::vector<BusEvent> events;
  std::vector<std::pair<std::string, InteractiveRequestKind>> new_interactive;
  // Prompts the server gave up on (their turn ended): an answer to them is refused from now on.
  std::vector<std::string> withdrawn_interactive;
  std::vector<Json> frames;
  std::optional<std::string> confirmed_thread_id;
  std::optional<std::pair<std::string, Json>> control_response;
  TurnSignal turn_signal;
  // The server's message when it answered "initialize" or the thread request with an error.
  std::optional<std::string> handshake_error;
};

// Turn settings chosen by the user during the session; they win over the initial ones.
struct CodexTurnOverrides {
  std::optional<std::string> approval_policy;
  std::optional<std::string> sandbox_mode;
  std::optional<std::string> model;
  std::optional<std::string> effort;
};

struct AdapterSettings;

// ---- Session start ------------------------------------------------------------------------------

// Client identity sent in "initialize".
inline constexpr const char* kCodexClientName = "da-deva";
inline constexpr const char* kCodexClientVersion = "0.2.9";
inline constexpr const char* kCodexClientTitle = "Vq Ziva";

// The state of a new app-server connection: the first turn carries the settings' approval policy,
// sandbox mode, model (the Codex provider's own model when it names one) and effort; the handshake used
// request ids 1 and 2.
CodexAppServerState initial_codex_state(const AdapterSettings& settings);
// "initialize" (id 1), then "thread/resume" of `resume_thread` (without its turns) or a "thread/start" in
// `cwd` with the state's policy, sandbox and model and the custom provider's id (id 2).
std::vector<Json> codex_handshake_frames(const CodexAppServerState& state, const AdapterSettings& settings,
                                         const std::string& cwd, const std::optional<std::string>& resume_thread);

// ---- Frames -------------------------------------------------------------------------------------

// One frame as the line written to the app server: compact JSON, keys sorted, then a line feed.
std::string codex_frame_line(const Json& frame);
// {"jsonrpc":"2.0","id":id,"method":method,"params":params}.
Json jsonrpc_request(uint64_t id, std::string_view method, Json params);
// {"jsonrpc":"2.0","id":id,"error":{"code":code,"message":message}}.
Json jsonrpc_error_reply(const Json& id, int code, std::string_view message);
// The "id" member of an object when it is a string.
std::optional<std::string> json_id_field(const Json& value);

// "turn/interrupt" for the active turn, or nothing (logged) before the thread or between turns.
std::vector<Json> frame_interrupt(CodexAppServerState& state);
// "turn/steer" with one text input for the active turn, or nothing under the same guards.
std::vector<Json> frame_steer(CodexAppServerState& state, std::string_view text);
// A request on the session's thread whose response goes to the waiting control request.
std::vector<Json> frame_thread_request(CodexAppServerState& state, std::string_view control_request_id,
                                       std::string_view method, const Json& params);
// Drops the server request recorded for a control request (its write failed or nobody waits any more);
// a reply that still comes is then ignored.
void forget_codex_control_request(CodexAppServerState& state, std::string_view control_request_id);
// "thread/goal/set" with the members that are given.
std::vector<Json> frame_goal_set(CodexAppServerState& state, std::string_view control_request_id,
                                 const std::optional<std::string>& objective, const std::optional<std::string>& status,
                                 std::optional<uint64_t> token_budget);
// "thread/revert" to before the k-th most recent known turn; forgets that turn and the later ones.
std::vector<Json> frame_rewind(CodexAppServerState& state, std::string_view control_request_id, uint64_t turns);
// "turn/start" for one user turn; the initial settings travel with the first turn only.
std::vector<Json> frame_turn_start(CodexAppServerState& state, std::string_view text,
                                   const std::vector<CodexSkillRef>& skills, const std::vector<std::string>& image_paths,
                                   const CodexTurnOverrides& overrides);
// The "sandboxPolicy" object of "turn/start" for a sandbox mode.
Json codex_sandbox_policy(std::string_view sandbox_mode, const std::vector<std::string>& writable_roots);
// Answers a buffered request with error -32600 and `text`; a notification is dropped.
void send_jsonrpc_error(BufferedMessage message, std::string_view text, CodexEffects& effects);

// ---- Incoming messages --------------------------------------------------------------------------

// Lines that nest arrays and objects deeper than this are ignored: copying and writing a JSON value
// recurse once per level, and no message of the agent comes near it.
inline constexpr size_t kCodexMaxJsonDepth = 512;

// Entry point for one line of the app server's output: classifies it as response, notification or
// server request and fills the effects. Server requests the system does not handle are answered at
// once with a "method not found" error, since the server would otherwise wait for ever.
void handle_codex_line(CodexAppServerState& state, std::string_view run_id, std::string_view line, CodexInstant now,
                       CodexEffects& effects);
// One notification (params is null when absent), routed by its thread.
void handle_codex_notification(CodexAppServerState& state, std::string_view run_id, std::string_view method,
                               const Json& params, CodexInstant now, CodexEffects& effects);

// ---- Items --------------------------------------------------------------------------------------

enum class CodexItemKind { None, Command, FileChange, WebSearch, McpToolCall, CollabToolCall };
// Kind of an item type, camelCase or snake_case.
CodexItemKind codex_item_kind(std::string_view type);
// "error" for "declined" and "failed", "success" otherwise (also when absent).
std::string codex_item_result_status(const std::optional<std::string>& status);
// Tool name of an item in the app-server mapping, when it has one.
std::optional<std::string> codex_item_tool_name(const Json& item);
// The shown input of a tool item: its "command", and for file changes the "changes" (with the one
// file's "file_path" when a single file changes).
Json codex_item_input(const Json& item);
// Adds to a prompt's input what the started item showed and the request itself does not carry.
void add_item_input(const CodexAppServerState& state, std::string_view item_id, Json& input);
// The tool start of an "item/started" item, when the item is shown as a tool.
std::optional<BusEvent> codex_item_started(std::string_view run_id, const Json& item,
                                           const std::optional<std::string>& parent);
// The result of an "item/completed" item (zero or one event).
void codex_item_completed(std::string_view run_id, const Json& item, const std::optional<std::string>& parent,
                          CodexEffects& effects);
// Learns sub-agent threads from spawning items: records their parent, replays what they said before,
// and asks the server once per thread who they are ("thread/read").
void codex_subagent_identity(CodexAppServerState& state, std::string_view run_id, const Json& item,
                             const std::optional<std::string>& parent, CodexInstant now, CodexEffects& effects);
// Payload of the "Agent" tool for a subAgentActivity item.
Json codex_collab_activity(const Json& item, bool finished);
// Payload of the "Agent" tool for a collabAgentToolCall item.
Json codex_agents_states(const Json& item);
// One element of "agents" from an agentsStates member.
Json codex_subagent_status(std::string_view thread_id, const Json& state);

}  // namespace qd
