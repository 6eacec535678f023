// The Codex app-server client: session start, the request frames the system sends, and the
// dispatch of what the server sends (notifications, server requests, responses) into bus events.
// The translation of single items lives in codex_items.cpp.
#include "agent/codex/codex_appserver.hpp"
#include "agent/codex/codex_appserver_detail.hpp"
#include "util/json.hpp"

#include <algorithm>
#include <limits>

#include "agent/launch/adapter.hpp"
#include "agent/codex/codex_exec_parser.hpp"
#include "util/log.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "agent::codex_appserver";

// Error code for server requests whose method this client does not serve.
constexpr int kMethodNotFound = -32601;

// Integers and floats both come back as double; a missing member and one of another type both give
// nullopt, so callers can't tell the two apart.
std::optional<double> number_member(const Json& obj, std::string_view key) {
  const Json* v = json_member(obj, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

using codex_detail::command_output;
using codex_detail::owned;

// ---- Open agent messages --------------------------------------------------------------------------

// Emits the completion of an agentMessage item the server left open, with the text streamed so far.
void close_open_message(std::string_view run_id, CodexOpenMessage&& open, CodexEffects& effects) {
  // The log line comes first because the item id is moved into the event just below. The event
  // carries the text gathered by track_message_delta, since no finished item arrived to supply it.
  LOG_DEBUG(kLog, "[codex_appserver] closing agent message left open: item_id={}", open.item_id);
  effects.events.push_back(bus::MessageComplete{.run_id = owned(run_id),
                                                .message_id = std::move(open.item_id),
                                                .text = std::move(open.text),
                                                .parent_tool_use_id = std::move(open.parent_tool_use_id), .model = std::nullopt, .stop_reason = std::nullopt, .message_usage = std::nullopt});
}

// Closes, in the order they started, the open messages that `pred` selects.
template <class Pred>
void close_open_messages_if(CodexAppServerState& state, std::string_view run_id, CodexEffects& effects, Pred pred) {
  // The list is rebuilt instead of erased in place: selected entries are moved into their events,
  // kept ones into `kept`, and both keep their relative order. The predicate sees each entry
  // before it is moved from.
  std::vector<CodexOpenMessage> kept;
  for (auto& open : state.open_messages) {
    if (pred(open))
      close_open_message(run_id, std::move(open), effects);
    else
      kept.push_back(std::move(open));
  }
  // After the loop every old entry has been moved from, so the list must be replaced before
  // anything else reads it.
  state.open_messages = std::move(kept);
}

// Opens the record that track_message_delta appends to and that track_message_end removes.
// `thread_key` is the thread id, or empty for a notification without one; `parent` is unset for
// the main thread, and end_main_turn relies on that to pick its own messages.
void track_message_start(CodexAppServerState& state, std::string_view run_id, const Json& item,
                         std::string_view thread_key, const std::optional<std::string>& parent, CodexEffects& effects) {
  // One thread streams one message at a time: a message still open when the next one starts was cut
  // off by a steer, and closing it now keeps the two texts apart.
  close_open_messages_if(state, run_id, effects,
                         [&](const CodexOpenMessage& m) { return m.thread_id == thread_key; });
  // The text starts empty and grows with the deltas. The new entry goes in after the cut-off ones
  // are closed; added earlier, it would match the same thread key and be completed at once.
  state.open_messages.push_back(CodexOpenMessage{.item_id = json_string_or(item, "id", ""),
                                                 .thread_id = owned(thread_key),
                                                 .parent_tool_use_id = parent,
                                                 .text = {}});
}

// A retried request streams its answer again from the start as a new item: what the broken attempt
// wrote is dropped, never completed, so that no half-written copy is kept.
void discard_open_messages(CodexAppServerState& state, std::string_view thread_key) {
  // Removes the entries of this thread without emitting an event. The messages of other threads
  // stay open, because a retry on one thread says nothing about the others.
  std::erase_if(state.open_messages, [&](const CodexOpenMessage& m) {
    if (m.thread_id != thread_key) return false;
    LOG_DEBUG(kLog, "[codex_appserver] discarding agent message of a retried request: item_id={}", m.item_id);
    return true;
  });
}

// Gathers the streamed text so that a message cut off later can still be completed with it. A
// delta without an item id, or for an item that isn't open, changes nothing here; handle_delta
// still forwards its text to the bus.
void track_message_delta(CodexAppServerState& state, const Json& params, const std::string& delta) {
  const std::string* item_id = json_string_member(params, "itemId");
  if (!item_id) return;
  for (auto& open : state.open_messages) {
    if (open.item_id == *item_id) {
      open.text += delta;
      return;
    }
  }
}

// Forgets the open record once the server has completed the item itself. Left in the list, it
// would be completed again by the next message start on its thread or by the end of the turn. An
// unknown id is ignored.
void track_message_end(CodexAppServerState& state, const Json& item) {
  std::string id = json_string_or(item, "id", "");
  auto it = std::find_if(state.open_messages.begin(), state.open_messages.end(),
                         [&](const CodexOpenMessage& m) { return m.item_id == id; });
  if (it != state.open_messages.end()) state.open_messages.erase(it);
}

bool is_agent_message(const Json& item) {
  const std::string* type = json_string_member(item, "type");
  return type && *type == "agentMessage";
}

// ---- Notification pieces ---------------------------------------------------------------------------

// The server passes the provider's error body on as the message; the user sees the message inside it.
std::optional<std::string> unwrapped_message(const Json& error) {
  // Gives nullopt when there is no string message, so callers can go on to their next source;
  // otherwise codex_error_message does the unwrapping.
  const std::string* m = json_string_member(error, "message");
  if (!m) return std::nullopt;
  return codex_error_message(*m);
}

// Looks for the text in `error.message` first, then in a `message` directly in the params, and
// falls back to a fixed text, so the caller always has something to show.
std::string error_message_of(const Json& params) {
  if (const Json* err = json_member(params, "error"))
    if (auto m = unwrapped_message(*err)) return *m;
  if (auto m = unwrapped_message(params)) return *m;
  return "unknown error";
}

// Only an explicit boolean true counts as a retry. A missing member, or a string such as "true",
// makes the error terminal.
bool will_retry(const Json& params) {
  const Json* v = json_member(params, "willRetry");
  return v && v->is_boolean() && v->get<bool>();
}

// "Reconnecting... 2/5": the attempt and the number of attempts the server allows, when the message
// ends in them.
std::optional<std::pair<uint64_t, uint64_t>> retry_progress(std::string_view message) {
  // Searching for the last slash lets the text before it contain slashes too. A slash at position
  // 0 has no attempt in front of it, and `slash - 1` would wrap around.
  size_t slash = message.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  // Walks back over the digits before the slash. In "Reconnecting... 2/5" the slash is at 17 and
  // the last non-digit is the space at 15, so the attempt begins at 16 and is "2", and the limit
  // is "5". With no digit before the slash the attempt is empty and gets rejected below.
  size_t begin = message.find_last_not_of("0123456789", slash - 1);
  begin = begin == std::string_view::npos ? 0 : begin + 1;
  std::string_view attempt = message.substr(begin, slash - begin);
  std::string_view limit = message.substr(slash + 1);
  auto digits = [](std::string_view t) {
    // At most nine digits, so the std::stoull calls below cannot throw for an empty, non-numeric
    // or out-of-range text. The limit has to be digits up to the end of the message: "2/5 failed"
    // gives no progress.
    return !t.empty() && t.size() <= 9 && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(attempt) || !digits(limit)) return std::nullopt;
  return std::pair{std::stoull(std::string(attempt)), std::stoull(std::string(limit))};
}

// A request the server retries, as the status the interface shows while it waits: the attempt, the
// limit and what went wrong (the server's details, else its message).
BusEvent retry_status(std::string_view run_id, const Json& params, const std::string& message) {
  // The attempt and limit are added only when the message yields both; without them the status
  // still goes out with the error text alone.
  Json data{{"subtype", "api_retry"}};
  if (auto progress = retry_progress(message)) {
    data["attempt"] = progress->first;
    data["max_retries"] = progress->second;
  }
  const Json* error = json_member(params, "error");
  const std::string* details = error ? json_string_member(*error, "additionalDetails") : nullptr;
  // An empty details string counts as absent, so the status doesn't lose the server's message to a
  // blank.
  data["error"] = details && !details->empty() ? *details : message;
  return bus::SystemStatus{.run_id = owned(run_id), .status = "retrying", .data = std::move(data)};
}

// Streamed deltas, shared by the main and the sub-agent tables. True when the method is one of them.
bool handle_delta(CodexAppServerState& state, std::string_view run_id, std::string_view method, const Json& params,
                  const std::optional<std::string>& parent, CodexEffects& effects) {
  // A recognised method returns true even when its fields are missing, so a malformed delta is
  // dropped here and doesn't go on to the item handling or the handler table.
  if (method == "item/agentMessage/delta") {
    if (const std::string* delta = json_string_member(params, "delta")) {
      // The text goes two ways: into the open record, in case the message is cut off, and to the
      // bus as it streams.
      track_message_delta(state, params, *delta);
      effects.events.push_back(bus::MessageDelta{.run_id = owned(run_id), .text = *delta, .parent_tool_use_id = parent});
    }
    return true;
  }
  // Full reasoning text and its summary become the same kind of event. Nothing is gathered for
  // them, so reasoning that is cut off gets no completion from this file.
  if (method == "item/reasoning/textDelta" || method == "item/reasoning/summaryTextDelta") {
    if (const std::string* delta = json_string_member(params, "delta"))
      effects.events.push_back(
          bus::ThinkingDelta{.run_id = owned(run_id), .text = *delta, .parent_tool_use_id = parent});
    return true;
  }
  if (method == "item/commandExecution/outputDelta") {
    const std::string* item_id = json_string_member(params, "itemId");
    const std::string* delta = json_string_member(params, "delta");
    // Both the id and the text must be non-empty: the id is what ties the output to its tool call.
    if (item_id && delta && !item_id->empty() && !delta->empty())
      effects.events.push_back(bus::ToolOutputDelta{
          .run_id = owned(run_id), .tool_use_id = *item_id, .delta = *delta, .parent_tool_use_id = parent});
    return true;
  }
  if (method == "item/mcpToolCall/progress") {
    const std::string* item_id = json_string_member(params, "itemId");
    const std::string* message = json_string_member(params, "message");
    // Progress messages share the event used for command output, with a line break added to each
    // so that successive ones don't run together on one line.
    if (item_id && message && !item_id->empty() && !message->empty())
      effects.events.push_back(bus::ToolOutputDelta{
          .run_id = owned(run_id), .tool_use_id = *item_id, .delta = *message + "\n", .parent_tool_use_id = parent});
    return true;
  }
  return false;
}

// "item/started" and "item/completed", shared by both tables. True when the method is one of them.
bool handle_item(CodexAppServerState& state, std::string_view run_id, std::string_view method, const Json& params,
                 std::string_view thread_key, const std::optional<std::string>& parent, CodexInstant now,
                 CodexEffects& effects) {
  // Anything but the two item methods returns false, so the caller goes on to its other handlers.
  // A recognised method without an item is consumed without effect.
  bool started = method == "item/started";
  if (!started && method != "item/completed") return false;
  const Json* item = json_member(params, "item");
  if (!item) return true;
  if (started) {
    if (auto ev = codex_item_started(run_id, *item, parent)) {
      // The tool's input is remembered under its id while the item runs; it is dropped on
      // completion or when the main turn ends. `start` points into `*ev`, so the copy has to be
      // made before the event is moved away.
      if (const auto* start = std::get_if<bus::ToolStart>(&*ev); start && !start->input.empty())
        state.item_inputs[start->tool_use_id] = start->input;
      effects.events.push_back(std::move(*ev));
    }
    // Tracking depends on the item's type alone, whether or not codex_item_started produced an
    // event for it.
    if (is_agent_message(*item)) track_message_start(state, run_id, *item, thread_key, parent, effects);
  } else {
    // The item is over, so its remembered input goes before the completion is translated. The open
    // message record is removed as well, before codex_item_completed adds its events.
    if (const std::string* id = json_string_member(*item, "id")) state.item_inputs.erase(*id);
    if (is_agent_message(*item)) track_message_end(state, *item);
    codex_item_completed(run_id, *item, parent, effects);
  }
  // Runs for started and completed items alike, after their own events are queued, so whatever it
  // adds comes behind them.
  codex_subagent_identity(state, run_id, *item, parent, now, effects);
  return true;
}

void codex_plan_to_todowrite(std::string_view run_id, const Json& params, CodexEffects& effects) {
  std::string turn = json_string_or(params, "turnId", "turn");
  std::string tool_id = fmt::format("codex-plan-{}", turn);
  Json todos = Json::array();
  if (const Json* plan = json_member(params, "plan"); plan && plan->is_array()) {
    for (const Json& step : *plan) {
      std::string content = json_string_or(step, "step", "");
      // A step stays "pending" unless its status is one of the two known values; "inProgress" is
      // respelled as "in_progress", and an unknown status is treated as not started.
      std::string status = "pending";
      if (const std::string* s = json_string_member(step, "status")) {
        if (*s == "completed") status = "completed";
        if (*s == "inProgress") status = "in_progress";
      }
      // The plan has one text per step, so that text fills both `content` and `activeForm`.
      todos.push_back(Json{{"content", content}, {"status", status}, {"activeForm", content}});
    }
  }
  // The start carries the list as the tool's input and the end repeats it as `newTodos`. Both use
  // the same tool id, which pairs them.
  effects.events.push_back(bus::ToolStart{.run_id = owned(run_id),
                                          .tool_use_id = tool_id,
                                          .tool_name = "TodoWrite",
                                          .input = Json{{"todos", todos}},
                                          .parent_tool_use_id = std::nullopt});
  effects.events.push_back(bus::ToolEnd{.run_id = owned(run_id),
                                        .tool_use_id = tool_id,
                                        .tool_name = "TodoWrite",
                                        .output = Json::object(),
                                        .status = "success",
                                        .duration_ms = std::nullopt,
                                        .parent_tool_use_id = std::nullopt,
                                        .tool_use_result = Json{{"newTodos", todos}}});
}

// Sends nothing unless the totals are present. Missing input or output counts become 0, while the
// cached count, the context size and the window stay unset when the server leaves them out.
void codex_token_usage(std::string_view run_id, const Json& params, CodexEffects& effects) {
  const Json* usage = json_member(params, "tokenUsage");
  if (!usage || !usage->is_object()) return;
  const Json* total = json_member(*usage, "total");
  if (!total) return;
  bus::UsageUpdate ev;
  ev.run_id = owned(run_id);
  ev.input_tokens = json_u64_member(*total, "inputTokens").value_or(0);
  ev.output_tokens = json_u64_member(*total, "outputTokens").value_or(0);
  ev.cache_read_tokens = json_u64_member(*total, "cachedInputTokens");
  // The totals are the thread's; how full the window is shows in the last request's input.
  if (const Json* last = json_member(*usage, "last")) ev.context_tokens = json_u64_member(*last, "inputTokens");
  ev.context_window = json_u64_member(*usage, "modelContextWindow");
  effects.events.push_back(std::move(ev));
}

void codex_rate_limits(std::string_view run_id, const Json& params, CodexEffects& effects) {
  const Json* limits = json_member(params, "rateLimits");
  if (!limits || !limits->is_object()) return;
  const Json* window = json_member(*limits, "primary");
  // The primary window is preferred; a JSON null counts as absent, just like a missing member.
  // With neither window there is nothing to report and no event is sent.
  if (!window || window->is_null()) window = json_member(*limits, "secondary");
  if (!window || window->is_null()) return;
  bus::RateLimitEvent ev;
  ev.run_id = owned(run_id);
  ev.status = "allowed";
  // The whole limits object goes along, so the window not chosen here still reaches the consumer.
  ev.data = *limits;
  if (window->is_object()) {
    ev.resets_at = number_member(*window, "resetsAt");
    // The window's length becomes its type name: 300 minutes gives "300_min".
    if (auto mins = json_u64_member(*window, "windowDurationMins")) ev.rate_limit_type = fmt::format("{}_min", *mins);
    if (auto used = number_member(*window, "usedPercent")) {
      // The percentage becomes a fraction, and the status follows from it: 79 gives 0.79 and stays
      // "allowed", 85 gives 0.85 and "allowed_warning", 100 gives 1.0 and "rejected". Without a
      // percentage the status remains "allowed".
      double utilization = *used / 100;
      ev.utilization = utilization;
      if (utilization >= 1.0)
        ev.status = "rejected";
      else if (utilization >= 0.8)
        ev.status = "allowed_warning";
    }
  }
  effects.events.push_back(std::move(ev));
}

// Serves both hook methods. The id is what lets the completed event be matched with the started
// one, so a run without an id is dropped.
void codex_hook_run(std::string_view run_id, std::string_view method, const Json& params, CodexEffects& effects) {
  const Json* run = json_member(params, "run");
  if (!run || !run->is_object()) return;
  const std::string* id = json_string_member(*run, "id");
  if (!id) return;
  // A started hook is "running" whatever the payload says; a finished one uses the server's
  // status, or "completed" when there is none.
  std::string status = method == "hook/started" ? "running" : json_string_or(*run, "status", "completed");
  effects.events.push_back(bus::CodexHookRun{.run_id = owned(run_id),
                                             .hook_id = *id,
                                             .event_name = json_string_or(*run, "eventName", ""),
                                             .status = std::move(status),
                                             .status_message = json_opt_string(*run, "statusMessage"),
                                             .duration_ms = json_u64_member(*run, "durationMs")});
}

// Builds one line from what was reviewed, the verdict and the reason. An applyPatch action with
// status "approved" and rationale "small edit" gives "[guardian] auto-review approved: file edit —
// small edit". Missing parts are left out or replaced by a general word.
std::string codex_auto_review_notice(const Json& params) {
  if (!params.is_object()) return "[guardian] auto-review: action";
  std::string action_text = "action";
  const Json* action = json_member(params, "action");
  const std::string* type = action ? json_string_member(*action, "type") : nullptr;
  if (type) {
    if (*type == "execve" || *type == "command") {
      std::string what = "command";
      // The command text is preferred; the program name is used when there is no `command` member.
      // An "execve" with program "/bin/ls" gives "command `/bin/ls`".
      if (const Json* cmd = json_member(*action, "command")) {
        if (cmd->is_string()) what = cmd->get<std::string>();
      } else if (const std::string* program = json_string_member(*action, "program")) {
        what = *program;
      }
      action_text = fmt::format("command `{}`", what);
    } else if (*type == "applyPatch") {
      action_text = "file edit";
    } else if (*type == "mcpToolCall") {
      action_text = fmt::format("MCP tool `{}`", json_string_or(*action, "toolName", "tool"));
    } else if (*type == "networkAccess") {
      action_text = fmt::format("network access to {}", json_string_or(*action, "host", "network"));
    } else {
      // An action type not listed above is shown under its own name, so the notice still says
      // something about it.
      action_text = *type;
    }
  }
  const Json* review = json_member(params, "review");
  std::optional<std::string> status = review ? json_opt_string(*review, "status") : std::nullopt;
  std::string text = status ? fmt::format("[guardian] auto-review {}: {}", *status, action_text)
                            : fmt::format("[guardian] auto-review: {}", action_text);
  if (review) {
    if (const std::string* rationale = json_string_member(*review, "rationale"); rationale && !rationale->empty())
      text = fmt::format("{} — {}", text, *rationale);
  }
  return text;
}

// The server asks nothing more once the turn is over (an interrupt ends it without a word about the
// approvals it waited for): the prompts still shown are withdrawn, and a late answer is refused.
void withdraw_pending_requests(CodexAppServerState& state, std::string_view run_id, CodexEffects& effects) {
  // Each request is reported twice: as an event on the bus and by id in `withdrawn_interactive`.
  // The map is cleared only after the loop, because the entries are still being read.
  for (auto& [request_id, pending] : state.pending_interactive) {
    LOG_DEBUG(kLog, "[codex_appserver] interactive request withdrawn at turn end: request_id={}", request_id);
    effects.events.push_back(bus::ControlCancelled{.run_id = owned(run_id), .request_id = request_id});
    effects.withdrawn_interactive.push_back(request_id);
  }
  state.pending_interactive.clear();
}

// Ends the main thread's turn: the messages it left open are completed first, so their text is kept.
void end_main_turn(CodexAppServerState& state, std::string_view run_id, TurnSignal signal, CodexEffects& effects) {
  // Messages with a parent belong to sub-agents, whose turns end separately in
  // handle_subagent_notification, so they stay open here.
  close_open_messages_if(state, run_id, effects,
                         [](const CodexOpenMessage& m) { return !m.parent_tool_use_id.has_value(); });
  withdraw_pending_requests(state, run_id, effects);
  // With the active turn gone, frame_interrupt and frame_steer produce no frames until the next
  // turn starts. The stored error is cleared too, so that a later turn isn't blamed for it.
  state.active_turn_id.reset();
  state.last_turn_error.reset();
  // Items the ended turn left open never complete.
  state.item_inputs.clear();
  effects.turn_signal = std::move(signal);
}

// Reads `last_turn_error`, so it has to run before end_main_turn clears that field.
TurnSignal completed_turn_signal(const CodexAppServerState& state, const Json& params) {
  const Json* turn = json_member(params, "turn");
  const std::string* status = turn ? json_string_member(*turn, "status") : nullptr;
  if (status && *status == "failed") {
    std::optional<std::string> message;
    if (const Json* err = json_member(*turn, "error")) message = unwrapped_message(*err);
    // A failed turn without a message of its own takes the one on_error stored earlier in the same
    // turn. If there is none either, the failure is signalled without a text.
    if (!message) message = state.last_turn_error;
    return TurnSignal{TurnSignalKind::Failed, std::move(message)};
  }
  if (status && *status == "interrupted") return TurnSignal{TurnSignalKind::Interrupted, std::nullopt};
  // A missing or unknown status counts as a normal completion.
  return TurnSignal{TurnSignalKind::Completed, std::nullopt};
}

// A notification of the main thread as its handler sees it.
struct MainNotification {
  // The members are references and views into the caller's data, so an instance is valid only
  // during the handler call it was built for. Bundling them gives the handlers one signature,
  // which the method table needs.
  CodexAppServerState& state;
  std::string_view run_id;
  std::string_view method;
  const Json& params;
  std::string_view thread_key;
  CodexEffects& effects;
  CodexInstant now;
};

void on_thread_started(MainNotification& n) {
  const Json* thread = json_member(n.params, "thread");
  const std::string* id = thread ? json_string_member(*thread, "id") : nullptr;
  if (!id) return;
  // Only confirms a thread id that is already known; it never adopts one. For a newly started
  // thread the id comes from the answer to request 2 in handle_response, so another thread's
  // announcement can't replace the main thread.
  if (n.state.thread_id && *id == *n.state.thread_id) {
    n.effects.confirmed_thread_id = *id;
    n.state.thread_ready = true;
    return;
  }
  LOG_DEBUG(kLog, "[codex_appserver] uncorrelated thread/started ignored: thread_id={}", *id);
}

void on_turn_started(MainNotification& n) {
  auto& state = n.state;
  const Json* turn = json_member(n.params, "turn");
  // The id is kept for two uses: as the active turn that interrupts and steers name, and in the
  // ordered history that frame_rewind counts back through.
  if (const std::string* id = turn ? json_string_member(*turn, "id") : nullptr) {
    state.active_turn_id = *id;
    // A repeated start notice for the newest turn isn't recorded twice; a duplicate would make a
    // rewind by one turn land on the same turn.
    if (state.known_turn_ids.empty() || state.known_turn_ids.back() != *id) state.known_turn_ids.push_back(*id);
  }
  // An error left over from before this turn must not become its failure message in
  // completed_turn_signal.
  state.last_turn_error.reset();
  n.effects.turn_signal = TurnSignal{TurnSignalKind::Started, std::nullopt};
}

void on_turn_completed(MainNotification& n) {
  // The signal is an argument, so it is worked out before end_main_turn runs and can still read
  // the stored error.
  end_main_turn(n.state, n.run_id, completed_turn_signal(n.state, n.params), n.effects);
}

void on_turn_failed(MainNotification& n) {
  std::optional<std::string> message;
  if (const Json* err = json_member(n.params, "error")) message = unwrapped_message(*err);
  end_main_turn(n.state, n.run_id, TurnSignal{TurnSignalKind::Failed, std::move(message)}, n.effects);
}

void on_error(MainNotification& n) {
  std::string message = error_message_of(n.params);
  // A retried error leaves the turn active: its half-written messages are dropped, a status event
  // goes out, and neither the active turn nor the stored error changes.
  if (will_retry(n.params)) {
    LOG_DEBUG(kLog, "[codex] transient error (will retry): {}", message);
    discard_open_messages(n.state, n.thread_key);
    n.effects.events.push_back(retry_status(n.run_id, n.params, message));
    return;
  }
  // A terminal error does not signal the end of the turn; turn/completed or turn/failed does.
  // Until then the message is kept for completed_turn_signal, and steers and interrupts are
  // already dropped because no turn is active.
  n.state.active_turn_id.reset();
  n.state.last_turn_error = message;
  command_output(n.run_id, fmt::format("[error] {}", message), n.effects);
}

void on_plan_updated(MainNotification& n) { codex_plan_to_todowrite(n.run_id, n.params, n.effects); }

void on_diff_updated(MainNotification& n) {
  if (const std::string* diff = json_string_member(n.params, "diff"))
    n.effects.events.push_back(bus::CodexTurnDiff{
        .run_id = owned(n.run_id), .turn_id = json_string_or(n.params, "turnId", ""), .diff = *diff});
}

void on_token_usage(MainNotification& n) { codex_token_usage(n.run_id, n.params, n.effects); }

void on_rate_limits(MainNotification& n) { codex_rate_limits(n.run_id, n.params, n.effects); }

void on_goal_updated(MainNotification& n) {
  if (const Json* goal = json_member(n.params, "goal"))
    n.effects.events.push_back(bus::GoalUpdate{.run_id = owned(n.run_id), .goal = *goal});
}

void on_goal_cleared(MainNotification& n) {
  // A null goal is how the bus event says that the goal was removed.
  n.effects.events.push_back(bus::GoalUpdate{.run_id = owned(n.run_id), .goal = nullptr});
}

void on_hook(MainNotification& n) { codex_hook_run(n.run_id, n.method, n.params, n.effects); }

void on_auto_review(MainNotification& n) { command_output(n.run_id, codex_auto_review_notice(n.params), n.effects); }

void on_mcp_status(MainNotification& n) {
  if (const std::string* name = json_string_member(n.params, "name"))
    n.effects.events.push_back(bus::CodexMcpStatus{.run_id = owned(n.run_id),
                                                   .name = *name,
                                                   .status = json_string_or(n.params, "status", "starting"),
                                                   .error = json_opt_string(n.params, "error")});
}

void on_model_rerouted(MainNotification& n) {
  std::string from = json_string_or(n.params, "fromModel", "?");
  std::string to = json_string_or(n.params, "toModel", "?");
  const std::string* reason = json_string_member(n.params, "reason");
  command_output(n.run_id,
                 reason && !reason->empty() ? fmt::format("[notice] model rerouted: {} → {} ({})", from, to, *reason)
                                            : fmt::format("[notice] model rerouted: {} → {}", from, to),
                 n.effects);
}

void on_model_verification(MainNotification& n) {
  const Json* list = json_member(n.params, "verifications");
  if (!list || !list->is_array()) return;
  std::vector<std::string> names;
  // Entries that aren't strings are skipped, and no notice is written when no name is left.
  for (const Json& v : *list)
    if (v.is_string()) names.push_back(v.get<std::string>());
  if (!names.empty())
    command_output(n.run_id, fmt::format("[notice] model verification: {}", fmt::join(names, ", ")), n.effects);
}

// The server's watcher says so at most once per window of about ten seconds, and once more at the
// window's end for what changed meanwhile: skills written a few seconds apart arrive as two or more
// notices of the same change. A notice that follows the last one this closely adds nothing.
constexpr auto kSkillsChangeBurst = std::chrono::seconds(15);

void on_skills_changed(MainNotification& n) {
  // The first notice always shows, since there is no earlier time to compare with.
  const bool same_burst = n.state.last_skills_change && n.now - *n.state.last_skills_change < kSkillsChangeBurst;
  // The time is updated for suppressed notices as well, so a burst lasts as long as the gaps stay
  // under 15 seconds: notices at 0, 10 and 20 seconds show only the first, and one at 40 seconds
  // shows again.
  n.state.last_skills_change = n.now;
  if (!same_burst) command_output(n.run_id, "[notice] skills changed", n.effects);
}

void on_warning(MainNotification& n) {
  const std::string* message = json_string_member(n.params, "message");
  if (!message) return;
  // Both phrases must be present for the warning to be left out; a message with only one of them
  // is still shown.
  if (message->starts_with("Code Mode is unavailable") &&
      message->find("Falling back to direct tools") != std::string::npos)
    return;
  command_output(n.run_id, fmt::format("[notice] {}", *message), n.effects);
}

void on_config_notice(MainNotification& n) {
  const std::string* summary = json_string_member(n.params, "summary");
  if (!summary) return;
  const std::string* details = json_string_member(n.params, "details");
  command_output(n.run_id,
                 details && !details->empty() ? fmt::format("[notice] {}: {}", *summary, *details)
                                              : fmt::format("[notice] {}", *summary),
                 n.effects);
}

void on_guardian_warning(MainNotification& n) {
  if (const std::string* message = json_string_member(n.params, "message"))
    command_output(n.run_id, fmt::format("[guardian] {}", *message), n.effects);
}

// The main thread's notifications besides deltas and items, by method; a method not listed is ignored.
constexpr std::pair<std::string_view, void (*)(MainNotification&)> kMainNotificationHandlers[] = {
    {"thread/started", on_thread_started},
    {"turn/started", on_turn_started},
    {"turn/completed", on_turn_completed},
    {"turn/failed", on_turn_failed},
    {"error", on_error},
    {"turn/plan/updated", on_plan_updated},
    {"turn/diff/updated", on_diff_updated},
    {"thread/tokenUsage/updated", on_token_usage},
    {"account/rateLimits/updated", on_rate_limits},
    {"thread/goal/updated", on_goal_updated},
    {"thread/goal/cleared", on_goal_cleared},
    {"hook/started", on_hook},
    {"hook/completed", on_hook},
    {"item/autoApprovalReview/completed", on_auto_review},
    {"mcpServer/startupStatus/updated", on_mcp_status},
    {"model/rerouted", on_model_rerouted},
    {"model/verification", on_model_verification},
    {"skills/changed", on_skills_changed},
    {"warning", on_warning},
    {"configWarning", on_config_notice},
    {"deprecationNotice", on_config_notice},
    {"guardianWarning", on_guardian_warning},
};

// Deltas and items are tried first, then the table. The unset parent passed to both marks their
// events and open messages as the main thread's.
void handle_main_notification(CodexAppServerState& state, std::string_view run_id, std::string_view method,
                              const Json& params, std::string_view thread_key, CodexInstant now,
                              CodexEffects& effects) {
  if (handle_delta(state, run_id, method, params, std::nullopt, effects)) return;
  if (handle_item(state, run_id, method, params, thread_key, std::nullopt, now, effects)) return;
  for (const auto& [name, handler] : kMainNotificationHandlers) {
    // Method names in the table are unique, so the first match settles it. The handler gets
    // `method` as well, which is how on_hook tells its two methods apart.
    if (name != method) continue;
    MainNotification n{state, run_id, method, params, thread_key, effects, now};
    handler(n);
    return;
  }
}

// Shares the delta and item handling with the main thread but passes the sub-agent's parent, so
// its events are attached to that parent. It never sets a turn signal and doesn't touch the active
// turn or the stored error, which belong to the main thread.
void handle_subagent_notification(CodexAppServerState& state, std::string_view run_id, std::string_view method,
                                  const Json& params, const std::string& thread, const std::string& parent,
                                  CodexInstant now, CodexEffects& effects) {
  std::optional<std::string> p = parent;
  if (handle_delta(state, run_id, method, params, p, effects)) return;
  if (handle_item(state, run_id, method, params, thread, p, now, effects)) return;
  if (method == "turn/completed" || method == "turn/failed") {
    // The main turn is untouched; only the sub-agent's own cut-off messages are completed.
    close_open_messages_if(state, run_id, effects, [&](const CodexOpenMessage& m) { return m.thread_id == thread; });
    return;
  }
  // Expected and without effect here, so it returns before the debug line for ignored methods.
  if (method == "turn/started") return;
  if (method == "error") {
    std::string message = error_message_of(params);
    // A sub-agent's terminal error is only logged. Its open messages stay until its turn/completed
    // or turn/failed arrives, and they are completed there.
    if (!will_retry(params)) {
      LOG_DEBUG(kLog, "[codex] sub-agent terminal error: {}", message);
      return;
    }
    LOG_DEBUG(kLog, "[codex] transient error (will retry): {}", message);
    discard_open_messages(state, thread);
    return;
  }
  LOG_DEBUG(kLog, "[codex_appserver] sub-agent state notification ignored: method={}, thread_id={}", method, thread);
}

// Asks for one page of turns, without a cursor for the first. Callers make sure that `thread_id`
// is set.
Json turn_list_request(CodexAppServerState& state, const std::optional<std::string>& cursor) {
  uint64_t id = state.next_request_id++;
  // Recorded so that handle_response can recognise the answer by its id and pass it to
  // merge_listed_turns.
  state.pending_turn_lists.insert(id);
  Json params{{"threadId", *state.thread_id}, {"sortDirection", "asc"}, {"itemsView", "notLoaded"}};
  if (cursor) params["cursor"] = *cursor;
  return jsonrpc_request(id, "thread/turns/list", std::move(params));
}

// A page of the resumed thread's turns, oldest first: they go after the pages before it and before the
// turns this session started meanwhile.
void merge_listed_turns(CodexAppServerState& state, const Json* result, CodexEffects& effects) {
  const Json* data = result ? json_member(*result, "data") : nullptr;
  if (!data || !data->is_array()) {
    LOG_DEBUG(kLog, "[codex_appserver] turn list unavailable");
    return;
  }
  auto& known = state.known_turn_ids;
  // `listed_turns` is the insert position, the number of listed turns at the front of the history.
  // A rewind may have shortened the history since the last page, so the position is capped to keep
  // the insert within the list.
  state.listed_turns = std::min(state.listed_turns, known.size());
  for (const Json& turn : *data) {
    auto id = json_id_field(turn);
    // A turn started in this session is already known and may be listed as well, so duplicates are
    // skipped; the search covers the whole history.
    if (!id || std::find(known.begin(), known.end(), *id) != known.end()) continue;
    // Inserting at a moving position keeps both orders. With t8 known from this session and a page
    // of t1, t2 and t8, the list becomes t1, t2, t8 and the position 2, so the next page goes in
    // before t8.
    known.insert(known.begin() + static_cast<std::ptrdiff_t>(state.listed_turns), std::move(*id));
    ++state.listed_turns;
  }
  // Pages are fetched one after the other: the next request goes out only once this page is
  // merged, and an empty or missing cursor ends the chain.
  if (const std::string* next = json_string_member(*result, "nextCursor"); next && !next->empty())
    effects.frames.push_back(turn_list_request(state, *next));
}

// Responses to requests the system sent: sub-agent identities, control requests, the handshake's thread.
void handle_response(CodexAppServerState& state, std::string_view run_id, const Json& msg, CodexInstant now,
                     CodexEffects& effects) {
  // Matches an answer to its request by id, trying the three pending collections first and then
  // the two fixed handshake ids. An answer to a request that nobody recorded, such as turn/start
  // or turn/interrupt, falls through without effect.
  const Json* idv = json_member(msg, "id");
  if (!idv) return;
  int64_t id = 0;
  // Ids are brought to one signed type. An unsigned value above the signed maximum can't be an id
  // handed out here and is dropped before the cast; string and fractional ids are dropped too.
  if (idv->is_number_unsigned()) {
    uint64_t u = idv->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return;
    id = static_cast<int64_t>(u);
  } else if (idv->is_number_integer()) {
    id = idv->get<int64_t>();
  } else {
    return;
  }
  const Json* result = json_member(msg, "result");
  // Request ids are never negative, so a negative one skips the lookups; the cast to the unsigned
  // key would otherwise turn it into a huge number.
  if (id >= 0) {
    auto key = static_cast<uint64_t>(id);
    if (auto it = state.pending_thread_reads.find(key); it != state.pending_thread_reads.end()) {
      // The thread id is moved out before the erase, which destroys the entry. The entry goes
      // whether or not the answer is usable, so a failed identity lookup isn't left pending.
      std::string thread = std::move(it->second);
      state.pending_thread_reads.erase(it);
      if (!result || !result->is_object() || !result->contains("thread")) {
        LOG_DEBUG(kLog, "[codex_appserver] sub-agent identity unavailable: thread_id={}", thread);
        return;
      }
      const Json& info = (*result)["thread"];
      effects.events.push_back(bus::CodexAgentInfo{.run_id = owned(run_id),
                                                   .thread_id = std::move(thread),
                                                   .nickname = json_opt_string(info, "agentNickname"),
                                                   .role = json_opt_string(info, "agentRole"),
                                                   .parent_thread_id = json_opt_string(info, "parentThreadId")});
      return;
    }
    // erase returns how many entries it removed, so this one call both recognises the answer and
    // clears the pending mark.
    if (state.pending_turn_lists.erase(key) > 0) {
      merge_listed_turns(state, result, effects);
      return;
    }
    if (auto it = state.pending_control_requests.find(key); it != state.pending_control_requests.end()) {
      // The requester gets the result, or the error object in its place, or null when the answer
      // has neither; every recorded control request that is answered is therefore passed on.
      Json value = nullptr;
      if (result)
        value = *result;
      else if (const Json* err = json_member(msg, "error"))
        value = *err;
      // The control request's id is moved out of the entry, so the erase has to come after this
      // line.
      effects.control_response = std::make_pair(std::move(it->second), std::move(value));
      state.pending_control_requests.erase(it);
      return;
    }
  }
  // Ids 1 and 2 are the fixed ids that codex_handshake_frames gives to the handshake. Once the
  // thread is ready, a late refusal of either no longer matters.
  if ((id == 1 || id == 2) && msg.contains("error")) {
    // The server refused to open the session: nothing queued can ever run.
    if (state.thread_ready) return;
    const Json& err = msg["error"];
    // An error without a readable message is reported as its compact JSON, so the cause isn't
    // lost.
    auto message = err.is_object() ? unwrapped_message(err) : std::nullopt;
    effects.handshake_error = message ? *message : dump_compact(err);
    LOG_WARN(kLog, "[codex_appserver] handshake request {} refused: {}", id, *effects.handshake_error);
    return;
  }
  // Only the answer to thread/start or thread/resume goes further; a successful "initialize" ends
  // here.
  if (id != 2) return;
  const Json* thread = result ? json_member(*result, "thread") : nullptr;
  // Sent only while the thread isn't ready yet, so a session that thread/started has already
  // confirmed gets no SessionInit from here.
  if (thread && !state.thread_ready) {
    // The model and thread the server chose (a configured provider's own model, the CLI's default):
    // the page shows them as it shows a Claude session's.
    bus::SessionInit init;
    init.run_id = owned(run_id);
    init.session_id = json_opt_string(*thread, "id");
    init.model = json_opt_string(*result, "model");
    init.cwd = json_string_or(*result, "cwd", "");
    effects.events.push_back(std::move(init));
  }
  if (thread) {
    // When the answer includes the turns, they replace the known history instead of being merged
    // into it.
    if (const Json* turns = json_member(*thread, "turns"); turns && turns->is_array()) {
      state.known_turn_ids.clear();
      for (const Json& t : *turns)
        if (auto tid = json_id_field(t)) state.known_turn_ids.push_back(std::move(*tid));
    }
    if (!state.thread_id) {
      if (const std::string* tid = json_string_member(*thread, "id")) {
        // The id is stored before the replay call, so a message dispatched from there already
        // matches the main thread in handle_codex_notification.
        state.thread_id = *tid;
        effects.confirmed_thread_id = *tid;
        replay_deferred_thread_messages(state, run_id, *tid, now, effects);
      }
    }
  }
  state.thread_ready = true;
  // The history is asked for once: the flag is cleared before the request is queued.
  // turn_list_request needs the thread id, hence the second condition.
  if (state.list_turns_when_ready && state.thread_id) {
    state.list_turns_when_ready = false;
    effects.frames.push_back(turn_list_request(state, std::nullopt));
  }
}

std::vector<Json> one(Json frame) {
  // Built with push_back because an initializer list would copy the frame instead of moving it.
  std::vector<Json> out;
  out.push_back(std::move(frame));
  return out;
}

// The provider's own model wins over the run's and the settings' choice, as in the one-process mode:
// those name models of the CLI's default provider, which the configured provider need not serve.
std::optional<std::string> thread_model(const AdapterSettings& settings) {
  // A provider whose model is empty doesn't override anything; the settings' model is used then.
  if (settings.codex_provider && !settings.codex_provider->model.empty()) return settings.codex_provider->model;
  return settings.model;
}

}  // namespace

// ---- Session start --------------------------------------------------------------------------------------

CodexAppServerState initial_codex_state(const AdapterSettings& settings) {
  CodexAppServerState state;
  state.writable_roots = settings.add_dirs;
  // Approval policy and sandbox mode both derive from the one permission mode. They are only
  // stored here; frame_turn_start sends them with the first turn.
  state.approval_policy = codex_approval_policy(settings.permission_mode);
  state.sandbox_mode = codex_sandbox_mode(settings.permission_mode);
  state.model = thread_model(settings);
  // An empty effort is treated as not set, so it is never sent to the server as a blank value.
  if (settings.effort && !settings.effort->empty()) state.effort = settings.effort;
  // Ids 1 and 2 belong to the handshake frames, so counting starts behind them. A lower start
  // would let handle_response mistake another answer for the handshake's.
  state.next_request_id = 3;
  state.thread_ready = false;
  // Makes the first turn/start carry the session's settings; frame_turn_start clears it.
  state.turn_settings_pending = true;
  return state;
}

std::vector<Json> codex_handshake_frames(const CodexAppServerState& state, const AdapterSettings& settings,
                                         const std::string& cwd, const std::optional<std::string>& resume_thread) {
  // Returns "initialize" followed by the request that opens the thread, in the order they must be
  // sent. The ids are fixed, and handle_response tests for them by number.
  std::vector<Json> frames;
  Json client{{"name", kCodexClientName}, {"version", kCodexClientVersion}, {"title", kCodexClientTitle}};
  frames.push_back(jsonrpc_request(1, "initialize", Json{{"clientInfo", std::move(client)}}));
  if (resume_thread) {
    // The history is on the page already; hydrating it into the answer is deprecated and makes the
    // server send a deprecation notice into the run.
    Json params{{"threadId", *resume_thread}, {"excludeTurns", true}};
    // Resuming sends no model or approval policy; those of the state go out with the first turn
    // instead.
    frames.push_back(jsonrpc_request(2, "thread/resume", std::move(params)));
    return frames;
  }
  // No "sandbox" here: a thread started with one marks its folder trusted in the CLI's record, which
  // loads the folder's own configuration from then on without the user's say. The first turn carries
  // the sandbox policy instead (frame_turn_start), which leaves the record alone.
  Json params{{"cwd", cwd}};
  // Optional settings are left out of the request when unset, not sent as null.
  if (state.approval_policy) params["approvalPolicy"] = *state.approval_policy;
  if (state.model) params["model"] = *state.model;
  if (settings.codex_provider) params["modelProvider"] = settings.codex_provider->id;
  frames.push_back(jsonrpc_request(2, "thread/start", std::move(params)));
  return frames;
}

// ---- Frames -------------------------------------------------------------------------------------------

std::string codex_frame_line(const Json& frame) { return dump_compact(frame) + "\n"; }

Json jsonrpc_request(uint64_t id, std::string_view method, Json params) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", owned(method)}, {"params", std::move(params)}};
}

