#pragma once
// The private state of one session actor and the operations its source files share. Only the actor's
// own task touches an ActorState, so nothing in it is locked.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <mutex>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "agent/process/child_process.hpp"
#include "agent/claude/claude_protocol.hpp"
#include "agent/codex/codex_appserver.hpp"
#include "agent/session/session_actor.hpp"
#include "agent/session/session_handle.hpp"
#include "agent/session/turn_engine.hpp"
#include "storage/bus_event.hpp"
#include "storage/runs.hpp"
#include "util/async_event.hpp"
#include "util/json.hpp"
#include "util/oneshot.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace qd::session_actor {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr const char* kLog = "agent::session_actor";

// ---- Turns ----

// How a user message is run, fixed when it is queued.
struct UserTurnKind {
  bool slash = false;
  std::string command;       // slash turns: the trimmed message
  uint32_t auto_ctx_id = 0;  // normal turns: the automatic-context id taken
};
// "Slash { command: \"/compact\" }" or "Normal { auto_ctx_id: 3 }".
std::string debug_form(const UserTurnKind& kind);

enum class TurnKind { User, Internal, RepeatLoop };

struct ActiveTurn {
  TurnKind kind = TurnKind::User;
  UserTurnKind user;  // User turns only
  Instant started{};
  Instant soft_deadline{};
  Instant hard_deadline{};
  uint64_t seq = 0;
  uint32_t turn_index = 0;
  bool soft_fired = false;
};

struct QueuedUserMessage {
  std::string message;  // as sent, not trimmed
  std::vector<AttachmentData> attachments;
  std::vector<CodexSkillRef> skills;
  UserTurnKind kind;
  uint64_t seq = 0;
  OneshotSender<Status> reply;
  uint32_t turn_index = 0;
};

struct InternalTurnRequest {
  InternalTurnKind kind = InternalTurnKind::AutoContext;
  uint64_t seq = 0;
  uint32_t for_auto_ctx_id = 0;
  uint32_t for_turn_index = 0;
};

// ---- Prompts that wait for the user ----

struct PendingInteractiveRequest {
  std::string request_id;
  std::string subtype;
  std::string detail;
  Instant created{};
  InteractiveRequestKind kind = InteractiveRequestKind::Permission;
};
// "permission", "hook", "elicitation", "user_input".
std::string_view interaction_kind_wire_name(InteractiveRequestKind kind);
// "can_use_tool", "hook_callback", "elicitation", "request_user_input".
std::string_view interaction_kind_subtype(InteractiveRequestKind kind);

// ---- The repeat-until-done loop ----

enum class RepeatLoopPhase { Running, WaitingRetry, PausedByUser, CancelPending };
struct RepeatLoopState {
  RepeatLoopPhase phase = RepeatLoopPhase::Running;
  RepeatLoopPhase was = RepeatLoopPhase::Running;  // PausedByUser: the phase to return to
};
// "Running", "WaitingRetry", "PausedByUser { was: Running }", "CancelPending".
std::string debug_form(const RepeatLoopState& state);

struct RepeatLoop {
  RepeatLoopState state;
  std::string prompt;
  std::string started_at;
  std::vector<std::string> texts;  // top-level agent messages of the running iteration
  std::optional<std::string> completion_promise;
  std::optional<Instant> retry_at;
  uint32_t iteration = 0;
  uint32_t max_iterations = 0;
  uint32_t consecutive_failures = 0;
  uint32_t max_consecutive_failures = 3;
};

// ---- Output pipes ----

// One line of an output pipe, or its end (with the read error that ended it, if any).
struct OutputItem {
  std::string line;
  bool end = false;
  std::string error;
};

// Lines of one output pipe on their way from its reader to the actor. Bounded, so that an agent that
// prints faster than the actor handles its lines waits; the bound is lifted while the actor waits on a
// write to the agent, since an agent blocked writing its output may be why it does not read.
class OutputQueue {
 public:
  OutputQueue(Executor strand, std::shared_ptr<AsyncEvent> wake, size_t limit);
  // Waits for room; false once the queue is closed.
  Task<bool> push(OutputItem item);
  std::optional<OutputItem> try_pop();
  void set_unbounded(bool unbounded);
  void close();

 private:
  std::mutex mutex_;
  std::deque<OutputItem> items_;
  size_t limit_;
  bool unbounded_ = false;
  bool closed_ = false;
  std::shared_ptr<AsyncEvent> room_;
  std::shared_ptr<AsyncEvent> wake_;
};

// ---- The Claude and Codex sides ----

