// Importing a Codex thread's rollouts as a run and syncing what the CLI appended later: each rollout
// line converted into stored events (straight from simdjson where no value is needed), the turns and
// their token usage.
#include "import/codex_sessions.hpp"
#include "import/codex_sessions_detail.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/codex_config.hpp"
#include "storage/dirs.hpp"
#include "storage/events.hpp"
#include "storage/run_index.hpp"
#include "util/fd.hpp"
#include "util/file_extension.hpp"
#include "util/fs.hpp"
#include "util/json_simd.hpp"
#include "util/log.hpp"
#include "util/parallel.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "storage::codex_sessions";

using Clock = std::chrono::steady_clock;
using codex_sessions_detail::append_joined_texts;
using codex_sessions_detail::completed_item_text;
using codex_sessions_detail::joined_texts;
using codex_sessions_detail::parse_rollout_line;
using codex_sessions_detail::payload_of;
using codex_sessions_detail::read_metas;
using codex_sessions_detail::RolloutItem;
using codex_sessions_detail::user_prompt_of;

// --- Conversion ---

// What the last "token_count" record of a turn said: the usage that its end stores.
struct PendingTokens {
  bool has_info = false;
  uint64_t input = 0;
  uint64_t cached = 0;
  uint64_t output = 0;
  uint64_t reasoning = 0;
};

template <class View>
uint64_t u64_or_zero(const View& obj, std::string_view key) {
  auto m = obj.member(key);
  return m ? m->u64().value_or(0) : 0;
}

// The usage of a "token_count" payload: its "info", or the "last_token_usage" inside it.
template <class View>
PendingTokens pending_tokens_of(const View& payload) {
  PendingTokens p;
  auto info = payload.member("info");
  if (!info || info->is_null()) return p;
  p.has_info = true;
  auto last = info->member("last_token_usage");
  const View& usage = last ? *last : *info;
  if (!usage.is_object()) return p;
  p.input = u64_or_zero(usage, "input_tokens");
  p.cached = u64_or_zero(usage, "cached_input_tokens");
  p.output = u64_or_zero(usage, "output_tokens");
  p.reasoning = u64_or_zero(usage, "reasoning_output_tokens");
  return p;
}

// A turn the program ran itself on the imported thread (see note_codex_own_turn): where each rollout
// ended when its process started and, once it ended, where they ended then; the digest of its prompt.
struct OwnTurn {
  std::string id{};
  std::map<std::string, uint64_t> ends;
  std::optional<std::map<std::string, uint64_t>> stops{};
  std::string prompt_hash;
  bool settled = false;  // a prompt of the rollout already answered whether it is this turn
};

constexpr const char* kOwnTurnsFile = "codex-own-turns.jsonl";

struct CodexPass {
  std::string run_id;
  std::shared_ptr<EventWriter> writer;
  std::optional<std::string> model;
  std::optional<std::string> last_time;
  std::optional<PendingTokens> pending_tokens;
  // The rollout being read: its name's hash (part of each line's key) and its path as index lines name it.
  std::string file_hash;
  std::string source_file;
  std::map<std::string, std::pair<std::string, std::string>> started_tools;
  std::set<std::string> ended_calls;
  // The messages the turn claimed, and the occurrences of one (role, text) per source, so two equal
  // messages of a turn both stay. No key outlives its turn: both are emptied when the next one starts.
  std::unordered_set<std::string> message_keys;
  std::unordered_map<std::string, uint32_t> occurrences;
  uint32_t assistant_messages_in_turn = 0;
  std::string text_buffer;
  std::map<std::string, uint64_t> skipped_subtypes;
  uint64_t events_imported = 0;
  uint64_t events_skipped = 0;
  uint32_t turn = 0;
  bool turn_done = false;
  // The last turn read was completed by the CLI itself, not by one of the program's own processes.
  bool cli_completed_last_turn = false;
  bool usage_incomplete = false;
  // The program's own turns (a sync's only), the byte offset of the line being read, and whether the
  // current turn is one of them (its events are then in the run's log already, and are not stored).
  std::vector<OwnTurn> own_turns;
  uint64_t line_offset = 0;
  // The byte ranges of the rollout being read that the program's ended processes wrote, in order.
  std::vector<std::pair<uint64_t, uint64_t>> own_ranges;
  bool own_turn = false;
  std::optional<std::pair<uint32_t, std::string>> owner_decided;  // (turn, prompt) that decided own_turn

  StoreCounters counters() { return {&skipped_subtypes, &events_imported, &events_skipped}; }
};

