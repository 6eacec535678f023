/*
 * Turns the JSON lines of one Codex exec run into bus events. Each line passes a nesting check and
 * is parsed, then dispatched on its "type" to the turn, error or item branches, and the item
 * branches build tool starts, tool ends, messages and notices. The caller's state is the only
 * memory between lines: the turn count goes into item ids and usage events, and the thread's last
 * reported token totals let each turn be charged only its own share. Lines must therefore be fed
 * in the order they arrive, with the same state object. Error texts are unwrapped from nested JSON
 * and, when they name a missing environment variable, extended with advice.
 */
#include "agent/codex/codex_exec_parser.hpp"

#include <limits>
#include <optional>

#include "agent/codex/codex_appserver.hpp"
#include "util/json.hpp"

namespace qd {

namespace {

// Returns a copy, so the result may outlive the event it came from; the fallback is used only when
// json_member finds nothing.
Json copy_or(const Json& obj, std::string_view key, Json fallback) {
  const Json* v = json_member(obj, key);
  return v ? *v : std::move(fallback);
}

// A counter that cannot be read as an unsigned number counts as 0.
uint64_t counter(const Json& usage, std::string_view key) { return json_u64_member(usage, key).value_or(0); }

// A start and its completion pair up only through this id, so both must be built under the same
// turn count. Process 2, turn 3 and item "item_0" give "codex-2-3-item_0"; the two numbers keep an
// item id that comes again in another turn or process apart from the earlier one.
std::string item_id(const CodexExecState& state, const Json& item, std::string_view missing) {
  return fmt::format("codex-{}-{}-{}", state.process_seq, state.turn_count, json_string_or(item, "id", missing));
}

// An item without a status is taken as completed, which maps to "success"; only "declined" and
// "failed" become "error".
std::string item_status(const Json& item) {
  const std::string* status = json_string_member(item, "status");
  return codex_item_result_status(status ? *status : std::string("completed"));
}

BusEvent tool_end(std::string_view run_id, std::string id, std::string name, Json output, std::string status,
                  std::optional<Json> tool_use_result = std::nullopt) {
  bus::ToolEnd ev;
  ev.run_id = std::string(run_id);
  ev.tool_use_id = std::move(id);
  ev.tool_name = std::move(name);
  ev.output = std::move(output);
  ev.status = std::move(status);
  ev.tool_use_result = std::move(tool_use_result);
  return ev;
}

// Accepts both shapes of "changes": an object keyed by path, or an array of entries with "path"
// and "kind". "file_path" names just the first file even when several change; the full set stays
// in "changes".
Json file_change_input(const Json& item) {
  Json changes = copy_or(item, "changes", Json::array());
  // The path is the key in this shape, so there is no separate kind to report and it is null.
  if (changes.is_object() && !changes.empty())
    return Json{{"file_path", changes.begin().key()}, {"kind", nullptr}, {"changes", changes}};
  if (changes.is_array() && !changes.empty()) {
    const Json& first = changes.front();
    if (const std::string* path = json_string_member(first, "path")) {
      const std::string* kind = json_string_member(first, "kind");
      // The changes are copied here, not moved, because path and kind still point into them.
      return Json{{"file_path", *path}, {"kind", kind ? Json(*kind) : Json(nullptr)}, {"changes", changes}};
    }
  }
  return Json{{"changes", std::move(changes)}};
}

// Gives one tool start, or nothing for items that are not shown as tools, such as messages and
// reasoning, which appear only once they complete.
std::vector<BusEvent> item_started(const CodexExecState& state, std::string_view run_id, const Json& item) {
  const std::string* type = json_string_member(item, "type");
  if (!type) return {};
  std::string name;
  Json input;
  switch (codex_item_kind(*type)) {
    case CodexItemKind::Command:
      name = "Bash";
      input = Json{{"command", json_string_or(item, "command", "")}};
      break;
    case CodexItemKind::FileChange:
      name = "Edit";
      input = file_change_input(item);
      break;
    case CodexItemKind::WebSearch:
      name = "WebSearch";
      input = Json{{"query", json_string_or(item, "query", "")}};
      if (const Json* action = json_member(item, "action")) input["action"] = *action;
      break;
    case CodexItemKind::McpToolCall:
      name = mcp_tool_name(item);
      input = copy_or(item, "arguments", Json::object());
      break;
    case CodexItemKind::CollabToolCall:
      name = "Agent";
      input = Json{{"codexCollab", true},
                   {"operation", json_string_or(item, "tool", "unknown")},
                   {"prompt", json_string_or(item, "prompt", "")}};
      break;
    case CodexItemKind::None: return {};
  }
  bus::ToolStart ev;
  ev.run_id = std::string(run_id);
  // The fallback "unknown" must stay the same as in item_completed, or an item without an id would
  // start and end under different ids.
  ev.tool_use_id = item_id(state, item, "unknown");
  ev.tool_name = std::move(name);
  ev.input = std::move(input);
  std::vector<BusEvent> out;
  out.push_back(std::move(ev));
  return out;
}

// Branches on the raw type name. The id is moved out by the branch that uses it, so no code after
// the chain may read it.
std::vector<BusEvent> item_completed(const CodexExecState& state, std::string_view run_id, const Json& item) {
  const std::string* type = json_string_member(item, "type");
  if (!type) return {};
  std::string id = item_id(state, item, "unknown");
  std::string status = item_status(item);
  std::vector<BusEvent> out;
  if (*type == "agent_message") {
    bus::MessageComplete ev;
    ev.run_id = std::string(run_id);
    ev.message_id = std::move(id);
    ev.text = json_string_or(item, "text", "");
    out.push_back(std::move(ev));
  } else if (*type == "reasoning") {
    const std::string* text = json_string_member(item, "text");
    // Reasoning arrives as one whole text, sent as a single delta; an empty one would add nothing
    // and is dropped.
    if (text && !text->empty()) {
      bus::ThinkingDelta ev;
      ev.run_id = std::string(run_id);
      ev.text = *text;
      out.push_back(std::move(ev));
    }
  } else if (*type == "command_execution") {
    out.push_back(tool_end(run_id, std::move(id), "Bash", Json{{"content", json_string_or(item, "aggregated_output", "")}},
                           std::move(status)));
  } else if (*type == "file_change") {
    out.push_back(tool_end(run_id, std::move(id), "Edit", copy_or(item, "changes", Json::object()), std::move(status)));
  } else if (*type == "web_search") {
    out.push_back(
        tool_end(run_id, std::move(id), "WebSearch", copy_or(item, "action", Json::object()), std::move(status)));
  } else if (*type == "mcp_tool_call") {
    out.push_back(
        tool_end(run_id, std::move(id), mcp_tool_name(item), copy_or(item, "result", Json::object()), std::move(status)));
  } else if (*type == "collab_tool_call") {
    // The payload keeps the agent's own status word, or null, while the tool end carries the
    // mapped "success" or "error".
    const std::string* collab_status = json_string_member(item, "status");
    Json payload{{"codexCollab", true},
                 {"operation", json_string_or(item, "tool", "collab")},
                 {"status", collab_status ? Json(*collab_status) : Json(nullptr)},
                 {"agents_states", copy_or(item, "agents_states", Json::object())}};
    out.push_back(tool_end(run_id, std::move(id), "Agent", Json{{"content", payload}}, std::move(status), payload));
  } else if (*type == "todo_list") {
    return todo_list_to_todowrite(state, run_id, item);
  } else if (*type == "error") {
    // An error item is only printed as output; it does not change the run's state.
    bus::CommandOutput ev;
    ev.run_id = std::string(run_id);
    ev.content = fmt::format("[error] {}", json_string_or(item, "message", "unknown error"));
    out.push_back(std::move(ev));
  }
  return out;
}

// A recognised status word wins over the "completed" flag. An unrecognised one falls through to
// the flag, so status "blocked" with completed true gives "completed", and with no flag "pending".
std::string todo_status(const Json& entry) {
  if (const std::string* s = json_string_member(entry, "status")) {
    if (*s == "done" || *s == "complete" || *s == "completed") return "completed";
    if (*s == "pending") return "pending";
    if (*s == "in_progress" || *s == "in-progress") return "in_progress";
  }
  const Json* completed = json_member(entry, "completed");
  return completed && completed->is_boolean() && completed->get<bool>() ? "completed" : "pending";
}

std::string todo_text(const Json& entry) {
  for (const char* key : {"text", "content", "title"})
    if (const std::string* s = json_string_member(entry, key)) return *s;
  return "";
}

}  // namespace

// Start and completion both take the name from here, so they agree; an item naming neither part
// becomes "mcp:unknown".
std::string mcp_tool_name(const Json& item) {
  return fmt::format("{}:{}", json_string_or(item, "server", "mcp"), json_string_or(item, "tool", "unknown"));
}

std::vector<BusEvent> todo_list_to_todowrite(const CodexExecState& state, std::string_view run_id, const Json& item) {
  std::string id = item_id(state, item, "todo");
  Json todos = Json::array();
  if (const Json* items = json_member(item, "items"); items && items->is_array()) {
    for (const Json& entry : *items) {
      std::string text = todo_text(entry);
      todos.push_back(Json{{"content", text}, {"status", todo_status(entry)}, {"activeForm", text}});
    }
  }
  bus::ToolStart start;
  start.run_id = std::string(run_id);
  start.tool_use_id = id;
  start.tool_name = "TodoWrite";
  start.input = Json{{"todos", todos}};
  std::vector<BusEvent> out;
  out.push_back(std::move(start));
  out.push_back(tool_end(run_id, std::move(id), "TodoWrite", Json::object(), "success", Json{{"newTodos", todos}}));
  return out;
}

namespace {

constexpr std::string_view kMissingVariable = "Missing environment variable: ";

// The variable named right after "Missing environment variable: ", in backticks or bare; none when the
// text names none.
std::optional<std::string> missing_variable_of(std::string_view text) {
  // Only the first occurrence is looked at. The name ends at the first character that is not a
  // letter, digit or underscore, which also drops a closing backtick: "Missing environment
  // variable: `MY_KEY`." gives MY_KEY.
  size_t at = text.find(kMissingVariable);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + kMissingVariable.size());
  if (rest.starts_with('`')) rest.remove_prefix(1);
  size_t end = 0;
  auto name_char = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  };
  while (end < rest.size() && name_char(rest[end])) ++end;
  if (end == 0) return std::nullopt;
  return std::string(rest.substr(0, end));
}

}  // namespace