// The id is taken as JSON and echoed unchanged, because the server may use a number or a string
// and matches the reply by it.
Json jsonrpc_error_reply(const Json& id, int code, std::string_view message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", owned(message)}}}};
}

std::optional<std::string> json_id_field(const Json& value) { return json_opt_string(value, "id"); }

// Returns no frame without a thread or an active turn, and then uses up no request id. The active
// turn stays set after an interrupt is framed; it is cleared when the server reports the turn's
// end.
std::vector<Json> frame_interrupt(CodexAppServerState& state) {
  if (!state.thread_id) {
    LOG_WARN(kLog, "[codex_appserver] frame_interrupt before thread/started — dropping");
    return {};
  }
  if (!state.active_turn_id) {
    LOG_WARN(kLog, "[codex_appserver] frame_interrupt with no active turn — dropping");
    return {};
  }
  uint64_t id = state.next_request_id++;
  return one(jsonrpc_request(id, "turn/interrupt",
                             Json{{"threadId", *state.thread_id}, {"turnId", *state.active_turn_id}}));
}

// Adds user text to the running turn, under the same conditions as an interrupt. The active turn's
// id goes along as the turn the text is meant for.
std::vector<Json> frame_steer(CodexAppServerState& state, std::string_view text) {
  if (!state.thread_id) {
    LOG_WARN(kLog, "[codex_appserver] frame_steer before thread/started — dropping");
    return {};
  }
  if (!state.active_turn_id) {
    LOG_WARN(kLog, "[codex_appserver] frame_steer with no active turn — dropping");
    return {};
  }
  uint64_t id = state.next_request_id++;
  Json input = Json::array({Json{{"type", "text"}, {"text", owned(text)}, {"text_elements", Json::array()}}});
  return one(jsonrpc_request(
      id, "turn/steer",
      Json{{"threadId", *state.thread_id}, {"input", std::move(input)}, {"expectedTurnId", *state.active_turn_id}}));
}

