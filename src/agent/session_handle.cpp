#include "agent/session_handle.hpp"

#include "util/log.hpp"

namespace qd {

void ActorReply::send(Result<Json> value) {
  {
    std::lock_guard lock(mutex_);
    if (value_) return;
    value_.emplace(std::move(value));
  }
  ready_.cancel();
}

Task<Result<Json>> ActorReply::receive() {
  co_await ready_.wait();
  std::lock_guard lock(mutex_);
  co_return *value_;
}

Task<Result<bool>> stop_existing_actor(SessionMap& sessions, const std::string& run_id) {
  std::optional<SessionActorHandle> handle;
  {
    auto guard = co_await sessions.mutex.lock();
    auto it = sessions.actors.find(run_id);
    if (it != sessions.actors.end()) {
      handle = std::move(it->second);
      sessions.actors.erase(it);
    }
  }
  if (!handle) co_return false;
  LOG_INFO("commands::session", "[session] stopping actor for run_id={}", run_id);
  auto reply = std::make_shared<ActorReply>();
  if (handle->commands) handle->commands->try_send(boost::system::error_code{}, ActorCommand{ActorCommandKind::Stop, {}, reply});
  // The actor ends its agent process before it finishes; a stuck actor is aborted after a while so a
  // stop request cannot hang forever.
  if (handle->task && !co_await handle->task->wait_for(std::chrono::seconds(5))) handle->task->abort();
  co_return true;
}

}  // namespace qd
