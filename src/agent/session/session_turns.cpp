// Turns of a session: the order in which queued work starts, the writing of user turns with their
// attachments, the soft and hard deadlines, the quarantine of a turn that stopped answering, and the
// internal turns (automatic context, switched off: nothing queues one).
#include <filesystem>

#include "agent/session/session_actor_state.hpp"
#include "util/attachment_name.hpp"
#include "util/base64.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/media_types.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace qd::session_actor {

namespace {

using namespace std::chrono_literals;

// begin_turn adds these to a turn's start time through limit(), and deadline_step compares the
// results with the clock. The last one runs from the quarantine interrupt, not from the start of
// the turn.
constexpr auto kUserSoftDeadline = 300s;
constexpr auto kUserHardDeadlineDefault = 1800s;
constexpr auto kInternalSoftDeadline = 15s;
constexpr auto kInternalHardDeadline = 60s;
constexpr auto kQuarantineKillDelay = 10s;

std::string debug_u32(const std::optional<uint32_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

// ---- Attachments ----

// What the user message records of a saved attachment: the file's size on disk (0 when unreadable).
bus::AttachmentMeta saved_attachment_meta(const AttachmentData& a, const std::string& path) {
  // The error_code overload keeps a missing or unreadable file from throwing, so the message is
  // still recorded, with size 0.
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return bus::AttachmentMeta{.name = a.filename, .mime_type = a.media_type, .size = ec ? 0 : size, .path = path};
}

// The match is exact, while attachment_extension matches prefixes: "image/png; x=1" is saved with
// ".png" but gets no inline image block.
bool is_claude_image_type(std::string_view media_type) {
  return media_type == "image/png" || media_type == "image/jpeg" || media_type == "image/gif" ||
         media_type == "image/webp";
}

std::string_view attachment_extension(std::string_view media_type) {
  if (media_type.starts_with("image/png")) return ".png";
  if (media_type.starts_with("image/jpeg")) return ".jpg";
  if (media_type.starts_with("image/webp")) return ".webp";
  if (media_type.starts_with("image/gif")) return ".gif";
  if (media_type.starts_with("application/pdf")) return ".pdf";
  return "";
}

double mib(uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// The size limit check shared by both agents; true when the attachment may go on.
bool within_size_limit(const AttachmentData& a) {
  // Four Base64 characters carry three bytes, so the size is judged without decoding. Padding is
  // counted too: 8 characters ending in "==" estimate 6 bytes where 4 are real. Multiplying before
  // dividing keeps the remainder from being lost early.
  uint64_t estimated = static_cast<uint64_t>(a.content_base64.size()) * 3 / 4;
  uint64_t limit = attachment_size_limit(a.media_type);
  if (estimated <= limit) return true;
  LOG_WARN(kLog, "[actor] skipping oversized attachment: {} ({:.1f}MB > {}MB limit)", a.filename, mib(estimated),
           limit / 1048576);
  return false;
}

// Each attachment takes two independent routes: a file on disk, named in the text, and an inline
// block. A failed save costs only the path, and an unsupported media type costs only the block, so
// one route can succeed without the other. An oversized attachment gets neither.
Task<Result<WrittenTurn>> write_user_turn(ActorState& s, ClaudeSide&, const std::string& message,
                                          const std::vector<AttachmentData>& attachments,
                                          const std::vector<CodexSkillRef>&) {
  // Checked before the loop, so a closed stdin leaves no attachment files behind.
  if (!s.process.stdin_writer) co_return Err{"stdin closed"};
  Json blocks = Json::array();
  std::vector<std::string> saved;
  std::vector<bus::AttachmentMeta> recorded;
  for (const auto& a : attachments) {
    if (!within_size_limit(a)) continue;
    if (auto path = save_attachments_to_disk(s.run_id, a)) {
      // The metadata must be taken first, because the next line moves the path away.
      recorded.push_back(saved_attachment_meta(a, *path));
      saved.push_back(std::move(*path));
    }
    // Inline blocks carry the Base64 text as received: nothing is encoded twice.
    Json source = {{"type", "base64"}, {"media_type", a.media_type}, {"data", a.content_base64}};
    if (a.media_type == "application/pdf") {
      blocks.push_back(Json{{"type", "document"}, {"source", std::move(source)}});
    } else if (is_claude_image_type(a.media_type)) {
      blocks.push_back(Json{{"type", "image"}, {"source", std::move(source)}});
    } else {
      LOG_WARN(kLog, "[actor] skipping unsupported attachment type: {}", a.media_type);
    }
  }
  std::string text = message;
  if (!saved.empty()) {
    std::string list;
    // The separator goes in front of every entry but the first: two paths give "- a\n- b", with no
    // trailing newline.
    for (const auto& path : saved) list += (list.empty() ? "- " : "\n- ") + path;
    text = fmt::format(
        "{}\n\n[Attached files saved at:\n{}\nUse these file paths with the Read tool if you need to access them "
        "later.]",
        message, list);
  }
  Json content;
  // The test is on the attachments received, not on the blocks built. If all of them were skipped,
  // the content is still an array, holding the text block alone.
  if (attachments.empty()) {
    content = std::move(text);
  } else {
    content = Json::array({Json{{"type", "text"}, {"text", std::move(text)}}});
    for (auto& block : blocks) content.push_back(std::move(block));
  }
  // The same id goes into the line and back to the caller, so the UserMessage event can be matched
  // with what the agent was sent.
  std::string uuid = uuid_v4();
  Json line = {{"type", "user"}, {"uuid", uuid}, {"message", {{"role", "user"}, {"content", std::move(content)}}}};
  LOG_DEBUG(kLog, "[turn] write_user_to_stdin: run_id={}, len={}, attachments={}, uuid={}", s.run_id, message.size(),
            attachments.size(), uuid);
  std::string bytes = dump_compact(line);
  // The newline ends the message: the agent reads one JSON object per line.
  bytes += '\n';
  if (auto written = co_await write_stdin_bytes(s, std::move(bytes), "stdin"); !written) co_return written.err();
  co_return WrittenTurn{std::move(uuid), std::move(recorded)};
}

// Attachments travel only as local paths here, so one that cannot be saved is dropped altogether.
// Images are named twice, in the text and in the separate list given to frame_turn_start. Writing
// stops at the first frame that fails, and frames already written are not taken back.
Task<Result<WrittenTurn>> write_user_turn(ActorState& s, CodexSide& codex, const std::string& message,
                                          const std::vector<AttachmentData>& attachments,
                                          const std::vector<CodexSkillRef>& skills) {
  std::vector<std::string> lines;
  std::vector<std::string> images;
  std::vector<bus::AttachmentMeta> recorded;
  for (const auto& a : attachments) {
    // The same limits as for Claude: the agent is asked to open these files, whatever their size.
    if (!within_size_limit(a)) continue;
    auto path = save_attachments_to_disk(s.run_id, a);
    if (!path) continue;
    recorded.push_back(saved_attachment_meta(a, *path));
    // Any "image/" type counts, which is wider than the four types the Claude overload accepts
    // inline.
    if (a.media_type.starts_with("image/")) images.push_back(*path);
    // recorded.back() is the entry pushed just above, so the size shown is that of the file on
    // disk, not the Base64 estimate.
    lines.push_back(fmt::format("- {} ({}, {} bytes) => {}", a.filename, a.media_type, recorded.back().size, *path));
  }
  std::string text = message;
  if (!lines.empty()) {
    std::string list;
    for (const auto& l : lines) list += (list.empty() ? "" : "\n") + l;
    text = fmt::format("{}\n\nAttached files:\n{}\nUse these local file paths directly when needed.", message, list);
    LOG_DEBUG(kLog, "[codex] app-server turn with {} attachment(s), {} image(s)", lines.size(), images.size());
  }
  // A stop held for the turn before this one never found it started: it is not this turn's.
  codex.stop_when_started = false;
  // Without a thread the turn cannot be framed; it still counts as written (the builder logs it).
  for (const auto& frame : frame_turn_start(codex.server, text, skills, images, codex.overrides))
    if (auto written = co_await write_stdin_line(s, frame, "codex turn/start"); !written) co_return written.err();
  // This id is created after the frames have gone out and is in none of them; it only identifies
  // the message on our side.
  co_return WrittenTurn{uuid_v4(), std::move(recorded)};
}

// ---- Starting turns ----

Task<void> start_user(ActorState& s, QueuedUserMessage queued) {
  LOG_DEBUG(kLog, "[turn] start_user: turn_index={}, kind={}, seq={}", queued.turn_index, debug_form(queued.kind),
            queued.seq);
  // Set before the write suspends, so the state already fits the new turn while the coroutine
  // waits.
  set_slash_command(s, queued.kind.slash ? std::optional(queued.kind.command) : std::nullopt);
  auto written = co_await write_user_to_stdin(s, queued.message, queued.attachments, queued.skills);
  if (!written) {
    LOG_WARN(kLog, "[turn] start_user: stdin write failed: {}", written.error());
    // The sender waits on this reply, so the failure path must answer as well. No event leaves and
    // no turn becomes active, which keeps a message the agent never received out of the record.
    queued.reply.send(written.err());
    co_return;
  }
  LOG_DEBUG(kLog, "[turn] user_message_uuid={}", written->uuid);
  emit_event(s, bus::UserMessage{.run_id = s.run_id,
                                 .text = queued.message,
                                 .uuid = written->uuid,
                                 .attachments = std::move(written->attachments)});
  clear_result_error(s);
  co_await emit_state(s, "running", std::nullopt, std::nullopt, false);
  co_await persist_idle_running(s, RunStatus::Running);
  queued.reply.send(Status{});
  // The deadlines count from here, after the write and the saved status, so time spent on those is
  // not charged to the turn.
  auto turn = begin_turn(s, TurnKind::User, queued.seq, queued.turn_index);
  turn.user = std::move(queued.kind);
  s.turns.active_turn = std::move(turn);
}

Task<void> start_internal(ActorState& s, InternalTurnRequest request) {
  LOG_DEBUG(kLog, "[turn] start_internal: kind={}, for_auto_ctx_id={}, for_turn_index={}",
            internal_turn_kind_name(request.kind), request.for_auto_ctx_id, request.for_turn_index);
  // An internal turn is an ordinary user line holding "/context". Unlike start_user, this sends no
  // UserMessage event, no state change and no reply.
  set_slash_command(s, std::string("/context"));
  auto written = co_await write_user_to_stdin(s, "/context", {}, {});
  if (!written) {
    LOG_WARN(kLog, "[turn] start_internal: stdin write failed: {}", written.error());
    // Without this reset dispatch_next_turn would find an awaited turn that is no longer queued
    // and hold back the user queue for good.
    s.internal.awaiting_turn.reset();
    set_slash_command(s, std::nullopt);
    co_return;
  }
  s.turns.active_turn = begin_turn(s, TurnKind::Internal, request.seq, request.for_turn_index);
  // The capture lives as long as the turn: deadline_step and dispatch_queued_user finish it and
  // then drop it.
  s.internal.capture = std::make_unique<AutoContextCapture>(s.outlets.shell, s.run_id, request.for_turn_index);
  s.internal.last_auto_context_for = request.for_auto_ctx_id;
  s.internal.awaiting_turn.reset();
  LOG_DEBUG(kLog, "[turn] internal turn started, last_auto_context_for={}",
            debug_u32(s.internal.last_auto_context_for));
}

// ---- Quarantine ----

void enter_quarantine(ActorState& s, bool from_internal) {
  set_slash_command(s, std::nullopt);
  // Ends the turn without starting another: with in_quarantine set, dispatch_next_turn returns at
  // once. The deadline stays empty until the interrupt has been sent, so the kill cannot come
  // before it.
  s.turns.active_turn.reset();
  s.turns.in_quarantine = true;
  s.turns.quarantine_interrupt_sent = false;
  s.turns.quarantine_deadline.reset();
  s.turns.quarantine_from_internal = from_internal;
}

// A failed write is only logged. The caller sets the kill deadline regardless, so an agent that
// cannot be interrupted is still stopped.
Task<void> write_quarantine_interrupt(ActorState& s, ClaudeSide&) {
  std::string request_id = "qrl_qint_" + uuid_v4();
  Json line = {{"type", "control_request"}, {"request_id", request_id}, {"request", {{"subtype", "interrupt"}}}};
  auto written = co_await write_stdin_line(s, line, "quarantine interrupt");
  if (!written)
    LOG_WARN(kLog, "[turn] quarantine interrupt write failed: {}", written.error());
  else
    LOG_DEBUG(kLog, "[turn] quarantine interrupt sent: req_id={}, run_id={}", request_id, s.run_id);
}

// The app server knows no Claude control line: its interrupt is a request on the running turn.
Task<void> write_quarantine_interrupt(ActorState& s, CodexSide& codex) {
  auto frames = frame_interrupt(codex.server);
  for (const auto& frame : frames) {
    auto written = co_await write_stdin_line(s, frame, "codex turn/interrupt");
    if (!written)
      LOG_WARN(kLog, "[turn] quarantine interrupt write failed: {}", written.error());
    else
      LOG_DEBUG(kLog, "[turn] quarantine interrupt sent: req_id={}, run_id={}", dump_compact(frame["id"]), s.run_id);
  }
}

Task<void> send_quarantine_interrupt(ActorState& s) {
  if (s.process.stdin_writer) {
    // The visitor only creates the task, since a plain lambda cannot await; it is awaited outside.
    // The task holds references to the state and to its active side, so that side must not be
    // replaced meanwhile.
    Task<void> write = std::visit([&s](auto& side) { return write_quarantine_interrupt(s, side); }, s.side);
    co_await std::move(write);
  }
  // Marked as sent even when stdin is closed or the write failed. Otherwise deadline_step would
  // try again on every call and keep moving the deadline forward.
  s.turns.quarantine_interrupt_sent = true;
  s.turns.quarantine_deadline = Clock::now() + limit(kQuarantineKillDelay);
  LOG_DEBUG(kLog, "[turn] quarantine: interrupt sent, deadline set for run_id={}", s.run_id);
}

Task<void> hard_timeout_kill(ActorState& s, const std::optional<OldestPending>& pending) {
  LOG_WARN(kLog, "[turn] quarantine hard-timeout: run_id={}, from_internal={}, pending_request={}", s.run_id,
           s.turns.quarantine_from_internal, debug_form(pending));
  // The process is killed before the failure is announced, and pending replies are failed after
  // that. Setting terminated last stops dispatch_next_turn from starting anything more.
  set_slash_command(s, std::nullopt);
  co_await kill_process(s);
  std::string error;
  // The origin of the quarantine decides first, so a pending request is ignored for an internal
  // turn. For a user turn, a pending request explains the wait better than plain silence does.
  if (s.turns.quarantine_from_internal) {
    error = "Auto-context hard timeout — process killed";
  } else if (!pending) {
    // The configured silence, not a fixed figure: the user may have set any number of minutes.
    auto minutes = s.turns.user_hard_timeout ? s.turns.user_hard_timeout->count() / 60 : 30;
    // Whole minutes, rounded down: 1800 seconds give 30, and 90 seconds give 1.
    error = fmt::format("Session timeout — no output from CLI for {} minutes. Process killed.", minutes);
  } else {
    error = fmt::format("Session timeout — waited {}s for {} response ({}). Process killed.", pending->waited_secs,
                        pending->subtype, pending->detail);
  }
  co_await emit_state(s, "failed", std::nullopt, std::move(error), true);
  fail_all_pending_replies(s, "Session hard timeout");
  s.turns.terminated = true;
}

}  // namespace

// ---- Shared ----

std::string debug_form(const UserTurnKind& kind) {
  // Doubled braces print as single ones: an auto_ctx_id of 7 gives "Normal { auto_ctx_id: 7 }".
  if (kind.slash) return fmt::format("Slash {{ command: {} }}", debug_text(kind.command));
  return fmt::format("Normal {{ auto_ctx_id: {} }}", kind.auto_ctx_id);
}

// Only builds the turn; the caller must store it in active_turn. Both deadlines are measured from
// the same start time, so they cannot drift apart.
ActiveTurn begin_turn(const ActorState& s, TurnKind kind, uint64_t seq, uint32_t turn_index) {
  ActiveTurn turn;
  turn.kind = kind;
  turn.started = Clock::now();
  if (kind == TurnKind::Internal) {
    turn.soft_deadline = turn.started + limit(kInternalSoftDeadline);
    turn.hard_deadline = turn.started + limit(kInternalHardDeadline);
  } else {
    turn.soft_deadline = turn.started + limit(kUserSoftDeadline);
    // The default only fills the field: deadline_step acts on a user turn's hard deadline solely
    // when user_hard_timeout is set.
    turn.hard_deadline = turn.started + limit(s.turns.user_hard_timeout.value_or(kUserHardDeadlineDefault));
  }
  turn.seq = seq;
  turn.turn_index = turn_index;
  return turn;
}

// Starts at most one turn per call, and none unless the session is idle and its side is ready. The
// order is: the awaited internal turn, a user message, a running repeat loop, a retry that has
// come due, then other internal requests.
Task<void> dispatch_next_turn(ActorState& s) {
  bool free = !s.turns.active_turn && !s.turns.in_quarantine && !s.turns.terminated &&
              std::visit([](const auto& side) { return ready_for_turns(side); }, s.side);
  if (!free) co_return;
  bool barrier = false;
  if (s.internal.awaiting_turn) {
    auto it = std::find_if(s.internal.queue.begin(), s.internal.queue.end(),
                           [&](const InternalTurnRequest& r) { return r.for_turn_index == *s.internal.awaiting_turn; });
    if (it != s.internal.queue.end()) {
      // Copied out first, because erase invalidates the iterator.
      auto request = *it;
      s.internal.queue.erase(it);
      co_await start_internal(s, request);
      co_return;
    }
    // The awaited internal turn has not been queued yet, so user messages keep waiting to preserve
    // the order.
    barrier = true;
  }
  if (!barrier && !s.turns.user_queue.empty()) {
    // Taken off the queue before the first suspension, so the message cannot be picked a second
    // time while start_user waits.
    auto queued = std::move(s.turns.user_queue.front());
    s.turns.user_queue.pop_front();
    if (s.repeat_loop && s.repeat_loop->state.phase == RepeatLoopPhase::Running) {
      // A user message pauses the loop. The second value keeps the interrupted phase, Running here
      // and WaitingRetry below, so the two cases stay distinguishable.
      s.repeat_loop->state = {RepeatLoopPhase::PausedByUser, RepeatLoopPhase::Running};
      LOG_DEBUG(kLog, "[ralph] paused by user message");
    } else if (s.repeat_loop && s.repeat_loop->state.phase == RepeatLoopPhase::WaitingRetry) {
      s.repeat_loop->state = {RepeatLoopPhase::PausedByUser, RepeatLoopPhase::WaitingRetry};
      LOG_DEBUG(kLog, "[ralph] paused by user message (was WaitingRetry)");
    }
    co_await start_user(s, std::move(queued));
    co_return;
  }
  if (s.repeat_loop && s.repeat_loop->state.phase == RepeatLoopPhase::Running) {
    co_await start_repeat_turn(s);
    co_return;
  }
  if (s.repeat_loop && s.repeat_loop->state.phase == RepeatLoopPhase::WaitingRetry && s.repeat_loop->retry_at &&
      Clock::now() >= *s.repeat_loop->retry_at) {
    // The phase changes and the retry time is cleared before the turn starts, so one retry time
    // starts one turn.
    s.repeat_loop->state = {RepeatLoopPhase::Running, RepeatLoopPhase::Running};
    s.repeat_loop->retry_at.reset();
    co_await start_repeat_turn(s);
    co_return;
  }
  if (!s.internal.queue.empty()) {
    auto request = s.internal.queue.front();
    s.internal.queue.pop_front();
    co_await start_internal(s, request);
  }
}

// Takes one step per call, so it has to be called repeatedly. With the limits unchanged by
// limit(), a silent internal turn has its capture finished at 15 s and enters quarantine at 60 s.
// The next call sends the interrupt, and a call 10 s or more after that kills the process.
Task<void> deadline_step(ActorState& s, const std::optional<OldestPending>& pending) {
  auto now = Clock::now();
  if (s.turns.in_quarantine) {
    if (s.turns.quarantine_deadline && now >= *s.turns.quarantine_deadline) {
      co_await hard_timeout_kill(s, pending);
      co_return;
    }
    if (!s.turns.quarantine_interrupt_sent) co_await send_quarantine_interrupt(s);
    co_return;
  }
  if (s.turns.active_turn) {
    // This refers into active_turn, which enter_quarantine resets: log or copy what is needed
    // before that call and do not touch it afterwards.
    auto& turn = *s.turns.active_turn;
    // The hard limit is tested before the soft one, so a late call that finds both passed goes
    // straight to quarantine.
    if (turn.kind == TurnKind::Internal && now >= turn.hard_deadline) {
      LOG_WARN(kLog, "[turn] internal hard timeout: entering quarantine for run_id={} (turn_seq={})", s.run_id,
               turn.seq);
      if (s.internal.capture) s.internal.capture->finish(true);
      s.internal.capture.reset();
      enter_quarantine(s, true);
      co_return;
    }
    if (turn.kind == TurnKind::Internal && now >= turn.soft_deadline && !turn.soft_fired) {
      LOG_DEBUG(kLog, "[turn] internal soft timeout: draining for run_id={} (turn_seq={})", s.run_id, turn.seq);
      if (s.internal.capture) s.internal.capture->finish(true);
      // Keeps the soft step from repeating. The turn stays active, so nothing else starts until it
      // ends or reaches its hard deadline.
      turn.soft_fired = true;
      co_return;
    }
    if (turn.kind != TurnKind::Internal && s.turns.user_hard_timeout && now >= turn.hard_deadline) {
      LOG_WARN(kLog, "[turn] user hard timeout: entering quarantine for run_id={} (turn_seq={}), pending_request={}",
               s.run_id, turn.seq, debug_form(pending));
      enter_quarantine(s, false);
    }
    co_return;
  }
  repeat_loop_backoff_check(s);
}

// Restarts the full timeout from now instead of adding to the old deadline: with 1800 s set and a
// call 1000 s into the turn, the deadline becomes 2800 s after the start. False means nothing
// changed: quarantine, no configured timeout, no turn, or an internal turn.
bool extend_hard_deadline(ActorState& s) {
  if (s.turns.in_quarantine || !s.turns.user_hard_timeout || !s.turns.active_turn ||
      s.turns.active_turn->kind == TurnKind::Internal)
    return false;
  s.turns.active_turn->hard_deadline = Clock::now() + limit(*s.turns.user_hard_timeout);
  return true;
}

Task<void> dispatch_queued_user(ActorState& s) {
  // The capture must be finished before it is dropped, and the old slash command cleared before
  // the dispatch, since the next turn may set its own. The dispatch follows its usual order, so
  // what starts need not be a user message.
  if (s.internal.capture) s.internal.capture->finish(false);
  s.turns.active_turn.reset();
  s.internal.capture.reset();
  set_slash_command(s, std::nullopt);
  co_await dispatch_next_turn(s);
}

// Records the ended turn's id as if its context had been taken. Slash commands and internal turns
// leave the last id as it was.
void skip_auto_context(ActorState& s, const ActiveTurn& ended) {
  if (ended.kind != TurnKind::User || ended.user.slash) return;
  LOG_DEBUG(kLog, "[turn] auto-context skipped (disabled): auto_ctx_id={}", ended.user.auto_ctx_id);
  s.internal.last_auto_context_for = ended.user.auto_ctx_id;
}

// The type of the active side selects the overload. The arguments are references held across
// suspension, so await the call in the same expression that creates them, as start_internal does
// with its temporaries.
Task<Result<WrittenTurn>> write_user_to_stdin(ActorState& s, const std::string& message,
                                              const std::vector<AttachmentData>& attachments,
                                              const std::vector<CodexSkillRef>& skills) {
  Task<Result<WrittenTurn>> write =
      std::visit([&](auto& side) { return write_user_turn(s, side, message, attachments, skills); }, s.side);
  co_return co_await std::move(write);
}

// Gives the full path, or nullopt when nothing was stored. Callers treat that as a lost file, not
// as a failed turn. An attachment that decodes to nothing is skipped without a log line.
std::optional<std::string> save_attachments_to_disk(std::string_view run_id, const AttachmentData& attachment) {
  auto dir = run_dir(run_id) / "attachments";
  if (auto made = ensure_dir(dir); !made) {
    LOG_WARN(kLog, "[actor] failed to create attachments dir: {}", made.error());
    return std::nullopt;
  }
  auto bytes = decode_base64(attachment.content_base64);
  if (!bytes) {
    LOG_WARN(kLog, "[actor] failed to decode attachment base64: {}", bytes.error());
    return std::nullopt;
  }
  if (bytes->empty()) return std::nullopt;
  auto millis = unix_millis(std::chrono::system_clock::now());
  // The time and six characters of a random id precede the name, so two attachments both called
  // "a.png" do not overwrite each other, even within one millisecond.
  auto name = fmt::format("{}-{}-{}", millis, uuid_v4().substr(0, 6),
                          attachment_file_name(attachment.filename, attachment_extension(attachment.media_type)));
  auto path = dir / name;
  // A value here means failure, the reverse of the ensure_dir and decode_base64 results above.
  if (auto failed = write_file_replacing(path, unique_tmp_path(path), *bytes, {})) {
    LOG_WARN(kLog, "[actor] failed to write attachment to disk: {}", failed->text);
    return std::nullopt;
  }
  LOG_DEBUG(kLog, "[actor] saved attachment to disk: {}", path.string());
  return path.string();
}

}  // namespace qd::session_actor
