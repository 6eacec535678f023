#pragma once
// The asynchronous run time every subsystem uses: one io_context served by a pool of worker threads
// for tasks (C++20 coroutines), a separate pool for blocking work, and the small primitives the
// subsystems speak in (cancellation tokens, async mutexes).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qd {

namespace asio = boost::asio;
template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

class Runtime {
 public:
  // `workers` threads run tasks; `blocking_threads` run file scans and other blocking calls.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  Executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }
  // Stops the workers and joins them; tasks still suspended are destroyed.
  void shutdown();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopped_{false};
};

// Starts `task` on the run time without waiting for it; an exception escaping it is logged.
void spawn_detached(Executor ex, Task<void> task, const char* what);

// Runs `f` on the blocking pool and resumes the caller on its own executor with the result, or with the
// exception `f` threw. The job is not tied to the caller's cancellation: a cancelled caller (a browser
// that went away mid-call) resumes once the job has ended and meets the cancellation at its next await,
// so nothing is thrown on the pool's threads and nothing the job borrowed from the caller dies early.
// g++ 12 destroys a temporary closure that owns data twice when it appears inside a co_await
// expression: name the closure first (`auto job = [s] {...}; co_await run_blocking(rt, std::move(job));`).
template <class F>
auto run_blocking(Runtime& rt, F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto initiation = [pool = rt.blocking_pool().get_executor()](auto handler, F job) {
    auto caller = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(pool, [handler = std::move(handler), job = std::move(job), caller = std::move(caller)]() mutable {
      std::exception_ptr failure;
      std::optional<R> result;
      try {
        result.emplace(job());
      } catch (...) {
        failure = std::current_exception();
      }
      auto ex = caller.get_executor();
      asio::post(ex, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
        if (failure) return std::move(handler)(failure, R{});
        std::move(handler)(std::exception_ptr(), std::move(*result));
      });
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
      std::move(initiation), asio::use_awaitable, std::move(f));
}

// Suspends the calling task for `d`.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// A shared cancellation flag with callbacks and child tokens; copies share the same state.
class CancellationToken {
 public:
  CancellationToken();
  void cancel() const;
  bool is_cancelled() const;
  // A token cancelled when this one is (and cancellable on its own).
  CancellationToken child() const;
  // Runs `callback` once on cancellation (at once when already cancelled); returns an id for removal.
  uint64_t on_cancel(std::function<void()> callback) const;
  void remove_callback(uint64_t id) const;
  // Completes when the token is cancelled.
  Task<void> wait() const;
  // Waits at most `timeout` for the cancellation; true when the token is cancelled.
  Task<bool> wait_for(std::chrono::steady_clock::duration timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A one-time completion signal: set once by whoever finishes, awaited by those who need the end.
// Copies share the same state. (Cancellation of work is Asio's or a CancellationToken's job.)
class Latch {
 public:
  void set() const { token_.cancel(); }
  bool is_set() const { return token_.is_cancelled(); }
  // Completes once the latch is set.
  Task<void> wait() const { return token_.wait(); }
  // Waits at most `timeout`; true when the latch is set.
  Task<bool> wait_for(std::chrono::steady_clock::duration timeout) const { return token_.wait_for(timeout); }

 private:
  CancellationToken token_;
};

// A mutex for tasks: waiting suspends the task instead of blocking its thread. FIFO hand-over.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      release();
      m_ = std::exchange(o.m_, nullptr);
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    explicit operator bool() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  Task<Guard> lock();
  // Gives up after `timeout`; the guard is empty then.
  Task<Guard> lock_for(std::chrono::steady_clock::duration timeout);
  Guard try_lock();
  void unlock();

 private:
  struct Waiter;
  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// The handle of a spawned task: whether it finished (and how), a bounded wait, and an abort.
class TaskHandle {
 public:
  // Waits at most `timeout` for the task to finish; true when it did.
  Task<bool> wait_for(std::chrono::steady_clock::duration timeout);
  bool finished() const { return done_.is_set(); }
  // The failure text when the task ended with an exception.
  std::optional<std::string> failure() const;
  // Asks the task's pending operation to stop at once (terminal cancellation).
  void abort();

 private:
  friend std::shared_ptr<TaskHandle> spawn_with_handle(Executor ex, Task<void> task, const char* what);
  Latch done_;
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::function<void()> abort_;
};

// Starts `task` and returns its handle.
std::shared_ptr<TaskHandle> spawn_with_handle(Executor ex, Task<void> task, const char* what);

// The shell's main thread loop: functions posted from any thread run one at a time on the thread
// that calls run().
class MainLoop {
 public:
  void post(std::function<void()> fn);
  // Runs posted functions until quit(); returns the exit code given to quit.
  int run();
  void quit(int code);
  bool on_main_thread() const;

  // Hands the loop to another event loop on the calling thread (a window toolkit's): `wake` is called,
  // from any thread, after every post and on quit; that loop answers by calling run_pending() on this
  // thread.
  void drive_externally(std::function<void()> wake);
  // Runs what has been posted so far; false once quit() was called (the exit code is then set).
  bool run_pending();
  int exit_code();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  int code_ = 0;
  std::thread::id thread_;
  std::function<void()> wake_;
};

}  // namespace qd