void next_turn(CodexPass& s) {
  ++s.turn;
  s.turn_done = false;
  s.cli_completed_last_turn = false;
  s.own_turn = false;
  s.pending_tokens.reset();
  s.assistant_messages_in_turn = 0;
  s.message_keys.clear();
  s.occurrences.clear();
}

// The ranges of `file` written while one of the program's own processes ran (those whose end is noted),
// in order; ranges of processes that overlapped are merged.
std::vector<std::pair<uint64_t, uint64_t>> own_ranges_of(const std::vector<OwnTurn>& turns, const std::string& file) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& t : turns) {
    if (!t.stops) continue;
    auto start = t.ends.find(file);
    auto stop = t.stops->find(file);
    if (start != t.ends.end() && stop != t.stops->end() && start->second < stop->second)
      out.emplace_back(start->second, stop->second);
  }
  std::sort(out.begin(), out.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (const auto& r : out) {
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

// Whether the line being read lies in one of them: the last one starting at or before it.
bool in_own_process(const CodexPass& s) {
  auto after = std::upper_bound(s.own_ranges.begin(), s.own_ranges.end(), s.line_offset,
                                [](uint64_t offset, const auto& r) { return offset < r.first; });
  return after != s.own_ranges.begin() && s.line_offset < std::prev(after)->second;
}

// At a user's prompt, for the turns whose process end was never noted (the program quit during the
// turn): whether this turn is one of them. Those whose rollout ended at or before this line are settled
// by it; the latest of them owns the turn when it sent this prompt. The event and the item of one
// prompt are one decision.
void decide_turn_owner(CodexPass& s, std::string_view prompt) {
  if (s.own_turns.empty()) return;
  if (s.owner_decided && s.owner_decided->first == s.turn && s.owner_decided->second == prompt) return;
  s.owner_decided.emplace(s.turn, std::string(prompt));
  const OwnTurn* latest = nullptr;
  for (auto& t : s.own_turns) {
    auto end = t.ends.find(s.source_file);
    if (t.settled || t.stops || end == t.ends.end() || end->second > s.line_offset) continue;
    t.settled = true;
    latest = &t;
  }
  s.own_turn = latest && latest->prompt_hash == short_hash(trim(prompt));
}

// True when this occurrence of the message is new; the event message and the response item of one
// reply share their key, and the n-th occurrence from one source pairs with the n-th from the other.
bool claim_message(CodexPass& s, std::string_view source, std::string_view role, std::string_view text) {
  // The keys live only for this turn: a 64-bit hash of the text names it as well as a digest would.
  std::string base = fmt::format("{}:{:x}", role, std::hash<std::string_view>{}(text));
  uint32_t n = s.occurrences[fmt::format("{}|{}", source, base)]++;
  return s.message_keys.insert(fmt::format("{}:{}", base, n)).second;
}

std::string import_tool_id(const CodexPass& s, std::string_view call_id) {
  return fmt::format("codex-import-{}-{}-{}", s.run_id.substr(0, 8), s.turn, call_id);
}

std::string mapped_tool_name(std::string_view name) {
  if (name == "shell" || name == "container.exec" || name == "local_shell") return "Bash";
  if (name == "apply_patch") return "Edit";
  if (name == "update_plan") return "TodoWrite";
  return std::string(name);
}

void finish_tool_call(CodexPass& s, const std::string& call_id, const std::string& tool, Json input, Json output,
                      const std::string& status, std::vector<BusEvent>& out) {
  if (s.ended_calls.count(call_id)) return;
  std::string id, name;
  if (auto it = s.started_tools.find(call_id); it != s.started_tools.end()) {
    id = it->second.first;
    name = it->second.second;
  } else {
    id = import_tool_id(s, call_id);
    name = tool;
    out.push_back(bus::ToolStart{s.run_id, id, name, std::move(input), std::nullopt});
    s.started_tools[call_id] = {id, name};
  }
  bus::ToolEnd end;
  end.run_id = s.run_id;
  end.tool_use_id = id;
  end.tool_name = name;
  end.output = std::move(output);
  end.status = status;
  out.push_back(std::move(end));
  s.ended_calls.insert(call_id);
}

std::optional<BusEvent> usage_from_token_count(CodexPass& s) {
  auto pending = std::exchange(s.pending_tokens, std::nullopt);
  if (!pending || !pending->has_info) {
    s.usage_incomplete = true;
    return std::nullopt;
  }
  bus::UsageUpdate u;
  u.run_id = s.run_id;
  u.input_tokens = pending->input;
  if (pending->cached) u.cache_read_tokens = pending->cached;
  u.output_tokens = pending->output + pending->reasoning < pending->output ? UINT64_MAX
                                                                            : pending->output + pending->reasoning;
  u.turn_index = s.turn;
  return BusEvent(std::move(u));
}

// A reply of the agent: its text as it streamed (unless it comes from the fallback record) and complete.
void add_agent_message(CodexPass& s, std::vector<BusEvent>& events, std::string_view source, const std::string& text,
                       bool fallback) {
  if (!claim_message(s, source, "assistant", text)) return;
  std::string id = fallback ? fmt::format("codex-import-msg-fallback-{}-{}", s.turn, s.assistant_messages_in_turn)
                            : fmt::format("codex-import-msg-{}-{}", s.turn, s.assistant_messages_in_turn);
  ++s.assistant_messages_in_turn;
  if (!fallback) events.push_back(bus::MessageDelta{s.run_id, text, std::nullopt});
  bus::MessageComplete mc;
  mc.run_id = s.run_id;
  mc.message_id = std::move(id);
  mc.text = text;
  mc.model = s.model;
  events.push_back(std::move(mc));
}

// A line's Raw event, which is never stored: counted as skipped without being made.
void skip_raw(CodexPass& s) {
  ++s.events_skipped;
  ++s.skipped_subtypes["raw"];
}

// Stores one line's events under the line's key, which is made only when one of them is stored.
Status store_rollout_events(CodexPass& s, std::string_view raw, std::string_view ts, std::string_view type,
                            std::string_view kind, std::vector<BusEvent>& events, ImportIndexWriter& index,
                            const std::unordered_set<std::string>* existing_keys) {
  // The live process of the program's own turn logged these already.
  if (events.empty() || s.own_turn || in_own_process(s)) return {};
  std::string line_key;
  if (std::any_of(events.begin(), events.end(), [](const BusEvent& ev) { return is_stored_event_type(bus_event_type(ev)); }))
    line_key = fmt::format("v1:{}:{}:{}:{}:{}", s.file_hash, ts, type, kind, short_hash(trim(raw)));
  return store_line_events(*s.writer, s.run_id, events, line_key, ts, index, existing_keys, s.counters(), s.source_file);
}

Json member_or_null(const Json& obj, std::string_view key) {
  const Json* v = json_member(obj, key);
  return v ? *v : Json(nullptr);
}

std::string text_or_empty(const Json& obj, std::string_view key) { return json_string_or(obj, key, ""); }

// An "event_msg" line's events: the turns, the messages, their usage and the ends of tool calls.
void convert_event_msg(CodexPass& s, const std::string& kind, const Json& payload, std::vector<BusEvent>& events) {
  auto call_id = [&]() -> std::string { return text_or_empty(payload, "call_id"); };
  if (kind == "token_count") {
    s.pending_tokens = pending_tokens_of(simd::ValueView(payload));
  } else if (kind == "task_started") {
    next_turn(s);
  } else if (kind == "user_message") {
    if (s.turn_done) next_turn(s);
    const std::string* text = json_string_member(payload, "message");
    if (text) decide_turn_owner(s, *text);
    if (text && claim_message(s, "event", "user", *text))
      events.push_back(bus::UserMessage{s.run_id, *text, std::nullopt, std::nullopt, {}});
  } else if (kind == "agent_message") {
    if (const std::string* text = json_string_member(payload, "message"))
      add_agent_message(s, events, "event", *text, false);
  } else if (kind == "turn_aborted") {
    events.push_back(bus::RunState{s.run_id, "stopped", std::nullopt, json_opt_string(payload, "reason")});
  } else if (kind == "task_complete") {
    s.turn_done = true;
    s.cli_completed_last_turn = !s.own_turn && !in_own_process(s);
    if (auto u = usage_from_token_count(s)) events.push_back(std::move(*u));
  } else if (kind == "agent_reasoning") {
    auto text = json_opt_string(payload, "text");
    if (!text) text = json_opt_string(payload, "summary");
    if (text && !text->empty()) events.push_back(bus::ThinkingDelta{s.run_id, *text, std::nullopt});
  } else if (kind == "web_search_end") {
    if (!call_id().empty()) {
      Json in = {{"query", member_or_null(payload, "query")}};
      Json out = {{"query", member_or_null(payload, "query")}, {"action", member_or_null(payload, "action")}};
      finish_tool_call(s, call_id(), "WebSearch", std::move(in), std::move(out), "success", events);
    }
  } else if (kind == "patch_apply_end") {
    if (!call_id().empty()) {
      bool ok = json_member(payload, "success") && payload["success"].is_boolean() && payload["success"].get<bool>();
      Json in = {{"changes", member_or_null(payload, "changes")}};
      Json out = {{"success", ok},
                  {"stdout", text_or_empty(payload, "stdout")},
                  {"stderr", text_or_empty(payload, "stderr")},
                  {"changes", member_or_null(payload, "changes")}};
      finish_tool_call(s, call_id(), "Edit", std::move(in), std::move(out), ok ? "success" : "failure", events);
    }
  } else if (kind == "exec_command_end") {
    if (!call_id().empty()) {
      const Json* code = json_member(payload, "exit_code");
      bool has_code = code && code->is_number_integer();
      Json in = {{"command", member_or_null(payload, "command")}};
      Json out = {{"stdout", text_or_empty(payload, "stdout")},
                  {"stderr", text_or_empty(payload, "stderr")},
                  {"exit_code", has_code ? *code : Json(nullptr)}};
      std::string status = !has_code ? "unknown" : code->get<int64_t>() == 0 ? "success" : "failure";
      finish_tool_call(s, call_id(), "Bash", std::move(in), std::move(out), status, events);
    }
  } else if (kind == "mcp_tool_call_end") {
    if (!call_id().empty()) {
      bool failed = json_member(payload, "error") != nullptr;
      Json out = {{"result", member_or_null(payload, "result")}, {"error", member_or_null(payload, "error")}};
      finish_tool_call(s, call_id(), "MCP", Json(nullptr), std::move(out), failed ? "failure" : "success", events);
    }
  } else if (kind == "context_compacted") {
    events.push_back(bus::CompactBoundary{s.run_id, "codex_auto", std::nullopt});
  } else if (auto prompt = kind == "item_completed" ? completed_item_text(simd::ValueView(payload), "UserMessage") : std::nullopt) {
    if (s.turn_done) next_turn(s);
    decide_turn_owner(s, *prompt);
    if (claim_message(s, "item", "user", *prompt))
      events.push_back(bus::UserMessage{s.run_id, *prompt, std::nullopt, std::nullopt, {}});
  } else if (auto reply = kind == "item_completed" ? completed_item_text(simd::ValueView(payload), "AgentMessage") : std::nullopt) {
    add_agent_message(s, events, "item", *reply, false);
  } else if (kind == "item_completed" || kind == "entered_review_mode" || kind == "exited_review_mode") {
    events.push_back(bus::Raw{s.run_id, "codex_" + kind, payload});
  } else {
    ++s.skipped_subtypes["event_msg." + kind];
    events.push_back(bus::Raw{s.run_id, "codex_event_msg_unknown_" + kind, payload});
  }
}

// A "response_item" line's events: the starts and outputs of tool calls; messages only as fallbacks.
void convert_response_item(CodexPass& s, const std::string& kind, const Json& payload, std::vector<BusEvent>& events) {
  auto call_id = [&]() -> std::string { return text_or_empty(payload, "call_id"); };
  if (kind == "message") {
    std::string text;
    const Json* content = json_member(payload, "content");
    if (content && content->is_string()) {
      text = content->get<std::string>();
    } else if (content && content->is_array()) {
      text = joined_texts(simd::ValueView(*content)).value_or("");
    }
    std::string role = text_or_empty(payload, "role");
    if (!role.empty() && !text.empty() && role != "user") {
      if (role == "assistant") {
        add_agent_message(s, events, "response", text, true);
      } else {
        claim_message(s, "response", role, text);
      }
    }
  } else if (kind == "reasoning" || kind == "web_search_call") {
  } else if (kind == "function_call" || kind == "custom_tool_call") {
    std::string id = call_id();
    if (!id.empty() && !s.started_tools.count(id) && !s.ended_calls.count(id)) {
      std::string name = mapped_tool_name(json_string_or(payload, "name", "unknown"));
      Json input(nullptr);
      if (kind == "custom_tool_call") {
        input = member_or_null(payload, "input");
      } else if (const std::string* args = json_string_member(payload, "arguments")) {
        auto p = parse_json(*args);
        input = p ? std::move(*p) : Json(*args);
      }
      std::string tool_id = import_tool_id(s, id);
      s.started_tools[id] = {tool_id, name};
      events.push_back(bus::ToolStart{s.run_id, tool_id, name, std::move(input), std::nullopt});
    }
  } else if (kind == "function_call_output" || kind == "custom_tool_call_output") {
    std::string id = call_id();
    if (!id.empty()) {
      if (s.ended_calls.count(id)) {
        ++s.skipped_subtypes["function_call_output_duplicate"];
      } else {
        finish_tool_call(s, id, "function", Json(nullptr), member_or_null(payload, "output"), "success", events);
      }
    }
  } else {
    ++s.skipped_subtypes["response_item." + kind];
  }
}

// Converts one rollout line, read as a value.
Status convert_rollout_line(CodexPass& s, std::string_view raw, const Json& line, ImportIndexWriter& index,
                            const std::unordered_set<std::string>* existing_keys) {
  if (!line.is_object()) return {};
  std::string type = json_string_or(line, "type", "");
  const Json* payload = payload_of(line);
  std::string kind = payload ? json_string_or(*payload, "type", "") : "";
  std::string ts = json_string_or(line, "timestamp", "");
  if (!ts.empty()) s.last_time = ts;
  std::vector<BusEvent> events;
  if (type == "session_meta") {
  } else if (type == "turn_context") {
    if (payload)
      if (auto m = json_opt_string(*payload, "model")) s.model = m;
  } else if (type == "compacted") {
    events.push_back(bus::CompactBoundary{s.run_id, "codex_auto", std::nullopt});
  } else if (type == "event_msg") {
    if (!payload) return {};
    convert_event_msg(s, kind, *payload, events);
  } else if (type == "response_item") {
    if (!payload) return {};
    convert_response_item(s, kind, *payload, events);
  } else {
    ++s.skipped_subtypes["codex_unknown_outer"];
    events.push_back(bus::Raw{s.run_id, "codex_unknown", line});
  }
  return store_rollout_events(s, raw, ts, type, kind, events, index, existing_keys);
}

// Converts the lines whose conversion needs no value of their own (most of a rollout) straight from
// simdjson, exactly as convert_rollout_line does; none for the others (tool calls and results).
std::optional<Status> convert_plain_rollout_line(CodexPass& s, std::string_view raw, const simd::ElementView& line,
                                                 ImportIndexWriter& index,
                                                 const std::unordered_set<std::string>* existing_keys) {
  if (!line.is_object()) return Status{};
  const std::string_view type = simd::view_text(line, "type").value_or("");
  auto payload = line.member("payload");
  if (payload && !payload->is_object()) payload.reset();
  const std::string_view kind = payload ? simd::view_text(*payload, "type").value_or("") : "";
  if (payload && type == "event_msg" &&
      (kind == "web_search_end" || kind == "patch_apply_end" || kind == "exec_command_end" || kind == "mcp_tool_call_end"))
    return std::nullopt;
  if (payload && type == "response_item" &&
      (kind == "function_call" || kind == "custom_tool_call" || kind == "function_call_output" ||
       kind == "custom_tool_call_output"))
    return std::nullopt;
  const std::string_view ts = simd::view_text(line, "timestamp").value_or("");
  if (!ts.empty()) s.last_time = std::string(ts);
  std::vector<BusEvent> events;
  if (type == "session_meta") {
  } else if (type == "turn_context") {
    if (payload)
      if (auto m = simd::view_text(*payload, "model")) s.model = std::string(*m);
  } else if (type == "compacted") {
    events.push_back(bus::CompactBoundary{s.run_id, "codex_auto", std::nullopt});
  } else if (type == "event_msg") {
    if (!payload) return Status{};
    if (kind == "token_count") {
      s.pending_tokens = pending_tokens_of(*payload);
    } else if (kind == "task_started") {
      next_turn(s);
    } else if (kind == "user_message") {
      if (s.turn_done) next_turn(s);
      auto text = simd::view_text(*payload, "message");
      if (text) decide_turn_owner(s, *text);
      if (text && claim_message(s, "event", "user", *text))
        events.push_back(bus::UserMessage{s.run_id, std::string(*text), std::nullopt, std::nullopt, {}});
    } else if (kind == "agent_message") {
      if (auto text = simd::view_text(*payload, "message")) add_agent_message(s, events, "event", std::string(*text), false);
    } else if (kind == "turn_aborted") {
      auto reason = simd::view_text(*payload, "reason");
      events.push_back(bus::RunState{s.run_id, "stopped", std::nullopt,
                                reason ? std::optional<std::string>(*reason) : std::nullopt});
    } else if (kind == "task_complete") {
      s.turn_done = true;
      s.cli_completed_last_turn = !s.own_turn && !in_own_process(s);
      if (auto u = usage_from_token_count(s)) events.push_back(std::move(*u));
    } else if (kind == "agent_reasoning") {
      auto text = simd::view_text(*payload, "text");
      if (!text) text = simd::view_text(*payload, "summary");
      if (text && !text->empty()) events.push_back(bus::ThinkingDelta{s.run_id, std::string(*text), std::nullopt});
    } else if (kind == "context_compacted") {
      events.push_back(bus::CompactBoundary{s.run_id, "codex_auto", std::nullopt});
    } else if (auto prompt = kind == "item_completed" ? completed_item_text(*payload, "UserMessage") : std::nullopt) {
      if (s.turn_done) next_turn(s);
      decide_turn_owner(s, *prompt);
      if (claim_message(s, "item", "user", *prompt))
        events.push_back(bus::UserMessage{s.run_id, *prompt, std::nullopt, std::nullopt, {}});
    } else if (auto reply = kind == "item_completed" ? completed_item_text(*payload, "AgentMessage") : std::nullopt) {
      add_agent_message(s, events, "item", *reply, false);
    } else if (kind == "item_completed" || kind == "entered_review_mode" || kind == "exited_review_mode") {
      skip_raw(s);
    } else {
      ++s.skipped_subtypes["event_msg." + std::string(kind)];
      skip_raw(s);
    }
  } else if (type == "response_item") {
    if (!payload) return Status{};
    // The text of a user's item (taken from its event instead) or of one without a role is not needed.
    const std::string_view role = kind == "message" ? simd::view_text(*payload, "role").value_or("") : "";
    if (kind == "message" && (role.empty() || role == "user")) {
    } else if (kind == "message") {
      // Joined in the pass's own buffer: a large allocation per message made the allocator sort through
      // everything freed since the last one.
      std::string& text = s.text_buffer;
      text.clear();
      if (auto content = payload->member("content"); content && content->is_string()) {
        text.assign(content->str());
      } else if (content && content->is_array()) {
        append_joined_texts(*content, text);
      }
      if (!text.empty()) {
        if (role == "assistant") {
          add_agent_message(s, events, "response", text, true);
        } else {
          claim_message(s, "response", role, text);
        }
      }
    } else if (kind == "reasoning" || kind == "web_search_call") {
    } else {
      ++s.skipped_subtypes["response_item." + std::string(kind)];
    }
  } else {
    ++s.skipped_subtypes["codex_unknown_outer"];
    skip_raw(s);
  }
  return store_rollout_events(s, raw, ts, type, kind, events, index, existing_keys);
}

std::map<std::string, uint64_t> sizes_of(const Json& obj) {
  std::map<std::string, uint64_t> out;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (it.value().is_number_unsigned()) out[it.key()] = it.value().get<uint64_t>();
  return out;
}

// The notes in order: {"id","ends","prompt"} when a process starts, {"id","stops"} when it ended.
std::vector<OwnTurn> load_own_turns(const std::string& run_id) {
  std::vector<OwnTurn> out;
  (void)read_complete_lines(run_dir(run_id) / kOwnTurnsFile, 0, [&](std::string_view raw, uint64_t) {
    auto line = parse_rollout_line(raw);
    if (!line || !line->is_object()) return true;
    const std::string* id = json_string_member(*line, "id");
    const Json* ends = json_member(*line, "ends");
    const Json* stops = json_member(*line, "stops");
    const std::string* prompt = json_string_member(*line, "prompt");
    if (!id) return true;
    if (ends && ends->is_object() && prompt) {
      out.push_back(OwnTurn{.id = *id, .ends = sizes_of(*ends), .prompt_hash = *prompt});
    } else if (stops && stops->is_object()) {
      for (auto& t : out)
        if (t.id == *id) t.stops = sizes_of(*stops);
    }
    return true;
  });
  return out;
}

struct ThreadFile {
  SessionFileCandidate file;
  RolloutSessionMeta meta;
};

Result<std::vector<ThreadFile>> find_thread_rollouts(const std::string& thread_id) {
  auto home = codex_home_dir();
  if (!home) return Err{"cannot determine home dir"};
  fs::path sessions = *home / "sessions";
  struct stat st {};
  if (::stat(sessions.c_str(), &st) != 0) return std::vector<ThreadFile>{};
  std::vector<ThreadFile> out;
  for (auto& item : read_metas(collect_rollout_files(sessions)))
    if (item.meta.id == thread_id) out.push_back({std::move(item.file), std::move(item.meta)});
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.file.mtime_ns < b.file.mtime_ns; });
  return out;
}