std::vector<Json> frame_thread_request(CodexAppServerState& state, std::string_view control_request_id,
                                       std::string_view method, const Json& params) {
  if (!state.thread_id) {
    LOG_WARN(kLog, "[codex_appserver] {} before thread/started — dropping", method);
    return {};
  }
  uint64_t id = state.next_request_id++;
  // Links the wire id to the caller's own id, so that handle_response can return the answer under
  // the latter. This happens only after the thread check, so a dropped request leaves no entry
  // behind.
  state.pending_control_requests[id] = owned(control_request_id);
  Json p{{"threadId", *state.thread_id}};
  // The caller's parameters are added on top of the thread id; params that aren't an object add
  // nothing.
  if (params.is_object())
    for (const auto& [key, value] : params.items()) p[key] = value;
  return one(jsonrpc_request(id, method, std::move(p)));
}

void forget_codex_control_request(CodexAppServerState& state, std::string_view control_request_id) {
  // The map is keyed by the wire id, so the caller's id has to be searched for among the values.
  // An answer that arrives later matches nothing and is ignored.
  std::erase_if(state.pending_control_requests, [&](const auto& entry) { return entry.second == control_request_id; });
}

std::vector<Json> frame_goal_set(CodexAppServerState& state, std::string_view control_request_id,
                                 const std::optional<std::string>& objective, const std::optional<std::string>& status,
                                 std::optional<uint64_t> token_budget) {
  // Only the fields that were given are sent, so a caller can name a new status without mentioning
  // the objective or the budget.
  Json params = Json::object();
  if (objective) params["objective"] = *objective;
  if (status) params["status"] = *status;
  if (token_budget) params["tokenBudget"] = *token_budget;
  return frame_thread_request(state, control_request_id, "thread/goal/set", params);
}

