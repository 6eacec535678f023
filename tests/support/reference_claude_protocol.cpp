// The Claude line translation as it was before it read simdjson elements: the reference that the
// differential tests hold the current translation to. Kept verbatim apart from its namespace and
// what the translation learned since (API retries, the CLI's diagnostics left out of tool results and errors,
// the cost of a turn, the output of a command the CLI answers itself).
#include "reference_paths.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include "pricing/prices.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace qd::reference {

namespace {

constexpr const char* kLog = "agent::claude_protocol";

constexpr std::string_view kLocalStdoutOpen = "<local-command-stdout>";
constexpr std::string_view kLocalStdoutClose = "</local-command-stdout>";

// ---- Reading members by the protocol's lenient rules ----

std::optional<std::string> opt_string(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A missing member and one that is not a string both read as empty, so callers that need an id or
// a name test for emptiness instead of presence.
std::string string_or_empty(const Json& obj, std::string_view key) {
  return opt_string(json_member(obj, key)).value_or(std::string());
}

// Treats an empty string as absent, which is why empty deltas give no event and an empty parent id
// reads as no parent.
std::optional<std::string> non_empty_string(const Json* v) {
  auto s = opt_string(v);
  if (s && s->empty()) return std::nullopt;
  return s;
}

uint64_t u64_or_zero(const Json& obj, std::string_view key) { return json_u64_member(obj, key).value_or(0); }

// Takes integers as well as fractions and returns them as double; a number written as a string
// counts as absent.
std::optional<double> opt_number(const Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<double> opt_number(const Json& obj, std::string_view key) { return opt_number(json_member(obj, key)); }

// After this a missing member and an explicit null look the same.
Json copy_or_null(const Json* v) { return v ? *v : Json(nullptr); }

std::vector<std::string> string_array(const Json* v) { return v ? json_string_array(*v) : std::vector<std::string>(); }

std::vector<Json> json_array_copy(const Json* v) {
  if (!v || !v->is_array()) return {};
  return std::vector<Json>(v->begin(), v->end());
}

// The view points into the string held by `v`, so it must not outlive that value. An empty view
// stands for a type that is missing, not a string or empty.
std::string_view string_type(const Json& v) {
  const Json* t = json_member(v, "type");
  if (!t || !t->is_string()) return {};
  return t->get_ref<const std::string&>();
}

// ---- Text helpers ----

std::string or_none(const std::optional<std::string>& v) { return v ? *v : std::string("none"); }

// For an optional string the plain overload above is preferred; this one formats the numbers.
template <class T>
std::string or_none(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : std::string("none");
}

// The test subtracts instead of adding, so it cannot wrap itself: with a two below the maximum and
// b = 5, a is greater than the maximum minus 5 and the result is the maximum.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// ---- One line ----

struct LineParser {
  // A parser lives for one line and owns only `parent`. The run id, the state and the output list
  // belong to the caller; the state is what one line leaves behind for the next.
  const std::string& run_id;
  ClaudeProtocolState& state;
  std::vector<BusEvent>& out;
  std::optional<std::string> parent;  // parent_tool_use_id of every event of this line

  void dispatch(const Json& line, std::string_view type);

  void content_block_start(const Json& line);
  void content_block_delta(const Json& line);
  void assistant(const Json& line);
  void user(const Json& line);
  bool local_command_stdout(std::string_view content);
  void task_notification_xml(std::string_view content);
  void system(const Json& line);
  void session_init(const Json& line);
  void result(const Json& line);
  void usage_update(const Json& line, const Json& usage);
  void unknown(const Json& line, std::string_view type);
};

// Picks the handler by type. Handlers append to `out` in the order consumers should see the
// events, and a line may give none, one or several. `parent` must already be set, since the
// handlers copy it into their events.
void LineParser::dispatch(const Json& line, std::string_view type) {
  if (type.empty()) return;
  if (type == "content_block_start") return content_block_start(line);
  if (type == "content_block_delta") return content_block_delta(line);
  // These carry nothing that an event needs. The stop of a block does not clear the current tool
  // id either; it stays until the next tool block starts.
  if (type == "content_block_stop" || type == "message_stop") return;
  if (type == "assistant") return assistant(line);
  if (type == "user") return user(line);
  if (type == "system") return system(line);
  if (type == "result") return result(line);
  if (type == "tool_progress") {
    // The event keeps a full copy of the line in `data` next to the extracted members, so details
    // that have no field of their own still reach the consumer.
    auto ev = bus::ToolProgress{.run_id = run_id,
                                .tool_use_id = string_or_empty(line, "tool_use_id"),
                                .elapsed_time_seconds = opt_number(line, "elapsed_time_seconds"),
                                .data = line,
                                .parent_tool_use_id = parent};
    LOG_TRACE(kLog, "[protocol] tool_progress: tool={}, elapsed={}s", ev.tool_use_id, or_none(ev.elapsed_time_seconds));
    out.push_back(std::move(ev));
    return;
  }
  if (type == "tool_use_summary") {
    auto ev = bus::ToolUseSummary{.run_id = run_id,
                                  .tool_use_id = string_or_empty(line, "tool_use_id"),
                                  .summary = string_or_empty(line, "summary"),
                                  .preceding_tool_use_ids = string_array(json_member(line, "preceding_tool_use_ids")),
                                  .data = line,
                                  .parent_tool_use_id = parent};
    LOG_DEBUG(kLog, "[protocol] tool_use_summary: tool={}, summary_len={}", ev.tool_use_id, ev.summary.size());
    out.push_back(std::move(ev));
    return;
  }
  if (type == "rate_limit_event") {
    // Members of a missing or non-object "rate_limit_info" read as absent.
    static const Json kNoInfo;
    const Json* info = json_member(line, "rate_limit_info");
    const Json& i = info ? *info : kNoInfo;
    // Without a readable status the event says "allowed", while the other members stay empty when
    // they are absent.
    auto ev = bus::RateLimitEvent{.run_id = run_id,
                                  .status = json_opt_string(i, "status").value_or("allowed"),
                                  .resets_at = opt_number(i, "resetsAt"),
                                  .rate_limit_type = json_opt_string(i, "rateLimitType"),
                                  .utilization = opt_number(i, "utilization"),
                                  .data = line};
    LOG_DEBUG(kLog, "[protocol] rate_limit_event: status={}, type={}, utilization={}", ev.status,
              or_none(ev.rate_limit_type), or_none(ev.utilization));
    out.push_back(std::move(ev));
    return;
  }
  if (type == "user_rejected_tool_use") {
    // A rejected tool ends like one that ran, but with null output and its own status. The name
    // comes from the line itself and not from `state.tool_names`.
    auto ev = bus::ToolEnd{.run_id = run_id,
                           .tool_use_id = string_or_empty(line, "tool_use_id"),
                           .tool_name = string_or_empty(line, "tool_name"),
                           .output = Json(nullptr),
                           .status = "rejected",
                           .duration_ms = std::nullopt,
                           .parent_tool_use_id = parent,
                           .tool_use_result = std::nullopt};
    LOG_DEBUG(kLog, "[protocol] user_rejected_tool_use: tool={}, id={}", ev.tool_name, ev.tool_use_id);
    out.push_back(std::move(ev));
    return;
  }
  unknown(line, type);
}

void LineParser::unknown(const Json& line, std::string_view type) {
  // Some CLI versions print bookkeeping lines (such as "command_lifecycle") several times per turn:
  // the first of each type is logged at debug level, the rest at trace. The set is capped so that a
  // stream of ever-new types cannot grow it without bound.
  constexpr size_t kMaxLoggedTypes = 64;
  std::string type_text(type);
  // Once 64 types are stored, a new one is no longer inserted, so it still counts as first on each
  // later line; the size test below is what sends it to trace level.
  bool first = !state.unknown_types_logged.contains(type_text);
  if (first && state.unknown_types_logged.size() < kMaxLoggedTypes) {
    state.unknown_types_logged.insert(type_text);
    LOG_DEBUG(kLog, "[protocol] unknown event type: {}", type);
  } else {
    LOG_TRACE(kLog, "[protocol] unknown event type: {}", type);
  }
  // Logging level aside, an unknown line is always passed on whole: type "command_lifecycle" gives
  // the source "claude_command_lifecycle".
  out.push_back(bus::Raw{.run_id = run_id, .source = fmt::format("claude_{}", type), .data = line});
}

// Announces a streamed tool call or the opening text of a thinking block. Other kinds, text blocks
// among them, give nothing here; their text comes with the deltas and the assistant line.
void LineParser::content_block_start(const Json& line) {
  const Json* block = json_member(line, "content_block");
  if (!block || !block->is_object()) return;
  const Json* block_type = json_member(*block, "type");
  if (!block_type || !block_type->is_string()) return;
  const auto& kind = block_type->get_ref<const std::string&>();
  if (kind == "tool_use") {
    std::string id = string_or_empty(*block, "id");
    // Later deltas and results refer to the tool by its id, so a block without one is ignored
    // before it touches the state.
    if (id.empty()) return;
    std::string name = string_or_empty(*block, "name");
    // This entry does two jobs: assistant() skips a tool block whose id is already here, so the
    // tool is not announced twice, and user() looks up the name for the tool's end.
    state.tool_names[id] = name;
    // Input deltas carry no tool id that is read here, so they are credited to the tool block that
    // started last.
    state.current_tool_use_id = id;
    // The input is null at this point because it is still to be streamed; its pieces follow as
    // ToolInputDelta events.
    out.push_back(bus::ToolStart{.run_id = run_id,
                                 .tool_use_id = std::move(id),
                                 .tool_name = std::move(name),
                                 .input = Json(nullptr),
                                 .parent_tool_use_id = parent});
    return;
  }
  if (kind == "thinking") {
    if (auto text = non_empty_string(json_member(*block, "thinking"))) {
      out.push_back(bus::ThinkingDelta{.run_id = run_id, .text = std::move(*text), .parent_tool_use_id = parent});
    }
  }
}

// Turns one streamed fragment into one event. Fragments are passed on as they come, without being
// joined or stored, and empty ones are dropped.
void LineParser::content_block_delta(const Json& line) {
  const Json* delta = json_member(line, "delta");
  if (!delta || !delta->is_object()) return;
  const Json* delta_type = json_member(*delta, "type");
  if (!delta_type || !delta_type->is_string()) return;
  const auto& kind = delta_type->get_ref<const std::string&>();
  if (kind == "text_delta") {
    if (auto text = non_empty_string(json_member(*delta, "text"))) {
      out.push_back(bus::MessageDelta{.run_id = run_id, .text = std::move(*text), .parent_tool_use_id = parent});
    }
    return;
  }
  // Both spellings of the delta type are accepted, and both keep their text under "thinking".
  if (kind == "thinking_delta" || kind == "thinking") {
    if (auto text = non_empty_string(json_member(*delta, "thinking"))) {
      out.push_back(bus::ThinkingDelta{.run_id = run_id, .text = std::move(*text), .parent_tool_use_id = parent});
    }
    return;
  }
  if (kind == "input_json_delta") {
    auto partial = non_empty_string(json_member(*delta, "partial_json"));
    // A fragment that arrives before a tool block has started has no tool to belong to and is
    // dropped.
    if (!partial || !state.current_tool_use_id) return;
    // The fragment is a piece of JSON text and need not be valid by itself, so it is forwarded as
    // a string and not parsed.
    out.push_back(bus::ToolInputDelta{.run_id = run_id,
                                      .tool_use_id = *state.current_tool_use_id,
                                      .partial_json = std::move(*partial),
                                      .parent_tool_use_id = parent});
  }
}

// Handles a finished message or a part of one: first its tool blocks, each giving a ToolStart
// unless streaming already announced it, then its text blocks, joined into a single event. A tool
// block therefore comes out ahead of the text even when the text stands first in the content.
void LineParser::assistant(const Json& line) {
  const Json* message = json_member(line, "message");
  // A line without a "message" member is read as if it were the message itself.
  const Json& m = message ? *message : line;
  std::string id = json_opt_string(m, "id").value_or(string_or_empty(line, "id"));
  auto model = json_opt_string(m, "model");
  auto stop_reason = json_opt_string(m, "stop_reason");
  std::optional<Json> usage;
  // A null usage is stored as absent, so consumers need not tell the two apart.
  if (const Json* u = json_member(m, "usage"); u && !u->is_null()) usage = *u;
  if (model) {
    LOG_DEBUG(kLog, "[protocol] assistant message: model={}, stop_reason={}", *model, or_none(stop_reason));
  }
  const Json* content = json_member(m, "content");
  if (!content || !content->is_array()) return;

  // These views point into the strings of `line`, which outlives this call; the text is copied
  // once, when the parts are joined below.
  std::vector<std::string_view> texts;
  for (const Json& block : *content) {
    std::string_view kind = string_type(block);
    if (kind == "tool_use") {
      std::string tool_id = string_or_empty(block, "id");
      // The tool was announced by content_block_start() or by an earlier assistant line, and a
      // second ToolStart would repeat it.
      if (state.tool_names.contains(tool_id)) continue;
      std::string name = string_or_empty(block, "name");
      state.tool_names[tool_id] = name;
      // Unlike the streamed start, this one carries the complete input, since no input deltas lead
      // up to it.
      out.push_back(bus::ToolStart{.run_id = run_id,
                                   .tool_use_id = std::move(tool_id),
                                   .tool_name = std::move(name),
                                   .input = copy_or_null(json_member(block, "input")),
                                   .parent_tool_use_id = parent});
    } else if (kind == "text") {
      if (const Json* t = json_member(block, "text"); t && t->is_string()) texts.push_back(t->get_ref<const std::string&>());
    }
  }
  // A message made only of tool calls ends here and gives no message event.
  if (texts.empty()) return;

  std::string text;
  for (auto t : texts) text += t;
  // While a slash command waits for its answer, text from this placeholder model is taken as that
  // answer. Clearing the pending command matters: otherwise the result line would add a hint that
  // the output is not available. Without a pending command the text goes on as an ordinary
  // message.
  if (model == "<synthetic>" && state.pending_slash_command) {
    state.pending_slash_command.reset();
    out.push_back(bus::CommandOutput{.run_id = run_id, .content = std::move(text)});
    return;
  }
  std::string message_id;
  if (id.empty()) {
    // With no id there is nothing to compare repeats by, so the message gets the first 12
    // characters of a random UUID and skips the duplicate check.
    message_id = uuid_v4().substr(0, 12);
  } else {
    // The CLI prints one assistant line per content block under one message id. Consumers treat a
    // second `message_complete` with a known id as a duplicate and drop it, so a later text block of
    // the same message gets its own derived id, and a line repeated verbatim gets none.
    auto& completed = state.completed_messages[id];
    // Only hashes of the texts are kept per message id, so the state does not hold on to the texts
    // of a long session.
    size_t hash = std::hash<std::string>{}(text);
    if (std::find(completed.text_hashes.begin(), completed.text_hashes.end(), hash) != completed.text_hashes.end()) {
      LOG_DEBUG(kLog, "[protocol] assistant message {}: text already completed", id);
      return;
    }
    completed.text_hashes.push_back(hash);
    completed.text_parts += 1;
    // For the id "m1", the first text gets "m1", a second one "m1#2" and a third "m1#3". A repeat
    // of the first returned above and did not raise the counter, so the numbers have no gaps.
    message_id = completed.text_parts == 1 ? id : fmt::format("{}#{}", id, completed.text_parts);
  }
  out.push_back(bus::MessageComplete{.run_id = run_id,
                                     .message_id = std::move(message_id),
                                     .text = std::move(text),
                                     .parent_tool_use_id = parent,
                                     .model = std::move(model),
                                     .stop_reason = std::move(stop_reason),
                                     .message_usage = std::move(usage)});
}

// Returns true when the content was command output, which tells user() to look no further. That
// holds even if nothing is left after trimming: the event then has empty content, and the pending
// command still counts as answered.
bool LineParser::local_command_stdout(std::string_view content) {
  if (content.size() < kLocalStdoutOpen.size() || !content.starts_with(kLocalStdoutOpen)) return false;
  std::string_view rest = content.substr(kLocalStdoutOpen.size());
  // The closing tag is removed only at the very end of the content. If it is missing, or followed
  // by other text, everything after the opening tag is kept.
  if (content.size() > kLocalStdoutOpen.size() && rest.ends_with(kLocalStdoutClose)) {
    rest.remove_suffix(kLocalStdoutClose.size());
  }
  std::string_view trimmed = trim_unicode_white_space(rest);
  LOG_DEBUG(kLog, "[protocol] command output detected ({} chars)", trimmed.size());
  state.pending_slash_command.reset();
  out.push_back(bus::CommandOutput{.run_id = run_id, .content = std::string(trimmed)});
  return true;
}

// Builds the same event as the system line of subtype "task_notification", but from tags inside a
// user message. Task id and status are required; without either one, the notification is logged
// and dropped.
void LineParser::task_notification_xml(std::string_view content) {
  auto task_id = extract_xml_tag(content, "task-id");
  auto status = extract_xml_tag(content, "status");
  if (!task_id || !status) {
    LOG_WARN(kLog, "[protocol] task_notification XML missing required fields: task_id={}, status={}", or_none(task_id),
             or_none(status));
    return;
  }
  auto tool_use_id = extract_xml_tag(content, "tool-use-id");
  auto or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  LOG_DEBUG(kLog, "[protocol] task_notification (XML): task_id={}, status={}, tool_use_id={}", *task_id, *status,
            or_none(tool_use_id));
  // The tags are written with hyphens and the members with underscores, so "output-file" becomes
  // "output_file". Optional tags that are missing become null and not absent members.
  Json data = Json::object();
  data["task_id"] = *task_id;
  data["tool_use_id"] = or_null(tool_use_id);
  data["status"] = *status;
  data["summary"] = or_null(extract_xml_tag(content, "summary"));
  data["result"] = or_null(extract_xml_tag(content, "result"));
  data["output_file"] = or_null(extract_xml_tag(content, "output-file"));
  // The id and the status are moved from here, so they must already have been copied into `data`.
  out.push_back(bus::TaskNotification{
      .run_id = run_id, .task_id = std::move(*task_id), .status = std::move(*status), .data = std::move(data)});
}

// Reads what comes back to the model as a user message: tool results when the content is an array,
// command output or a task notification when it is a string. What a person typed gives no event.
void LineParser::user(const Json& line) {
  const Json* message = json_member(line, "message");
  const Json& m = message ? *message : line;
  std::optional<Json> tool_use_result;
  if (const Json* r = json_member(line, "tool_use_result")) {
    // The structured result sits on the line and not on a content element, so a line with several
    // tool results gives each ToolEnd a copy of the same value.
    tool_use_result = *r;
    std::string_view kind = string_type(*r);
    LOG_DEBUG(kLog, "[protocol] tool_use_result present on user event: {}", kind.empty() ? "unknown" : kind);
  }
  const Json* content = json_member(m, "content");
  if (!content) return;
  if (content->is_string()) {
    const auto& text = content->get_ref<const std::string&>();
    // Command output is tested first: if such output happens to contain notification tags, it is
    // still shown as output and not read as a notification.
    if (local_command_stdout(text)) return;
    if (text.find("<task-notification>") != std::string::npos &&
        text.find("</task-notification>") != std::string::npos) {
      task_notification_xml(text);
    }
    return;
  }
  if (!content->is_array()) return;
  for (const Json& element : *content) {
    if (string_type(element) != "tool_result") continue;
    std::string tool_use_id = string_or_empty(element, "tool_use_id");
    // The name was stored when the tool was announced. A result for an id not seen before is still
    // passed on, with an empty name.
    auto name = state.tool_names.find(tool_use_id);
    const Json* is_error = json_member(element, "is_error");
    // Diagnostics are stripped from a copy, since the line itself is const and belongs to the
    // caller.
    Json output = copy_or_null(json_member(element, "content"));
    strip_cli_diagnostics(output);
    // The status is "error" only for a boolean true; a missing flag, null or the string "true" all
    // give "success".
    out.push_back(bus::ToolEnd{.run_id = run_id,
                               .tool_use_id = tool_use_id,
                               .tool_name = name == state.tool_names.end() ? std::string() : name->second,
                               .output = std::move(output),
                               .status = is_error && is_error->is_boolean() && is_error->get<bool>() ? "error" : "success",
                               .duration_ms = std::nullopt,
                               .parent_tool_use_id = parent,
                               .tool_use_result = tool_use_result});
  }
}

// Gathers the session's properties leniently: a member that is missing or of the wrong kind leaves
// its field empty and does not stop the event.
void LineParser::session_init(const Json& line) {
  bus::SessionInit ev;
  ev.run_id = run_id;
  ev.session_id = json_opt_string(line, "session_id");
  ev.model = json_opt_string(line, "model");
  if (const Json* tools = json_member(line, "tools"); tools && tools->is_array()) {
    for (const Json& tool : *tools) {
      // A tool may be listed as a plain string or as an object with a "name"; entries of other
      // forms are left out.
      if (tool.is_string()) {
        ev.tools.push_back(tool.get<std::string>());
      } else if (auto name = json_opt_string(tool, "name")) {
        ev.tools.push_back(std::move(*name));
      }
    }
  }
  ev.cwd = string_or_empty(line, "cwd");
  ev.slash_commands = json_array_copy(json_member(line, "slash_commands"));
  size_t dropped = 0;
  if (const Json* servers = json_member(line, "mcp_servers"); servers && servers->is_array()) {
    for (const Json& server : *servers) {
      auto name = json_opt_string(server, "name");
      // A server is identified by its name, so an entry without one is skipped and only counted
      // for the log.
      if (!name) {
        ++dropped;
        continue;
      }
      // A server that reports no status is taken to be still connecting, hence "pending".
      ev.mcp_servers.push_back(bus::McpServerStatus{.name = std::move(*name),
                                                    .status = json_opt_string(server, "status").value_or("pending"),
                                                    .server_type = json_opt_string(server, "type"),
                                                    .error = json_opt_string(server, "error")});
    }
  }
  if (dropped > 0) LOG_DEBUG(kLog, "[protocol] {} MCP server(s) dropped: missing name", dropped);
  ev.permissionMode = json_opt_string(line, "permissionMode");
  ev.apiKeySource = json_opt_string(line, "apiKeySource");
  ev.claude_code_version = json_opt_string(line, "claude_code_version");
  ev.output_style = json_opt_string(line, "output_style");
  ev.agents = string_array(json_member(line, "agents"));
  ev.skills = string_array(json_member(line, "skills"));
  ev.plugins = json_array_copy(json_member(line, "plugins"));
  ev.plugin_errors = json_array_copy(json_member(line, "plugin_errors"));
  ev.fast_mode_state = json_opt_string(line, "fast_mode_state");
  LOG_DEBUG(kLog, "[protocol] session_init: version={}, permission_mode={}, fast_mode={}, agents={}, skills={}",
            or_none(ev.claude_code_version), or_none(ev.permissionMode), or_none(ev.fast_mode_state), ev.agents.size(),
            ev.skills.size());
  out.push_back(std::move(ev));
  // The first init of a fresh session also marks the run as running. Later inits and resumed
  // sessions give only the SessionInit event. The flag is set after this test, or the first init
  // would look like a repeat.
  if (!state.init_seen && !state.is_resume) {
    out.push_back(bus::RunState{.run_id = run_id, .state = "running", .exit_code = std::nullopt, .error = std::nullopt});
  }
  state.init_seen = true;
}

// Dispatches once more, on the subtype. A line without one gives nothing at all, while a subtype
// that is not known is kept as a Raw event.
void LineParser::system(const Json& line) {
  auto subtype_value = json_opt_string(line, "subtype");
  if (!subtype_value || subtype_value->empty()) return;
  const std::string& subtype = *subtype_value;
  if (subtype == "init") return session_init(line);
  if (subtype == "status") {
    auto status = json_opt_string(line, "status");
    LOG_DEBUG(kLog, "[protocol] system/status: {}", or_none(status));
    out.push_back(bus::SystemStatus{.run_id = run_id, .status = std::move(status), .data = line});
    return;
  }
  if (subtype == "api_retry") {
    // A retry is shown as a status of its own, with the details left in `data`.
    out.push_back(bus::SystemStatus{.run_id = run_id, .status = "retrying", .data = line});
    return;
  }
  if (subtype == "auth_status") {
    const Json* authenticating = json_member(line, "isAuthenticating");
    auto ev = bus::AuthStatus{.run_id = run_id,
                              .is_authenticating = authenticating && authenticating->is_boolean() && authenticating->get<bool>(),
                              .output = string_array(json_member(line, "output")),
                              .data = line};
    LOG_DEBUG(kLog, "[protocol] auth_status: authenticating={}", ev.is_authenticating);
    out.push_back(std::move(ev));
    return;
  }
  if (subtype == "hook_started") {
    auto ev = bus::HookStarted{.run_id = run_id,
                               .hook_event = string_or_empty(line, "hook_event"),
                               .hook_id = string_or_empty(line, "hook_id"),
                               .data = line,
                               .hook_name = json_opt_string(line, "hook_name")};
    LOG_DEBUG(kLog, "[protocol] hook_started: event={}, id={}, name={}", ev.hook_event, ev.hook_id, or_none(ev.hook_name));
    out.push_back(std::move(ev));
    return;
  }
  if (subtype == "hook_progress") {
    auto ev = bus::HookProgress{.run_id = run_id, .hook_id = string_or_empty(line, "hook_id"), .data = line};
    LOG_TRACE(kLog, "[protocol] hook_progress: id={}", ev.hook_id);
    out.push_back(std::move(ev));
    return;
  }
  if (subtype == "hook_response") {
    std::optional<int32_t> exit_code;
    if (const Json* code = json_member(line, "exit_code")) {
      // Any integer that fits 64 signed bits is accepted and keeps its low 32 bits.
      if (code->is_number_unsigned() && code->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
        // So 4294967295 becomes -1 and 4294967296 becomes 0, while a value above the signed 64-bit
        // maximum leaves the exit code empty.
        exit_code = static_cast<int32_t>(static_cast<uint32_t>(code->get<uint64_t>()));
      } else if (code->is_number_integer() && !code->is_number_unsigned()) {
        // nlohmann reports unsigned numbers as integers too, so they are excluded here; without
        // that, a value refused above would be let in. A negative code passes through unsigned
        // types and comes back unchanged: -1 stays -1.
        exit_code = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(code->get<int64_t>())));
      }
    }
    auto ev = bus::HookResponse{.run_id = run_id,
                                .hook_id = string_or_empty(line, "hook_id"),
                                .hook_event = string_or_empty(line, "hook_event"),
                                .outcome = string_or_empty(line, "outcome"),
                                .data = line,
                                .hook_name = json_opt_string(line, "hook_name"),
                                .stdout_text = json_opt_string(line, "stdout"),
                                .stderr_text = json_opt_string(line, "stderr"),
                                .exit_code = exit_code};
    LOG_DEBUG(kLog, "[protocol] hook_response: id={}, event={}, outcome={}, name={}, exit_code={}", ev.hook_id,
              ev.hook_event, ev.outcome, or_none(ev.hook_name), or_none(ev.exit_code));
    out.push_back(std::move(ev));
    return;
  }
  if (subtype == "files_persisted") {
    const Json* files = json_member(line, "files");
    size_t count = files && files->is_array() ? files->size() : 0;
    LOG_DEBUG(kLog, "[protocol] files_persisted: {} files", count);
    // A missing list becomes an empty array, but a value of another kind is passed on as it is,
    // with the logged count at zero.
    out.push_back(bus::FilesPersisted{.run_id = run_id, .files = files ? *files : Json::array(), .data = line});
    return;
  }
  if (subtype == "compact_boundary") {
    const Json* meta = json_member(line, "compact_metadata");
    // A boundary without metadata, or without a trigger, counts as automatic. The token count
    // stays empty when unknown, so it cannot be mistaken for zero.
    auto ev = bus::CompactBoundary{.run_id = run_id,
                                   .trigger = meta ? json_opt_string(*meta, "trigger").value_or("auto") : "auto",
                                   .pre_tokens = meta ? json_u64_member(*meta, "pre_tokens") : std::nullopt};
    LOG_DEBUG(kLog, "[protocol] compact_boundary: trigger={}, pre_tokens={}", ev.trigger, or_none(ev.pre_tokens));
    out.push_back(std::move(ev));
    return;
  }
  if (subtype == "microcompact_boundary") {
    LOG_DEBUG(kLog, "[protocol] microcompact_boundary");
    out.push_back(bus::CompactBoundary{.run_id = run_id, .trigger = "micro_auto", .pre_tokens = std::nullopt});
    return;
  }
  if (subtype == "task_notification") {
    auto ev = bus::TaskNotification{.run_id = run_id,
                                    .task_id = string_or_empty(line, "task_id"),
                                    .status = string_or_empty(line, "status"),
                                    .data = line};
    LOG_DEBUG(kLog, "[protocol] task_notification: task_id={}, status={}", ev.task_id, ev.status);
    out.push_back(std::move(ev));
    return;
  }
  if (subtype == "local_command_output") {
    // The command is marked as answered before the content is looked at: empty output gives no
    // event, but it also keeps the result line from adding a hint.
    state.pending_slash_command.reset();
    auto content = non_empty_string(json_member(line, "content"));
    if (!content) return;
    LOG_DEBUG(kLog, "[protocol] system/local_command_output ({} chars)", content->size());
    out.push_back(bus::CommandOutput{.run_id = run_id, .content = std::move(*content)});
    return;
  }
  LOG_DEBUG(kLog, "[protocol] unknown system subtype: {}", subtype);
  out.push_back(bus::Raw{.run_id = run_id, .source = fmt::format("claude_system_{}", subtype), .data = line});
}

// Flattens missing counts and a missing cost to zero; only the two limits can stay empty.
// usage_update() therefore has to go back to the JSON to learn whether the CLI gave a cost. An
// entry that is not an object gives the default values.
bus::ModelUsageEntry model_usage_entry(const Json& entry) {
  bus::ModelUsageEntry e;
  if (!entry.is_object()) return e;
  e.input_tokens = u64_or_zero(entry, "inputTokens");
  e.output_tokens = u64_or_zero(entry, "outputTokens");
  e.cache_read_tokens = u64_or_zero(entry, "cacheReadInputTokens");
  e.cache_write_tokens = u64_or_zero(entry, "cacheCreationInputTokens");
  e.web_search_requests = u64_or_zero(entry, "webSearchRequests");
  e.cost_usd = opt_number(entry, "costUSD").value_or(0);
  e.context_window = json_u64_member(entry, "contextWindow");
  e.max_output_tokens = json_u64_member(entry, "maxOutputTokens");
  return e;
}

// Reports the tokens and the cost of a turn. The cost starts as the CLI's own total and is
// replaced by the sum over the models when the price tables disagree with the CLI on one of them,
// or when the CLI gave no total. Afterwards it settles a slash command that is still unanswered.
void LineParser::usage_update(const Json& line, const Json& usage) {
  bus::UsageUpdate ev;
  ev.run_id = run_id;
  ev.input_tokens = u64_or_zero(usage, "input_tokens");
  ev.output_tokens = u64_or_zero(usage, "output_tokens");
  // Input and output counts default to zero, but the cache counts stay empty when absent, so "not
  // reported" can be told from "none used".
  ev.cache_read_tokens = json_u64_member(usage, "cache_read_input_tokens");
  ev.cache_write_tokens = json_u64_member(usage, "cache_creation_input_tokens");
  // "cost_usd" wins when both members are present, even if it is zero.
  std::optional<double> reported = opt_number(line, "cost_usd");
  if (!reported) reported = opt_number(line, "total_cost_usd");
  ev.speed = json_opt_string(usage, "speed");

  if (const Json* models = json_member(line, "modelUsage"); models && models->is_object()) {
    ev.model_usage.emplace();
    for (const auto& [model, entry] : models->items()) (*ev.model_usage)[model] = model_usage_entry(entry);
  }

  ev.total_cost_usd = reported.value_or(0);
  ev.cost_available = reported.has_value();
  if (ev.model_usage) {
    PriceContext ctx;
    ctx.speed = ev.speed;
    if (auto ts = json_opt_string(line, "timestamp")) ctx.timestamp = parse_rfc3339(*ts);
    // Prices may depend on the time, so a timestamp that is missing or cannot be parsed is
    // replaced by the current time.
    if (!ctx.timestamp) ctx.timestamp = std::chrono::system_clock::now();
    const std::optional<std::string>& provider = state.provider_id;
    // For these providers a price looked up under the provider's own name comes first, ahead of
    // both the general estimate and the CLI's figure.
    bool price_list = provider && (*provider == "openai" || *provider == "deepseek" || *provider == "kimi" ||
                                   *provider == "minimax" || *provider == "minimax-cn" || *provider == "longcat");
    const Json& models = *json_member(line, "modelUsage");
    bool repriced = false;
    double total = 0;
    bool complete = true;
    for (auto& [model, e] : *ev.model_usage) {
      const Json* entry = json_member(models, model);
      // Read from the JSON again because `e.cost_usd` holds 0 both for a cost of zero and for a
      // missing one, and the choice below depends on the difference.
      std::optional<double> cli_cost = entry && entry->is_object() ? opt_number(*entry, "costUSD") : std::nullopt;
      // The prompt size covers fresh, cached and newly cached input together, and is set anew for
      // each model before its price is looked up.
      ctx.prompt_tokens = saturating_add(saturating_add(e.input_tokens, e.cache_read_tokens), e.cache_write_tokens);
      std::optional<double> cost;
      if (price_list) {
        ctx.provider = provider;
        cost = estimate_cost_usd(model, e.input_tokens, e.output_tokens, e.cache_read_tokens, e.cache_write_tokens, ctx);
        // The context is shared by the loop and by the general estimate below, which must run
        // without a provider; left set, it would turn the fallback into the same lookup again.
        ctx.provider.reset();
      }
      if (!cost) {
        // A known model is estimated even if the CLI gave a cost. For an unknown model the CLI's
        // cost is kept, and only when that is missing too is an estimate tried, which may come
        // back empty.
        cost = (is_known_model(model) || !cli_cost)
                   ? estimate_cost_usd(model, e.input_tokens, e.output_tokens, e.cache_read_tokens, e.cache_write_tokens, ctx)
                   : cli_cost;
      }
      // The comparison is exact, and a model that ends up without a cost counts as repriced too,
      // so the CLI's total is then no longer used.
      if (!cost || cost != cli_cost) repriced = true;
      // NaN marks a model whose price is unknown, which zero would show as free.
      e.cost_usd = cost.value_or(std::numeric_limits<double>::quiet_NaN());
      if (cost) total += *cost;
      complete = complete && cost.has_value();
    }
    // Suppose the CLI reports 0.30, made of 0.10 for a known model and 0.20 for an unknown one. If
    // the known one is estimated at 0.12, the total becomes 0.32. If the estimate were also 0.10,
    // the reported 0.30 would stand. With an unpriced model the sum covers only the others, and
    // the cost is marked as not available.
    if (repriced || !reported) {
      ev.total_cost_usd = total;
      ev.cost_available = complete;
    }
  }

  ev.duration_api_ms = json_u64_member(line, "duration_api_ms");
  ev.duration_ms = json_u64_member(line, "duration_ms");
  ev.num_turns = json_u64_member(line, "num_turns");
  ev.stop_reason = json_opt_string(line, "stop_reason");
  ev.service_tier = json_opt_string(usage, "service_tier");
  if (const Json* server_tools = json_member(usage, "server_tool_use")) {
    ev.web_fetch_requests = json_u64_member(*server_tools, "web_fetch_requests");
  }
  if (const Json* creation = json_member(usage, "cache_creation")) {
    ev.cache_creation_5m = json_u64_member(*creation, "ephemeral_5m_input_tokens");
    ev.cache_creation_1h = json_u64_member(*creation, "ephemeral_1h_input_tokens");
  }
  if (ev.duration_ms || ev.num_turns) {
    LOG_DEBUG(kLog, "[protocol] result: duration_ms={}, num_turns={}, service_tier={}, speed={}", or_none(ev.duration_ms),
              or_none(ev.num_turns), or_none(ev.service_tier), or_none(ev.speed));
  }
  out.push_back(std::move(ev));

  // The command is taken out of the state whatever it is, so it cannot affect a later turn. Still
  // being set here means that no output for it was seen before the end of the turn.
  auto pending = std::exchange(state.pending_slash_command, std::nullopt);
  if (!pending) return;
  std::string_view hint;
  if (*pending == "/context") {
    hint = "The /context output is not available in the current CLI version. Run /context in a terminal session instead.";
  } else if (*pending == "/cost") {
    hint = "The /cost output is not available in the current CLI version. The session's cost is shown in the Context tab of the Session panel.";
  } else {
    // Only the two commands above have a hint; the others are dropped in silence.
    return;
  }
  LOG_DEBUG(kLog, "[protocol] slash command hint for {}", *pending);
  out.push_back(bus::CommandOutput{.run_id = run_id, .content = std::string(hint)});
}

// Closes a turn. The order of events is fixed: usage first, then a possible hint, then the denied
// tools, and the idle state last, so a consumer that acts on idle already has the figures of the
// turn.
void LineParser::result(const Json& line) {
  std::string subtype = string_or_empty(line, "subtype");
  // The pending slash command is settled inside this call, so a result line without a "usage"
  // member leaves it pending.
  if (const Json* usage = json_member(line, "usage")) usage_update(line, *usage);

  if (const Json* denials = json_member(line, "permission_denials"); denials && denials->is_array()) {
    for (const Json& denial : *denials) {
      std::string tool_name = string_or_empty(denial, "tool_name");
      // A denial that does not name its tool is skipped; a missing id is accepted and passed on
      // empty.
      if (tool_name.empty()) continue;
      std::string tool_use_id = string_or_empty(denial, "tool_use_id");
      LOG_DEBUG(kLog, "[protocol] permission_denied: tool={}, id={}", tool_name, tool_use_id);
      out.push_back(bus::PermissionDenied{.run_id = run_id,
                                          .tool_name = std::move(tool_name),
                                          .tool_use_id = std::move(tool_use_id),
                                          .tool_input = copy_or_null(json_member(denial, "tool_input"))});
    }
  }

  // A subtype that does not begin with "error", a missing one included, counts as a normal end:
  // the run goes idle without an error.
  if (subtype.size() < 5 || !subtype.starts_with("error")) {
    out.push_back(bus::RunState{.run_id = run_id, .state = "idle", .exit_code = std::nullopt, .error = std::nullopt});
    return;
  }
  std::string message;
  bool dropped_diagnostics = false;
  // A single "error" string takes precedence, and the "errors" list is read only when there is
  // none.
  if (auto error = json_opt_string(line, "error")) {
    Json text = *error;
    strip_cli_diagnostics(text);
    message = text.get<std::string>();
    // A changed text means something was stripped, which decides below whether an empty message is
    // shown.
    dropped_diagnostics = message != *error;
  } else if (const Json* errors = json_member(line, "errors"); errors && errors->is_array()) {
    bool first = true;
    for (const Json& e : *errors) {
      if (!e.is_string()) continue;
      if (is_cli_diagnostic(e.get_ref<const std::string&>())) {
        dropped_diagnostics = true;
        continue;
      }
      // The separator depends on `first` and not on the position in the list, so skipped entries
      // leave no stray one: "a", a diagnostic and "b" give "a; b".
      if (!first) message += "; ";
      message += e.get_ref<const std::string&>();
      first = false;
    }
  } else {
    message = "Unknown error";
  }
  // Both members outlive the line, so code that holds the state can tell afterwards that the turn
  // failed and with which subtype.
  state.result_error_seen = true;
  state.last_error_subtype = subtype;
  LOG_DEBUG(kLog, "[protocol] result error: subtype={}, msg={}", subtype, utf8_prefix(message, 200));
  std::optional<std::string> shown;
  // If diagnostics were all there was, the message is empty and the run goes idle without an error
  // text. An empty message with nothing dropped, as from an empty "errors" list, is still passed
  // on as an error with empty text.
  if (!message.empty() || !dropped_diagnostics) shown = std::move(message);
  out.push_back(bus::RunState{.run_id = run_id, .state = "idle", .exit_code = std::nullopt, .error = std::move(shown)});
}

}  // namespace

