/*
 * Turns the JSON lines a Claude CLI process prints into bus events for one run. The line reader
 * tries simdjson first and falls back to an nlohmann value; both are wrapped in views with the
 * same interface, so one templated translation serves both. That translation unwraps a stream
 * envelope, settles the parent tool id, dispatches on the line's type and appends events in order.
 * What a single line cannot tell, such as tool names, completed messages and a slash command
 * awaiting its output, lives in a state object passed with each line, so a run's lines must be fed
 * in order with the same state.
 */
#include "agent/claude/claude_protocol.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include "pricing/prices.hpp"
#include "util/json.hpp"
#include "util/json_simd.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "agent::claude_protocol";

// The wrapper around the output of a command the CLI ran itself, found at the start of a user
// message's text.
constexpr std::string_view kLocalStdoutOpen = "<local-command-stdout>";
constexpr std::string_view kLocalStdoutClose = "</local-command-stdout>";

using simd::ElementView;
using simd::ValueView;

// ---- Reading members by the protocol's lenient rules ----

template <class V>
using Opt = std::optional<V>;

// Looks a member up through an object that may itself be absent, so a chain of look-ups needs no
// check at each step: a missing parent gives a missing member.
template <class V>
Opt<V> member_of(const Opt<V>& obj, std::string_view key) {
  return obj ? obj->member(key) : std::nullopt;
}

// A value of another type reads as absent, not as an error and not converted: the number 5 gives
// nothing, not "5". The text is copied, so the result may outlive the line.
template <class V>
std::optional<std::string> opt_string(const Opt<V>& v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->str());
}

// json_opt_string: the text of a member that is a text.
template <class V>
std::optional<std::string> string_member(const V& obj, std::string_view key) {
  return opt_string(obj.member(key));
}

// For fields whose event has no way to say "absent". Callers that must tell a missing text from an
// empty one use string_member instead.
template <class V>
std::string string_or_empty(const V& obj, std::string_view key) {
  return string_member(obj, key).value_or(std::string());
}

// Treats "" like a missing value. Empty deltas then produce no event, and an empty parent tool id
// counts as no parent.
template <class V>
std::optional<std::string> non_empty_string(const Opt<V>& v) {
  auto s = opt_string(v);
  if (s && s->empty()) return std::nullopt;
  return s;
}

// Absent when the member is missing or the view cannot give it as an unsigned 64-bit number, so a
// malformed count never stops the line from being translated.
template <class V>
std::optional<uint64_t> u64_member(const V& obj, std::string_view key) {
  auto m = obj.member(key);
  return m ? m->u64() : std::nullopt;
}

// Merges "not reported" with zero. The main token counts are read this way, while the optional
// cache counts keep the difference through u64_member.
template <class V>
uint64_t u64_or_zero(const V& obj, std::string_view key) {
  return u64_member(obj, key).value_or(0);
}

// Accepts number values only; a number written as a text is absent. For a cost this matters,
// because an absent figure and a reported 0 are handled differently in price_usage.
template <class V>
std::optional<double> opt_number(const Opt<V>& v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->number();
}

// The same rule for a member named by its key.
template <class V>
std::optional<double> opt_number(const V& obj, std::string_view key) {
  return opt_number(obj.member(key));
}

// Keeps the value whatever its type, for payloads that are passed on without being understood,
// such as a tool's input. A missing member and an explicit null both come out as null.
template <class V>
Json copy_or_null(const Opt<V>& v) {
  return v ? v->json() : Json(nullptr);
}

// json_string_array: the string elements of an array, others skipped.
template <class V>
std::vector<std::string> string_array(const Opt<V>& v) {
  // A missing value or one that is no array gives an empty list, so the events cannot tell it from
  // an empty array.
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  v->each([&](const V& e) {
    if (e.is_string()) out.emplace_back(e.str());
  });
  return out;
}

// Unlike string_array this keeps elements of all types, since entries such as slash commands may
// be texts or objects and are passed on as they came.
template <class V>
std::vector<Json> json_array_copy(const Opt<V>& v) {
  std::vector<Json> out;
  if (!v || !v->is_array()) return out;
  v->each([&](const V& e) { out.push_back(e.json()); });
  return out;
}

// The returned view points into the parsed line, so it must not be kept beyond it. An empty view
// stands for a missing type, a type that is no text and an empty type alike; callers test for
// emptiness only.
template <class V>
std::string_view string_type(const V& v) {
  auto t = v.member("type");
  if (!t || !t->is_string()) return {};
  return t->str();
}

// ---- Text helpers ----

std::string or_none(const std::optional<std::string>& v) { return v ? *v : std::string("none"); }

// The overload for values that are not texts. For a std::string the plain function above is the
// better match, so this template is not chosen.
template <class T>
std::string or_none(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : std::string("none");
}

// Adds without wrapping round: the test subtracts from the maximum, which cannot overflow, where
// testing a + b would. With a at the maximum and b = 1 the result stays at the maximum instead of
// becoming 0.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// ---- One line ----

template <class V>
struct LineParser {
  // The parser lives for one line inside `translate` and owns nothing but `parent`; the run id,
  // the state and the event list are references to objects that outlive it.
  const std::string& run_id;
  ClaudeProtocolState& state;
  std::vector<BusEvent>& out;
  std::optional<std::string> parent;  // parent_tool_use_id of every event of this line

  // Routes on `type`, which is passed apart from the line. For an unwrapped envelope `line` is the
  // inner event, so a Raw event or a `data` copy then holds the inner event without its envelope.
  void dispatch(const V& line, std::string_view type);

  void content_block_start(const V& line);
  void content_block_delta(const V& line);
  void assistant(const V& line);
  void user(const V& line);
  // True when the text was command output and an event was pushed, which tells the caller to stop
  // looking at it.
  bool local_command_stdout(std::string_view content);
  void task_notification_xml(std::string_view content);
  void system(const V& line);
  void session_init(const V& line);
  void result(const V& line);
  // `line` is the result line, with costs, durations and the breakdown by model; `usage` is its
  // usage member, with the token counts. The method needs both because the figures are spread over
  // the two.
  void usage_update(const V& line, const V& usage);
  // Sets the total, whether it is known, and each model's cost. It reads `speed` and `model_usage`
  // from the event, so these must be filled in before the call.
  void price_usage(const V& line, std::optional<double> reported, bus::UsageUpdate& ev);
  void unknown(const V& line, std::string_view type);
};

