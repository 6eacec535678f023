// The Codex app-server items (commands, file changes, tool calls, messages, sub-agents) as bus
// events: their kind, tool name and input, their start and completion, and the collab records.
#include "agent/codex/codex_appserver.hpp"
#include "agent/codex/codex_appserver_detail.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "agent::codex_appserver";

using codex_detail::command_output;
using codex_detail::owned;

}  // namespace

// Both the camelCase and the snake_case spelling of a type land on one kind, so the code after it
// can switch on the kind instead of comparing strings. Messages, reasoning and the sub-agent types
// "subAgentActivity" and "collabAgentToolCall" give None, so the start and completion functions
// test for those two by name.
CodexItemKind codex_item_kind(std::string_view type) {
  if (type == "commandExecution" || type == "command_execution") return CodexItemKind::Command;
  if (type == "fileChange" || type == "file_change") return CodexItemKind::FileChange;
  if (type == "webSearch" || type == "web_search") return CodexItemKind::WebSearch;
  if (type == "mcpToolCall" || type == "mcp_tool_call") return CodexItemKind::McpToolCall;
  if (type == "collabToolCall" || type == "collab_tool_call") return CodexItemKind::CollabToolCall;
  return CodexItemKind::None;
}

// Only "declined" and "failed" become "error". No status at all, or another word such as
// "completed" or "inProgress", counts as "success".
std::string codex_item_result_status(const std::optional<std::string>& status) {
  return status && (*status == "declined" || *status == "failed") ? "error" : "success";
}

// An item with no string "type", or of a type that is not shown as a tool, gives nullopt, which
// the callers take as "emit nothing".
std::optional<std::string> codex_item_tool_name(const Json& item) {
  const std::string* type = json_string_member(item, "type");
  if (!type) return std::nullopt;
  switch (codex_item_kind(*type)) {
    case CodexItemKind::Command: return "Bash";
    case CodexItemKind::FileChange: return "Edit";
    case CodexItemKind::WebSearch: return "WebSearch";
    case CodexItemKind::McpToolCall:
      // Server "files" with tool "read" gives "files:read"; an item that lacks both gives
      // "mcp:tool".
      return fmt::format("{}:{}", json_string_or(item, "server", "mcp"), json_string_or(item, "tool", "tool"));
    // With no name here, neither a tool start nor a tool end is emitted for this kind.
    case CodexItemKind::CollabToolCall:
    case CodexItemKind::None: return std::nullopt;
  }
  return std::nullopt;
}

// Copies only what the item carries, so an item with neither a command nor changes gives an empty
// object, not null.
Json codex_item_input(const Json& item) {
  Json input = Json::object();
  if (const std::string* command = json_string_member(item, "command")) input["command"] = *command;
  if (const Json* changes = json_member(item, "changes"); changes && changes->is_array() && !changes->empty()) {
    input["changes"] = *changes;
    // A lone change also gives its path as "file_path". With two or more changes no single path
    // would stand for them all, so a reader has to go through "changes".
    if (changes->size() == 1)
      if (const std::string* path = json_string_member(changes->front(), "path")) input["file_path"] = *path;
  }
  return input;
}

// Fills gaps in `input` from what was remembered under the item id. A key already in `input` wins:
// with {"command":"ls"} stored and {"command":"ls -l"} passed in, "ls -l" stays. An id with
// nothing stored changes nothing.
void add_item_input(const CodexAppServerState& state, std::string_view item_id, Json& input) {
  auto it = state.item_inputs.find(owned(item_id));
  if (it == state.item_inputs.end()) return;
  for (const auto& [key, value] : it->second.items())
    if (!input.contains(key)) input[key] = value;
}

std::optional<BusEvent> codex_item_started(std::string_view run_id, const Json& item,
                                           const std::optional<std::string>& parent) {
  const std::string* type = json_string_member(item, "type");
  if (!type) return std::nullopt;
  std::string id = json_string_or(item, "id", "");
  // The two sub-agent types are handled before the name lookup, because codex_item_tool_name has
  // no name for them and their start would be dropped. Passing false marks the activity as still
  // running, so its status reads "inProgress" unless its kind is "interrupted".
  if (*type == "subAgentActivity")
    return bus::ToolStart{.run_id = owned(run_id),
                          .tool_use_id = std::move(id),
                          .tool_name = "Agent",
                          .input = codex_collab_activity(item, false),
                          .parent_tool_use_id = parent};
  if (*type == "collabAgentToolCall")
    return bus::ToolStart{.run_id = owned(run_id),
                          .tool_use_id = std::move(id),
                          .tool_name = "Agent",
                          .input = codex_agents_states(item),
                          .parent_tool_use_id = parent};
  auto name = codex_item_tool_name(item);
  if (!name) return std::nullopt;
  return bus::ToolStart{.run_id = owned(run_id),
                        .tool_use_id = std::move(id),
                        .tool_name = std::move(*name),
                        .input = codex_item_input(item),
                        .parent_tool_use_id = parent};
}