// Translates one parsed line into events. The lines of a run must be given in order and with the
// same state, since tool names, message ids and the pending command carry over from line to line.
// An empty result is normal and means there was nothing to report.
std::vector<BusEvent> parse_claude_event(const std::string& run_id, const Json& line, ClaudeProtocolState& state) {
  std::vector<BusEvent> out;
  // Events copy the line, and copying or writing JSON recurses once per level: a line nested deep
  // enough would overflow the stack. No line of the CLI comes near the limit.
  if (json_value_deeper_than(line, kClaudeMaxJsonDepth)) {
    LOG_WARN(kLog, "[protocol] line nested deeper than {} levels ignored", kClaudeMaxJsonDepth);
    return out;
  }
  LineParser parser{run_id, state, out, std::nullopt};
  const Json* event = &line;
  std::string_view type = string_type(line);
  if (type == "stream_event") {
    const Json* inner = json_member(line, "event");
    // Only an envelope around an object with a type of its own is unwrapped. Otherwise the line is
    // dispatched as it stands and comes out as a Raw event with the source "claude_stream_event".
    if (inner && inner->is_object() && !string_type(*inner).empty()) {
      if (!state.envelope_logged) {
        LOG_DEBUG(kLog, "[protocol] unwrapping stream_event envelope (first occurrence)");
        state.envelope_logged = true;
      }
      // The inner event's own parent wins, even when it is null; only a missing one defers to the envelope.
      const Json* inner_parent = json_member(*inner, "parent_tool_use_id");
      // With "p1" on the envelope, an inner event without the member gets the parent "p1", and one
      // that has it as null or as an empty string gets none.
      parser.parent = non_empty_string(inner_parent ? inner_parent : json_member(line, "parent_tool_use_id"));
      event = inner;
      type = string_type(*inner);
      // The handlers see the inner event as their line, so a `data` member copied from it does not
      // include the envelope.
      parser.dispatch(*event, type);
      return out;
    }
  }
  parser.parent = non_empty_string(json_member(line, "parent_tool_use_id"));
  parser.dispatch(*event, type);
  return out;
}

}  // namespace qd::reference
