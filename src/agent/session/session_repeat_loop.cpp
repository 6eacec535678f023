// The repeat-until-done loop inside the actor: the same prompt as one turn after another until the
// agent declares it done, a number of iterations is reached, three iterations fail in a row, or the
// user cancels. User messages take precedence and pause it.
#include "agent/session/session_actor_state.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace qd::session_actor {

namespace {

using namespace std::chrono_literals;
constexpr auto kBackoffStep = 2s;

std::string_view phase_name(RepeatLoopPhase phase) {
  switch (phase) {
    case RepeatLoopPhase::Running:
      return "Running";
    case RepeatLoopPhase::WaitingRetry:
      return "WaitingRetry";
    case RepeatLoopPhase::PausedByUser:
      return "PausedByUser";
    case RepeatLoopPhase::CancelPending:
      return "CancelPending";
  }
  return "Running";
}

std::string_view reason_display(bus::RepeatLoopStopReason reason) {
  switch (reason) {
    case bus::RepeatLoopStopReason::MaxIterations:
      return "MaxIterations";
    case bus::RepeatLoopStopReason::CompletionPromise:
      return "CompletionPromise";
    case bus::RepeatLoopStopReason::Cancelled:
      return "Cancelled";
    case bus::RepeatLoopStopReason::FailStopped:
      return "FailStopped";
  }
  return "Cancelled";
}

// Counts one failed iteration: a back-off of 2 s per failure so far, or the end after the third. A
// failed turn (not a failed write, which has logged already) says so.
void count_failure(ActorState& s, bool turn_failed) {
  // `complete_repeat_loop` destroys the loop this reference points to, so nothing may touch `loop`
  // after that call; the early return below keeps to this.
  auto& loop = *s.repeat_loop;
  ++loop.consecutive_failures;
  if (loop.consecutive_failures >= loop.max_consecutive_failures) {
    complete_repeat_loop(s, bus::RepeatLoopStopReason::FailStopped);
    return;
  }
  // Grows linearly: 2 s after the first failure in a row and 4 s after the second. With a maximum
  // of 3, the third has already ended the loop above.
  auto backoff = kBackoffStep * loop.consecutive_failures;
  // Both halves are set to the same phase, so `was` differs from `phase` only during a pause.
  loop.state = {RepeatLoopPhase::WaitingRetry, RepeatLoopPhase::WaitingRetry};
  loop.retry_at = Clock::now() + limit(backoff);
  if (turn_failed)
    LOG_WARN(kLog, "[ralph] turn failed ({}/{}), backing off {}s", loop.consecutive_failures,
             loop.max_consecutive_failures, backoff.count());
}

}  // namespace

// The phase for log texts. A pause also shows the phase that the loop goes back to, as in
// "PausedByUser { was: WaitingRetry }".
std::string debug_form(const RepeatLoopState& state) {
  if (state.phase == RepeatLoopPhase::PausedByUser) return fmt::format("PausedByUser {{ was: {} }}", phase_name(state.was));
  return std::string(phase_name(state.phase));
}

// Looks at the first opening and the first closing tag, each searched from the start of the text,
// so a closing tag ahead of the opening one gives false even if a proper pair follows. In
// "<promise> DONE </promise>" the inner text runs from 9 to 15 and is trimmed to "DONE". Only the
// inner text is trimmed; `promise` is compared as given, case included.
bool holds_completion_promise(std::string_view text, std::string_view promise) {
  constexpr std::string_view kOpen = "<promise>";
  constexpr std::string_view kClose = "</promise>";
  auto open = text.find(kOpen);
  auto close = text.find(kClose);
  if (open == std::string_view::npos || close == std::string_view::npos) return false;
  auto inner_start = open + kOpen.size();
  if (close <= inner_start) return false;
  return trim_unicode_white_space(text.substr(inner_start, close - inner_start)) == promise;
}

// Only records the loop and announces it; no prompt is written here. A second start is refused
// while a loop exists, which leaves the running one untouched.
Task<Status> start_repeat_loop(ActorState& s, actor_cmd::StartRepeatLoop& command) {
  if (s.repeat_loop) co_return Err{"Ralph loop already active"};
  RepeatLoop loop;
  loop.prompt = command.prompt;
  loop.started_at = now_rfc3339();
  loop.completion_promise = command.completion_promise;
  loop.max_iterations = command.max_iterations;
  s.repeat_loop = std::move(loop);
  // `loop` has been moved from by now, so the event reads the stored copy.
  emit_event(s, bus::RepeatLoopStarted{.run_id = s.run_id,
                                  .prompt = s.repeat_loop->prompt,
                                  .max_iterations = s.repeat_loop->max_iterations,
                                  .completion_promise = s.repeat_loop->completion_promise,
                                  .started_at = s.repeat_loop->started_at});
  LOG_INFO(kLog, "[ralph] loop started: run_id={}, max_iterations={}", s.run_id, s.repeat_loop->max_iterations);
  co_return Status{};
}

