// A Codex app-server session inside the actor: what one line of the server's output does (the driver
// classifies it; the actor writes the frames, delivers responses, releases the queued turns once the
// thread is ready, emits the events, registers prompts and ends turns), the interface's control
// requests mapped onto the server's requests, and the user's answers to its prompts.
#include "agent/launch/adapter.hpp"
#include "agent/session/bus_event_validation.hpp"
#include "agent/session/notify.hpp"
#include "agent/session/session_actor_state.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace qd::session_actor {

namespace {

// Shared replies sent through a control request's waiter. The "no thread" reply also travels as an
// answer there, while the request itself still returns a successful Status.
const Json kAck = Json{{"ok", true}};
const Json kNoThread = Json{{"error", "no thread"}, {"ok", false}};

// Failure to store the reference is only logged in each of its forms, so the session goes on
// without it. The callback holds its own copy of the id and does not depend on the caller's
// string.
Task<void> persist_thread_ref(ActorState& s, const std::string& thread_id) {
  auto change = [thread_id](RunMeta& meta) {
    meta.conversation_ref = ConversationRef{ConversationRef::Kind::CodexThread, thread_id};
    return true;
  };
  auto outcome = co_await change_run_async(s.runtime, s.run_id, std::move(change));
  if (!outcome)
    LOG_WARN(kLog, "[codex] failed to persist conversation_ref: {}", outcome.error());
  else if (*outcome == RunChangeOutcome::NotFound)
    LOG_WARN(kLog, "[codex] failed to persist conversation_ref: Run {} not found", s.run_id);
  else
    LOG_DEBUG(kLog, "[codex] captured thread_id as conversation_ref for run_id={}", s.run_id);
}

// A run started on the agent's default model learns which model that is when the server opens its
// thread: kept, so the run's record (its list, its usage, a reopened composer) names the model that ran.
Task<void> record_served_model(ActorState& s, const std::string& model) {
  auto change = [model](RunMeta& meta) {
    // A model already on the record wins, and an empty string counts as no model. Returning false
    // here leaves the record as it is, so a later session start naming another model does not
    // overwrite the first.
    if (meta.model && !meta.model->empty()) return false;
    meta.model = model;
    return true;
  };
  auto outcome = co_await change_run_async(s.runtime, s.run_id, std::move(change));
  if (!outcome) LOG_WARN(kLog, "[codex] failed to record the served model: {}", outcome.error());
}

// Closes the running turn in a fixed order: lift any quarantine, announce idle, persist idle, tell
// the repeat logic, then release the queue. The caller passes only the Completed, Failed and
// Interrupted signals, so the default branch below is the failed case.
Task<void> end_codex_turn(ActorState& s, const TurnSignal& signal) {
  if (s.turns.in_quarantine) {
    // The interrupted turn came back before the kill: the session goes on.
    LOG_DEBUG(kLog, "[turn] quarantine lifted: state={}, run_id={}", "idle", s.run_id);
    // All four quarantine fields are reset together, so no flag or deadline from this interrupt
    // carries over into the next turn.
    s.turns.in_quarantine = false;
    s.turns.quarantine_interrupt_sent = false;
    s.turns.quarantine_from_internal = false;
    s.turns.quarantine_deadline.reset();
  }
  switch (signal.kind) {
    case TurnSignalKind::Completed:
      // Only a completed turn reports the value 0 here. An interrupted turn reports neither value
      // nor message, and a failed one reports its message, if it has one.
      co_await emit_state(s, "idle", 0, std::nullopt, true);
      break;
    case TurnSignalKind::Interrupted:
      co_await emit_state(s, "idle", std::nullopt, std::nullopt, true);
      break;
    default:
      co_await emit_state(s, "idle", std::nullopt, signal.message, true);
      break;
  }
  co_await persist_idle_running(s, RunStatus::Idle);
  if (s.turns.active_turn) {
    // The turn is copied first, so the call does not depend on the active turn staying set while
    // it runs.
    auto ended = *s.turns.active_turn;
    // A turn counts as failed here only when the signal is Failed and carries a message; a Failed
    // signal without one passes false.
    on_repeat_turn_end(s, ended, signal.kind == TurnSignalKind::Failed && signal.message.has_value());
  }
  // This comes last because it may start another turn, and the idle state and the bookkeeping
  // above belong to the one that just ended.
  co_await dispatch_queued_user(s);
}

// Carries out what the driver collected from one line. The order matters: the thread reference is
// stored before queued turns are released, and events go out before the turn signal, so they are
// still numbered with the turn they belong to.
Task<void> apply_codex_effects(ActorState& s, CodexSide& codex, CodexEffects effects) {
  for (const auto& frame : effects.frames) {
    // A failed write is logged and the loop goes on, unlike write_frames, which stops at the first
    // failure.
    auto written = co_await write_stdin_line(s, frame, "codex protocol request");
    if (!written) LOG_ERROR(kLog, "[codex] protocol request failed: run_id={}, error={}", s.run_id, written.error());
  }
  if (effects.control_response) {
    auto& [id, value] = *effects.control_response;
    LOG_DEBUG(kLog, "[codex] control_response for req_id={}", id);
    // A response whose id has no registered waiter is dropped here. That covers requests that were
    // acknowledged once written and those whose write failed.
    if (auto it = s.output.control_waiters.find(id); it != s.output.control_waiters.end()) {
      // The entry is taken out of the map before the answer is sent, so each waiter is answered at
      // most once.
      auto waiter = std::move(it->second);
      s.output.control_waiters.erase(it);
      waiter.send(std::move(value));
    }
  }
  if (effects.confirmed_thread_id) co_await persist_thread_ref(s, *effects.confirmed_thread_id);
  // The handshake settles once: either failure or ready is set, and both conditions test both
  // fields. A handshake error that arrives after the thread is ready therefore changes nothing,
  // and handshake_done is sent once from here.
  if (effects.handshake_error && !codex.ready && !codex.failure) {
    codex.failure = *effects.handshake_error;
    LOG_WARN(kLog, "[codex] handshake refused for run_id={}: {}", s.run_id, *codex.failure);
    fail_all_pending_replies(s, *codex.failure);
    codex.handshake_done.send(Err{*codex.failure});
  }
  if (!codex.ready && !codex.failure && codex.server.thread_ready) {
    // Set before the dispatch below, since ready_for_turns reports this flag.
    codex.ready = true;
    LOG_DEBUG(kLog, "[codex] thread ready for run_id={}; dispatching queue", s.run_id);
    codex.handshake_done.send(Status{});
    co_await dispatch_next_turn(s);
  }
  for (auto& event : effects.events) {
    // An invalid event is skipped on its own; the remaining events of the same line still go out.
    if (auto warning = validate_bus_event(event)) {
      LOG_WARN(kLog, "[actor] invalid codex event dropped: {}.{}: {}", warning->category, warning->field,
               warning->message);
      continue;
    }
    // The server reports the thread's usage without a turn: it is the running turn's, numbered on from
    // the run's earlier turns as a Claude session's are.
    if (auto* usage = std::get_if<bus::UsageUpdate>(&event); usage && s.turns.active_turn && !usage->turn_index)
      usage->turn_index = s.turns.active_turn->turn_index;
    // This has to run before emit_event, which moves the event away while init still points into
    // it.
    if (const auto* init = std::get_if<bus::SessionInit>(&event); init && init->model && !init->model->empty())
      co_await record_served_model(s, *init->model);
    emit_event(s, std::move(event));
  }
  // Withdrawals are applied before registrations, so an id found in both lists ends up registered.
  for (const auto& request_id : effects.withdrawn_interactive) clear_pending_interactive_request(s, request_id);
  for (const auto& [request_id, kind] : effects.new_interactive) {
    PendingInteractiveRequest entry;
    entry.request_id = request_id;
    entry.subtype = std::string(interaction_kind_subtype(kind));
    entry.created = Clock::now();
    entry.kind = kind;
    // Assignment by key means a prompt that reuses an id replaces the earlier entry.
    s.output.pending_interactive_requests[request_id] = std::move(entry);
    send_desktop_notification(s.outlets.notifier.get(), "Codex",
                              fmt::format("{} needs your input", notification_run_name(s.run_id)));
  }
  switch (effects.turn_signal.kind) {
    case TurnSignalKind::None:
      break;
    case TurnSignalKind::Started:
      co_await emit_state(s, "running", std::nullopt, std::nullopt, false);
      // The exchange clears the held stop before anything is written, so it is tried once. A
      // failure can only be logged, because the interrupt request was already acknowledged when
      // the stop was held.
      if (std::exchange(codex.stop_when_started, false)) {
        for (const auto& frame : frame_interrupt(codex.server)) {
          auto written = co_await write_stdin_line(s, frame, "codex turn/interrupt");
          if (!written) LOG_WARN(kLog, "[codex] held stop not delivered: run_id={}, error={}", s.run_id, written.error());
        }
      }
      break;
    case TurnSignalKind::Completed:
    case TurnSignalKind::Failed:
    case TurnSignalKind::Interrupted:
      // A stop still held when the turn ends must be dropped before end_codex_turn releases the
      // queue; otherwise it would interrupt the next turn as soon as that one started.
      codex.stop_when_started = false;
      co_await end_codex_turn(s, effects.turn_signal);
      break;
  }
}

// Writes the frames of a control request in order; the first failure is the answer.
Task<Status> write_frames(ActorState& s, const std::vector<Json>& frames, std::string_view label) {
  // Frames before the failing one have already been written and are not taken back. An empty list
  // succeeds at once.
  for (const auto& frame : frames)
    if (auto written = co_await write_stdin_line(s, frame, label); !written) co_return written;
  co_return Status{};
}

// Rows answered by the app server: the response travels back through the request id.
Task<Status> forward_to_server(ActorState& s, CodexSide& codex, const std::string& request_id, std::vector<Json> frames,
                               std::string_view label, OneshotSender<Json>& waiter) {
  if (frames.empty()) {
    waiter.send(kNoThread);
    co_return Status{};
  }
  // Registered before the write, so the response can find its waiter however soon it arrives.
  s.output.control_waiters[request_id] = std::move(waiter);
  auto written = co_await write_frames(s, frames, label);
  if (!written) {
    // On a failed write both records of the request go, the waiter here and the driver's entry.
    // The waiter gets no answer; the caller learns of the error from the returned Status.
    s.output.control_waiters.erase(request_id);
    forget_codex_control_request(codex.server, request_id);
  }
  co_return written;
}

// Rows acknowledged once written (or, with nothing to send, at once).
Task<Status> send_and_ack(ActorState& s, std::vector<Json> frames, std::string_view label, std::string_view nothing_log,
                          OneshotSender<Json>& waiter) {
  if (frames.empty()) LOG_DEBUG(kLog, "[actor] codex {}, nothing to send (run_id={})", nothing_log, s.run_id);
  // A failed write returns without an acknowledgement, so the waiter never hears ok for something
  // that was not sent.
  if (auto written = co_await write_frames(s, frames, label); !written) co_return written;
  waiter.send(kAck);
  co_return Status{};
}

// Turns the interface's answer into the result the server expects for that kind of prompt. An
// answer that is not an object falls back to a refusal for permissions and elicitations and to an
// empty set for user input; a hook's answer passes through unchanged. The interrupt output is set
// only by a refused permissions request.
Json codex_answer_result(const CodexPendingRequest& pending, const Json& answer, InteractiveRequestKind kind,
                         std::optional<Json>& interrupt_after, CodexAppServerState& codex) {
  switch (kind) {
    case InteractiveRequestKind::Permission: {
      std::string behavior = answer.is_object() ? json_string_or(answer, "behavior", "deny") : "deny";
      const Json* interrupt = answer.is_object() ? json_member(answer, "interrupt") : nullptr;
      bool wants_interrupt = interrupt && interrupt->is_boolean() && interrupt->get<bool>();
      if (pending.method != "item/permissions/requestApproval") {
        // Allow wins over the interrupt flag: allow with interrupt true gives "accept", deny with
        // interrupt true gives "cancel", and plain deny gives "decline".
        std::string decision = behavior == "allow" ? "accept" : wants_interrupt ? "cancel" : "decline";
        return Json{{"decision", decision}};
      }
      LOG_DEBUG(kLog, "[codex_appserver] permissions response: request_id={}, behavior={}", dump_compact(pending.id),
                behavior);
      Json permissions = Json::object();
      // Allowing grants exactly what the server asked for; a refusal sends back an empty object.
      if (behavior == "allow" && pending.requested_permissions) permissions = *pending.requested_permissions;
      // This result has no decision field that could say "cancel", so the stop becomes a frame of
      // its own, which deliver_answer writes after the answer. With nothing to interrupt, no frame
      // is added.
      if (behavior != "allow" && wants_interrupt) {
        auto frames = frame_interrupt(codex);
        if (!frames.empty()) interrupt_after = std::move(frames.front());
      }
      return Json{{"permissions", std::move(permissions)}, {"scope", "turn"}};
    }
    case InteractiveRequestKind::Hook:
      return answer;
    case InteractiveRequestKind::Elicitation: {
      Json result = {{"action", answer.is_object() ? json_string_or(answer, "action", "decline") : "decline"}};
      // Content is passed on whenever it is present, whatever the action says.
      if (const Json* content = answer.is_object() ? json_member(answer, "content") : nullptr)
        result["content"] = *content;
      return result;
    }
    case InteractiveRequestKind::UserInput: {
      Json answers = Json::object();
      if (const Json* given = answer.is_object() ? json_member(answer, "answers") : nullptr; given && given->is_object()) {
        for (const auto& [question, value] : given->items()) {
          // Each answer is brought to one shape. For a question q, "yes" becomes {"q": {"answers":
          // ["yes"]}}, an array such as ["a", "b"] is used as the list, and an object with its own
          // "answers" member is unwrapped. An object without that member is wrapped as a single
          // element.
          Json list;
          if (value.is_array())
            list = value;
          else if (const Json* inner = value.is_object() ? json_member(value, "answers") : nullptr)
            list = *inner;
          else
            list = Json::array({value});
          answers[question] = Json{{"answers", std::move(list)}};
        }
      }
      return Json{{"answers", std::move(answers)}};
    }
  }
  return Json::object();
}

// The control requests that only change the next turn's settings, and the ones that do nothing here.
void apply_local_control(ActorState& s, CodexTurnOverrides& overrides, std::string_view subtype, const Json& request) {
  // Yields nothing when the request is not an object, so the matching override keeps its earlier
  // value.
  auto text = [&](std::string_view key) { return request.is_object() ? json_opt_string(request, key) : std::nullopt; };
  if (subtype == "set_model") {
    if (auto model = text("model")) {
      overrides.model = *model;
      LOG_DEBUG(kLog, "[actor] codex override set_model: {}", *model);
    }
    return;
  }
  if (subtype == "set_effort") {
    if (auto effort = text("effort")) {
      overrides.effort = *effort;
      LOG_DEBUG(kLog, "[actor] codex override set_effort: {}", *effort);
    }
    return;
  }
  if (subtype == "set_permission_mode") {
    if (auto mode = text("mode")) {
      std::optional<std::string> normalized = normalize_permission_mode(*mode);
      // Approval policy and sandbox mode both derive from the same normalized mode and are set
      // together, so one cannot lag behind the other.
      overrides.approval_policy = codex_approval_policy(normalized);
      overrides.sandbox_mode = codex_sandbox_mode(normalized);
      LOG_DEBUG(kLog, "[actor] codex override set_permission_mode: mode={} → approval={} sandbox={}", *normalized,
                *overrides.approval_policy, *overrides.sandbox_mode);
    }
    return;
  }
  // The caller acknowledges this case like a handled one, so the log line is the only trace of an
  // unsupported subtype.
  LOG_DEBUG(kLog, "[actor] codex control subtype '{}' not supported — acking (run_id={})", subtype, s.run_id);
}

}  // namespace

