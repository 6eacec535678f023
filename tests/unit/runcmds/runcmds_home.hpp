#pragma once
// Every test of this program starts from an empty runs folder in the shared temporary home; helpers
// write run records and logs into it.
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "storage/dirs.hpp"
#include "storage/runs.hpp"
#include "temp_home.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"

namespace qd::test {

class RunsHomeTest : public TempHomeTest {
 protected:
  void SetUp() override {
    clear_data_dir();
    ASSERT_TRUE(ensure_dir(runs_dir()));
  }
  static std::filesystem::path home() { return data_dir().parent_path(); }
};

// A plain ended run record started at `started_at`.
inline RunMeta make_run(const std::string& id, RunStatus status = RunStatus::Completed,
                        std::string started_at = now_rfc3339()) {
  RunMeta m;
  m.id = id;
  m.prompt = "prompt of " + id;
  m.cwd = "/tmp";
  m.agent = "claude";
  m.status = status;
  m.started_at = std::move(started_at);
  return m;
}

inline void store_run(const RunMeta& m) { ASSERT_TRUE(save_meta(m)) << m.id; }

inline std::string started_seconds_ago(int seconds) {
  return format_rfc3339_millis(std::chrono::system_clock::now() - std::chrono::seconds(seconds));
}

// Runs a task on the run time and waits for its result.
template <class T>
T run_task(Runtime& rt, Task<T> task) {
  std::optional<T> result;
  asio::co_spawn(
      rt.executor(), [&]() -> Task<void> { result.emplace(co_await std::move(task)); }, asio::use_future)
      .get();
  return std::move(*result);
}

inline RemoteHost remote_host(std::string name, std::optional<std::string> remote_cwd = std::nullopt) {
  RemoteHost h;
  h.name = std::move(name);
  h.host = h.name + ".example";
  h.user = "me";
  h.remote_cwd = std::move(remote_cwd);
  return h;
}

}  // namespace qd::test