// Goes back by a number of turns by naming the earliest turn to be removed. The history must be
// known: with an empty one no frame is made.
std::vector<Json> frame_rewind(CodexAppServerState& state, std::string_view control_request_id, uint64_t turns) {
  if (state.known_turn_ids.empty()) {
    LOG_WARN(kLog, "[codex_appserver] rewind with no known turn -- dropping");
    return {};
  }
  uint64_t count = state.known_turn_ids.size();
  // Zero is treated as one turn, and a count beyond the history goes back to its start. With five
  // known turns, 2 picks index 3, so turns 0 to 2 remain; 9 picks index 0 and nothing remains.
  uint64_t k = std::max<uint64_t>(turns, 1);
  size_t picked = k <= count ? static_cast<size_t>(count - k) : 0;
  auto frames = frame_thread_request(state, control_request_id, "thread/revert",
                                     Json{{"beforeTurnId", state.known_turn_ids[picked]}});
  // The history is cut when the request is made, not when it is answered, so a second rewind
  // counts from the shortened list. When no frame was made, the history stays as it was.
  if (!frames.empty()) state.known_turn_ids.resize(picked);
  return frames;
}

std::vector<Json> frame_turn_start(CodexAppServerState& state, std::string_view text,
                                   const std::vector<CodexSkillRef>& skills, const std::vector<std::string>& image_paths,
                                   const CodexTurnOverrides& overrides) {
  if (!state.thread_id) {
    LOG_WARN(kLog, "[codex_appserver] frame_user_turn before thread/started — dropping");
    return {};
  }
  uint64_t id = state.next_request_id++;
  // Read and cleared after the thread check, so a turn dropped for want of a thread doesn't use up
  // the one sending of the settings.
  bool initial = state.turn_settings_pending;
  state.turn_settings_pending = false;
  // An override always wins. The stored setting is used only on the first turn; later turns leave
  // the field out unless they override it.
  auto pick = [&](const std::optional<std::string>& override_value, const std::optional<std::string>& initial_value) {
    if (override_value) return override_value;
    return initial ? initial_value : std::nullopt;
  };

  // The input is ordered: skills first, then the text, then the images. The text entry is always
  // present, even when it is empty.
  Json input = Json::array();
  for (const auto& skill : skills) input.push_back(Json{{"type", "skill"}, {"name", skill.name}, {"path", skill.path}});
  input.push_back(Json{{"type", "text"}, {"text", owned(text)}, {"text_elements", Json::array()}});
  for (const auto& path : image_paths) input.push_back(Json{{"type", "localImage"}, {"path", path}});

  Json params{{"threadId", *state.thread_id}, {"input", std::move(input)}};
  if (auto approval = pick(overrides.approval_policy, state.approval_policy)) params["approvalPolicy"] = *approval;
  // An override of the sandbox still carries the session's writable folders. Without a mode the
  // first turn falls back to "workspace-write" when there are such folders, since they are part of
  // the policy and would not be sent otherwise.
  if (auto sandbox = pick(overrides.sandbox_mode, state.sandbox_mode))
    params["sandboxPolicy"] = codex_sandbox_policy(*sandbox, state.writable_roots);
  else if (initial && !state.writable_roots.empty())
    params["sandboxPolicy"] = codex_sandbox_policy("workspace-write", state.writable_roots);
  if (auto model = pick(overrides.model, state.model)) params["model"] = *model;
  if (auto effort = pick(overrides.effort, state.effort)) params["effort"] = *effort;
  return one(jsonrpc_request(id, "turn/start", std::move(params)));
}