// What only a Claude session keeps: the stream-JSON translation and the interrupt the interface asked
// for, whose result must end the turn as idle rather than failed.
struct ClaudeSide {
  ClaudeProtocolState protocol;
  // Reads the agent's stdout lines (one at a time) for the translation above.
  ClaudeLineReader lines;
  bool pending_interrupt = false;
  uint32_t parse_failures = 0;
  // The window the CLI measures its context against (what its /context shows), which can be smaller
  // than the model's own that its results name; it says so only when asked. Asked once per model.
  std::optional<uint64_t> context_window;
  std::optional<std::string> context_window_model;
  std::string context_window_request;
};

// What only a Codex app-server session keeps: the connection's protocol state, the settings the
// interface changed for the next turns, and the handshake, which holds every turn back until the
// thread is ready.
struct CodexSide {
  CodexAppServerState server;
  CodexTurnOverrides overrides;
  bool ready = false;
  OneshotSender<Status> handshake_done;
  // The server's message when it refused the handshake: no turn can run in this session.
  std::optional<std::string> failure;
  // The user stopped a turn that was asked for but that the server had not started yet: the server
  // interrupts only a turn it named, so the stop goes out once it names it.
  bool stop_when_started = false;
};

// A session talks to one agent for its whole life; where the two differ, the actor visits this.
using AgentSide = std::variant<ClaudeSide, CodexSide>;

// ---- The state, in the groups its operations share ----

struct Outlets {
  explicit Outlets(SessionMap& map) : sessions(map) {}

  std::shared_ptr<BroadcastEmitter> emitter;
  SessionMap& sessions;
  // Tells this actor's entry in the session map from a later actor's entry for the same run.
  std::shared_ptr<const ActorIdentity> identity;
  CancellationToken finished;
  CancellationToken app_cancel;
  Shell* shell = nullptr;
  std::shared_ptr<DesktopNotifier> notifier;
};

struct ProcessIo {
  std::optional<StdinWriter> stdin_writer;
  std::optional<ChildProcess> child;
  std::optional<ExitStatus> exit_status;  // recorded by a stop or a kill
  uint64_t stdout_line_count = 0;
};

// Every source sets `wake` when it has something; commands that arrived while a write was pending wait
// in `deferred_commands` (none: every sender is gone), ahead of the channel.
struct Inputs {
  std::shared_ptr<AsyncEvent> wake;
  std::shared_ptr<ActorCommandChannel> commands;
  std::shared_ptr<OutputQueue> stdout_queue;
  std::shared_ptr<OutputQueue> stderr_queue;
  uint64_t cancel_callback = 0;
  std::shared_ptr<asio::cancellation_signal> stdout_reader_stop;
  std::shared_ptr<asio::cancellation_signal> stderr_reader_stop;
  std::deque<std::optional<ActorCommand>> deferred_commands;
  // The task was aborted from outside; handled like the application's end.
  bool aborted = false;
};

struct Tick {
  Clock::duration period{};
  Instant next{};
};

struct Turns {
  std::deque<QueuedUserMessage> user_queue;
  std::optional<ActiveTurn> active_turn;
  uint64_t seq = 0;
  uint32_t turn_index = 1;
  uint32_t auto_ctx_id = 1;
  std::optional<std::chrono::seconds> user_hard_timeout;
  bool in_quarantine = false;
  bool quarantine_interrupt_sent = false;
  bool quarantine_from_internal = false;
  std::optional<Instant> quarantine_deadline;
  bool terminated = false;
  bool dispatch_requested = false;
  // The user asked the running turn to stop: the state that ends it says so (and a new turn forgets it).
  bool stop_requested = false;
};

struct InternalTurns {
  std::deque<InternalTurnRequest> queue;
  // The turn barrier: user turns wait until the internal turn for this turn index has run.
  std::optional<uint32_t> awaiting_turn;
  std::optional<uint32_t> last_auto_context_for;
  std::unique_ptr<TurnCapture> capture;
};

// What both sides do with the agent's output: the book of requests awaiting an answer.
struct OutputHandling {
  std::map<std::string, OneshotSender<Json>> control_waiters;
  std::map<std::string, PendingInteractiveRequest> pending_interactive_requests;
  uint32_t invalid_events = 0;
};

struct ActorState {
  ActorState(Runtime& rt, SessionMap& map) : runtime(rt), outlets(map) {}

  // Identity.
  Runtime& runtime;
  // Every task of the actor (the loop, the pipe readers, a pending write) runs here, one at a time.
  Executor strand;
  std::string run_id;
  // The run continues an earlier conversation (the Claude translation keeps its own copy).
  bool is_resume = false;

  Outlets outlets;
  ProcessIo process;
  Inputs inputs;
  Tick tick;
  Turns turns;
  InternalTurns internal;
  std::optional<RepeatLoop> repeat_loop;
  // Run state: the last state emitted, so that a repeat is not sent again.
  std::optional<std::string> current_state;
  // The first failure to store one of the run's events (a full disk, say): the session ends on it, since
  // what it goes on to do could no longer be shown again or replayed.
  std::optional<std::string> store_failure;
  OutputHandling output;
  AgentSide side;
  // Start-up: frames written before anything else (the Codex handshake).
  std::vector<Json> startup_frames;
};