Task<void> handle_agent_line(ActorState& s, CodexSide& codex, std::string_view line) {
  // Any line counts as a sign of life, so the deadline is extended before it is known whether the
  // line has any effect.
  extend_hard_deadline(s);
  CodexEffects effects;
  handle_codex_line(codex.server, s.run_id, line, Clock::now(), effects);
  co_await apply_codex_effects(s, codex, std::move(effects));
}

// Maps one control request to frames and a row, then lets the row decide how the waiter is
// answered. A failed write comes back as the returned Status with the waiter unanswered, so
// callers must look at both.
Task<Status> send_control_request(ActorState& s, CodexSide& side, const std::string& request_id,
                                  std::string_view subtype, const Json& request, OneshotSender<Json> waiter) {
  auto& codex = side.server;
  auto text = [&](std::string_view key) { return request.is_object() ? json_opt_string(request, key) : std::nullopt; };
  auto count = [&](std::string_view key) {
    return request.is_object() ? json_u64_member(request, key) : std::optional<uint64_t>{};
  };
  // Rows answered by the server forward their frames; the others acknowledge once written.
  enum class Row { Forward, Acknowledge, Local };
  // Acknowledge is the default; only the branches that forward or stay local change it. A new
  // branch that expects data from the server has to set Forward, or its caller receives just ok.
  Row row = Row::Acknowledge;
  std::vector<Json> frames;
  std::string label;
  std::string nothing_log;
  // A steer is part of the conversation: once it reached the server it is kept as the user's message.
  std::optional<std::string> steered;
  if (subtype == "interrupt") {
    frames = frame_interrupt(codex);
    label = "codex turn/interrupt";
    nothing_log = "interrupt: no active turn/thread";
    // The turn was written and the server has not said it started: the stop waits for its name.
    if (frames.empty() && codex.thread_id && s.turns.active_turn) {
      // No frame exists yet, so the request is acknowledged at once, and apply_codex_effects sends
      // the real interrupt when the Started signal arrives. Without a thread or an active turn the
      // interrupt is simply acknowledged.
      side.stop_when_started = true;
      nothing_log = "interrupt: held until the server starts the turn";
    }
  } else if (subtype == "steer") {
    if (auto steer = text("text")) {
      frames = frame_steer(codex, *steer);
      // Kept only if there was a frame to send, so a steer without an active turn is acknowledged
      // but never shows up as a user message.
      if (!frames.empty()) steered = std::move(*steer);
    }
    label = "codex turn/steer";
    nothing_log = "steer: no active turn";
  } else if (subtype == "fork") {
    row = Row::Forward;
    // Without "excludeTurns" the server hydrates the whole history into its answer and warns that this
    // is deprecated; the fork needs only the new thread id.
    frames = frame_thread_request(codex, request_id, "thread/fork", Json{{"excludeTurns", true}});
    label = "codex thread/fork";
  } else if (subtype == "rollback") {
    row = Row::Forward;
    // Without a count, one turn is rolled back; num_turns 3 rolls back three.
    frames = frame_rewind(codex, request_id, count("num_turns").value_or(1));
    label = "codex thread/revert";
  } else if (subtype == "compact") {
    // The frame carries the request id, but the row stays Acknowledge: no waiter is registered,
    // and the caller hears ok once the frame is written, not once compaction is done.
    frames = frame_thread_request(codex, request_id, "thread/compact/start", Json::object());
    label = "codex thread/compact/start";
    nothing_log = "compact: no thread";
  } else if (subtype == "goal_set") {
    frames = frame_goal_set(codex, request_id, text("objective"), text("status"), count("token_budget"));
    label = "codex thread/goal/set";
    nothing_log = "goal_set: no thread";
  } else if (subtype == "goal_clear") {
    frames = frame_thread_request(codex, request_id, "thread/goal/clear", Json::object());
    label = "codex thread/goal/clear";
    nothing_log = "goal_clear: no thread";
  } else if (subtype == "goal_get" || subtype == "skills_list" || subtype == "model_list" || subtype == "mcp_status" ||
             subtype == "experimental_feature_list") {
    // The last case is the fallback, so a subtype added to the condition above without its own
    // mapping here would ask for the experimental feature list.
    std::string method = subtype == "goal_get"      ? "thread/goal/get"
                         : subtype == "skills_list" ? "skills/list"
                         : subtype == "model_list"  ? "model/list"
                         : subtype == "mcp_status"  ? "mcpServerStatus/list"
                                                    : "experimentalFeature/list";
    row = Row::Forward;
    frames = frame_thread_request(codex, request_id, method, Json::object());
    label = "codex " + method;
  } else {
    row = Row::Local;
    apply_local_control(s, side.overrides, subtype, request);
  }
  switch (row) {
    case Row::Local:
      waiter.send(kAck);
      co_return Status{};
    case Row::Forward:
      co_return co_await forward_to_server(s, side, request_id, std::move(frames), label, waiter);
    case Row::Acknowledge: {
      auto sent = co_await send_and_ack(s, std::move(frames), label, nothing_log, waiter);
      if (sent && steered)
        emit_event(s, bus::UserMessage{.run_id = s.run_id, .text = std::move(*steered), .uuid = uuid_v4()});
      co_return sent;
    }
  }
  co_return Status{};
}

