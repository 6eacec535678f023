// The actor task: spawn, the main loop with its arms, the commands on arrival, standard error, the
// tick, the writer of lines to the agent, the book of waiting prompts with its cancel path, and the
// clean-up.
#include "agent/session/session_actor.hpp"

#include <algorithm>
#include <random>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/session/session_actor_state.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "bus/broadcaster.hpp"
#include "storage/runs.hpp"

namespace qd::session_actor {

namespace {

using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kTickPeriod = 250ms;
// A scaled-down tick still leaves the run time room to breathe.
constexpr auto kMinTickPeriod = 5ms;
// Lines held per stream before its reader has to wait for room. The limit is lifted while a write
// to the agent is under way.
constexpr size_t kOutputQueueLimit = 16;

// ---- Events of the main loop ----

struct ActorEvent {
  // The kind tells which payload counts: `command` for Command, `item` for Stdout and Stderr. The
  // other kinds carry nothing.
  enum class Kind { Command, CommandsClosed, Stdout, Stderr, Tick, Cancelled };
  Kind kind = Kind::Tick;
  ActorCommand command{};
  OutputItem item{};
};

// An empty optional is the channel's way of saying that its senders are gone, so it becomes
// CommandsClosed rather than a command.
ActorEvent command_event(std::optional<ActorCommand> command) {
  if (!command) return ActorEvent{ActorEvent::Kind::CommandsClosed};
  return ActorEvent{ActorEvent::Kind::Command, std::move(*command)};
}

ActorEvent output_event(ActorEvent::Kind kind, OutputItem item) { return ActorEvent{kind, {}, std::move(item)}; }

// The next command from the channel without waiting: none when there is none, an inner none when every
// sender is gone.
std::optional<std::optional<ActorCommand>> try_receive_command(ActorState& s) {
  std::optional<std::optional<ActorCommand>> out;
  // The handler runs before try_receive returns, or not at all, so capturing the local `out` by
  // reference is fine and an untouched `out` means that nothing was ready.
  s.inputs.commands->try_receive([&](const error_code& ec, ActorCommand command) {
    if (ec)
      out.emplace(std::nullopt);
    else
      out.emplace(std::move(command));
  });
  return out;
}

// ---- Pipe readers ----

Task<void> read_output(OutputStream stream, std::shared_ptr<OutputQueue> queue) {
  // Pushes lines until the stream ends, then one last item marked `end`, with the error text if
  // reading failed. A push that returns false means the queue was closed, and the reader stops as
  // well.
  for (;;) {
    auto line = co_await stream.read_line();
    OutputItem item;
    if (line) {
      item.line = std::move(*line);
    } else {
      item.end = true;
      item.error = stream.error();
    }
    // Kept aside because the item is moved into the queue in the next statement.
    bool end = item.end;
    if (!co_await queue->push(std::move(item)) || end) co_return;
  }
}

void start_reader(ActorState& s, std::optional<OutputStream> stream, const std::shared_ptr<OutputQueue>& queue,
                  const std::shared_ptr<asio::cancellation_signal>& stop) {
  // A missing stream still delivers an end item, so the main loop sees it as an ordinary end of
  // output and needs no case of its own.
  if (!stream) {
    // The queue is a parameter, not a capture: parameters are kept in the coroutine's frame, while
    // captures would die with this temporary lambda.
    spawn_detached(s.strand, [](std::shared_ptr<OutputQueue> q) -> Task<void> {
      (void)co_await q->push(OutputItem{.line = {}, .end = true, .error = {}});
    }(queue), "session actor reader");
    return;
  }
  // The completion handler holds `stop`, so the signal outlives the coroutine bound to its slot,
  // as asio requires.
  asio::co_spawn(s.strand, read_output(std::move(*stream), queue),
                 asio::bind_cancellation_slot(stop->slot(), [stop](std::exception_ptr) {}));
}

// ---- Waiting for the next events ----

// The task itself was aborted from outside (a forced shut-down): handled like the application's end.
Task<bool> aborted_from_outside(ActorState& s) {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() == asio::cancellation_type::none) co_return s.inputs.aborted;
  // Clears asio's cancelled state so that the awaits of the clean-up start afresh. The `aborted`
  // flag keeps the fact, so later calls still answer true.
  co_await asio::this_coro::reset_cancellation_state();
  s.inputs.aborted = true;
  co_return true;
}

// What is ready, at most one per source; commands that arrived during a write come first.
void take_ready(ActorState& s, std::vector<ActorEvent>& ready) {
  // Deferred commands left the channel earlier than whatever it holds now, so taking them first
  // keeps the order of arrival. One command per pass leaves the output its turn.
  if (!s.inputs.deferred_commands.empty()) {
    ready.push_back(command_event(std::move(s.inputs.deferred_commands.front())));
    s.inputs.deferred_commands.pop_front();
  } else if (auto command = try_receive_command(s)) {
    ready.push_back(command_event(std::move(*command)));
  }
  if (auto item = s.inputs.stdout_queue->try_pop())
    ready.push_back(output_event(ActorEvent::Kind::Stdout, std::move(*item)));
  if (auto item = s.inputs.stderr_queue->try_pop())
    ready.push_back(output_event(ActorEvent::Kind::Stderr, std::move(*item)));
  // Compares with the due time instead of using a timer event. The tick stays ready on each pass
  // until `tick` moves `next` forward.
  if (Clock::now() >= s.tick.next) ready.push_back(ActorEvent{ActorEvent::Kind::Tick});
  if (s.outlets.app_cancel.is_cancelled() || s.inputs.aborted) ready.push_back(ActorEvent{ActorEvent::Kind::Cancelled});
}

size_t random_index(size_t n) {
  // One generator per thread, so that actors running on different threads need no lock for it.
  thread_local std::minstd_rand rng{std::random_device{}()};
  // Both bounds are inclusive, hence n - 1, and n must be at least 1. The caller asks only when
  // several events are ready.
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

// The events of one pass, waiting until there is one. When several are ready, a random one goes
// first so that no source is preferred.
Task<std::vector<ActorEvent>> next_events(ActorState& s) {
  // Polls the sources, and sleeps only when they have nothing. The wait ends at the next tick at
  // the latest; a source that becomes ready earlier must set `wake`, or it is noticed only then.
  std::vector<ActorEvent> ready;
  for (;;) {
    take_ready(s, ready);
    if (!ready.empty()) break;
    (void)co_await s.inputs.wake->wait_until(s.tick.next);
    // The abort flag also makes the next take_ready add a Cancelled event. The second one does no
    // harm, because the loop ends on the first.
    if (co_await aborted_from_outside(s)) ready.push_back(ActorEvent{ActorEvent::Kind::Cancelled});
  }
  // Rotating keeps the cyclic order: Command, Stdout, Tick with index 1 becomes Stdout, Tick,
  // Command.
  if (ready.size() > 1) std::rotate(ready.begin(), ready.begin() + random_index(ready.size()), ready.end());
  co_return ready;
}

// ---- Standard error ----

void handle_stderr_line(ActorState& s, const std::string& line) {
  // An agent that is being shut down may still complain on standard error; that goes to the trace
  // log and no longer to the side's handler.
  if (s.outlets.app_cancel.is_cancelled()) {
    LOG_TRACE(kLog, "[actor] stderr suppressed after cancel: {}", utf8_prefix(line, 200));
    return;
  }
  auto trimmed = trim_unicode_white_space(line);
  if (trimmed.empty()) return;
  LOG_TRACE(kLog, "[actor] stderr: {}: {}", s.run_id, utf8_prefix(trimmed, 200));
  std::visit([&s, trimmed](const auto& side) { handle_agent_stderr(s, side, trimmed); }, s.side);
}

// ---- Standard output ----

Task<void> handle_stdout_line(ActorState& s, std::string line) {
  auto trimmed = trim_unicode_white_space(line);
  if (trimmed.empty()) co_return;
  LOG_TRACE(kLog, "[actor] stdout #{}: {}", s.process.stdout_line_count, utf8_prefix(trimmed, 200));
  // The visitor only starts the side's coroutine; `line`, which `trimmed` views, lives in this frame.
  Task<void> handler = std::visit([&s, trimmed](auto& side) { return handle_agent_line(s, side, trimmed); }, s.side);
  co_await std::move(handler);
}

// ---- Tick ----

// A command that stopped waiting for its control response (its time ran out) leaves a waiter whose
// response nobody reads; without this, an agent that never answers would grow the table for ever.
void drop_abandoned_control_waiters(ActorState& s) {
  // The iterator is advanced by hand, because erase invalidates the one it is given and returns
  // the next.
  for (auto it = s.output.control_waiters.begin(); it != s.output.control_waiters.end();) {
    if (!it->second.receiver_gone()) {
      ++it;
      continue;
    }
    LOG_DEBUG(kLog, "[actor] dropping abandoned control waiter: req_id={}", it->first);
    // The side must forget the id before the erase, since `it->first` lives inside the entry being
    // removed.
    std::visit([&it](auto& side) { forget_control_request(side, it->first); }, s.side);
    it = s.output.control_waiters.erase(it);
  }
}

// Periodic work in a fixed order: the side's own checks, abandoned waiters, the deadline step for
// the oldest prompt, then a requested dispatch.
Task<void> tick(ActorState& s) {
  auto now = Clock::now();
  s.tick.next += s.tick.period;
  // Due times follow a fixed grid, but missed ticks are not made up. With a period of 250 ms and a
  // tick due at 1000, handling it at 1100 sets the next to 1250; handling it at 1300 finds 1250
  // already past and sets 1550.
  if (s.tick.next <= now) s.tick.next = now + s.tick.period;
  Task<void> side_work = std::visit([&s, now](auto& side) { return side_tick(s, side, now); }, s.side);
  co_await std::move(side_work);
  drop_abandoned_control_waiters(s);
  // Looked up after the side's work, which may have added or settled prompts, so the deadline step
  // judges the present state.
  auto pending = oldest_pending_request(s);
  co_await deadline_step(s, pending);
  if (s.turns.dispatch_requested) {
    // Cleared before the await, so that a request raised while the dispatch runs survives until
    // the next tick.
    s.turns.dispatch_requested = false;
    co_await dispatch_next_turn(s);
  }
}

// ---- Commands ----

std::optional<std::string> decision_of(const Json& response, std::string_view member) {
  // An empty member name means that this kind of answer records no decision, as with
  // RespondUserInput.
  if (member.empty() || !response.is_object()) return std::nullopt;
  return json_opt_string(response, member);
}

// Refuses the message, or numbers and queues it and then tries to dispatch. The reply travels with
// the queue entry, so it is answered here only for a refusal or when the message stays behind
// another turn.
Task<void> queue_user_message(ActorState& s, actor_cmd::SendMessage& command) {
  if (s.turns.terminated) {
    command.reply.send(Err{"Session terminated"});
    co_return;
  }
  if (auto refusal = std::visit([](const auto& side) { return turn_refusal(side); }, s.side)) {
    command.reply.send(Err{std::move(*refusal)});
    co_return;
  }
  if (s.internal.awaiting_turn)
    LOG_DEBUG(kLog, "[turn] barrier active, user message queued (will dispatch after internal turn)");
  // Counters advance only past both refusals, so a refused message leaves no gap in the turn
  // numbers.
  uint32_t turn_index = s.turns.turn_index++;
  UserTurnKind kind;
  auto trimmed = trim_unicode_white_space(command.message);
  // White space around the message does not hide a command: "  /foo bar " is queued with the
  // command "/foo bar". The message itself is stored untrimmed. A slash command takes no
  // auto_ctx_id number; other messages take the next one.
  if (!trimmed.empty() && trimmed.front() == '/') {
    kind.slash = true;
    kind.command = std::string(trimmed);
  } else {
    kind.auto_ctx_id = s.turns.auto_ctx_id++;
  }
  // Identifies this entry in the queue after the dispatch below, when a position or reference
  // might no longer be valid.
  uint64_t seq = s.turns.seq++;
  LOG_DEBUG(kLog, "[turn] enqueue user: turn_index={}, kind={}, seq={}", turn_index, debug_form(kind), seq);
  s.turns.user_queue.push_back(QueuedUserMessage{.message = std::move(command.message),
                                                 .attachments = std::move(command.attachments),
                                                 .skills = std::move(command.skills),
                                                 .kind = std::move(kind),
                                                 .seq = seq,
                                                 .reply = std::move(command.reply),
                                                 .turn_index = turn_index});
  // May take this very message out of the queue, or an earlier one, or none at all; the search by
  // seq below finds out which.
  co_await dispatch_next_turn(s);
  // A message behind a turn that waits (on the user's answer to a prompt, say) is taken: its sender
  // learns so now rather than when that turn ends. The first message of a session that is still
  // starting keeps waiting, so that a failed start reaches whoever started it.
  if (!s.turns.active_turn && !s.internal.awaiting_turn && !s.turns.in_quarantine) co_return;
  auto queued = std::find_if(s.turns.user_queue.begin(), s.turns.user_queue.end(),
                             [seq](const QueuedUserMessage& m) { return m.seq == seq; });
  // The message has left the queue, so its reply is no longer this method's to send.
  if (queued == s.turns.user_queue.end()) co_return;
  LOG_DEBUG(kLog, "[turn] user message queued behind the current turn: seq={}", seq);
  // Only the sender is released. The entry stays queued and still gets its turn.
  queued->reply.send(Status{});
}

// Shared by the four answer commands, which all have request_id, response and reply. The
// `decision_member` names the field of the response that holds the user's choice; whatever the
// outcome, it goes back to the sender.
template <class Answer>
Task<void> answer_prompt(ActorState& s, Answer& command, InteractiveRequestKind kind, std::string_view log_name,
                         std::string_view decision_member) {
  LOG_DEBUG(kLog, "[actor] {}: run_id={}, req_id={}", log_name, s.run_id, command.request_id);
  auto decision = decision_of(command.response, decision_member);
  auto result = co_await respond_interactive(s, command.request_id, command.response, kind, std::move(decision));
  command.reply.send(std::move(result));
}

// One handler per actor command; each is true when the actor must end.
Task<bool> handle(ActorState& s, actor_cmd::SendMessage& c) {
  co_await queue_user_message(s, c);
  co_return false;
}

// Keeps the mode the session was switched to with the run, so that the chat's next process starts in it.
Task<void> keep_permission_mode(ActorState& s, std::string mode) {
  // The lambda keeps its own copy of the mode, because the log line at the end still reads the
  // parameter.
  auto change = [mode](RunMeta& meta) {
    // Returning false reports that nothing changed, here because the run already has this mode.
    if (meta.permission_mode == mode) return false;
    meta.permission_mode = mode;
    return true;
  };
  auto outcome = co_await change_run_async(s.runtime, s.run_id, std::move(change));
  // Only logged: the session goes on in its new mode, and just the run's next process would miss
  // it.
  if (!outcome) LOG_WARN(kLog, "[actor] failed to keep the switched permission mode: {}", outcome.error());
  else LOG_DEBUG(kLog, "[actor] permission mode kept with the run: run_id={}, mode={}", s.run_id, mode);
}

Task<bool> handle(ActorState& s, actor_cmd::SendControl& c) {
  // The mode is read first, because the request is moved away when it is sent.
  std::optional<std::string> mode;
  if (c.request.is_object() && c.request.value("subtype", "") == "set_permission_mode")
    if (auto m = c.request.find("mode"); m != c.request.end() && m->is_string() && !m->get_ref<const std::string&>().empty())
      mode = m->get<std::string>();
  auto ticket = co_await send_control(s, std::move(c.request));
  // Noted before the ticket is moved into the reply, as a moved-from result is no longer a sound
  // thing to test.
  const bool sent = static_cast<bool>(ticket);
  // The sender gets its ticket before the mode is stored, so it does not wait for storage.
  c.reply.send(std::move(ticket));
  if (mode && sent) co_await keep_permission_mode(s, std::move(*mode));
  co_return false;
}

Task<bool> handle(ActorState& s, actor_cmd::Stop& c) {
  // The reply goes out after the stop has been carried out, so its sender can take it as done.
  // Returning true then leads the loop to `cleanup`.
  co_await handle_stop(s);
  c.reply.send(Status{});
  co_return true;
}

// The mode an allowing answer switches the session to (its "setMode" suggestion), if any.
std::optional<std::string> mode_switched_by(const Json& response) {
  // A refusal switches nothing, even if it carries suggestions.
  if (!response.is_object() || response.value("behavior", "") != "allow") return std::nullopt;
  auto list = response.find("updatedPermissions");
  if (list == response.end() || !list->is_array()) return std::nullopt;
  // The last usable entry wins: two setMode suggestions, "a" then "b", give "b". Entries with an
  // empty mode or one that is not a string are passed over.
  std::optional<std::string> mode;
  for (const auto& p : *list)
    if (p.is_object() && p.value("type", "") == "setMode" && p.contains("mode") && p["mode"].is_string() &&
        !p["mode"].get_ref<const std::string&>().empty())
      mode = p["mode"].get<std::string>();
  return mode;
}

// The answer and its reply are finished before the mode is stored, so the sender does not wait for
// the run's record to change.
Task<bool> handle(ActorState& s, actor_cmd::RespondPermission& c) {
  auto mode = mode_switched_by(c.response);
  co_await answer_prompt(s, c, InteractiveRequestKind::Permission, "respond_permission", "behavior");
  if (mode) co_await keep_permission_mode(s, std::move(*mode));
  co_return false;
}

Task<bool> handle(ActorState& s, actor_cmd::CancelControlRequest& c) {
  Task<Status> cancel =
      std::visit([&s, &c](auto& side) { return cancel_interactive_request(s, side, c.request_id); }, s.side);
  c.reply.send(co_await std::move(cancel));
  co_return false;
}

Task<bool> handle(ActorState& s, actor_cmd::RespondHookCallback& c) {
  co_await answer_prompt(s, c, InteractiveRequestKind::Hook, "RespondHookCallback", "decision");
  co_return false;
}

Task<bool> handle(ActorState& s, actor_cmd::RespondElicitation& c) {
  co_await answer_prompt(s, c, InteractiveRequestKind::Elicitation, "RespondElicitation", "action");
  co_return false;
}

Task<bool> handle(ActorState& s, actor_cmd::RespondUserInput& c) {
  co_await answer_prompt(s, c, InteractiveRequestKind::UserInput, "RespondUserInput", "");
  co_return false;
}

Task<bool> handle(ActorState& s, actor_cmd::StartRepeatLoop& c) {
  auto started = co_await start_repeat_loop(s, c);
  c.reply.send(std::move(started));
  // A new loop gets its chance of a turn now, without waiting for a tick.
  if (started) co_await dispatch_next_turn(s);
  co_return false;
}

Task<bool> handle(ActorState& s, actor_cmd::CancelRepeatLoop& c) {
  c.reply.send(co_await cancel_repeat_loop(s));
  co_return false;
}

// Handles one command; true when the actor must end. The visitor only starts the handler's coroutine,
// whose references (the state, the command inside the event) outlive the await.
Task<bool> handle_command(ActorState& s, ActorCommand& command) {
  Task<bool> handler = std::visit([&s](auto& c) { return handle(s, c); }, command);
  co_return co_await std::move(handler);
}

// ---- The loop ----

// Handles one event; true when the actor must end.
Task<bool> handle_event(ActorState& s, ActorEvent& event) {
  switch (event.kind) {
    case ActorEvent::Kind::Command:
      co_return co_await handle_command(s, event.command);
    case ActorEvent::Kind::CommandsClosed:
      // No stop step here: the loop ends at once, and `cleanup` closes the agent's standard input.
      LOG_DEBUG(kLog, "[actor] cmd_rx closed, exiting: run_id={}", s.run_id);
      co_return true;
    case ActorEvent::Kind::Stdout:
      if (event.item.end) {
        if (event.item.error.empty())
          LOG_DEBUG(kLog, "[actor] stdout EOF after {} lines: run_id={}", s.process.stdout_line_count, s.run_id);
        else
          LOG_DEBUG(kLog, "[actor] stdout read error: run_id={}, err={}", s.run_id, event.item.error);
        // A read error ends the session the same way as a plain end of output; the two differ only
        // in the log.
        co_await eof_cleanup(s);
        co_return true;
      }
      // Counts blank lines too, which handle_stdout_line then skips, so the number in the trace is
      // the line's place in the raw output.
      ++s.process.stdout_line_count;
      co_await handle_stdout_line(s, std::move(event.item.line));
      co_return false;
    case ActorEvent::Kind::Stderr:
      // The end of standard error does not end the actor. The end of standard output does.
      if (!event.item.end) handle_stderr_line(s, event.item.line);
      co_return false;
    case ActorEvent::Kind::Tick:
      co_await tick(s);
      co_return false;
    case ActorEvent::Kind::Cancelled:
      LOG_DEBUG(kLog, "[actor] cancelled: run_id={}", s.run_id);
      // Serves both reasons for Cancelled. An abort from outside ends here, while the
      // application's end also needs the step below.
      co_await handle_stop(s);
      // The application is quitting: the run ends here as stopped, rather than being found open (and
      // "recovered") at the next start.
      if (s.outlets.app_cancel.is_cancelled()) co_await eof_cleanup(s);
      co_return true;
  }
  co_return false;
}

// Runs passes until an event ends the actor, the session is terminated or storage fails. The
// function returns in all three cases, so `cleanup` follows whichever came first.
Task<void> main_loop(ActorState& s) {
  for (;;) {
    // Looked at between passes, so events already collected in the current pass are still handled
    // after the flag is set.
    if (s.turns.terminated) {
      LOG_DEBUG(kLog, "[turn] terminated: breaking actor loop for run_id={}", s.run_id);
      co_return;
    }
    auto events = co_await next_events(s);
    for (auto& event : events) {
      bool ended = co_await handle_event(s, event);
      // The rest of this pass's events are dropped, including a command, whose sender then gets no
      // answer.
      if (ended) co_return;
      // Checked after each event and not once per pass, so that no further event is handled on top
      // of one that could not be stored. The emit helpers only note the failure; ending the
      // session is done here.
      if (s.store_failure) {
        co_await end_on_store_failure(s);
        co_return;
      }
    }
  }
}

// ---- Clean-up ----

void stop_inputs(ActorState& s) {
  s.outlets.app_cancel.remove_callback(s.inputs.cancel_callback);
  // Commands still waiting are dropped: their senders learn that no answer will come.
  while (try_receive_command(s)) {
  }
  // Commands set aside during a write have left the channel, so the drain above does not reach
  // them.
  s.inputs.deferred_commands.clear();
  // Closing refuses new sends; cancelling then ends operations that are still waiting on the
  // channel.
  s.inputs.commands->close();
  s.inputs.commands->cancel();
  // Closing a queue frees a reader that waits for room, since its push returns false. The stop
  // signals are for a reader that sits in read_line instead.
  s.inputs.stdout_queue->close();
  s.inputs.stderr_queue->close();
  s.inputs.stdout_reader_stop->emit(asio::cancellation_type::terminal);
  s.inputs.stderr_reader_stop->emit(asio::cancellation_type::terminal);
}

// Releases whoever waits on this actor, from the inside out: the agent's input, pending replies,
// control waiters, the session map, the inputs, and at last `finished`.
Task<void> cleanup(ActorState& s) {
  LOG_DEBUG(kLog, "[actor] cleanup starting: run_id={}", s.run_id);
  close_stdin(s);
  fail_all_pending_replies(s, "Session cleanup");
  if (!s.output.control_waiters.empty()) {
    LOG_DEBUG(kLog, "[actor] draining {} pending control waiters", s.output.control_waiters.size());
    // Destroying the waiters tells their receivers that no response will come.
    s.output.control_waiters.clear();
  }
  {
    // The guard lives in a block of its own, so the map is unlocked before the rest of the
    // clean-up.
    auto guard = co_await s.outlets.sessions.mutex.lock();
    auto it = s.outlets.sessions.actors.find(s.run_id);
    // A newer actor may have taken over this run id. Comparing identities keeps this one from
    // removing its successor's entry.
    if (it != s.outlets.sessions.actors.end() && it->second.identity == s.outlets.identity) {
      s.outlets.sessions.actors.erase(it);
      LOG_DEBUG(kLog, "[actor] removed self from SessionMap: run_id={}", s.run_id);
    } else if (it != s.outlets.sessions.actors.end()) {
      LOG_DEBUG(kLog, "[actor] skipping SessionMap remove (replaced): run_id={}", s.run_id);
    }
  }
  // Comes after the removal from the map, so that nobody looks up this actor there once its
  // channel is closed.
  stop_inputs(s);
  // Last, so that whoever waits for it finds the map entry gone and the inputs stopped.
  s.outlets.finished.cancel();
  LOG_DEBUG(kLog, "[actor] cleanup complete: run_id={}", s.run_id);
}

Task<void> run_session_actor(std::shared_ptr<ActorState> state, std::optional<OutputStream> out,
                             std::optional<OutputStream> err) {
  // The coroutine's frame owns `state`, which keeps the references handed to nested coroutines
  // valid until the actor is done.
  auto& s = *state;
  // Without this, an abort would throw out of the next await and skip `cleanup`. The loop asks
  // aborted_from_outside instead.
  co_await asio::this_coro::throw_if_cancelled(false);
  // The readers start before the first frames are written, so the agent's output is collected
  // while the handshake is still going out.
  start_reader(s, std::move(out), s.inputs.stdout_queue, s.inputs.stdout_reader_stop);
  start_reader(s, std::move(err), s.inputs.stderr_queue, s.inputs.stderr_reader_stop);
  LOG_DEBUG(kLog, "[actor] started for run_id={}, is_resume={}", s.run_id, s.is_resume);
  // The exchange empties the stored frames and gives the loop a list of its own. A failed write is
  // logged and the main loop still runs.
  for (const auto& frame : std::exchange(s.startup_frames, {})) {
    auto written = co_await write_stdin_line(s, frame, "codex handshake");
    if (!written) LOG_ERROR(kLog, "[actor] codex handshake write failed: {}", written.error());
  }
  co_await main_loop(s);
  co_await cleanup(s);
}

std::string debug_duration(const std::optional<std::chrono::seconds>& d) {
  return d ? fmt::format("Some({}s)", d->count()) : "None";
}

}  // namespace

// ---- Shared helpers ----

Clock::duration limit(Clock::duration d) { return scaled(d); }

namespace {

// The first storage failure is the one the session ends on.
void keep_store_failure(ActorState& s, const Result<uint64_t>& stored) {
  if (!stored && !s.store_failure) s.store_failure = stored.error();
}

}  // namespace

// Returns nothing: a storage failure is left in `store_failure`, and the main loop ends the
// session on it once the current event is handled.
void emit_event(ActorState& s, BusEvent event) { keep_store_failure(s, s.outlets.emitter->emit_bus_event(s.run_id, event)); }

std::string_view interaction_kind_wire_name(InteractiveRequestKind kind) {
  switch (kind) {
    case InteractiveRequestKind::Permission:
      return "permission";
    case InteractiveRequestKind::Hook:
      return "hook";
    case InteractiveRequestKind::Elicitation:
      return "elicitation";
    case InteractiveRequestKind::UserInput:
      return "user_input";
  }
  // Reached only by a value outside the enumeration.
  return "permission";
}

// Differs from the wire name for three kinds: Permission is "permission" there and "can_use_tool"
// here. Only Elicitation has the same text in both.
std::string_view interaction_kind_subtype(InteractiveRequestKind kind) {
  switch (kind) {
    case InteractiveRequestKind::Permission:
      return "can_use_tool";
    case InteractiveRequestKind::Hook:
      return "hook_callback";
    case InteractiveRequestKind::Elicitation:
      return "elicitation";
    case InteractiveRequestKind::UserInput:
      return "request_user_input";
  }
  return "can_use_tool";
}

// ---- Writing ----

void close_stdin(ActorState& s) {
  // May be called repeatedly. The empty pointer is also what makes later writes fail with "stdin
  // closed".
  if (!s.process.stdin_writer) return;
  s.process.stdin_writer->close();
  s.process.stdin_writer.reset();
}

Task<Status> write_stdin_line(ActorState& s, const Json& value, std::string_view label) {
  // The same check follows in write_stdin_bytes; here it spares building a line that cannot be
  // sent.
  if (!s.process.stdin_writer) co_return Err{"stdin closed"};
  std::string line;
  line.reserve(128);
  line += dump_compact(value);
  line += '\n';
  co_return co_await write_stdin_bytes(s, std::move(line), label);
}

Task<Status> write_stdin_bytes(ActorState& s, std::string data, std::string_view label) {
  if (!s.process.stdin_writer) co_return Err{"stdin closed"};
  // The write runs as a task of its own: while the agent is slow to read, its output keeps being read
  // (it may be blocked writing it), and a stop or the application's end cuts the write short.
  auto written = std::make_shared<std::optional<Status>>();
  // The handler only stores the result and wakes the loop below, which reads it. An exception is
  // turned into an ordinary error, so the caller has one kind of failure to handle.
  asio::co_spawn(s.strand, s.process.stdin_writer->write(std::move(data)),
                 [written, wake = s.inputs.wake](std::exception_ptr e, Status result) {
                   *written = e ? Status(Err{"write aborted"}) : std::move(result);
                   wake->set();
                 });
  // Nothing pops the queues during the write. With the limit of 16 in force the readers would
  // stall, the agent would block on its output and never read its input, and the write would not
  // finish.
  s.inputs.stdout_queue->set_unbounded(true);
  s.inputs.stderr_queue->set_unbounded(true);
  while (!*written) {
    // Commands are set aside in order of arrival and handled after the write. A stop also closes
    // the agent's input right now, which cuts the write short, but is still set aside so that its
    // handler runs and replies.
    while (auto command = try_receive_command(s)) {
      if (*command && std::holds_alternative<actor_cmd::Stop>(**command)) close_stdin(s);
      // An inner none, meaning that the senders are gone, is kept as well and later becomes
      // CommandsClosed.
      s.inputs.deferred_commands.push_back(std::move(*command));
    }
    // Closing does not leave the loop. The write still has to report its result, which the close
    // hastens.
    if (s.outlets.app_cancel.is_cancelled() || co_await aborted_from_outside(s)) close_stdin(s);
    // The write may have finished during the await above, and then there is nothing left to wait
    // for.
    if (*written) break;
    (void)co_await s.inputs.wake->wait_until(Clock::time_point::max());
  }
  // Lines beyond the limit are kept, and the readers wait until the queue is short again: with 40
  // lines queued, 25 have to be taken before the next push goes through.
  s.inputs.stdout_queue->set_unbounded(false);
  s.inputs.stderr_queue->set_unbounded(false);
  // The first star reaches through the shared pointer, the second through the optional, and the
  // test is on the write's status.
  if (!**written) co_return errf("{} write failed: {}", label, (*written)->error());
  co_return Status{};
}

// ---- Prompts ----

void clear_pending_interactive_request(ActorState& s, const std::string& request_id) {
  auto it = s.output.pending_interactive_requests.find(request_id);
  if (it == s.output.pending_interactive_requests.end()) return;
  auto entry = std::move(it->second);
  // The log line below still reads request_id, so a caller must not pass a reference to the map
  // entry's own key.
  s.output.pending_interactive_requests.erase(it);
  auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - entry.created).count();
  LOG_DEBUG(kLog,
            "[actor] clearing pending_interactive_request: request_id={}, subtype={}, detail={}, waited={}s, "
            "remaining={}",
            request_id, entry.subtype, entry.detail, waited, s.output.pending_interactive_requests.size());
}