Task<Result<RepeatLoopCancelResult>> cancel_repeat_loop(ActorState& s) {
  if (!s.repeat_loop) co_return Err{"No active ralph loop"};
  // Copied first, because completing the loop discards its counter.
  uint32_t iteration = s.repeat_loop->iteration;
  // Without a loop turn in progress there is no turn end to wait for, so the loop ends here and
  // the result says true. Otherwise it is only marked, the result says false, and
  // `on_repeat_turn_end` finishes the cancel.
  if (!s.turns.active_turn || s.turns.active_turn->kind != TurnKind::RepeatLoop) {
    complete_repeat_loop(s, bus::RepeatLoopStopReason::Cancelled);
    co_return RepeatLoopCancelResult{iteration, true};
  }
  s.repeat_loop->state = {RepeatLoopPhase::CancelPending, RepeatLoopPhase::CancelPending};
  LOG_INFO(kLog, "[ralph] cancel pending (active turn running)");
  co_return RepeatLoopCancelResult{iteration, false};
}

Task<void> start_repeat_turn(ActorState& s) {
  // Both numbers are taken before the write, so a failed write uses them up too.
  uint32_t turn_index = s.turns.turn_index++;
  uint64_t seq = s.turns.seq++;
  // The promise is looked for in these texts at the turn's end; leftovers of an earlier turn must
  // not count for this one.
  s.repeat_loop->texts.clear();
  // A copy, since the loop may be gone once the write below resumes, and the event still needs the
  // text.
  std::string prompt = s.repeat_loop->prompt;
  auto written = co_await write_user_to_stdin(s, prompt, {}, {});
  // A cancel during the write finds no active loop turn and removes the loop at once, so it has to
  // be checked again before `count_failure` dereferences it.
  if (!s.repeat_loop) co_return;
  if (!written) {
    LOG_ERROR(kLog, "[ralph] stdin write failed: {}", written.error());
    count_failure(s, false);
    co_return;
  }
  emit_event(s, bus::UserMessage{.run_id = s.run_id, .text = prompt, .uuid = written->uuid});
  clear_result_error(s);
  co_await emit_state(s, "running", std::nullopt, std::nullopt, false);
  co_await persist_idle_running(s, RunStatus::Running);
  s.turns.active_turn = begin_turn(s, TurnKind::RepeatLoop, seq, turn_index);
  LOG_DEBUG(kLog, "[ralph] turn started: turn_index={}, seq={}, iteration={}", turn_index, seq,
            s.repeat_loop ? s.repeat_loop->iteration : 0);
}

// Settles what a finished turn means for the loop. Only the loop's own turns count as iterations
// or failures: internal turns are ignored, and a user turn merely lifts a pause.
void on_repeat_turn_end(ActorState& s, const ActiveTurn& ended, bool failed) {
  if (!s.repeat_loop) return;
  auto& loop = *s.repeat_loop;
  if (ended.kind == TurnKind::Internal) return;
  if (ended.kind == TurnKind::User) {
    if (loop.state.phase == RepeatLoopPhase::PausedByUser) {
      loop.state = {loop.state.was, loop.state.was};
      LOG_DEBUG(kLog, "[ralph] resumed to {} after user turn", debug_form(loop.state));
    }
    return;
  }
  // A failure after a cancel request ends the loop as cancelled instead of starting a back-off.
  if (loop.state.phase == RepeatLoopPhase::CancelPending && failed) {
    complete_repeat_loop(s, bus::RepeatLoopStopReason::Cancelled);
    return;
  }
  if (failed) {
    count_failure(s, true);
    return;
  }
  loop.consecutive_failures = 0;
  ++loop.iteration;
  // 0 means no limit. The count already includes this turn, so a maximum of 3 ends the loop after
  // the third successful turn; failed turns don't add to it. Checked before the promise, so this
  // reason is reported when both apply.
  if (loop.max_iterations != 0 && loop.iteration >= loop.max_iterations) {
    complete_repeat_loop(s, bus::RepeatLoopStopReason::MaxIterations);
    return;
  }
  if (loop.completion_promise) {
    // One text has to hold both tags; a promise split over two texts is not found.
    for (const auto& text : loop.texts) {
      if (!holds_completion_promise(text, *loop.completion_promise)) continue;
      complete_repeat_loop(s, bus::RepeatLoopStopReason::CompletionPromise);
      return;
    }
  }
  // Tested last for a successful turn: the iteration still counts, and a limit or promise reached
  // by it is reported in place of the cancel.
  if (loop.state.phase == RepeatLoopPhase::CancelPending) {
    complete_repeat_loop(s, bus::RepeatLoopStopReason::Cancelled);
    return;
  }
  emit_event(s, bus::RepeatLoopIteration{.run_id = s.run_id, .iteration = loop.iteration, .max_iterations = loop.max_iterations});
}

void complete_repeat_loop(ActorState& s, bus::RepeatLoopStopReason reason) {
  // Read before the reset, which drops the counter. The loop is already gone when the event goes
  // out.
  uint32_t iteration = s.repeat_loop ? s.repeat_loop->iteration : 0;
  s.repeat_loop.reset();
  emit_event(s, bus::RepeatLoopComplete{.run_id = s.run_id, .reason = reason, .iteration = iteration});
  LOG_INFO(kLog, "[ralph] complete: reason={}, iteration={}", reason_display(reason), iteration);
}

// Only requests a dispatch once the wait is over; the turn is not started here. Phase and retry
// time stay as they are.
void repeat_loop_backoff_check(ActorState& s) {
  if (!s.repeat_loop || s.repeat_loop->state.phase != RepeatLoopPhase::WaitingRetry || !s.repeat_loop->retry_at) return;
  if (Clock::now() < *s.repeat_loop->retry_at) return;
  LOG_DEBUG(kLog, "[ralph] backoff expired, setting dispatch flag");
  s.turns.dispatch_requested = true;
}

}  // namespace qd::session_actor