// Answers one pending server prompt. The entry is removed before the write, so a second answer to
// the same id gets the unknown-request error, and a failed write does not bring the prompt back.
Task<Status> deliver_answer(ActorState& s, CodexSide& side, const std::string& request_id, const Json& response,
                            InteractiveRequestKind kind) {
  auto& codex = side.server;
  auto it = codex.pending_interactive.find(request_id);
  if (it == codex.pending_interactive.end()) co_return errf("unknown Codex interactive request_id {}", request_id);
  auto pending = std::move(it->second);
  codex.pending_interactive.erase(it);
  std::optional<Json> interrupt_after;
  Json result = codex_answer_result(pending, response, kind, interrupt_after, codex);
  // The reply must carry the id the server gave its own request, kept in its original JSON form,
  // not the string key used for the lookup.
  std::vector<Json> frames = {Json{{"id", pending.id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}};
  // Placed after the answer, and write_frames stops at the first failure, so the interrupt is not
  // sent if the answer could not be written.
  if (interrupt_after) frames.push_back(std::move(*interrupt_after));
  co_return co_await write_frames(s, frames, "codex interactive response");
}

// ---- The Codex side of the actor's operations ----

void handle_agent_stderr(ActorState&, const CodexSide&, std::string_view line) {
  // Long lines are cut to a prefix of at most 300, and stderr has no effect on the session beyond
  // this log entry.
  LOG_DEBUG(kLog, "[actor] codex stderr: {}", utf8_prefix(line, 300));
}

// Writes the replies the driver produces for prompts that have run out of time. One failed write
// does not hold back the others.
Task<void> side_tick(ActorState& s, CodexSide& codex, Instant now) {
  CodexEffects effects;
  expire_interactive_requests(codex.server, now, effects);
  for (const auto& frame : effects.frames) {
    auto written = co_await write_stdin_line(s, frame, "expired codex interactive request");
    if (!written)
      LOG_ERROR(kLog, "[codex] expired request response failed: run_id={}, error={}", s.run_id, written.error());
  }
}

void forget_control_request(CodexSide& codex, const std::string& request_id) {
  // Clears only the driver's record of the request; the actor's waiter map is not touched here.
  forget_codex_control_request(codex.server, request_id);
}

// Empty while the handshake is pending and after it succeeds; once the handshake is refused, it
// holds that reason.
std::optional<std::string> turn_refusal(const CodexSide& codex) { return codex.failure; }

// Stays false after a refused handshake too, so false alone does not mean the thread is still
// opening; turn_refusal tells the two apart.
bool ready_for_turns(const CodexSide& codex) { return codex.ready; }

Task<Status> cancel_interactive_request(ActorState&, CodexSide&, const std::string&) {
  co_return Err{"[interaction:not_started] cancel_control_request is unsupported for Codex app-server"};
}

Status admit_answer(const ActorState&, const CodexSide& codex, const std::string& request_id,
                    InteractiveRequestKind kind) {
  // Checks without consuming the prompt. deliver_answer itself rejects only an unknown id and
  // takes the kind as given, so a mismatch has to be caught here first.
  return check_interactive_request_kind(codex.server, kind, request_id);
}

}  // namespace qd::session_actor