// ---- Result tracking of the Claude side (session_claude.cpp; nothing for Codex) ----

// The slash command of the turn that starts, for the translation of its result.
void set_slash_command(ActorState& s, std::optional<std::string> command);
// Forgets the error of the last result: a new turn starts, or an interrupt ended the last one.
void clear_result_error(ActorState& s);
bool result_error_seen(const ActorState& s);
// The subtype of the last "error..." result.
std::optional<std::string> result_error_subtype(const ActorState& s);

// Scaled time limits (the time scale lets tests shrink them).
Clock::duration limit(Clock::duration d);
// Emits through the broadcaster; a storage failure is logged there and kept in `store_failure`.
void emit_event(ActorState& s, BusEvent event);

// ---- Writing to the agent (session_actor.cpp) ----

// Writes one JSON value as one line. Errors: "stdin closed", "{label} write failed: {error}".
Task<Status> write_stdin_line(ActorState& s, const Json& value, std::string_view label);
// Writes `data` whole, while output keeps being read and a stop or shut-down can still cut it short.
// Errors: "stdin closed", "{label} write failed: {error}".
Task<Status> write_stdin_bytes(ActorState& s, std::string data, std::string_view label);
// Closes the agent's standard input (drops it).
void close_stdin(ActorState& s);

// ---- Prompts (session_actor.cpp) ----

void clear_pending_interactive_request(ActorState& s, const std::string& request_id);
Result<uint64_t> emit_interaction_started(ActorState& s, const std::string& request_id, std::string_view kind_name,
                                          std::optional<std::string> resolution);
Result<uint64_t> emit_interaction_failed(ActorState& s, const std::string& request_id, std::string_view kind_name,
                                         std::string_view error);
// After an answer or a cancel was written (or failed to be): records `done`, or the failure, and returns
// the outcome with its "[interaction:delivery_unknown]" or "[interaction:delivery_failed]" tag.
Status record_interaction_outcome(ActorState& s, const std::string& request_id, std::string_view kind_name,
                                  const Status& written, const BusEvent& done);
// The oldest waiting prompt, as "(subtype, detail, seconds)" for the logs, with its parts.
struct OldestPending {
  std::string subtype;
  std::string detail;
  uint64_t waited_secs = 0;
};
std::optional<OldestPending> oldest_pending_request(const ActorState& s);
std::string debug_form(const std::optional<OldestPending>& pending);

// ---- Control traffic (session_claude.cpp) ----

Task<Status> write_control_response(ActorState& s, const std::string& request_id, const Json& value);
Task<Status> write_control_response_error(ActorState& s, const std::string& request_id, std::string_view message);
// {"response":{"request_id":ID,"response":VALUE,"subtype":"success"},"type":"control_response"}, or the
// error form when `error` is given.
Json build_control_response(const std::string& request_id, const Json& value, const std::optional<std::string>& error);

// ---- Requests of the commands (session_interaction.cpp) ----

// Sends a control request of a command to the agent; the reply carries the ticket or the write error.
Task<Result<ControlTicket>> send_control(ActorState& s, Json request);
// Delivers the user's answer to a waiting prompt and records the outcome.
Task<Status> respond_interactive(ActorState& s, const std::string& request_id, const Json& response,
                                 InteractiveRequestKind kind, std::optional<std::string> decision);

// ---- Where the sides differ (session_claude.cpp, session_codex.cpp) ----
// One overload per side; the actor picks it by visiting `ActorState::side`.

// One trimmed, non-empty line of the agent's standard output.
Task<void> handle_agent_line(ActorState& s, ClaudeSide& claude, std::string_view line);
Task<void> handle_agent_line(ActorState& s, CodexSide& codex, std::string_view line);
// One trimmed, non-empty line of standard error: Claude's reach the page (CLI diagnostics aside), the
// app server's only the log.
void handle_agent_stderr(ActorState& s, const ClaudeSide& claude, std::string_view line);
void handle_agent_stderr(ActorState& s, const CodexSide& codex, std::string_view line);
// The side's part of the tick: the app server's unanswered requests expire (their refusals are written).
Task<void> side_tick(ActorState& s, ClaudeSide& claude, Instant now);
Task<void> side_tick(ActorState& s, CodexSide& codex, Instant now);
// Forgets a control request whose waiter went away.
void forget_control_request(ClaudeSide& claude, const std::string& request_id);
void forget_control_request(CodexSide& codex, const std::string& request_id);
// Why no turn can ever run in this session (a refused Codex handshake), if so.
std::optional<std::string> turn_refusal(const ClaudeSide& claude);
std::optional<std::string> turn_refusal(const CodexSide& codex);
// Whether turns may start: a Codex session waits for its thread.
bool ready_for_turns(const ClaudeSide& claude);
bool ready_for_turns(const CodexSide& codex);
// A control request of a command; the response (or, for the app server's local and acknowledged
// rows, an acknowledgement) goes to `waiter`. Fails with the write error only.
Task<Status> send_control_request(ActorState& s, ClaudeSide& claude, const std::string& request_id,
                                  std::string_view subtype, Json request, OneshotSender<Json> waiter);