// The types `dispatch` (and `translate`, for the envelope) give a translation of their own.
bool is_translated_type(std::string_view type) {
  // Must be kept in step with the branches of `dispatch`: a type handled there but absent here
  // would be noted as unknown by note_untranslated_claude_type, and one listed here without a
  // branch would go unnoticed there.
  static constexpr std::string_view kTypes[] = {
      "stream_event",  "content_block_start", "content_block_delta", "content_block_stop", "message_stop",
      "assistant",     "user",                "system",              "result",             "tool_progress",
      "tool_use_summary", "rate_limit_event", "user_rejected_tool_use"};
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

// Some CLI versions print bookkeeping lines (such as "command_lifecycle") several times per turn: the
// first of each type is logged at debug level, the rest at trace. The set is capped so that a stream
// of ever-new types cannot grow it without bound.
void log_unknown_type(std::string_view type, ClaudeProtocolState& state) {
  constexpr size_t kMaxLoggedTypes = 64;
  // A copy, because the set outlives the line that the view points into.
  std::string type_text(type);
  bool first = !state.unknown_types_logged.contains(type_text);
  // At the cap nothing more is inserted, so a 65th distinct type stays "first" for good and is
  // logged at trace level each time.
  if (first && state.unknown_types_logged.size() < kMaxLoggedTypes) {
    state.unknown_types_logged.insert(type_text);
    LOG_DEBUG(kLog, "[protocol] unknown event type: {}", type);
  } else {
    LOG_TRACE(kLog, "[protocol] unknown event type: {}", type);
  }
}

template <class V>
void LineParser<V>::dispatch(const V& line, std::string_view type) {
  // A line without a usable type gives no event at all, not even a Raw one.
  if (type.empty()) return;
  if (type == "content_block_start") return content_block_start(line);
  if (type == "content_block_delta") return content_block_delta(line);
  // The ends of blocks and messages carry nothing for consumers: the complete text comes with the
  // assistant line. They are named here so that they do not become Raw events.
  if (type == "content_block_stop" || type == "message_stop") return;
  if (type == "assistant") return assistant(line);
  if (type == "user") return user(line);
  if (type == "system") return system(line);
  if (type == "result") return result(line);
  // For this and the next types the event is built first, logged from its own fields and then
  // moved into the list, so the log has to come before the push_back.
  if (type == "tool_progress") {
    auto ev = bus::ToolProgress{.run_id = run_id,
                                .tool_use_id = string_or_empty(line, "tool_use_id"),
                                .elapsed_time_seconds = opt_number(line, "elapsed_time_seconds"),
                                .data = line.json(),
                                .parent_tool_use_id = parent};
    LOG_TRACE(kLog, "[protocol] tool_progress: tool={}, elapsed={}s", ev.tool_use_id, or_none(ev.elapsed_time_seconds));
    out.push_back(std::move(ev));
    return;
  }
  if (type == "tool_use_summary") {
    auto ev = bus::ToolUseSummary{.run_id = run_id,
                                  .tool_use_id = string_or_empty(line, "tool_use_id"),
                                  .summary = string_or_empty(line, "summary"),
                                  .preceding_tool_use_ids = string_array(line.member("preceding_tool_use_ids")),
                                  .data = line.json(),
                                  .parent_tool_use_id = parent};
    LOG_DEBUG(kLog, "[protocol] tool_use_summary: tool={}, summary_len={}", ev.tool_use_id, ev.summary.size());
    out.push_back(std::move(ev));
    return;
  }
  if (type == "rate_limit_event") {
    // Members of a missing or non-object "rate_limit_info" read as absent.
    Opt<V> info = line.member("rate_limit_info");
    // A missing status reads as "allowed", so a notice without details does not look like a block.
    // The remaining fields stay absent when they are not given, and `data` keeps the whole line.
    auto ev = bus::RateLimitEvent{.run_id = run_id,
                                  .status = opt_string(member_of(info, "status")).value_or("allowed"),
                                  .resets_at = opt_number(member_of(info, "resetsAt")),
                                  .rate_limit_type = opt_string(member_of(info, "rateLimitType")),
                                  .utilization = opt_number(member_of(info, "utilization")),
                                  .data = line.json()};
    LOG_DEBUG(kLog, "[protocol] rate_limit_event: status={}, type={}, utilization={}", ev.status,
              or_none(ev.rate_limit_type), or_none(ev.utilization));
    out.push_back(std::move(ev));
    return;
  }
  if (type == "user_rejected_tool_use") {
    // A rejected tool produces no output, yet it still needs an end event, or a consumer that saw
    // its start would show it as running.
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

template <class V>
void LineParser<V>::unknown(const V& line, std::string_view type) {
  log_unknown_type(type, state);
  // Nothing is lost with a new CLI type: the whole line goes out with its type in the source, so
  // "foo" becomes "claude_foo".
  out.push_back(bus::Raw{.run_id = run_id, .source = fmt::format("claude_{}", type), .data = line.json()});
}

// Handles the start of a streamed block. Text blocks give nothing here, since their text follows
// in deltas.
template <class V>
void LineParser<V>::content_block_start(const V& line) {
  Opt<V> block = line.member("content_block");
  if (!block || !block->is_object()) return;
  Opt<V> block_type = block->member("type");
  if (!block_type || !block_type->is_string()) return;
  std::string_view kind = block_type->str();
  if (kind == "tool_use") {
    std::string id = string_or_empty(*block, "id");
    // Without an id neither the input deltas nor the later result could be matched to this start,
    // so the block is skipped.
    if (id.empty()) return;
    std::string name = string_or_empty(*block, "name");
    // Both entries serve later lines. The name lets a tool_result, which is looked up by id, be
    // given its tool name, and its presence keeps the assistant line from announcing the same tool
    // again. The current id is the target of the input deltas that follow.
    state.tool_names[id] = name;
    state.current_tool_use_id = id;
    // The input is null because it is still to come, piece by piece, as input_json_delta.
    out.push_back(bus::ToolStart{.run_id = run_id,
                                 .tool_use_id = std::move(id),
                                 .tool_name = std::move(name),
                                 .input = Json(nullptr),
                                 .parent_tool_use_id = parent});
    return;
  }
  if (kind == "thinking") {
    if (auto text = non_empty_string(block->member("thinking"))) {
      out.push_back(bus::ThinkingDelta{.run_id = run_id, .text = std::move(*text), .parent_tool_use_id = parent});
    }
  }
}

// Passes on streamed pieces. Nothing is gathered here: the assistant line later brings the whole
// text, and consumers join the deltas themselves if they show them before that.
template <class V>
void LineParser<V>::content_block_delta(const V& line) {
  Opt<V> delta = line.member("delta");
  if (!delta || !delta->is_object()) return;
  Opt<V> delta_type = delta->member("type");
  if (!delta_type || !delta_type->is_string()) return;
  std::string_view kind = delta_type->str();
  if (kind == "text_delta") {
    if (auto text = non_empty_string(delta->member("text"))) {
      out.push_back(bus::MessageDelta{.run_id = run_id, .text = std::move(*text), .parent_tool_use_id = parent});
    }
    return;
  }
  // Both spellings of the delta type are accepted; the text is in the "thinking" member either
  // way.
  if (kind == "thinking_delta" || kind == "thinking") {
    if (auto text = non_empty_string(delta->member("thinking"))) {
      out.push_back(bus::ThinkingDelta{.run_id = run_id, .text = std::move(*text), .parent_tool_use_id = parent});
    }
    return;
  }
  if (kind == "input_json_delta") {
    auto partial = non_empty_string(delta->member("partial_json"));
    // The tool id is taken from the last tool_use block that started, not from the delta. A piece
    // that arrives before such a start has no owner and is dropped.
    if (!partial || !state.current_tool_use_id) return;
    // A piece is a fragment of JSON text, such as {"pa followed by th": 1}, so it is sent on
    // unparsed.
    out.push_back(bus::ToolInputDelta{.run_id = run_id,
                                      .tool_use_id = *state.current_tool_use_id,
                                      .partial_json = std::move(*partial),
                                      .parent_tool_use_id = parent});
  }
}

// Handles a whole assistant message: tools that were not streamed get their start events, then the
// text blocks are joined into one message event. Since tools are pushed while the blocks are
// walked, their starts come before the text of the same line, whatever the order of the blocks.
template <class V>
void LineParser<V>::assistant(const V& line) {
  Opt<V> message = line.member("message");
  // Without a "message" wrapper the line itself is read as the message.
  const V& m = message ? *message : line;
  std::string id = string_member(m, "id").value_or(string_or_empty(line, "id"));
  auto model = string_member(m, "model");
  auto stop_reason = string_member(m, "stop_reason");
  std::optional<Json> usage;
  if (Opt<V> u = m.member("usage"); u && !u->is_null()) usage = u->json();
  if (model) {
    LOG_DEBUG(kLog, "[protocol] assistant message: model={}, stop_reason={}", *model, or_none(stop_reason));
  }
  Opt<V> content = m.member("content");
  if (!content || !content->is_array()) return;

  // Views into the parsed line, valid because the line outlives this method. They are gathered
  // first so that the tool starts are pushed before the joined text.
  std::vector<std::string_view> texts;
  content->each([&](const V& block) {
    std::string_view kind = string_type(block);
    if (kind == "tool_use") {
      std::string tool_id = string_or_empty(block, "id");
      // A tool that was streamed already has its start event from content_block_start. When
      // streaming is off, or a line is repeated, the first sight of the id makes the event and
      // later ones are skipped.
      if (state.tool_names.contains(tool_id)) return;
      std::string name = string_or_empty(block, "name");
      state.tool_names[tool_id] = name;
      // Here the input is complete, unlike in a streamed start, where it is null.
      out.push_back(bus::ToolStart{.run_id = run_id,
                                   .tool_use_id = std::move(tool_id),
                                   .tool_name = std::move(name),
                                   .input = copy_or_null(block.member("input")),
                                   .parent_tool_use_id = parent});
    } else if (kind == "text") {
      if (Opt<V> t = block.member("text"); t && t->is_string()) texts.push_back(t->str());
    }
  });
  // A line with tools or thinking alone ends here and completes no message.
  if (texts.empty()) return;

  std::string text;
  for (auto t : texts) text += t;
  // The CLI answers a command it runs itself (/cost) with a message no model wrote: that is the
  // command's output, laid out in lines and columns, not a reply.
  if (model == "<synthetic>" && state.pending_slash_command) {
    LOG_DEBUG(kLog, "[protocol] command output of {} ({} chars)", *state.pending_slash_command, text.size());
    // Clearing the command also stops the result line from adding its "not available" hint after
    // the real output has been shown.
    state.pending_slash_command.reset();
    out.push_back(bus::CommandOutput{.run_id = run_id, .content = std::move(text)});
    return;
  }
  std::string message_id;
  if (id.empty()) {
    // A message without an id gets a random one of 12 characters. Repeats of such a message cannot
    // be recognised, so each becomes an event of its own.
    message_id = uuid_v4().substr(0, 12);
  } else {
    // The CLI prints one assistant line per content block under one message id. Consumers treat a
    // second `message_complete` with a known id as a duplicate and drop it, so a later text block of
    // the same message gets its own derived id, and a line repeated verbatim gets none.
    auto& completed = state.completed_messages[id];
    // Only the hash is kept, so long replies do not pile up in the state. It is compared only with
    // texts under the same message id.
    size_t hash = std::hash<std::string>{}(text);
    if (std::find(completed.text_hashes.begin(), completed.text_hashes.end(), hash) != completed.text_hashes.end()) {
      LOG_DEBUG(kLog, "[protocol] assistant message {}: text already completed", id);
      return;
    }
    completed.text_hashes.push_back(hash);
    completed.text_parts += 1;
    // The first text keeps the CLI's id and later ones are numbered from 2: texts "a", "b", "a"
    // under msg_1 give msg_1, then msg_1#2, and the third is dropped above.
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

// Recognises command output by the opening tag at the very start of the text, so a message that
// merely quotes the tag further on is not taken for output.
template <class V>
bool LineParser<V>::local_command_stdout(std::string_view content) {
  if (content.size() < kLocalStdoutOpen.size() || !content.starts_with(kLocalStdoutOpen)) return false;
  std::string_view rest = content.substr(kLocalStdoutOpen.size());
  // The closing tag is removed only when it ends the text. Output that was cut off is still shown
  // without it, and a text that is just the opening tag gives an empty output event.
  if (content.size() > kLocalStdoutOpen.size() && rest.ends_with(kLocalStdoutClose)) {
    rest.remove_suffix(kLocalStdoutClose.size());
  }
  std::string_view trimmed = trim_unicode_white_space(rest);
  LOG_DEBUG(kLog, "[protocol] command output detected ({} chars)", trimmed.size());
  // The output has arrived, so the result line must not add a hint for this command.
  state.pending_slash_command.reset();
  out.push_back(bus::CommandOutput{.run_id = run_id, .content = std::string(trimmed)});
  return true;
}

// Builds the same event as the system line "task_notification" from the XML form that arrives in a
// user message. The task id and status are required; the other tags become null when they are
// missing or empty.
template <class V>
void LineParser<V>::task_notification_xml(std::string_view content) {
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
  // The copy has to be made before the push below, which moves the id and the status out of their
  // optionals.
  Json data = Json::object();
  data["task_id"] = *task_id;
  data["tool_use_id"] = or_null(tool_use_id);
  data["status"] = *status;
  data["summary"] = or_null(extract_xml_tag(content, "summary"));
  data["result"] = or_null(extract_xml_tag(content, "result"));
  data["output_file"] = or_null(extract_xml_tag(content, "output-file"));
  out.push_back(bus::TaskNotification{
      .run_id = run_id, .task_id = std::move(*task_id), .status = std::move(*status), .data = std::move(data)});
}

// User lines carry what comes back to the model: tool results in an array, or a plain text holding
// command output or a task notification. Other plain text is ignored here and gives no event.
template <class V>
void LineParser<V>::user(const V& line) {
  Opt<V> message = line.member("message");
  const V& m = message ? *message : line;
  std::optional<Json> tool_use_result;
  if (Opt<V> r = line.member("tool_use_result")) {
    // This member belongs to the line, not to one block, so each ToolEnd made from the line gets
    // its own copy of it.
    tool_use_result = r->json();
    std::string_view kind = string_type(*r);
    LOG_DEBUG(kLog, "[protocol] tool_use_result present on user event: {}", kind.empty() ? "unknown" : kind);
  }
  Opt<V> content = m.member("content");
  if (!content) return;
  if (content->is_string()) {
    std::string_view text = content->str();
    if (local_command_stdout(text)) return;
    // Both tags must be present before the text is searched for fields. Their order and place do
    // not matter, so a notification surrounded by other text is found too.
    if (text.find("<task-notification>") != std::string_view::npos &&
        text.find("</task-notification>") != std::string_view::npos) {
      task_notification_xml(text);
    }
    return;
  }
  if (!content->is_array()) return;
  content->each([&](const V& element) {
    if (string_type(element) != "tool_result") return;
    std::string tool_use_id = string_or_empty(element, "tool_use_id");
    // The name was stored when the tool started. For an id never seen, such as one from before
    // this state existed, the event goes out with an empty name instead of being dropped.
    auto name = state.tool_names.find(tool_use_id);
    Opt<V> is_error = element.member("is_error");
    Json output = copy_or_null(element.member("content"));
    // Runs on the event's own copy, so the diagnostics are gone before consumers see the output.
    strip_cli_diagnostics(output);
    out.push_back(bus::ToolEnd{.run_id = run_id,
                               .tool_use_id = tool_use_id,
                               .tool_name = name == state.tool_names.end() ? std::string() : name->second,
                               .output = std::move(output),
                               .status = is_error && is_error->is_boolean() && is_error->boolean() ? "error" : "success",
                               .duration_ms = std::nullopt,
                               .parent_tool_use_id = parent,
                               .tool_use_result = tool_use_result});
  });
}

// Describes the session from the CLI's first system line. The CLI may print such a line again
// later, and the description is then sent again, while the running state is not.
template <class V>
void LineParser<V>::session_init(const V& line) {
  bus::SessionInit ev;
  ev.run_id = run_id;
  ev.session_id = string_member(line, "session_id");
  ev.model = string_member(line, "model");
  if (Opt<V> tools = line.member("tools"); tools && tools->is_array()) {
    tools->each([&](const V& tool) {
      // A tool may be given as a plain name or as an object with a name; an entry that is neither
      // is skipped.
      if (tool.is_string()) {
        ev.tools.emplace_back(tool.str());
      } else if (auto name = string_member(tool, "name")) {
        ev.tools.push_back(std::move(*name));
      }
    });
  }
  ev.cwd = string_or_empty(line, "cwd");
  ev.slash_commands = json_array_copy(line.member("slash_commands"));
  size_t dropped = 0;
  if (Opt<V> servers = line.member("mcp_servers"); servers && servers->is_array()) {
    servers->each([&](const V& server) {
      auto name = string_member(server, "name");
      // A server is known by its name alone, so one without it cannot be shown; it is counted for
      // the log instead.
      if (!name) {
        ++dropped;
        return;
      }
      ev.mcp_servers.push_back(bus::McpServerStatus{.name = std::move(*name),
                                                    .status = string_member(server, "status").value_or("pending"),
                                                    .server_type = string_member(server, "type"),
                                                    .error = string_member(server, "error")});
    });
  }
  if (dropped > 0) LOG_DEBUG(kLog, "[protocol] {} MCP server(s) dropped: missing name", dropped);
  ev.permissionMode = string_member(line, "permissionMode");
  ev.apiKeySource = string_member(line, "apiKeySource");
  ev.claude_code_version = string_member(line, "claude_code_version");
  ev.output_style = string_member(line, "output_style");
  ev.agents = string_array(line.member("agents"));
  ev.skills = string_array(line.member("skills"));
  ev.plugins = json_array_copy(line.member("plugins"));
  ev.plugin_errors = json_array_copy(line.member("plugin_errors"));
  ev.fast_mode_state = string_member(line, "fast_mode_state");
  LOG_DEBUG(kLog, "[protocol] session_init: version={}, permission_mode={}, fast_mode={}, agents={}, skills={}",
            or_none(ev.claude_code_version), or_none(ev.permissionMode), or_none(ev.fast_mode_state), ev.agents.size(),
            ev.skills.size());
  out.push_back(std::move(ev));
  // The run turns "running" at its first init. A resumed run gets no such event from here, and a
  // repeated init must not set a run that is already idle back to running.
  if (!state.init_seen && !state.is_resume) {
    out.push_back(bus::RunState{.run_id = run_id, .state = "running", .exit_code = std::nullopt, .error = std::nullopt});
  }
  // Set after the test above, which depends on its old value, and also for a resumed run.
  state.init_seen = true;
}

// One flat dispatch on the subtype, a short block each: it reads best as one table.
template <class V>
void LineParser<V>::system(const V& line) {
  // A system line without a usable subtype gives no event; one with an unknown subtype ends at the
  // bottom as a Raw event.
  auto subtype_value = string_member(line, "subtype");
  if (!subtype_value || subtype_value->empty()) return;
  const std::string& subtype = *subtype_value;
  if (subtype == "init") return session_init(line);
  if (subtype == "status") {
    auto status = string_member(line, "status");
    LOG_DEBUG(kLog, "[protocol] system/status: {}", or_none(status));
    out.push_back(bus::SystemStatus{.run_id = run_id, .status = std::move(status), .data = line.json()});
    return;
  }
  if (subtype == "api_retry") {
    // The CLI retries a failed request by itself (an overloaded API, a dropped stream); the user sees
    // that it waits and why.
    LOG_DEBUG(kLog, "[protocol] api_retry: attempt={}, max_retries={}, error={}",
              or_none(u64_member(line, "attempt")), or_none(u64_member(line, "max_retries")),
              or_none(string_member(line, "error")));
    out.push_back(bus::SystemStatus{.run_id = run_id, .status = "retrying", .data = line.json()});
    return;
  }
  if (subtype == "auth_status") {
    Opt<V> authenticating = line.member("isAuthenticating");
    auto ev = bus::AuthStatus{.run_id = run_id,
                              .is_authenticating = authenticating && authenticating->is_boolean() && authenticating->boolean(),
                              .output = string_array(line.member("output")),
                              .data = line.json()};
    LOG_DEBUG(kLog, "[protocol] auth_status: authenticating={}", ev.is_authenticating);
    out.push_back(std::move(ev));
    return;
  }
  if (subtype == "hook_started") {
    auto ev = bus::HookStarted{.run_id = run_id,
                               .hook_event = string_or_empty(line, "hook_event"),
                               .hook_id = string_or_empty(line, "hook_id"),
                               .data = line.json(),
                               .hook_name = string_member(line, "hook_name")};
    LOG_DEBUG(kLog, "[protocol] hook_started: event={}, id={}, name={}", ev.hook_event, ev.hook_id, or_none(ev.hook_name));
    out.push_back(std::move(ev));
    return;
  }
  if (subtype == "hook_progress") {
    auto ev = bus::HookProgress{.run_id = run_id, .hook_id = string_or_empty(line, "hook_id"), .data = line.json()};
    LOG_TRACE(kLog, "[protocol] hook_progress: id={}", ev.hook_id);
    out.push_back(std::move(ev));
    return;
  }
  if (subtype == "hook_response") {
    // Any integer that fits 64 signed bits is accepted and keeps its low 32 bits.
    std::optional<int32_t> exit_code;
    // For example 4294967297, which is 2^32 + 1, is stored as 1. A missing code stays absent,
    // which is not the same as exit code 0.
    if (Opt<V> code = line.member("exit_code")) exit_code = code->low_32_bits();
    auto ev = bus::HookResponse{.run_id = run_id,
                                .hook_id = string_or_empty(line, "hook_id"),
                                .hook_event = string_or_empty(line, "hook_event"),
                                .outcome = string_or_empty(line, "outcome"),
                                .data = line.json(),
                                .hook_name = string_member(line, "hook_name"),
                                .stdout_text = string_member(line, "stdout"),
                                .stderr_text = string_member(line, "stderr"),
                                .exit_code = exit_code};
    LOG_DEBUG(kLog, "[protocol] hook_response: id={}, event={}, outcome={}, name={}, exit_code={}", ev.hook_id,
              ev.hook_event, ev.outcome, or_none(ev.hook_name), or_none(ev.exit_code));
    out.push_back(std::move(ev));
    return;
  }
  if (subtype == "files_persisted") {
    Opt<V> files = line.member("files");
    size_t count = files && files->is_array() ? files->size() : 0;
    LOG_DEBUG(kLog, "[protocol] files_persisted: {} files", count);
    // The files are passed on in whatever form they came, while the count above is for the log and
    // is 0 when they are no array. A missing member becomes an empty array.
    out.push_back(bus::FilesPersisted{.run_id = run_id, .files = files ? files->json() : Json::array(), .data = line.json()});
    return;
  }
  if (subtype == "compact_boundary") {
    Opt<V> meta = line.member("compact_metadata");
    // A boundary without metadata is still reported, with the trigger "auto" and no token count.
    auto ev = bus::CompactBoundary{.run_id = run_id,
                                   .trigger = meta ? string_member(*meta, "trigger").value_or("auto") : "auto",
                                   .pre_tokens = meta ? u64_member(*meta, "pre_tokens") : std::nullopt};
    LOG_DEBUG(kLog, "[protocol] compact_boundary: trigger={}, pre_tokens={}", ev.trigger, or_none(ev.pre_tokens));
    out.push_back(std::move(ev));
    return;
  }
  if (subtype == "microcompact_boundary") {
    LOG_DEBUG(kLog, "[protocol] microcompact_boundary");
    // Shares the event of a full compaction; the trigger "micro_auto" is what tells the two apart.
    out.push_back(bus::CompactBoundary{.run_id = run_id, .trigger = "micro_auto", .pre_tokens = std::nullopt});
    return;
  }
  if (subtype == "task_notification") {
    auto ev = bus::TaskNotification{.run_id = run_id,
                                    .task_id = string_or_empty(line, "task_id"),
                                    .status = string_or_empty(line, "status"),
                                    .data = line.json()};
    LOG_DEBUG(kLog, "[protocol] task_notification: task_id={}, status={}", ev.task_id, ev.status);
    out.push_back(std::move(ev));
    return;
  }
  if (subtype == "local_command_output") {
    // Cleared before the content is checked: even an empty output answers the command, so the
    // result line adds no hint.
    state.pending_slash_command.reset();
    auto content = non_empty_string(line.member("content"));
    if (!content) return;
    LOG_DEBUG(kLog, "[protocol] system/local_command_output ({} chars)", content->size());
    out.push_back(bus::CommandOutput{.run_id = run_id, .content = std::move(*content)});
    return;
  }
  LOG_DEBUG(kLog, "[protocol] unknown system subtype: {}", subtype);
  out.push_back(bus::Raw{.run_id = run_id, .source = fmt::format("claude_system_{}", subtype), .data = line.json()});
}

// Reads one model's entry of the breakdown, whose names are in camel case, unlike those in
// "usage". An entry that is no object gives the default values but keeps its place, so its model
// is still priced and counted.
template <class V>
bus::ModelUsageEntry model_usage_entry(const V& entry) {
  bus::ModelUsageEntry e;
  if (!entry.is_object()) return e;
  e.input_tokens = u64_or_zero(entry, "inputTokens");
  e.output_tokens = u64_or_zero(entry, "outputTokens");
  e.cache_read_tokens = u64_or_zero(entry, "cacheReadInputTokens");
  e.cache_write_tokens = u64_or_zero(entry, "cacheCreationInputTokens");
  e.web_search_requests = u64_or_zero(entry, "webSearchRequests");
  // A missing cost becomes 0 here and cannot be told from a real 0 any more, which is why
  // price_usage reads costUSD from the line again.
  e.cost_usd = opt_number(entry, "costUSD").value_or(0);
  e.context_window = u64_member(entry, "contextWindow");
  e.max_output_tokens = u64_member(entry, "maxOutputTokens");
  return e;
}

// A provider that the price tables know bills by its own list, whatever the CLI estimates.
bool provider_has_price_list(const std::optional<std::string>& provider) {
  if (!provider) return false;
  // These ids are compared exactly, so another spelling or case counts as a provider without its
  // own list.
  for (std::string_view id : {"openai", "deepseek", "kimi", "minimax", "minimax-cn", "longcat"}) {
    if (*provider == id) return true;
  }
  return false;
}

// The CLI's figure stands for what it reports, except where it is known to be wrong: a provider with
// its own price list bills by that list, and the CLI prices other vendors' models at Claude rates. The
// rest is estimated from the tables; a model nothing prices is unknown (a null cost, the total then
// incomplete), never free.
template <class V>
void LineParser<V>::price_usage(const V& line, std::optional<double> reported, bus::UsageUpdate& ev) {
  // The starting point, which stands if nothing below changes it: the reported figure, or 0 marked
  // as not available.
  ev.total_cost_usd = reported.value_or(0);
  ev.cost_available = reported.has_value();
  // Another provider's result without a breakdown carries only the CLI's figure at Claude's rates,
  // which is not what the provider bills: unknown, unless there was nothing to bill (an empty breakdown).
  if (state.provider_id && *state.provider_id != "anthropic" && (!ev.model_usage || ev.model_usage->empty())) {
    ev.total_cost_usd = 0;
    // An empty breakdown means nothing was used, so the cost is a known 0. A missing one leaves
    // the cost unknown.
    ev.cost_available = ev.model_usage.has_value();
    return;
  }
  // Without a breakdown there is nothing to price by model. After this line "modelUsage" is known
  // to be an object, since `model_usage` is set only then, so `models` can be dereferenced in the
  // loop.
  if (!ev.model_usage) return;

  PriceContext ctx;
  ctx.speed = ev.speed;
  if (auto ts = string_member(line, "timestamp")) ctx.timestamp = parse_rfc3339(*ts);
  // Prices may depend on the time of use, so a line without a readable timestamp is priced as of
  // now.
  if (!ctx.timestamp) ctx.timestamp = std::chrono::system_clock::now();
  Opt<V> models = line.member("modelUsage");
  bool repriced = false;
  double total = 0;
  bool complete = true;
  for (auto& [model, e] : *ev.model_usage) {
    std::optional<double> cli_cost;
    if (Opt<V> entry = models->member(model); entry && entry->is_object()) cli_cost = opt_number(*entry, "costUSD");
    // The whole prompt, cached parts included: 1000 new, 20000 read from the cache and 500 written
    // to it make 21500. The sum is capped rather than wrapped, so a huge count cannot pass for a
    // small prompt.
    ctx.prompt_tokens = saturating_add(saturating_add(e.input_tokens, e.cache_read_tokens), e.cache_write_tokens);
    std::optional<double> cost;
    if (provider_has_price_list(state.provider_id)) {
      // Set for this one estimate and reset right after it, because the context is shared by both
      // estimates and by all turns of the loop. A provider left in place would also steer the
      // general estimate below.
      ctx.provider = state.provider_id;
      cost = estimate_cost_usd(model, e.input_tokens, e.output_tokens, e.cache_read_tokens, e.cache_write_tokens, ctx);
    }
    ctx.provider.reset();
    // The general tables are asked when they know the model or when the CLI gave no figure. For a
    // known model the CLI's figure is not used even if the estimate fails; for an unknown one it
    // is taken in the next branch.
    if (!cost && (is_known_model(model) || !cli_cost)) {
      cost = estimate_cost_usd(model, e.input_tokens, e.output_tokens, e.cache_read_tokens, e.cache_write_tokens, ctx);
    } else if (!cost) {
      cost = cli_cost;
    }
    // Compares with the CLI's own figure for this model. A single difference, or a model without a
    // cost, is enough to replace the whole total.
    if (!cost || cost != cli_cost) repriced = true;
    if (cost) {
      e.cost_usd = *cost;
      total += *cost;
    } else {
      // NaN marks this model's cost as unknown, where 0 would read as free. It is left out of
      // `total`, which would otherwise become NaN as well.
      e.cost_usd = std::numeric_limits<double>::quiet_NaN();
      complete = false;
    }
  }
  // Taken as reported, the models' figures add up to the CLI's own total, which is kept as it was.
  if (repriced || !reported) {
    ev.total_cost_usd = total;
    ev.cost_available = complete;
  }
}

// Builds the usage event of a result line, then settles a slash command that is still waiting. The
// hint comes last because real output printed earlier in the turn has cleared the command by then.
template <class V>
void LineParser<V>::usage_update(const V& line, const V& usage) {
  bus::UsageUpdate ev;
  ev.run_id = run_id;
  ev.input_tokens = u64_or_zero(usage, "input_tokens");
  ev.output_tokens = u64_or_zero(usage, "output_tokens");
  ev.cache_read_tokens = u64_member(usage, "cache_read_input_tokens");
  ev.cache_write_tokens = u64_member(usage, "cache_creation_input_tokens");
  // "cost_usd" is preferred and "total_cost_usd" is read only when it is missing. Both may be
  // absent, and price_usage then has to find the cost.
  std::optional<double> reported = opt_number(line, "cost_usd");
  if (!reported) reported = opt_number(line, "total_cost_usd");
  ev.speed = string_member(usage, "speed");

  if (Opt<V> models = line.member("modelUsage"); models && models->is_object()) {
    // Created even for an empty object, because price_usage tells an empty breakdown, with nothing
    // to bill, from a missing one.
    ev.model_usage.emplace();
    // A model named twice keeps its later entry, as the parsed value does.
    models->each_member(
        [&](std::string_view model, const V& entry) { (*ev.model_usage)[std::string(model)] = model_usage_entry(entry); });
  }

  // Called once speed and breakdown are in the event, as it reads both and writes the costs back.
  price_usage(line, reported, ev);

  ev.duration_api_ms = u64_member(line, "duration_api_ms");
  ev.duration_ms = u64_member(line, "duration_ms");
  ev.num_turns = u64_member(line, "num_turns");
  ev.stop_reason = string_member(line, "stop_reason");
  ev.service_tier = string_member(usage, "service_tier");
  if (Opt<V> server_tools = usage.member("server_tool_use")) {
    ev.web_fetch_requests = u64_member(*server_tools, "web_fetch_requests");
  }
  if (Opt<V> creation = usage.member("cache_creation")) {
    ev.cache_creation_5m = u64_member(*creation, "ephemeral_5m_input_tokens");
    ev.cache_creation_1h = u64_member(*creation, "ephemeral_1h_input_tokens");
  }
  if (ev.duration_ms || ev.num_turns) {
    LOG_DEBUG(kLog, "[protocol] result: duration_ms={}, num_turns={}, service_tier={}, speed={}", or_none(ev.duration_ms),
              or_none(ev.num_turns), or_none(ev.service_tier), or_none(ev.speed));
  }
  out.push_back(std::move(ev));

  // Taken out and cleared in one step, whichever command it is, so it cannot lead to a hint at the
  // end of a later turn.
  auto pending = std::exchange(state.pending_slash_command, std::nullopt);
  if (!pending) return;
  std::string_view hint;
  if (*pending == "/context") {
    hint = "The /context output is not available in the current CLI version. Run /context in a terminal session instead.";
  } else if (*pending == "/cost") {
    hint = "The /cost output is not available in the current CLI version. The session's cost is shown in the Context tab of the Session panel.";
  } else {
    // Other commands may rightly end without output, so they get no hint.
    return;
  }
  LOG_DEBUG(kLog, "[protocol] slash command hint for {}", *pending);
  out.push_back(bus::CommandOutput{.run_id = run_id, .content = std::string(hint)});
}

// Ends a turn. The usage and the denials go out before the idle state, so a consumer that acts on
// the idle state already has the turn's figures.
template <class V>
void LineParser<V>::result(const V& line) {
  std::string subtype = string_or_empty(line, "subtype");
  if (Opt<V> usage = line.member("usage")) usage_update(line, *usage);

  if (Opt<V> denials = line.member("permission_denials"); denials && denials->is_array()) {
    denials->each([&](const V& denial) {
      std::string tool_name = string_or_empty(denial, "tool_name");
      // A denial is reported by its tool, so an entry without a tool name is skipped. A missing id
      // is passed on as an empty text.
      if (tool_name.empty()) return;
      std::string tool_use_id = string_or_empty(denial, "tool_use_id");
      LOG_DEBUG(kLog, "[protocol] permission_denied: tool={}, id={}", tool_name, tool_use_id);
      out.push_back(bus::PermissionDenied{.run_id = run_id,
                                          .tool_name = std::move(tool_name),
                                          .tool_use_id = std::move(tool_use_id),
                                          .tool_input = copy_or_null(denial.member("tool_input"))});
    });
  }

  // A subtype that begins with "error" is a failure, for example "error_during_execution"; a
  // missing or different one is a normal end. The run is idle in both cases, as the session goes
  // on after a failed turn.
  if (subtype.size() < 5 || !subtype.starts_with("error")) {
    out.push_back(bus::RunState{.run_id = run_id, .state = "idle", .exit_code = std::nullopt, .error = std::nullopt});
    return;
  }
  // The CLI puts its own diagnostics among the errors (after an interrupt, say): not for the user, and
  // an error that held nothing else is none.
  std::string message;
  bool dropped_diagnostics = false;
  if (auto error = string_member(line, "error")) {
    // Wrapped in a Json because the stripping works on values. A text of several lines loses just
    // its diagnostic lines, and any difference from the original shows that something was dropped.
    Json text = *error;
    strip_cli_diagnostics(text);
    message = text.get<std::string>();
    dropped_diagnostics = message != *error;
  } else if (Opt<V> errors = line.member("errors"); errors && errors->is_array()) {
    bool first = true;
    errors->each([&](const V& e) {
      if (!e.is_string()) return;
      if (is_cli_diagnostic(e.str())) {
        dropped_diagnostics = true;
        return;
      }
      // Separates the kept errors only: a diagnostic followed by "a" and "b" gives "a; b", without
      // a leading separator.
      if (!first) message += "; ";
      message += e.str();
      first = false;
    });
  } else {
    message = "Unknown error";
  }
  // Recorded even when the error held nothing but diagnostics and is not shown: the CLI did report
  // a failure, and the state keeps that fact.
  state.result_error_seen = true;
  state.last_error_subtype = subtype;
  LOG_DEBUG(kLog, "[protocol] result error: subtype={}, msg={}", subtype, utf8_prefix(message, 200));
  std::optional<std::string> shown;
  // An empty message is left out only when stripping made it empty. With an empty error list
  // nothing was dropped, so the event carries an empty error text and still counts as a failure.
  if (!message.empty() || !dropped_diagnostics) shown = std::move(message);
  out.push_back(bus::RunState{.run_id = run_id, .state = "idle", .exit_code = std::nullopt, .error = std::move(shown)});
}

// The translation of a line whose nesting was already checked.
template <class V>
std::vector<BusEvent> translate(const std::string& run_id, const V& line, ClaudeProtocolState& state) {
  std::vector<BusEvent> out;
  // The parser starts without a parent; both paths below set it before they dispatch, since the
  // handlers copy it into their events.
  LineParser<V> parser{run_id, state, out, std::nullopt};
  std::string_view type = string_type(line);
  if (type == "stream_event") {
    Opt<V> inner = line.member("event");
    // An envelope whose inner event is missing, is no object or has no type is not unwrapped. It
    // falls through to the normal dispatch, which has no branch for it, and ends as a Raw event
    // with the source "claude_stream_event".
    if (inner && inner->is_object() && !string_type(*inner).empty()) {
      if (!state.envelope_logged) {
        LOG_DEBUG(kLog, "[protocol] unwrapping stream_event envelope (first occurrence)");
        state.envelope_logged = true;
      }
      // The inner event's own parent wins, even when it is null; only a missing one defers to the envelope.
      Opt<V> inner_parent = inner->member("parent_tool_use_id");
      parser.parent = non_empty_string(inner_parent ? inner_parent : line.member("parent_tool_use_id"));
      parser.dispatch(*inner, string_type(*inner));
      return out;
    }
  }
  parser.parent = non_empty_string(line.member("parent_tool_use_id"));
  parser.dispatch(line, type);
  return out;
}

}  // namespace

// The entry for a line that is already an nlohmann value. The view refers to `line` without taking
// it over, which is enough here because the events hold copies.
std::vector<BusEvent> parse_claude_event(const std::string& run_id, const Json& line, ClaudeProtocolState& state) {
  // Events copy the line, and copying or writing JSON recurses once per level: a line nested deep
  // enough would overflow the stack. No line of the CLI comes near the limit.
  if (json_value_deeper_than(line, kClaudeMaxJsonDepth)) {
    LOG_WARN(kLog, "[protocol] line nested deeper than {} levels ignored", kClaudeMaxJsonDepth);
    return {};
  }
  return translate(run_id, ValueView(line), state);
}

// ---- The line reader ----

struct ClaudeLineReader::Impl {
  // Refuses lines nested deeper than the translation accepts: those take the nlohmann road, which
  // warns and drops them.
  simdjson::dom::parser parser = simd::make_parser(kClaudeMaxJsonDepth);
  // At most one of the two is set, and neither before the first read or after a failed one. The
  // element points into memory of `parser`, so it is valid until the next parse and the two must
  // stay together.
  std::optional<simd::Element> element;
  std::optional<Json> value;
};

ClaudeLineReader::ClaudeLineReader() : impl_(std::make_unique<Impl>()) {}
// This and the moves are defined here because Impl is complete only in this file, which the
// unique_ptr needs to destroy it. A reader that was moved from has no Impl and may only be
// destroyed or assigned to.
ClaudeLineReader::~ClaudeLineReader() = default;
ClaudeLineReader::ClaudeLineReader(ClaudeLineReader&&) noexcept = default;
ClaudeLineReader& ClaudeLineReader::operator=(ClaudeLineReader&&) noexcept = default;

Status ClaudeLineReader::read(std::string_view text) {
  // Both forms are cleared first, so a line that fails to parse leaves the reader empty instead of
  // showing the line before it. The old element would also be invalid once the parser is used
  // again.
  impl_->element.reset();
  impl_->value.reset();
  // A refusal by simdjson is not yet an error: the text is tried again below, and only that
  // parser's verdict is returned. Texts with a negative zero take the second road even when they
  // parsed.
  if (auto element = simd::parse_unpadded(impl_->parser, text); element && !simd::has_negative_zero(text)) {
    impl_->element = element;
    return {};
  }
  auto parsed = parse_json(text);
  if (!parsed) return parsed.err();
  impl_->value = std::move(*parsed);
  return {};
}

// The view points into the line held by the reader, so it must be used or copied before the next
// read. It is empty when no line is held.
std::string_view ClaudeLineReader::type() const {
  if (impl_->element) return string_type(ElementView(*impl_->element));
  if (impl_->value) return string_type(ValueView(*impl_->value));
  return {};
}

// Builds or copies a full value on each call, so callers that need just the type or the events
// should use the other methods.
Json ClaudeLineReader::value() const {
  if (impl_->element) return simd::to_json(*impl_->element);
  if (impl_->value) return *impl_->value;
  return Json(nullptr);
}

std::vector<BusEvent> ClaudeLineReader::translate(const std::string& run_id, ClaudeProtocolState& state) const {
  // No depth check is needed here, because the parser was made with the same limit and refused
  // deeper lines. The other form goes through parse_claude_event, which checks. The qd:: prefix is
  // needed because this method's name hides the free function.
  if (impl_->element) return qd::translate(run_id, ElementView(*impl_->element), state);
  if (impl_->value) return parse_claude_event(run_id, *impl_->value, state);
  return {};
}

// For callers that want an unknown type logged without building its Raw event. It returns true
// when the type has no translation of its own, and shares the set of logged types with the
// translation, so a type is logged at debug level once across both.
bool note_untranslated_claude_type(std::string_view type, ClaudeProtocolState& state) {
  if (type.empty() || is_translated_type(type)) return false;
  log_unknown_type(type, state);
  return true;
}

// Remembers the command whose output is expected, or clears it when given none. A new command
// replaces one that is still waiting. It must be set before the lines of its turn are parsed, or
// its output would not be recognised.
void set_pending_slash_command(ClaudeProtocolState& state, std::optional<std::string> command) {
  LOG_DEBUG(kLog, "[protocol] set_pending_slash_command: {}", or_none(command));
  state.pending_slash_command = std::move(command);
}

// Applies the lenient rule of opt_string to a plain Json value: anything but a text is absent.
std::optional<std::string> json_as_string(const Json& v) { return opt_string(std::optional<ValueView>(ValueView(v))); }

std::vector<std::string> json_string_array(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const Json& e : v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

namespace {

constexpr std::string_view kDiagnosticMark = "[ede_diagnostic]";

// Removes whole lines that are diagnostics and joins the rest again: "a", a diagnostic and "b" on
// three lines become "a" and "b" on two. The mark in the middle of a line does not remove it.
void strip_diagnostic_lines(std::string& text) {
  if (text.find(kDiagnosticMark) == std::string::npos) return;
  std::string kept;
  bool first = true;
  size_t pos = 0;
  // The end position itself is allowed, so that the empty piece after a final newline is seen too
  // and the newline is kept: "a\n" stays "a\n".
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line(text.data() + pos, (end == std::string::npos ? text.size() : end) - pos);
    if (!is_cli_diagnostic(line)) {
      if (!first) kept += '\n';
      kept += line;
      first = false;
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  text = std::move(kept);
}

}  // namespace

// The mark has to come first on the line, after spaces, tabs or a carriage return at most. An
// empty or blank line is not a diagnostic.
bool is_cli_diagnostic(std::string_view line) {
  size_t first = line.find_first_not_of(" \t\r");
  return first != std::string_view::npos && line.substr(first).starts_with(kDiagnosticMark);
}

// Changes the content in place, in the two shapes it can have: a text, or an array of blocks with
// a "text" member. Other shapes and blocks without such a text stay untouched, and a block whose
// text becomes empty stays in the array.
void strip_cli_diagnostics(Json& content) {
  if (content.is_string()) {
    strip_diagnostic_lines(content.get_ref<std::string&>());
    return;
  }
  if (!content.is_array()) return;
  for (Json& block : content)
    if (block.is_object())
      if (auto text = block.find("text"); text != block.end() && text->is_string())
        strip_diagnostic_lines(text->get_ref<std::string&>());
}

// Gives the trimmed text between the first opening tag and the first closing tag after it. The tag
// must be written exactly, without attributes. A missing tag and one with only white space inside
// both read as absent.
std::optional<std::string> extract_xml_tag(std::string_view text, std::string_view tag) {
  std::string open = fmt::format("<{}>", tag);
  std::string close = fmt::format("</{}>", tag);
  size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  size_t end = text.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view inner = trim_unicode_white_space(text.substr(start, end - start));
  if (inner.empty()) return std::nullopt;
  return std::string(inner);
}

std::vector<Json> can_use_tool_suggestions(const Json& request) {
  ValueView view(request);
  std::vector<Json> out;
  // An array under "suggestions" wins even when it is empty; the other name is read only when this
  // one is missing or is no array.
  if (auto s = view.member("suggestions"); s && s->is_array())
    out = json_array_copy(s);
  else
    out = json_array_copy(view.member("permission_suggestions"));
  // A command that writes a file (`echo hi > out.txt && cat out.txt`) asks for that file too: the CLI
  // names it "blocked_path" and matches a Bash rule only against the command, the file against Edit
  // rules. Its suggested rules go with an Edit rule for the file ("//" + an absolute path), or the
  // same command asks again however often it is allowed always.
  auto blocked = json_as_string(request.is_object() ? request.value("blocked_path", Json()) : Json());
  // A relative path is left alone, as the file rule needs an absolute one.
  if (!blocked || !blocked->starts_with('/')) return out;
  // One more slash goes in front of the path: "/tmp/out.txt" gives the rule content
  // "//tmp/out.txt".
  Json file_rule = {{"toolName", "Edit"}, {"ruleContent", "/" + *blocked}};
  for (Json& s : out) {
    // The file rule joins the first suggestion that adds allowing rules and already has one. Other
    // kinds, such as a change of mode or a denial, must not gain an Edit rule.
    if (!s.is_object() || s.value("type", "") != "addRules" || s.value("behavior", "") != "allow") continue;
    auto rules = s.find("rules");
    if (rules == s.end() || !rules->is_array() || rules->empty()) continue;
    // Added only if the CLI did not suggest the same rule itself. The loop ends either way, so no
    // second suggestion gets the rule.
    if (std::find(rules->begin(), rules->end(), file_rule) == rules->end()) rules->push_back(file_rule);
    break;
  }
  return out;
}

}  // namespace qd