namespace {

// persist_and_emit, keeping a storage failure for the loop to end the session on.
Result<uint64_t> store_and_emit(ActorState& s, const BusEvent& event) {
  auto stored = s.outlets.emitter->persist_and_emit(s.run_id, event);
  keep_store_failure(s, stored);
  return stored;
}

}  // namespace

// The returned result lets the caller react to a storage failure at once; the same failure is also
// kept for the main loop.
Result<uint64_t> emit_interaction_started(ActorState& s, const std::string& request_id, std::string_view kind_name,
                                          std::optional<std::string> resolution) {
  return store_and_emit(s, bus::InteractionResponseStarted{.run_id = s.run_id,
                                                           .request_id = request_id,
                                                           .interaction_kind = std::string(kind_name),
                                                           .resolution = std::move(resolution)});
}

Result<uint64_t> emit_interaction_failed(ActorState& s, const std::string& request_id, std::string_view kind_name,
                                         std::string_view error) {
  // The error text is cut to 512 bytes, so a long one does not swell the stored event.
  return store_and_emit(s, bus::InteractionResponseFailed{.run_id = s.run_id,
                                                          .request_id = request_id,
                                                          .interaction_kind = std::string(kind_name),
                                                          .error = std::string(utf8_prefix(error, 512))});
}