// Appends advice when the message names a missing variable and otherwise returns it unchanged.
std::string with_missing_variable_hint(std::string message) {
  auto name = missing_variable_of(message);
  if (!name) return message;
  std::string hint = fmt::format(
      "Codex gets this program's environment, and {} is not in it: a variable your shell's start-up files export "
      "reaches only the programs started from that shell.",
      *name);
  // Makes a second pass harmless: the first sentence of the advice is the mark that it was already
  // added, so its wording must be the same in the check and in the appended text.
  if (message.find(hint) != std::string::npos) return message;
  if (!message.empty() && !message.ends_with(' ')) message += ' ';
  message += hint;
  message += fmt::format(
      " Set {} where your desktop session reads its environment (on most desktops ~/.profile, read when you sign "
      "in), or start Quillmoor Desktop from a terminal in which it is set.",
      *name);
  return message;
}

// Unwrapping comes first: advice appended behind a JSON text would keep it from parsing, and the
// inner message would stay buried.
std::string codex_error_message(std::string_view text) {
  return with_missing_variable_hint(codex_innermost_message(text));
}

// Peels up to three layers of JSON objects, preferring "error.message" to a top-level "message",
// and returns the last text reached. An object whose message is itself the object
// {"message":"quota"} as text ends as "quota"; text that is not a JSON object comes back as it
// was.
std::string codex_innermost_message(std::string_view text) {
  std::string current(text);
  for (int depth = 0; depth < 3; ++depth) {
    auto parsed = parse_json(current);
    if (!parsed || !parsed->is_object()) break;
    const std::string* next = nullptr;
    if (const Json* err = json_member(*parsed, "error"); err && err->is_object()) next = json_string_member(*err, "message");
    if (!next) next = json_string_member(*parsed, "message");
    if (!next || *next == current) break;
    current = *next;
  }
  return current;
}

