#pragma once
// Shared by the onboarding and diagnostics tests: the pinned PATH of tests/fakes/tools, a run time to
// run commands on, and a time scale that shrinks the helpers' limits for the hanging fakes.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>

#include "commands/cli_checks.hpp"
#include "util/clock.hpp"
#include "util/runtime.hpp"
#include "test_support.hpp"

namespace qd::test {

inline std::filesystem::path fake_tools_dir() {
  return fixtures_dir().parent_path() / "fakes" / "tools";
}

// Only the fakes: nothing of the machine's own programs is found.
inline ToolSearch pinned_tools() { return ToolSearch{fake_tools_dir().string()}; }

inline Runtime& test_runtime() {
  static Runtime rt(2, 2);
  return rt;
}

template <class T>
Task<void> store_result(Task<T> task, std::optional<T>* out, std::promise<void>* done) {
  try {
    out->emplace(co_await std::move(task));
    done->set_value();
  } catch (...) {
    done->set_exception(std::current_exception());
  }
}

// Runs a task on the test run time, spawned the way the program spawns a command's task, and waits for
// its value (at most a minute).
template <class T>
T run(Task<T> task) {
  std::optional<T> value;
  std::promise<void> done;
  auto finished = done.get_future();
  spawn_detached(test_runtime().executor(), store_result(std::move(task), &value, &done), "test task");
  if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) throw std::runtime_error("task hung");
  finished.get();
  return std::move(*value);
}

// Shrinks every scaled limit while it lives (a 10 s limit becomes 100 ms at 0.01).
class ScaledLimits {
 public:
  explicit ScaledLimits(double factor) : before_(time_scale()) { set_time_scale(factor); }
  ~ScaledLimits() { set_time_scale(before_); }

 private:
  double before_;
};

using EnvVar = ScopedEnv;

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A report that waited for a hanging check would take an hour; one that gave up on it in time takes a
// few seconds, more on a loaded machine or in a sanitized build.
inline double ended_early_s() { return 5 * build_slowdown(); }

}  // namespace qd::test