// Converts `files` in order into the run; each file's entry records how far its complete lines reach.
Result<std::vector<CodexImportedRollout>> convert_files(CodexPass& s, const std::vector<ThreadFile>& files,
                                                        const std::unordered_set<std::string>* existing_keys) {
  ImportIndexWriter index;
  if (auto opened = index.open(s.run_id, existing_keys != nullptr); !opened) return opened.err();
  std::vector<CodexImportedRollout> entries;
  // Lines are read through simdjson; a value is built only for tool calls and results, and for the
  // rare texts simdjson does not read exactly.
  simdjson::dom::parser parser = simd::make_parser(kMaxJsonDepth);
  for (const auto& f : files) {
    Status failure;
    s.file_hash = short_hash(f.file.path.filename().string());
    s.source_file = lossy_utf8(f.file.path.string());
    s.own_ranges = own_ranges_of(s.own_turns, s.source_file);
    auto read = read_complete_lines(f.file.path, 0, [&](std::string_view raw, uint64_t offset) {
      s.line_offset = offset;
      if (auto element = simd::parse_unpadded(parser, raw)) {
        auto plain = convert_plain_rollout_line(s, raw, simd::ElementView(*element), index, existing_keys);
        failure = plain ? std::move(*plain) : convert_rollout_line(s, raw, simd::to_json(*element), index, existing_keys);
        return failure.ok();
      }
      if (auto line = parse_rollout_line(raw)) failure = convert_rollout_line(s, raw, *line, index, existing_keys);
      return failure.ok();
    });
    if (!read) {
      const std::string& e = read.error();
      return Err{e.rfind("open: ", 0) == 0 ? "open rollout: " + e.substr(6) : "read rollout: " + e.substr(6)};
    }
    if (!failure) return failure.err();
    entries.push_back({lossy_utf8(f.file.path.string()), *read, std::to_string(f.file.mtime_ns), s.last_time});
  }
  if (auto flushed = index.flush(); !flushed) return flushed.err();
  return entries;
}

}  // namespace

