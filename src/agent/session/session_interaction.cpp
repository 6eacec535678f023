// Requests and answers that travel through the actor for the commands: control requests of the
// interface, and the user's answers to prompts the agent put, each recorded as bus events.
#include "agent/session/session_actor_state.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "bus/broadcaster.hpp"

namespace qd::session_actor {

Task<Result<ControlTicket>> send_control(ActorState& s, Json request) {
  std::string request_id = "qrl_ctrl_" + uuid_v4();
  auto channel = make_oneshot<Json>();
  auto& waiter = channel.first;
  auto& response = channel.second;
  std::string subtype = request.is_object() ? json_string_or(request, "subtype", "") : std::string();
  LOG_DEBUG(kLog, "[actor] send_control: run_id={}, subtype={}, req_id={}", s.run_id, subtype, request_id);
  if (s.is_codex()) {
    OneshotSender<Json> to_server = std::move(waiter);
    auto sent = co_await send_codex_control(s, request_id, subtype, request, std::move(to_server));
    if (!sent) co_return sent.err();
    co_return ControlTicket{request_id, std::move(response)};
  }
  if (subtype == "interrupt") {
    s.pending_interrupt = true;
    LOG_DEBUG(kLog, "[actor] pending_interrupt set for run_id={}", s.run_id);
  }
  s.output.control_waiters[request_id] = std::move(waiter);
  Json line = {{"type", "control_request"}, {"request_id", request_id}, {"request", std::move(request)}};
  if (auto written = co_await write_stdin_line(s, line, "control request"); !written) {
    // Nobody will learn the id, so no response can be awaited.
    s.output.control_waiters.erase(request_id);
    co_return written.err();
  }
  co_return ControlTicket{request_id, std::move(response)};
}

Task<Status> respond_interactive(ActorState& s, const std::string& request_id, const Json& response,
                                 InteractiveRequestKind kind, std::optional<std::string> decision) {
  auto kind_name = interaction_kind_wire_name(kind);
  if (s.codex) {
    if (auto admitted = check_interactive_request_kind(*s.codex, kind, request_id); !admitted)
      co_return errf("[interaction:not_started] {}", admitted.error());
  } else {
    auto it = s.output.pending_interactive_requests.find(request_id);
    if (it == s.output.pending_interactive_requests.end())
      co_return Err{"[interaction:not_started] no pending interactive request"};
    if (it->second.kind != kind)
      co_return errf("[interaction:not_started] unknown or mismatched interactive request_id {}", request_id);
  }
  if (auto started = emit_interaction_started(s, request_id, kind_name, decision); !started)
    co_return errf("[interaction:not_started] {}", started.error());
  clear_pending_interactive_request(s, request_id);
  // GCC 12 miscompiles a conditional expression with co_await in both branches.
  Status delivered;
  if (s.codex)
    delivered = co_await deliver_codex_answer(s, request_id, response, kind);
  else
    delivered = co_await write_control_response(s, request_id, response);
  if (delivered) {
    auto stored = s.outlets.emitter->persist_and_emit(
        s.run_id, bus::InteractionResolved{.run_id = s.run_id,
                                           .request_id = request_id,
                                           .interaction_kind = std::string(kind_name),
                                           .resolution = std::move(decision)});
    if (!stored) co_return errf("[interaction:delivery_unknown] {}", stored.error());
    co_return Status{};
  }
  if (auto failed = emit_interaction_failed(s, request_id, kind_name, delivered.error()); !failed)
    co_return errf("[interaction:delivery_failed] {}; failed to persist response failure: {}", delivered.error(),
                   failed.error());
  co_return errf("[interaction:delivery_failed] {}", delivered.error());
}

}  // namespace qd::session_actor
