#pragma once
// Requests of the Codex app server that wait for the user (approvals, questions, MCP input), and the
// bounded buffer that holds messages of threads the session does not know yet. Pure: the clock
// reading is passed in, error replies come back as frames in the effects.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

struct CodexAppServerState;
struct CodexEffects;

// Monotonic instant used for the buffer's ages; tests pass any value they like.
using CodexInstant = std::chrono::steady_clock::time_point;

// What a pending prompt asks of the user; Hook is only used by the Claude side of a session.
enum class InteractiveRequestKind { Permission, Hook, Elicitation, UserInput };
// "Permission", "Hook", "Elicitation" or "UserInput", as error texts name the kinds.
std::string_view interactive_request_kind_name(InteractiveRequestKind kind);

// A server request waiting for the user's answer, keyed by its request id string.
struct CodexPendingRequest {
  std::string method;
  Json id;                                  // the request's "id" as received (null when absent)
  std::optional<Json> requested_permissions;  // params.permissions of a permissions request
  InteractiveRequestKind kind = InteractiveRequestKind::Permission;
};

enum class BufferedKind { Notification, Request };

// A message of a thread that is not claimed yet: a notification's params or a whole request.
struct BufferedMessage {
  BufferedKind kind = BufferedKind::Notification;
  Json value;
  std::string method;
  CodexInstant created{};
  uint64_t seq = 0;
  uint64_t size = 0;
};

// Messages of unknown threads, bounded in bytes, threads, messages per thread and age.
struct InteractiveBuffer {
  std::map<std::string, std::deque<BufferedMessage>> queues;
  uint64_t buffered_bytes = 0;
  uint64_t next_seq = 0;
};

inline constexpr uint64_t kInteractiveBufferMaxBytes = 524288;
inline constexpr size_t kInteractiveBufferMaxThreads = 32;
inline constexpr size_t kInteractiveBufferMaxPerThread = 64;
inline constexpr std::chrono::seconds kInteractiveRequestMaxAge{30};

// True for the seven server-request methods that become prompts.
bool is_codex_interactive_method(std::string_view method);

// Turns one server request into prompt events and a pending entry, buffers it when its thread is
// unknown, or answers it with the -32602 error when it lacks a thread id.
void handle_codex_server_request(CodexAppServerState& state, std::string_view run_id, std::string_view method,
                                 const Json& request, CodexInstant now, CodexEffects& effects);

// Succeeds when `request_id` is pending with `kind`; otherwise the text that refuses the answer.
Status check_interactive_request_kind(const CodexAppServerState& state, InteractiveRequestKind kind,
                                      std::string_view request_id);

// Holds a message of thread `thread_id` until the thread is claimed; false when it was refused (a
// refused request has been answered with an error frame).
bool buffer_unclaimed_message(CodexAppServerState& state, std::string_view thread_id, BufferedMessage message,
                              CodexInstant now, CodexEffects& effects);

// Handles again, oldest first, what was buffered for a thread that has just become known.
void replay_deferred_thread_messages(CodexAppServerState& state, std::string_view run_id, std::string_view thread_id,
                                     CodexInstant now, CodexEffects& effects);

// Answers "Interactive request expired" to every buffered request 30 s old or more (notifications
// of that age are dropped); the session calls it on each tick.
void expire_interactive_requests(CodexAppServerState& state, CodexInstant now, CodexEffects& effects);

}  // namespace qd
