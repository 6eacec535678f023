#pragma once
// The handle of one live session actor and the requests it accepts, with the session map that holds
// the handles of every live actor.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "util/json.hpp"
#include "util/runtime.hpp"

namespace qd {

enum class ActorCommandKind {
  SendMessage,
  SendControl,
  Stop,
  PermissionAnswer,
  CancelControl,
  HookAnswer,
  ElicitationAnswer,
  UserInputAnswer,
  StartLoop,
  CancelLoop,
};

// A one-shot reply slot: the actor fills it once; the sender may await it or drop it.
class ActorReply {
 public:
  void send(Result<Json> value);
  // Waits for the reply.
  Task<Result<Json>> receive();

 private:
  std::mutex mutex_;
  std::optional<Result<Json>> value_;
  CancellationToken ready_;
};

struct ActorCommand {
  ActorCommandKind kind = ActorCommandKind::Stop;
  Json payload;
  std::shared_ptr<ActorReply> reply;
};

// The actor's bounded command queue (64 entries).
using ActorCommandChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, ActorCommand)>;
inline constexpr size_t kActorQueueCapacity = 64;

struct SessionActorHandle {
  std::string run_id;
  std::shared_ptr<ActorCommandChannel> commands;
  std::shared_ptr<TaskHandle> task;
};

// Run id -> handle of its live session actor, behind an asynchronous mutex.
struct SessionMap {
  AsyncMutex mutex;
  std::map<std::string, SessionActorHandle> actors;
};

// Removes the run's actor from the map, asks it to stop and waits for it to end. True when there was
// one (its agent process is gone then).
Task<Result<bool>> stop_existing_actor(SessionMap& sessions, const std::string& run_id);

}  // namespace qd