// Turns the mode name into the policy object of turn/start. The writable folders appear only in
// the workspace policy, which is also the result for a mode name not listed here. Network access
// is off except with full access.
Json codex_sandbox_policy(std::string_view sandbox_mode, const std::vector<std::string>& writable_roots) {
  if (sandbox_mode == "danger-full-access") return Json{{"type", "dangerFullAccess"}};
  if (sandbox_mode == "read-only") return Json{{"type", "readOnly"}, {"networkAccess", false}};
  return Json{{"type", "workspaceWrite"},
              {"writableRoots", writable_roots},
              {"networkAccess", false},
              {"excludeTmpdirEnvVar", false},
              {"excludeSlashTmp", false}};
}

void send_jsonrpc_error(BufferedMessage message, std::string_view text, CodexEffects& effects) {
  // A notification expects no reply, so only a held request is answered. Without an id the reply
  // carries null in its place.
  if (message.kind != BufferedKind::Request) return;
  const Json* id = json_member(message.value, "id");
  effects.frames.push_back(jsonrpc_error_reply(id ? *id : Json(nullptr), -32600, text));
}

// ---- Incoming messages ----------------------------------------------------------------------------

void handle_codex_line(CodexAppServerState& state, std::string_view run_id, std::string_view line, CodexInstant now,
                       CodexEffects& effects) {
  // The depth is measured on the raw text, before a tree is built, so the handlers never receive a
  // value nested deeper than the limit.
  if (json_text_deeper_than(line, kCodexMaxJsonDepth)) {
    LOG_WARN(kLog, "[codex_appserver] line nested deeper than {} levels ignored ({} bytes)", kCodexMaxJsonDepth,
             line.size());
    return;
  }
  auto parsed = parse_json(line);
  // A line that isn't valid JSON, or isn't an object, is skipped without an effect; the handlers
  // below rely on having an object.
  if (!parsed || !parsed->is_object()) return;
  const Json& msg = *parsed;
  const std::string* method = json_string_member(msg, "method");
  // The shape decides the kind: a method with an id is a request from the server, a method alone
  // is a notification, and anything without a method is taken as a response.
  if (method && msg.contains("id")) {
    if (is_codex_interactive_method(*method)) {
      handle_codex_server_request(state, run_id, *method, msg, now, effects);
      return;
    }
    LOG_WARN(kLog, "[codex_appserver] unsupported server request answered with an error: method={}", *method);
    // Answered and not ignored, because the server is waiting for a reply to its request.
    effects.frames.push_back(
        jsonrpc_error_reply(msg["id"], kMethodNotFound, fmt::format("Method not found: {}", *method)));
    return;
  }
  if (method) {
    const Json* params = json_member(msg, "params");
    // Missing params become a JSON null, so the handlers always get a value to look into.
    handle_codex_notification(state, run_id, *method, params ? *params : Json(nullptr), now, effects);
    return;
  }
  handle_response(state, run_id, msg, now, effects);
}

