#include "agent/session/session_handle.hpp"


#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/redirect_error.hpp>

#include "util/log.hpp"

namespace qd {

namespace {

using namespace std::chrono_literals;
constexpr auto kActorEndWait = 5s;

Task<void> send_senders_gone(std::shared_ptr<ActorCommandChannel> channel, std::function<void()> notify) {
  boost::system::error_code ec;
  co_await channel->async_send(asio::experimental::error::channel_closed, ActorCommand{},
                               asio::redirect_error(asio::use_awaitable, ec));
  if (notify) notify();
}

}  // namespace

struct ActorCommandSender::Core {
  Core(std::shared_ptr<ActorCommandChannel> ch, std::function<void()> n)
      : channel(std::move(ch)), notify(std::move(n)) {}
  ~Core() {
    // The end marker queues behind every command already sent, so the actor still handles those.
    if (!channel->is_open()) return;
    if (!channel->try_send(asio::experimental::error::channel_closed, ActorCommand{})) {
      spawn_detached(channel->get_executor(), send_senders_gone(channel, notify), "actor senders gone");
      return;
    }
    if (notify) notify();
  }
  std::shared_ptr<ActorCommandChannel> channel;
  std::function<void()> notify;
};

ActorCommandSender::ActorCommandSender(std::shared_ptr<ActorCommandChannel> channel, std::function<void()> notify)
    : core_(std::make_shared<Core>(std::move(channel), std::move(notify))) {}

Task<bool> ActorCommandSender::send(ActorCommand command) const {
  if (!core_) co_return false;
  auto core = core_;
  boost::system::error_code ec;
  co_await core->channel->async_send(boost::system::error_code{}, std::move(command),
                                     asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  if (core->notify) core->notify();
  co_return true;
}

bool ActorCommandSender::try_send(ActorCommand command) const {
  if (!core_) return false;
  if (!core_->channel->try_send(boost::system::error_code{}, std::move(command))) return false;
  if (core_->notify) core_->notify();
  return true;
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
  LOG_DEBUG("commands::session", "[session] stopping actor for run_id={}", run_id);
  // Built before the co_await, not inside it: g++ 12 mishandles a command made there from a moved
  // reply channel and frees the channel while this task still holds it.
  auto channel = make_oneshot<Status>();
  ActorCommand stop = actor_cmd::Stop{std::move(channel.first)};
  if (co_await handle->commands.send(std::move(stop))) (void)co_await channel.second.receive();
  // The actor has ended its agent process by now; its task only has its clean-up left. One that does
  // not finish in time is left to end by itself.
  if (handle->task) (void)co_await handle->task->wait_for(kActorEndWait);
  co_return true;
}

}  // namespace qd