Task<Status> send_control_request(ActorState& s, CodexSide& codex, const std::string& request_id,
                                  std::string_view subtype, const Json& request, OneshotSender<Json> waiter);
// Withdraws a waiting prompt at the interface's request (Claude only) and records the outcome; errors
// carry their "[interaction:...]" tag.
Task<Status> cancel_interactive_request(ActorState& s, ClaudeSide& claude, const std::string& request_id);
Task<Status> cancel_interactive_request(ActorState& s, CodexSide& codex, const std::string& request_id);
// Whether `request_id` waits for an answer of `kind`; the reason otherwise.
Status admit_answer(const ActorState& s, const ClaudeSide& claude, const std::string& request_id,
                    InteractiveRequestKind kind);
Status admit_answer(const ActorState& s, const CodexSide& codex, const std::string& request_id,
                    InteractiveRequestKind kind);
// Writes the user's answer: a control response for Claude, the JSON-RPC result of the server's pending
// request for Codex.
Task<Status> deliver_answer(ActorState& s, ClaudeSide& claude, const std::string& request_id, const Json& response,
                            InteractiveRequestKind kind);
Task<Status> deliver_answer(ActorState& s, CodexSide& codex, const std::string& request_id, const Json& response,
                            InteractiveRequestKind kind);

// ---- Turns (session_turns.cpp) ----

Task<void> dispatch_next_turn(ActorState& s);
Task<void> deadline_step(ActorState& s, const std::optional<OldestPending>& pending);
bool extend_hard_deadline(ActorState& s);
// Ends the active turn and lets queued work follow (internal turns, and Codex turn ends).
Task<void> dispatch_queued_user(ActorState& s);
// Records the automatic-context id of a normal user turn that ended (automatic context is off).
void skip_auto_context(ActorState& s, const ActiveTurn& ended);
// A turn as written: its message uuid and the attachments saved for it (what its user message records).
struct WrittenTurn {
  std::string uuid;
  std::vector<bus::AttachmentMeta> attachments;
};
// Frames a turn for the agent and writes it; the written turn, or the write's error.
Task<Result<WrittenTurn>> write_user_to_stdin(ActorState& s, const std::string& message,
                                              const std::vector<AttachmentData>& attachments,
                                              const std::vector<CodexSkillRef>& skills);
// Saves one attachment under the run's "attachments" folder; the saved path, or none (logged).
std::optional<std::string> save_attachments_to_disk(std::string_view run_id, const AttachmentData& attachment);
// A new active turn of `kind` started now.
ActiveTurn begin_turn(const ActorState& s, TurnKind kind, uint64_t seq, uint32_t turn_index);

// ---- Session end and run state (session_end.cpp) ----

Task<void> emit_state(ActorState& s, std::string state, std::optional<int32_t> exit_code,
                      std::optional<std::string> error, bool write_record);
Task<void> persist_idle_running(ActorState& s, RunStatus target);
Task<Status> clear_stale_meta_error(ActorState& s);
void fail_all_pending_replies(ActorState& s, std::string_view reason);
Task<void> handle_stop(ActorState& s);
Task<void> eof_cleanup(ActorState& s);
// Ends the session on `store_failure`: the agent is killed, the browsers and the web view are told the
// run failed with the storage error (live only, since the log is what fails), and the record says so.
Task<void> end_on_store_failure(ActorState& s);
// Kills the agent's process group and waits a bounded time for its end; the status is kept.
Task<void> kill_process(ActorState& s);

// ---- The repeat-until-done loop (session_repeat_loop.cpp) ----

Task<Status> start_repeat_loop(ActorState& s, actor_cmd::StartRepeatLoop& command);
Task<Result<RepeatLoopCancelResult>> cancel_repeat_loop(ActorState& s);
Task<void> start_repeat_turn(ActorState& s);
void on_repeat_turn_end(ActorState& s, const ActiveTurn& ended, bool failed);
void complete_repeat_loop(ActorState& s, bus::RepeatLoopStopReason reason);
void repeat_loop_backoff_check(ActorState& s);
// True when a text holds the promise between the first "<promise>" and the first "</promise>".
bool holds_completion_promise(std::string_view text, std::string_view promise);

}  // namespace qd::session_actor