// Turns the result of a write into a stored event and a status. The prefix of the error tells two
// cases apart: delivery_failed when the answer could not be written, delivery_unknown when it was
// written but its event could not be stored.
Status record_interaction_outcome(ActorState& s, const std::string& request_id, std::string_view kind_name,
                                  const Status& written, const BusEvent& done) {
  if (written) {
    auto stored = store_and_emit(s, done);
    if (!stored) return errf("[interaction:delivery_unknown] {}", stored.error());
    return Status{};
  }
  if (auto failed = emit_interaction_failed(s, request_id, kind_name, written.error()); !failed)
    return errf("[interaction:delivery_failed] {}; failed to persist response failure: {}", written.error(),
                failed.error());
  // Storing the failure event does not make this a success; the sender still learns that the
  // answer did not get through.
  return errf("[interaction:delivery_failed] {}", written.error());
}

std::optional<OldestPending> oldest_pending_request(const ActorState& s) {
  const PendingInteractiveRequest* oldest = nullptr;
  // The strict comparison keeps the first entry met when two have the same creation time.
  for (const auto& [id, entry] : s.output.pending_interactive_requests)
    if (!oldest || entry.created < oldest->created) oldest = &entry;
  if (!oldest) return std::nullopt;
  auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - oldest->created).count();
  // Whole seconds, rounded down: 2.9 s counts as 2. A negative wait is raised to 0, because the
  // unsigned cast would make it enormous.
  return OldestPending{oldest->subtype, oldest->detail, static_cast<uint64_t>(std::max<int64_t>(waited, 0))};
}