// Returns the events for one parsed object, and none for types it does not know. Only the turn
// branches change the state.
std::vector<BusEvent> parse_codex_exec_event(CodexExecState& state, std::string_view run_id, const Json& event) {
  const std::string* type = json_string_member(event, "type");
  if (!type) return {};
  std::vector<BusEvent> out;
  if (*type == "turn.started") {
    // Counted before the turn's items arrive, so their ids carry the new number; at the maximum it
    // stays put instead of wrapping to 0 and reusing ids.
    if (state.turn_count < std::numeric_limits<uint32_t>::max()) ++state.turn_count;
    return out;
  }
  if (*type == "turn.completed") {
    const Json* usage = json_member(event, "usage");
    if (!usage) return out;
    // The CLI's output count already holds the reasoning tokens.
    const uint64_t input = counter(*usage, "input_tokens");
    const uint64_t cached = counter(*usage, "cached_input_tokens");
    const uint64_t output = counter(*usage, "output_tokens");
    // A reference into the state: the differences below must be taken before the new totals
    // overwrite it.
    CodexThreadUsage& before = state.thread_usage;
    // A thread's totals never shrink: a report below the known totals belongs to a count that started
    // afresh, and is taken whole.
    const bool cumulative = input >= before.input_tokens && cached >= before.cached_input_tokens &&
                            output >= before.output_tokens;
    bus::UsageUpdate ev;
    ev.run_id = std::string(run_id);
    // With 1000 input tokens known, a report of 1500 charges this turn 500. If any of the three
    // counts falls below its known total, all three are taken whole.
    ev.input_tokens = cumulative ? input - before.input_tokens : input;
    ev.output_tokens = cumulative ? output - before.output_tokens : output;
    // Left unset when the turn read nothing from the cache.
    if (uint64_t turn_cached = cumulative ? cached - before.cached_input_tokens : cached)
      ev.cache_read_tokens = turn_cached;
    // Stored in both cases, so after a fresh count the next turn is measured from the new totals.
    before.input_tokens = input;
    before.cached_input_tokens = cached;
    before.output_tokens = output;
    // The zero is a placeholder, not a price; cost_available tells readers so.
    ev.total_cost_usd = 0;
    ev.cost_available = false;
    ev.turn_index = state.turn_count;
    out.push_back(std::move(ev));
    return out;
  }
  // The one event here that marks the run as failed; a plain "error" event below is only printed.
  if (*type == "turn.failed") {
    std::string message = "turn failed";
    if (const Json* err = json_member(event, "error"); err && err->is_object())
      if (const std::string* m = json_string_member(*err, "message")) message = *m;
    bus::RunState ev;
    ev.run_id = std::string(run_id);
    ev.state = "failed";
    ev.error = codex_error_message(message);
    out.push_back(std::move(ev));
    return out;
  }
  if (*type == "error") {
    std::string message = "unknown error";
    if (const std::string* m = json_string_member(event, "message"))
      message = *m;
    else if (const std::string* e = json_string_member(event, "error"))
      message = *e;
    bus::CommandOutput ev;
    ev.run_id = std::string(run_id);
    ev.content = fmt::format("[codex error] {}", codex_error_message(message));
    out.push_back(std::move(ev));
    return out;
  }
  const Json* item = json_member(event, "item");
  if (*type == "item.started") return item ? item_started(state, run_id, *item) : out;
  if (*type == "item.completed") return item ? item_completed(state, run_id, *item) : out;
  if (*type == "item.updated") {
    if (!item) return out;
    const std::string* item_type = json_string_member(*item, "type");
    if (item_type && *item_type == "todo_list") return todo_list_to_todowrite(state, run_id, *item);
    // Updates of other item kinds are passed on whole as raw data.
    bus::Raw ev;
    ev.run_id = std::string(run_id);
    ev.source = "codex_item_updated_unknown";
    ev.data = *item;
    out.push_back(std::move(ev));
  }
  return out;
}

std::vector<BusEvent> parse_codex_exec_line(CodexExecState& state, std::string_view run_id, std::string_view line) {
  // Checked on the text before parsing, since items are later copied into events and copying
  // recurses once per level. Too deep a line, like one that does not parse, yields no events and
  // leaves the state untouched.
  if (json_text_deeper_than(line, kCodexMaxJsonDepth)) return {};
  auto parsed = parse_json(line);
  if (!parsed) return {};
  return parse_codex_exec_event(state, run_id, *parsed);
}

}  // namespace qd
