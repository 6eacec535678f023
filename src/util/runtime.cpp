/*
 * Runs coroutines on a set of io_context worker threads and builds the ways they wait for each
 * other. CancellationToken is the base: a flag with callbacks under a mutex, whose wait turns a
 * callback into a channel message that resumes the task. Latch, and through it TaskHandle, rests
 * on that token, while AsyncMutex gives each waiter a channel of its own. MainLoop stands apart
 * from Asio as a plain queue drained by one thread. Callbacks and posted functions are called
 * after the internal mutex is released, so they may call back into the same object.
 */
#include "util/runtime.hpp"

#include <condition_variable>
#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "util/log.hpp"

namespace qd {

// Zero for either count means one thread per hardware thread but at least two, as
// hardware_concurrency may itself return 0. The guard keeps run() from returning while no task is
// there.
Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(io_.get_executor()),
      blocking_(blocking_threads ? blocking_threads : std::max(2u, std::thread::hardware_concurrency())) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      // An exception from a handler leaves run() without stopping the io_context, so the worker
      // logs it and goes back in; a normal return ends the thread.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          LOG_ERROR("runtime", "[runtime] task failed: {}", e.what());
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  // Only the first caller gets past the exchange, so an explicit shutdown followed by the
  // destructor does the work once.
  if (stopped_.exchange(true)) return;
  guard_.reset();
  io_.stop();
  // A worker that calls shutdown cannot join itself: it is skipped here and detached below, since
  // destroying a joinable std::thread terminates the process.
  for (auto& t : workers_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  for (auto& t : workers_)
    if (t.joinable()) t.detach();
  blocking_.stop();
  blocking_.join();
}

// Every spawned task runs on a strand of its own over the given executor. The awaitable operators
// (`a || b`, `a && b`) run their operands as tasks on the caller's executor, and Asio completes one
// operand and cancels the others from whichever thread the first one ends on; its cancellation slots
// are not thread-safe, so on the io_context's several workers the operands of one task must never run
// at the same time (a slot cleared on one worker while another emits into it is memory already freed).
void spawn_detached(Executor ex, Task<void> task, const char* what) {
  // `what` is kept as a bare pointer, so its text must outlive the task, as a string literal does.
  asio::co_spawn(asio::make_strand(std::move(ex)), std::move(task), [what](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      LOG_ERROR("runtime", "[runtime] task {} failed: {}", what, ex.what());
    }
  });
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // The error lands in `ec` instead of being thrown, so a cancelled wait simply ends the sleep
  // early.
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// ---- CancellationToken ----

struct CancellationToken::State {
  std::mutex mutex;
  bool cancelled = false;
  // Starts at 1 because on_cancel returns 0 when it stored nothing.
  uint64_t next_id = 1;
  // Ordered by id, so cancel runs the callbacks in the order they were registered.
  std::map<uint64_t, std::function<void()>> callbacks;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

// The first call sets the flag and takes the callbacks out under the lock, then runs them without
// it; later calls return at once. After the swap remove_callback finds nothing to erase, so a
// callback may still run after its removal.
void CancellationToken::cancel() const {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    callbacks.swap(state_->callbacks);
  }
  for (auto& [id, cb] : callbacks) cb();
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

// The flag check and the insertion share one lock, so a callback is either in the map when cancel
// swaps it out or run here on the caller's thread; none falls between the two.
uint64_t CancellationToken::on_cancel(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  return 0;
}

void CancellationToken::remove_callback(uint64_t id) const {
  std::lock_guard lock(state_->mutex);
  state_->callbacks.erase(id);
}

CancellationToken CancellationToken::child() const {
  CancellationToken c;
  // Held weakly, so the parent's callback does not keep alive a child that nobody uses any more.
  std::weak_ptr<State> weak = c.state_;
  on_cancel([weak] {
    if (auto s = weak.lock()) {
      CancellationToken t;
      t.state_ = s;
      t.cancel();
    }
  });
  return c;
}

Task<void> CancellationToken::wait() const {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Capacity 1 stores the message when the cancellation comes before async_receive starts, so the
  // wake-up is not missed. The callback shares ownership of the channel because cancel may still
  // be running it when this frame is gone.
  auto ch = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  uint64_t id = on_cancel([ch] { ch->try_send(boost::system::error_code{}); });
  // Takes the callback back however the coroutine ends, the destruction of its suspended frame
  // included. An id of 0 means it already ran and was not stored.
  struct Remove {
    const CancellationToken* t;
    uint64_t id;
    ~Remove() {
      if (id) t->remove_callback(id);
    }
  } remove{this, id};
  boost::system::error_code ec;
  co_await ch->async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

Task<bool> CancellationToken::wait_for(std::chrono::steady_clock::duration timeout) const {
  using namespace asio::experimental::awaitable_operators;
  if (is_cancelled()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  boost::system::error_code ec;
  // Whichever side ends first cancels the other. The answer is then read from the flag, not from
  // the winner, so a cancellation that lands together with the timeout still counts.
  co_await (wait() || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  co_return is_cancelled();
}

// ---- AsyncMutex ----

struct AsyncMutex::Waiter {
  explicit Waiter(Executor ex) : channel(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  bool abandoned = false;  // guarded by the mutex's own lock
  // Set by unlock before it sends; this flag, not the message, decides who owns the mutex.
  bool granted = false;
};

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    waiters_.push_back(waiter);
  }
  boost::system::error_code ec;
  co_await waiter->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  {
    // A waiter cancelled before its turn holds nothing: handing it a guard would let two tasks in at
    // once, and leaving it queued would pass the lock to a task that never takes it.
    std::lock_guard lock(mutex_);
    if (waiter->granted) co_return Guard(this);
    waiter->abandoned = true;
  }
  throw boost::system::system_error(asio::error::operation_aborted);
}

Task<AsyncMutex::Guard> AsyncMutex::lock_for(std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<Waiter> waiter;
  auto ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    waiter = std::make_shared<Waiter>(ex);
    waiters_.push_back(waiter);
  }
  asio::steady_timer timer(ex, timeout);
  boost::system::error_code ec1, ec2;
  co_await (waiter->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec1)) ||
            timer.async_wait(asio::redirect_error(asio::use_awaitable, ec2)));
  // unlock may grant the mutex between the timer's end and this point. The guard must then be
  // taken, or locked_ would stay true with no holder. Otherwise the waiter stays queued, marked
  // for unlock to skip.
  std::lock_guard lock(mutex_);
  if (waiter->granted) co_return Guard(this);
  waiter->abandoned = true;
  co_return Guard();
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return Guard();
  locked_ = true;
  return Guard(this);
}

// Hands the mutex over directly: locked_ stays true while ownership moves, so no newcomer gets in
// ahead of the waiter. With an abandoned waiter followed by a live one, the first is dropped and
// the second granted; the flag clears only when no live waiter is left.
void AsyncMutex::unlock() {
  std::lock_guard lock(mutex_);
  while (!waiters_.empty()) {
    auto w = waiters_.front();
    waiters_.pop_front();
    if (w->abandoned) continue;
    w->granted = true;
    w->channel.try_send(boost::system::error_code{});
    return;
  }
  locked_ = false;
}

// ---- TaskHandle ----

std::shared_ptr<TaskHandle> spawn_with_handle(Executor ex, Task<void> task, const char* what) {
  auto handle = std::make_shared<TaskHandle>();
  auto signal = std::make_shared<asio::cancellation_signal>();
  // The abort is emitted on the task's own strand, never beside a step of the task on another worker.
  Executor strand = asio::make_strand(std::move(ex));
  handle->abort_ = [signal, strand] {
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  };
  // The completion handler holds the handle and the signal, so both last until the task ends even
  // if the caller drops its handle.
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), [handle, signal, what](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       std::lock_guard lock(handle->mutex_);
                       handle->failure_ = ex.what();
                       LOG_DEBUG("runtime", "[runtime] task {} ended with: {}", what, ex.what());
                     }
                   }
                   // Set after failure_ is stored, so whoever sees the task finished can already
                   // read its failure text.
                   handle->done_.set();
                 }));
  return handle;
}