std::string debug_form(const std::optional<OldestPending>& pending) {
  if (!pending) return "None";
  return fmt::format("Some(({}, {}, {}))", debug_text(pending->subtype), debug_text(pending->detail),
                     pending->waited_secs);
}

// ---- Output queues ----

OutputQueue::OutputQueue(Executor strand, std::shared_ptr<AsyncEvent> wake, size_t limit)
    : limit_(limit), room_(std::make_shared<AsyncEvent>(std::move(strand))), wake_(std::move(wake)) {}

// Waits while the queue is full and tries again each time room is signalled. Returns false,
// dropping the item, once the queue is closed.
Task<bool> OutputQueue::push(OutputItem item) {
  for (;;) {
    {
      // The lock has a block of its own so that it is released before the wait; held across a
      // suspension it would block try_pop, which makes the room.
      std::lock_guard lock(mutex_);
      if (closed_) co_return false;
      if (unbounded_ || items_.size() < limit_) {
        items_.push_back(std::move(item));
        break;
      }
    }
    (void)co_await room_->wait_until(Clock::time_point::max());
  }
  // Set after the item is in, so that a loop woken by it finds something to take.
  wake_->set();
  co_return true;
}

std::optional<OutputItem> OutputQueue::try_pop() {
  std::optional<OutputItem> out;
  {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return out;
    out = std::move(items_.front());
    items_.pop_front();
  }
  // Wakes a reader waiting in push. An empty queue returns earlier without the signal, as no room
  // was made.
  room_->set();
  return out;
}

