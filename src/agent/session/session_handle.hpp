#pragma once
// The handle of one live session actor and the requests it accepts, with the session map that holds
// the handles of every live actor. Commands never touch an agent process: they send an ActorCommand
// and wait on its one-shot reply.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "storage/turn_input.hpp"
#include "util/json.hpp"
#include "util/oneshot.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace qd {

// A control request the actor sent for a command: its id and where its response will arrive.
struct ControlTicket {
  std::string request_id;
  OneshotReceiver<Json> response;
};

// The answer to cancelling a repeat-until-done loop.
struct RepeatLoopCancelResult {
  uint32_t iteration = 0;
  bool immediate = false;  // the loop ended at once rather than with its running iteration
};

// The requests an actor accepts, in their fixed order. Each carries the sending side of its reply.
namespace actor_cmd {
struct SendMessage {
  std::string message;
  std::vector<AttachmentData> attachments;
  std::vector<CodexSkillRef> skills;
  OneshotSender<Status> reply;
};
struct SendControl {
  Json request;  // an object with "subtype" and the subtype's members
  OneshotSender<Result<ControlTicket>> reply;
};
struct Stop {
  OneshotSender<Status> reply;
};
struct RespondPermission {
  std::string request_id;
  Json response;
  OneshotSender<Status> reply;
};
struct CancelControlRequest {
  std::string request_id;
  OneshotSender<Status> reply;
};
struct RespondHookCallback {
  std::string request_id;
  Json response;
  OneshotSender<Status> reply;
};
struct RespondElicitation {
  std::string request_id;
  Json response;
  OneshotSender<Status> reply;
};
struct RespondUserInput {
  std::string request_id;
  Json response;
  OneshotSender<Status> reply;
};
struct StartRepeatLoop {
  std::string prompt;
  uint32_t max_iterations = 0;  // 0: no limit
  std::optional<std::string> completion_promise;
  OneshotSender<Status> reply;
};
struct CancelRepeatLoop {
  OneshotSender<Result<RepeatLoopCancelResult>> reply;
};
}  // namespace actor_cmd

using ActorCommand =
    std::variant<actor_cmd::SendMessage, actor_cmd::SendControl, actor_cmd::Stop, actor_cmd::RespondPermission,
                 actor_cmd::CancelControlRequest, actor_cmd::RespondHookCallback, actor_cmd::RespondElicitation,
                 actor_cmd::RespondUserInput, actor_cmd::StartRepeatLoop, actor_cmd::CancelRepeatLoop>;

// The actor's bounded command queue. A message sent with an error code marks that every sender is gone.
using ActorCommandChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, ActorCommand)>;
inline constexpr size_t kActorQueueCapacity = 64;

// The sending side of an actor's command queue; copies share it. Each command sent calls `notify`, the
// actor's wake-up. When the last copy goes, the actor is told (after every command sent before), and
// it ends.
class ActorCommandSender {
 public:
  ActorCommandSender() = default;
  explicit ActorCommandSender(std::shared_ptr<ActorCommandChannel> channel, std::function<void()> notify = {});
  // Sends, waiting for room; false when the actor no longer takes commands.
  Task<bool> send(ActorCommand command) const;
  // Sends only when there is room at once.
  bool try_send(ActorCommand command) const;
  explicit operator bool() const { return core_ != nullptr; }

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// Compared by identity only: tells one actor's entry in the session map from a later actor's entry.
struct ActorIdentity {};

struct SessionActorHandle {
  std::string run_id;
  ActorCommandSender commands;
  std::shared_ptr<const ActorIdentity> identity;
  std::shared_ptr<TaskHandle> task;
  // Cancelled by the actor as the last step of its clean-up.
  CancellationToken finished;
};

// Run id -> handle of its live session actor, behind an asynchronous mutex.
struct SessionMap {
  AsyncMutex mutex;
  std::map<std::string, SessionActorHandle> actors;
};

// Removes the run's actor from the map, asks it to stop, waits for its answer and then at most 5 s for
// its task to end. True when there was one.
Task<Result<bool>> stop_existing_actor(SessionMap& sessions, const std::string& run_id);

}  // namespace qd