// Running out of time ends only this wait; the task itself goes on until it finishes or is
// aborted.
Task<bool> TaskHandle::wait_for(std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  if (finished()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  boost::system::error_code ec;
  co_await (done_.wait() || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  co_return finished();
}

std::optional<std::string> TaskHandle::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void TaskHandle::abort() {
  // This only posts the signal to the task's strand, so the task may still be running on return;
  // wait_for tells when it has ended.
  if (abort_) abort_();
}

// ---- MainLoop ----

void MainLoop::post(std::function<void()> fn) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    // Copied under the lock and called after it, since `wake` may lead straight into run_pending,
    // which takes the same mutex.
    wake = wake_;
  }
  cv_.notify_one();
  if (wake) wake();
}

int MainLoop::run() {
  thread_ = std::this_thread::get_id();
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
      // Checked before the queue, so functions still queued when quit is called are not run.
      if (quit_) return code_;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

void MainLoop::quit(int code) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    // The first quit fixes the exit code; later calls change nothing.
    if (quit_) return;
    quit_ = true;
    code_ = code;
    wake = wake_;
  }
  cv_.notify_all();
  if (wake) wake();
}

void MainLoop::drive_externally(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  thread_ = std::this_thread::get_id();
  wake_ = std::move(wake);
}

// A function run here may post more, and this same call runs those too: it returns true only once
// it finds the queue empty.
bool MainLoop::run_pending() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (quit_) return false;
      if (queue_.empty()) return true;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

int MainLoop::exit_code() {
  std::lock_guard lock(mutex_);
  return code_;
}

// Until run or drive_externally records a thread, thread_ is the default id, which matches no
// running thread, so the answer is false.
bool MainLoop::on_main_thread() const { return std::this_thread::get_id() == thread_; }

}  // namespace qd