void OutputQueue::set_unbounded(bool unbounded) {
  {
    std::lock_guard lock(mutex_);
    unbounded_ = unbounded;
  }
  // A waiting push has to look again, since lifting the limit makes room without anything being
  // popped.
  room_->set();
}

void OutputQueue::close() {
  {
    std::lock_guard lock(mutex_);
    // Stays closed for good. Lines not yet taken are discarded, and the signal below lets a
    // waiting push see the flag and return false.
    closed_ = true;
    items_.clear();
  }
  room_->set();
}

// ---- Spawn ----

SessionActorHandle spawn(SessionActorSpawn input) {
  auto state = std::make_shared<ActorState>(*input.runtime, *input.sessions);
  auto& s = *state;
  // The main loop, the readers and the writes all run on this strand, so they can share the state
  // without a lock of its own.
  s.strand = asio::make_strand(input.runtime->executor());
  s.inputs.wake = std::make_shared<AsyncEvent>(s.strand);
  s.inputs.commands = std::make_shared<ActorCommandChannel>(s.strand, kActorQueueCapacity);
  s.outlets.identity = std::make_shared<const ActorIdentity>();
  LOG_DEBUG(kLog,
            "[actor] spawn: run_id={}, is_resume={}, initial_turn_index={}, initial_auto_ctx_id={}, "
            "user_hard_timeout={}",
            input.run_id, input.is_resume, input.initial_turn_index, input.initial_auto_ctx_id,
            debug_duration(input.user_hard_timeout));

  std::optional<OutputStream> out, err;
  // Without a process there is no writer and there are no streams: writes fail with "stdin
  // closed", and start_reader queues an end for each missing stream.
  if (input.process) {
    // The pipes are taken out while `input.process` still owns the process; it is moved into the
    // state just below.
    s.process.stdin_writer = input.process->take_stdin();
    out = input.process->take_stdout();
    err = input.process->take_stderr();
  }
  s.process.child = std::move(input.process);
  s.run_id = std::move(input.run_id);
  s.outlets.emitter = std::move(input.emitter);
  s.outlets.app_cancel = input.app_cancel;
  s.outlets.shell = input.shell;
  s.outlets.notifier = std::move(input.notifier);
  s.inputs.stdout_queue = std::make_shared<OutputQueue>(s.strand, s.inputs.wake, kOutputQueueLimit);
  s.inputs.stderr_queue = std::make_shared<OutputQueue>(s.strand, s.inputs.wake, kOutputQueueLimit);
  // Captures only the event and not the state, so the registration does not keep the actor alive.
  // stop_inputs removes it.
  s.inputs.cancel_callback = s.outlets.app_cancel.on_cancel([wake = s.inputs.wake] { wake->set(); });
  s.inputs.stdout_reader_stop = std::make_shared<asio::cancellation_signal>();
  s.inputs.stderr_reader_stop = std::make_shared<asio::cancellation_signal>();
  // The period passes through the same scaling as the other limits, and the floor keeps a strong
  // scale-down from making the loop spin on ticks.
  s.tick.period = std::max<Clock::duration>(limit(kTickPeriod), kMinTickPeriod);
  // Already due, so the first pass includes a tick.
  s.tick.next = Clock::now();
  s.turns.turn_index = input.initial_turn_index;
  s.turns.auto_ctx_id = input.initial_auto_ctx_id;
  s.turns.user_hard_timeout = input.user_hard_timeout;
  s.is_resume = input.is_resume;
  if (input.codex) {
    auto& codex = s.side.emplace<CodexSide>();
    codex.server = std::move(*input.codex);
    codex.handshake_done = std::move(input.handshake_done);
  } else {
    // std::get throws unless the variant holds ClaudeSide, so a fresh state has to begin with that
    // side.
    auto& claude = std::get<ClaudeSide>(s.side);
    claude.protocol.is_resume = input.is_resume;
    claude.protocol.provider_id = std::move(input.platform_id);
  }
  s.startup_frames = std::move(input.startup_frames);

  SessionActorHandle handle;
  handle.run_id = s.run_id;
  // The loop polls the channel and does not wait on it, so each sender needs this callback to wake
  // it. Otherwise a command could lie there until the next tick.
  handle.commands = ActorCommandSender(s.inputs.commands, [wake = s.inputs.wake] { wake->set(); });
  handle.identity = s.outlets.identity;
  // The same token that `cleanup` cancels at its end, which is how holders of the handle learn
  // that the actor is done.
  handle.finished = s.outlets.finished;
  // Started last: the task may begin on another thread at once, so the state must be complete by
  // now. The task gets its own share of `state` and keeps it alive after this function returns.
  handle.task = spawn_with_handle(s.strand, run_session_actor(state, std::move(out), std::move(err)), "session actor");
  return handle;
}

}  // namespace qd::session_actor