// The id is read from the item just as in codex_item_started, so a tool's end pairs with its start
// through tool_use_id. An item without a type, or of a type with no tool name and no branch of its
// own, adds nothing.
void codex_item_completed(std::string_view run_id, const Json& item, const std::optional<std::string>& parent,
                          CodexEffects& effects) {
  const std::string* type = json_string_member(item, "type");
  if (!type) return;
  std::string id = json_string_or(item, "id", "");
  if (*type == "reasoning" || *type == "userMessage") return;
  if (*type == "agentMessage") {
    effects.events.push_back(bus::MessageComplete{.run_id = owned(run_id),
                                                  .message_id = std::move(id),
                                                  .text = json_string_or(item, "text", ""),
                                                  .parent_tool_use_id = parent, .model = std::nullopt, .stop_reason = std::nullopt, .message_usage = std::nullopt});
    return;
  }
  // A compaction is neither a tool nor a message, so it is reported as a line of command output.
  if (*type == "contextCompaction") {
    command_output(run_id, "[notice] context compacted", effects);
    return;
  }
  if (*type == "subAgentActivity") {
    const std::string* kind = json_string_member(item, "kind");
    // Only an interruption ends as an error; "started" and "interacted" both end with "success".
    bool interrupted = kind && *kind == "interrupted";
    effects.events.push_back(bus::ToolEnd{.run_id = owned(run_id),
                                          .tool_use_id = std::move(id),
                                          .tool_name = "Agent",
                                          .output = Json{{"content", codex_collab_activity(item, true)}},
                                          .status = interrupted ? "error" : "success",
                                          .duration_ms = std::nullopt,
                                          .parent_tool_use_id = parent, .tool_use_result = std::nullopt});
    return;
  }
  if (*type == "collabAgentToolCall") {
    // Here only "failed" turns into "error", while codex_item_result_status, used for the ordinary
    // tools below, also counts "declined".
    const std::string* status = json_string_member(item, "status");
    effects.events.push_back(bus::ToolEnd{.run_id = owned(run_id),
                                          .tool_use_id = std::move(id),
                                          .tool_name = "Agent",
                                          .output = Json{{"content", codex_agents_states(item)}},
                                          .status = status && *status == "failed" ? "error" : "success",
                                          .duration_ms = std::nullopt,
                                          .parent_tool_use_id = parent, .tool_use_result = std::nullopt});
    return;
  }
  auto name = codex_item_tool_name(item);
  if (!name) return;
  Json content = nullptr;
  // The first key found wins, so the order matters: output under one of its three names goes
  // before "changes". With none of them the content stays null and the end is still sent, so a
  // started tool does not stay open.
  for (const char* key : {"aggregatedOutput", "aggregated_output", "output", "changes"}) {
    if (const Json* v = json_member(item, key)) {
      content = *v;
      break;
    }
  }
  effects.events.push_back(bus::ToolEnd{.run_id = owned(run_id),
                                        .tool_use_id = std::move(id),
                                        .tool_name = std::move(*name),
                                        .output = Json{{"content", std::move(content)}},
                                        .status = codex_item_result_status(json_opt_string(item, "status")),
                                        .duration_ms = std::nullopt,
                                        .parent_tool_use_id = parent, .tool_use_result = std::nullopt});
}