void handle_codex_notification(CodexAppServerState& state, std::string_view run_id, std::string_view method,
                               const Json& params, CodexInstant now, CodexEffects& effects) {
  // Chooses the receiver by thread id: none means the main thread, then known sub-agents, then the
  // main thread's own id. A message that fits none of these is held, as its thread may still
  // become known.
  const std::string* thread = json_string_member(params, "threadId");
  if (!thread) {
    handle_main_notification(state, run_id, method, params, "", now, effects);
    return;
  }
  if (auto it = state.subagent_parents.find(*thread); it != state.subagent_parents.end()) {
    // Copied because the handler receives the state as mutable and may change the map this entry
    // lives in.
    std::string parent = it->second;
    handle_subagent_notification(state, run_id, method, params, *thread, parent, now, effects);
    return;
  }
  // thread/started passes with any id, since on_thread_started checks the announced thread itself.
  if ((state.thread_id && *thread == *state.thread_id) || method == "thread/started") {
    handle_main_notification(state, run_id, method, params, *thread, now, effects);
    return;
  }
  std::string thread_id = *thread;
  // Params and method are copied into the message, because the parsed line they point into is gone
  // once this call returns.
  BufferedMessage message{.kind = BufferedKind::Notification, .value = params, .method = owned(method)};
  if (!buffer_unclaimed_message(state, thread_id, std::move(message), now, effects))
    LOG_WARN(kLog, "[codex_appserver] unclaimed notification dropped at buffer limit: method={}, thread_id={}", method,
             thread_id);
}

}  // namespace qd
