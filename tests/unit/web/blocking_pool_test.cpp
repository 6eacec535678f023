// Browser calls that share the blocking pool, on a pool of two threads as on a two-core machine: the
// writers of one run record never wait for each other through the pool, and probes that many browsers
// send at once leave the pool to the rest.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "agent/process/process_map.hpp"
#include "agent/session/session_handle.hpp"
#include "commands/runs.hpp"
#include "commands/web_methods.hpp"
#include "loopback_http.hpp"
#include "commands/command_caches.hpp"
#include "extensions/community_skills.hpp"
#include "storage/runs.hpp"
#include "storage/settings.hpp"
#include "temp_home.hpp"
#include "test_support.hpp"
#include "util/clock.hpp"
#include "web_server/dispatch.hpp"
#include "web_server/web_app_state.hpp"

namespace qd::test {
namespace {

using namespace std::chrono_literals;

bool poll_until(const std::function<bool()>& done, std::chrono::steady_clock::duration limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

Task<void> call_method(WebAppState& app, std::string method, Json params, std::shared_ptr<std::optional<Result<Json>>> out,
                std::atomic<int>& answered) {
  auto reply = co_await dispatch(std::move(params), method, app);
  out->emplace(std::move(reply));
  ++answered;
}

class BlockingPoolTest : public TempHomeTest {
 protected:
  void SetUp() override {
    clear_data_dir();
    set_test_time_scale(1);
  }
  // A pool that is wedged for good cannot be joined: the failing test leaves it behind. The runs and the
  // settings written here are not left to the tests that share the home.
  void TearDown() override {
    app.reset();
    if (wedged) {
      (void)rt.release();
      return;
    }
    rt.reset();
    clear_data_dir();
  }
  WebServerContext context() {
    WebServerContext c;
    c.runtime = rt.get();
    c.web = &web;
    c.ws_methods = web_methods();
    // The catalogue's answers start empty in every test.
    c.caches = std::make_shared<CommandCaches>();
    c.sessions = &sessions;
    c.processes = &processes;
    return c;
  }
  // Starts a browser call without waiting for it, as a connection answers a probe beside its other frames.
  std::shared_ptr<std::optional<Result<Json>>> start(const Executor& ex, std::string method, Json params,
                                                    std::atomic<int>& answered) {
    auto out = std::make_shared<std::optional<Result<Json>>>();
    asio::co_spawn(ex, call_method(*app, std::move(method), std::move(params), out, answered), asio::detached);
    return out;
  }

  std::unique_ptr<Runtime> rt = std::make_unique<Runtime>(2, 2);
  WebServerState web;
  SessionMap sessions;
  ProcessMap processes;
  std::unique_ptr<WebAppState> app =
      std::make_unique<WebAppState>(context(), "127.0.0.1", std::nullopt, new_broadcast_channels());
  bool wedged = false;
};

// Sixteen browsers probe a catalogue that is slow to answer, eight rename a run and one stops it. The
// renames reach the pool before the stop, and the catalogue answers once the stop has done all it does
// before it first waits: the order in which a stop that held the run's lock while it waited for a pool
// thread wedged every thread for good.
TEST_F(BlockingPoolTest, RenamesAStopAndSlowProbesAllFinishOnTwoThreads) {
  LoopbackHttpServer catalogue({http_reply("200 OK", R"({"skills":[]})")});
  catalogue.hold_replies();
  ASSERT_TRUE(update_settings([&](AllSettings& doc) -> Status {
    doc.user.community_catalogue_url = catalogue.base_url();
    return {};
  }));
  TempDir cwd;
  cmd::StartRunArgs args;
  args.prompt = "p";
  args.cwd = cwd.path().string();
  args.agent = "claude";
  auto run = cmd::start_run(args);
  ASSERT_TRUE(run) << run.error();
  const std::string run_id = run->id;
  auto meta = read_run_meta(run_id);
  meta->status = RunStatus::Running;
  ASSERT_TRUE(save_meta(*meta));

  std::atomic<int> probes_answered{0};
  std::vector<std::shared_ptr<std::optional<Result<Json>>>> probes;
  for (int i = 0; i < 16; ++i)
    probes.push_back(start(rt->executor(), "check_community_health", Json::object(), probes_answered));
  ASSERT_TRUE(poll_until([&] { return !catalogue.requests().empty(); }, scaled(10s)));

  std::atomic<int> calls_answered{0};
  std::vector<std::shared_ptr<std::optional<Result<Json>>>> calls;
  auto strand = asio::make_strand(rt->executor());
  asio::post(strand, [&] {
    // One handler on one strand: every call below runs up to its first wait, in this order, before the
    // catalogue is let go.
    for (int i = 0; i < 8; ++i)
      calls.push_back(start(strand, "rename_run", Json{{"id", run_id}, {"name", "name-" + std::to_string(i)}},
                            calls_answered));
    calls.push_back(start(strand, "stop_run", Json{{"id", run_id}}, calls_answered));
    asio::post(strand, [&catalogue] { catalogue.release_replies(); });
  });

  if (!poll_until([&] { return calls_answered == 9 && probes_answered == 16; }, scaled(20s))) {
    wedged = true;
    FAIL() << "wedged: " << calls_answered << " of 9 run calls and " << probes_answered << " of 16 probes answered";
  }
  for (const auto& c : calls) {
    ASSERT_TRUE(c->has_value() && **c) << (c->has_value() ? (*c)->error() : "no reply");
    EXPECT_EQ(***c, Json(true));
  }
  for (const auto& p : probes) {
    ASSERT_TRUE(p->has_value() && **p);
    EXPECT_EQ((***p)["available"], true);
  }
  // The probes shared one request: however many browsers ask, the pool gives a slow catalogue one thread.
  EXPECT_EQ(catalogue.requests().size(), 1u);
  auto after = read_run_meta(run_id);
  EXPECT_EQ(after->status, RunStatus::Stopped);
  EXPECT_EQ(after->error_message, "Stopped by user");
  std::set<std::string> names;
  for (int i = 0; i < 8; ++i) names.insert("name-" + std::to_string(i));
  ASSERT_TRUE(after->name);
  EXPECT_TRUE(names.contains(*after->name)) << *after->name;
}

}  // namespace
}  // namespace qd::test