// Finds the threads of newly started sub-agents in an item, files each under the tool use that is
// to hold its events, and asks the server once per thread for its details. Items of other types
// leave the state and the effects untouched.
void codex_subagent_identity(CodexAppServerState& state, std::string_view run_id, const Json& item,
                             const std::optional<std::string>& parent, CodexInstant now, CodexEffects& effects) {
  const std::string* type = json_string_member(item, "type");
  if (!type) return;
  std::vector<std::string> candidates;
  if (*type == "collabAgentToolCall") {
    const std::string* tool = json_string_member(item, "tool");
    const Json* receivers = json_member(item, "receiverThreadIds");
    // Receivers count only for "spawnAgent". Another collab tool may name receivers too, but they
    // are not taken as new agents here.
    if (tool && *tool == "spawnAgent" && receivers && receivers->is_array())
      for (const Json& t : *receivers)
        if (t.is_string()) candidates.push_back(t.get<std::string>());
  } else if (*type == "subAgentActivity") {
    const std::string* kind = json_string_member(item, "kind");
    if (kind && *kind == "started")
      if (const std::string* t = json_string_member(item, "agentThreadId")) candidates.push_back(*t);
  }
  if (candidates.empty()) return;

  // A given parent goes before the item's own id, so an agent started from within a sub-agent is
  // filed under that same parent instead of opening a further level. Without one, the item's id is
  // used, which is also the tool_use_id of its "Agent" start.
  std::string parent_id = parent ? *parent : json_string_or(item, "id", "");
  for (const std::string& thread : candidates) {
    if (thread.empty()) continue;
    if (!parent_id.empty()) {
      // The link is stored before the replay, which works on the same state, so the thread's
      // parent is already known when its deferred messages are handled. With no parent id both
      // steps are skipped, but the thread is still asked about.
      state.subagent_parents[thread] = parent_id;
      replay_deferred_thread_messages(state, run_id, thread, now, effects);
    }
    // insert() reports true only for a thread that was not in the set, so a later item naming the
    // same thread sends no second request. The link and the replay above have no such guard and
    // run each time.
    if (state.identity_requested.insert(thread).second) {
      uint64_t id = state.next_request_id++;
      // A JSON-RPC reply carries the request id, so the thread is kept under that id for matching
      // the answer.
      state.pending_thread_reads[id] = thread;
      effects.frames.push_back(jsonrpc_request(id, "thread/read", Json{{"threadId", thread}, {"includeTurns", false}}));
      LOG_DEBUG(kLog, "[codex_appserver] sub-agent identity requested: thread_id={}, request_id={}", thread, id);
    }
  }
}

// An interruption outranks `finished`: it reads "interrupted" at the start and at the end alike. A
// "started" activity reads "inProgress" first and "completed" at the end, with the operation
// "spawnAgent" both times.
Json codex_collab_activity(const Json& item, bool finished) {
  std::string kind = json_string_or(item, "kind", "");
  bool interrupted = kind == "interrupted";
  std::string operation = interrupted            ? "interrupted"
                          : kind == "interacted" ? "interacted"
                          : kind == "started"    ? "spawnAgent"
                                                 : "subAgentActivity";
  std::string status = interrupted ? "interrupted" : finished ? "completed" : "inProgress";
  Json receivers = Json::array();
  Json agents = Json::array();
  // The status in `agents` is the agent's, not the activity's: once a "started" activity is
  // completed, its agent is still listed as "running". An absent or empty thread id leaves both
  // arrays empty.
  if (const std::string* thread = json_string_member(item, "agentThreadId"); thread && !thread->empty()) {
    receivers.push_back(*thread);
    agents.push_back(
        Json{{"thread_id", *thread}, {"status", interrupted ? "interrupted" : "running"}, {"message", nullptr}});
  }
  const std::string* path = json_string_member(item, "agentPath");
  return Json{{"codexCollab", true},
              {"operation", std::move(operation)},
              {"activityKind", std::move(kind)},
              {"status", std::move(status)},
              {"agentPath", path ? Json(*path) : Json(nullptr)},
              {"receiverThreadIds", std::move(receivers)},
              {"agents", std::move(agents)}};
}

Json codex_agents_states(const Json& item) {
  // An absent field becomes an explicit null, so the record has the same keys whatever the item
  // carries.
  auto str_or_null = [&](std::string_view key) {
    const std::string* s = json_string_member(item, key);
    return s ? Json(*s) : Json(nullptr);
  };
  Json agents = Json::array();
  // The object keyed by thread id becomes an array with the id inside each entry:
  // {"t1":{"status":"running"}} gives one entry with thread_id "t1", status "running" and message
  // null.
  if (const Json* states = json_member(item, "agentsStates"); states && states->is_object())
    for (const auto& [thread, state] : states->items()) agents.push_back(codex_subagent_status(thread, state));
  const Json* receivers = json_member(item, "receiverThreadIds");
  return Json{{"codexCollab", true},
              {"operation", json_string_or(item, "tool", "collab")},
              {"prompt", json_string_or(item, "prompt", "")},
              {"model", str_or_null("model")},
              {"reasoningEffort", str_or_null("reasoningEffort")},
              {"status", str_or_null("status")},
              {"senderThreadId", str_or_null("senderThreadId")},
              {"receiverThreadIds", receivers ? *receivers : Json::array()},
              {"agents", std::move(agents)}};
}

Json codex_subagent_status(std::string_view thread_id, const Json& state) {
  const std::string* status = json_string_member(state, "status");
  const std::string* message = json_string_member(state, "message");
  return Json{{"thread_id", owned(thread_id)},
              {"status", status ? Json(*status) : Json(nullptr)},
              {"message", message ? Json(*message) : Json(nullptr)}};
}

}  // namespace qd