namespace {

Json rollout_sizes(const RunMeta& meta) {
  Json sizes = Json::object();
  for (const auto& r : meta.codex_imported_rollouts.value_or(std::vector<CodexImportedRollout>{})) {
    struct stat st {};
    if (::stat(r.path.c_str(), &st) == 0) sizes[r.path] = static_cast<uint64_t>(st.st_size);
  }
  return sizes;
}

Status append_own_turn_note(std::string_view run_id, const Json& note) {
  std::string line = dump_compact(note) + "\n";
  fs::path path = run_dir(run_id) / kOwnTurnsFile;
  Fd fd{::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (fd.fd < 0) return errf("note own turn: {}", std::strerror(errno));
  if (int err = write_all(fd.fd, line)) return errf("note own turn: {}", std::strerror(err));
  return {};
}

}  // namespace

Result<std::string> note_codex_own_turn(const RunMeta& meta, std::string_view prompt) {
  std::string id = uuid_v4();
  if (auto noted = append_own_turn_note(
          meta.id, Json{{"id", id}, {"ends", rollout_sizes(meta)}, {"prompt", short_hash(trim(prompt))}});
      !noted)
    return noted.err();
  return id;
}

Status note_codex_own_turn_end(const RunMeta& meta, const std::string& turn) {
  return append_own_turn_note(meta.id, Json{{"id", turn}, {"stops", rollout_sizes(meta)}});
}

Result<ImportResult> import_codex_thread(const std::string& thread_id, std::shared_ptr<EventWriter> writer) {
  LOG_DEBUG(kLog, "[codex_sessions] import: thread_id={}", thread_id);
  auto t0 = Clock::now();
  auto session_lock = lock_import_key(imported_index_key("codex", thread_id, ""));
  auto existing = rebuild_imported_index();
  if (auto it = existing.find(imported_index_key("codex", thread_id, "")); it != existing.end())
    return errf("thread {} already imported as run {}", thread_id, it->second);
  auto files = find_thread_rollouts(thread_id);
  if (!files) return files.err();
  if (files->empty()) return errf("no rollouts found for thread {}", thread_id);
  for (const auto& f : *files)
    if (auto ok = validate_codex_rollout_path(f.file.path); !ok) return ok.err();

  RunMeta meta;
  meta.id = uuid_v4();
  if (auto made = ensure_dir(run_dir(meta.id)); !made) return errf("ensure_dir: {}", made.error());
  for (const auto& f : *files) {
    std::optional<std::string> prompt;
    (void)read_complete_lines(f.file.path, 0, [&](std::string_view raw, uint64_t) {
      auto line = parse_rollout_line(raw);
      if (!line || !line->is_object() || json_string_or(*line, "type", "") != "event_msg") return true;
      const Json* payload = payload_of(*line);
      if (payload) prompt = user_prompt_of(*payload);
      return !prompt;
    });
    if (prompt) {
      meta.prompt = truncate_preview(*prompt);
      break;
    }
  }
  const auto& newest = files->back();
  meta.cwd = newest.meta.cwd;
  meta.agent = "codex";
  meta.auth_mode = "cli";
  meta.status = RunStatus::Stopped;
  meta.started_at = files->front().meta.timestamp;
  if (newest.file.mtime_ns > 0)
    meta.ended_at = format_rfc3339_millis(SystemTime(std::chrono::duration_cast<SystemTime::duration>(
        std::chrono::nanoseconds(newest.file.mtime_ns))));
  meta.session_id = thread_id;
  meta.source = RunSource::CliImport;
  meta.execution_path = ExecutionPath::PipeExec;
  meta.conversation_ref = ConversationRef{ConversationRef::Kind::CodexThread, thread_id};
  meta.codex_process_seq = 0;

  CodexPass s;
  s.run_id = meta.id;
  s.writer = std::move(writer);
  auto entries = convert_files(s, *files, nullptr);
  if (!entries) {
    LOG_ERROR(kLog, "[codex_sessions] import failed, cleaning up run_dir: {}", entries.error());
    remove_run_folder(meta.id);
    return entries.err();
  }
  meta.codex_imported_rollouts = std::move(*entries);
  if (s.usage_incomplete) meta.cli_usage_incomplete = true;
  meta.model = s.model;
  if (auto saved = save_meta(meta); !saved) {
    remove_run_folder(meta.id);
    return saved.err();
  }
  invalidate_imported_index();
  // The new run is searchable at once, not when the listing's cache ages out.
  expire_run_index_cache();
  LOG_DEBUG(kLog, "[codex_sessions] import: done in {}, events={}, skipped={}, usage_incomplete={}", elapsed_text(t0),
            s.events_imported, s.events_skipped, s.usage_incomplete);
  return ImportResult{meta.id, thread_id, s.events_imported, s.events_skipped, s.usage_incomplete,
                      std::move(s.skipped_subtypes)};
}

Result<SyncResult> sync_codex_thread(const std::string& run_id, std::shared_ptr<EventWriter> writer) {
  auto t0 = Clock::now();
  auto run_lock = lock_import_key(std::string("sync:") + run_id);
  auto meta = get_run(run_id);
  if (!meta) return errf("run {} not found", run_id);
  if (meta->agent != "codex") return errf("run {} is not a Codex run (agent={})", run_id, meta->agent);
  if (!meta->session_id) return errf("run {} has no session_id", run_id);
  std::map<std::string, uint64_t> known;  // path -> bytes already converted
  for (const auto& r : meta->codex_imported_rollouts.value_or(std::vector<CodexImportedRollout>{})) known[r.path] = r.size;
  bool was_incomplete = meta->cli_usage_incomplete.value_or(false);
  auto files = find_thread_rollouts(*meta->session_id);
  if (!files) return files.err();
  std::vector<std::string> changed;
  for (const auto& f : *files) {
    auto it = known.find(lossy_utf8(f.file.path.string()));
    if (it == known.end() || f.file.size > it->second) changed.push_back(lossy_utf8(f.file.path.string()));
  }
  SyncResult result;
  result.usage_incomplete = was_incomplete;
  if (changed.empty()) return result;
  for (const auto& f : *files)
    if (auto ok = validate_codex_rollout_path(f.file.path); !ok) return ok.err();
  auto keys = load_import_keys(run_id);
  LOG_DEBUG(kLog, "[codex_sessions] sync: loaded {} existing import-index keys", keys.size());
  // The whole thread is converted again in order, so turns, tool pairs and message ids come out exactly
  // as one import of everything would give them; the index keys keep what is stored from being stored again.
  CodexPass s;
  s.run_id = run_id;
  s.writer = std::move(writer);
  s.own_turns = load_own_turns(run_id);
  auto entries = convert_files(s, *files, &keys);
  if (!entries) return entries.err();
  {
    auto guard = RunMetaLock::lock(run_meta_lock(run_id));
    if (!guard) return errf("meta lock: {}", guard.error());
    auto current = get_run(run_id);
    if (!current) return errf("Run {} not found", run_id);
    current->codex_imported_rollouts = *entries;
    if (s.usage_incomplete) current->cli_usage_incomplete = true;
    if (s.model) current->model = s.model;
    // A turn of the program's own that failed stands no longer once the CLI completed a later one: the
    // run stands as an imported session does.
    if (current->status == RunStatus::Failed && s.cli_completed_last_turn && s.events_imported > 0) {
      current->status = RunStatus::Stopped;
      current->error_message.reset();
      current->exit_code.reset();
    }
    if (auto saved = save_meta(*current); !saved) return saved.err();
  }
  std::vector<std::string> converted;
  for (const auto& e : *entries) {
    auto it = known.find(e.path);
    if (it == known.end() || e.size > it->second) converted.push_back(e.path);
  }
  LOG_DEBUG(kLog, "[codex_sessions] sync: done in {}, events={}, new_files={}", elapsed_text(t0), s.events_imported,
            converted.size());
  result.new_events = s.events_imported;
  result.new_rollouts = std::move(converted);
  result.usage_incomplete = was_incomplete || s.usage_incomplete;
  return result;
}

}  // namespace qd
