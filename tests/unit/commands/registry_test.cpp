// The command handler: argument conventions, exact lookup, one reply per call, tasks beside at-once calls.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "commands/app_state.hpp"
#include "commands/registry.hpp"
#include "platform/shell.hpp"
#include "storage/dirs.hpp"
#include "storage/settings.hpp"
#include "test_support.hpp"
#include "wait_until.hpp"

namespace qd {
namespace {

// The statics are built once, in this order, on the first call: `home` must exist before the
// lambda exports its path, and both variables must be set before `data_dir()` runs. Later calls
// return the same path, so all tests in this process share one directory, which lasts until exit.
const std::filesystem::path& test_data_dir() {
  static test::TempDir home;
  static const std::filesystem::path dir = [] {
    ::setenv("QUILLMOOR_HOME", home.path().c_str(), 1);
    ::setenv("HOME", home.path().c_str(), 1);
    return data_dir();
  }();
  return dir;
}

// Stands in for the desktop side so that an `AppState` can be built in a test: emitted events are
// dropped, and asking for a tray gives an error.
class QuietShell : public Shell {
 public:
  void emit_json(std::string_view, std::string_view) override {}
  Status create_tray(const std::vector<MenuItem>&) override { return Err{"no tray"}; }
};

// Replies of handled calls, in arrival order, from whatever thread sends them.
struct Replies {
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by `mutex`. Tests index it without the lock only after `count` or `wait_for` has shown
  // that the replies they expect are in.
  std::vector<std::pair<std::string, Result<OJson>>> got;

  // The returned function keeps a pointer to this object, so the `Replies` must outlive each call
  // it is handed to. The tag is copied and may be a temporary.
  ReplyFn for_call(std::string tag) {
    return [this, tag](Result<OJson> r) {
      std::lock_guard lock(mutex);
      got.emplace_back(tag, std::move(r));
      cv.notify_all();
    };
  }
  // The condition is tested before sleeping, so replies that came earlier count too. The result is
  // false if fewer than `n` have arrived when the time is up.
  bool wait_for(size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, test::widened(std::chrono::seconds(20)), [&] { return got.size() >= n; });
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return got.size();
  }
};

TEST(CommandArgs, ReadEachArgumentByTheConventions) {
  enum class Kind { Text, OptText, U64, OptU64, U32, OptU16, Boolean, Texts, Value, OptValue };
  struct Case {
    Json payload;
    bool bytes;
    Kind kind;
    std::string key;
    std::string want;  // the value read as compact JSON ("absent" for none), or the whole error text
  };
  const std::string missing = "invalid args `id` for command `get_run`: command get_run missing required key id";
  // The rows probe the edges. A missing key, a key in another case and a payload that is no object
  // all give the same missing-key error. 18446744073709551615 is the largest u64 and passes;
  // 4294967296 and 65536 are one past the largest u32 and u16 and fail as an invalid value,
  // whereas 2.5 and even 3.0 fail as an invalid type. A bytes payload is an error even for an
  // optional argument, which would otherwise read as absent.
  const Case cases[] = {
      {{{"id", "x"}, {"extra", 1}}, false, Kind::Text, "id", "\"x\""},
      {Json::object(), false, Kind::Text, "id", missing},
      {Json::array({"x"}), false, Kind::Text, "id", missing},
      {nullptr, false, Kind::Text, "id", missing},
      {{{"run_id", "x"}}, false, Kind::Text, "id", missing},
      {{{"Id", "x"}}, false, Kind::Text, "id", missing},
      {{{"id", 5}}, false, Kind::Text, "id",
       "invalid args `id` for command `get_run`: invalid type: integer `5`, expected a string"},
      {{{"id", nullptr}}, false, Kind::Text, "id",
       "invalid args `id` for command `get_run`: invalid type: null, expected a string"},
      {{{"id", "x"}}, true, Kind::Text, "id",
       "invalid args `id` for command `get_run`: command get_run expected a value for key id but the IPC call "
       "used a bytes payload"},
      {Json::object(), true, Kind::OptText, "id",
       "invalid args `id` for command `get_run`: command get_run expected a value for key id but the IPC call "
       "used a bytes payload"},
      {{{"id", nullptr}}, false, Kind::OptText, "id", "absent"},
      {Json::array(), false, Kind::OptText, "id", "absent"},
      {{{"sinceSeq", nullptr}}, false, Kind::OptU64, "sinceSeq", "absent"},
      {{{"sinceSeq", 18446744073709551615ull}}, false, Kind::OptU64, "sinceSeq", "18446744073709551615"},
      {{{"sinceSeq", -1}}, false, Kind::OptU64, "sinceSeq",
       "invalid args `sinceSeq` for command `get_run`: invalid value: integer `-1`, expected u64"},
      {{{"sinceSeq", 2.5}}, false, Kind::OptU64, "sinceSeq",
       "invalid args `sinceSeq` for command `get_run`: invalid type: floating point `2.5`, expected u64"},
      {{{"sinceSeq", 3.0}}, false, Kind::U64, "sinceSeq",
       "invalid args `sinceSeq` for command `get_run`: invalid type: floating point `3.0`, expected u64"},
      {{{"sinceSeq", "3"}}, false, Kind::U64, "sinceSeq",
       "invalid args `sinceSeq` for command `get_run`: invalid type: string \"3\", expected u64"},
      {{{"n", 4294967296ull}}, false, Kind::U32, "n",
       "invalid args `n` for command `get_run`: invalid value: integer `4294967296`, expected u32"},
      {{{"port", 65536}}, false, Kind::OptU16, "port",
       "invalid args `port` for command `get_run`: invalid value: integer `65536`, expected u16"},
      {{{"on", "true"}}, false, Kind::Boolean, "on",
       "invalid args `on` for command `get_run`: invalid type: string \"true\", expected a boolean"},
      {{{"ids", {"a", 1}}}, false, Kind::Texts, "ids",
       "invalid args `ids` for command `get_run`: invalid type: integer `1`, expected a string"},
      {{{"patch", nullptr}}, false, Kind::Value, "patch", "null"},
      {{{"patch", {{"b", 1}, {"a", 2}}}}, false, Kind::Value, "patch", R"({"a":2,"b":1})"},
      {{{"patch", nullptr}}, false, Kind::OptValue, "patch", "absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump() + " " + c.key);
    CommandArgs args("get_run", c.payload, c.bytes);
    // Turns any reader's result into one string, so that a single comparison covers values,
    // absence and errors alike.
    auto show = [](auto r) -> std::string {
      if (!r) return r.error();
      using V = std::decay_t<decltype(*r)>;
      // An optional sits inside the result and needs a second dereference. Plain `Json` is kept
      // out of this branch, so a null read by `value` shows as "null" while the same null read by
      // `opt_value` shows as "absent".
      if constexpr (requires { r->has_value(); } && !std::is_same_v<V, Json>) {
        if (!r->has_value()) return "absent";
        return dump_compact(Json(**r));
      } else {
        return dump_compact(Json(*r));
      }
    };
    std::string got;
    switch (c.kind) {
      case Kind::Text: got = show(args.text(c.key)); break;
      case Kind::OptText: got = show(args.opt_text(c.key)); break;
      case Kind::U64: got = show(args.u64(c.key)); break;
      case Kind::OptU64: got = show(args.opt_u64(c.key)); break;
      case Kind::U32: got = show(args.u32(c.key)); break;
      case Kind::OptU16: got = show(args.opt_u16(c.key)); break;
      case Kind::Boolean: got = show(args.boolean(c.key)); break;
      case Kind::Texts: got = show(args.texts(c.key)); break;
      case Kind::Value: got = show(args.value(c.key)); break;
      case Kind::OptValue: got = show(args.opt_value(c.key)); break;
    }
    EXPECT_EQ(got, c.want);
  }
}

class Handler : public ::testing::Test {
 protected:
  // Each test starts from freshly saved defaults, so a patch made by one test cannot leak into the
  // next through the shared directory.
  void SetUp() override {
    auto path = test_data_dir() / "settings.json";
    std::filesystem::remove(path);
    ASSERT_TRUE(save_settings(default_settings()));
  }
  // `state` is built from `runtime` and `shell`, so it must stay declared after them; members are
  // destroyed in reverse, which lets it go first.
  Runtime runtime{2, 2};
  QuietShell shell;
  AppState state{runtime, shell};
};

TEST_F(Handler, UnknownNamesAreNotHandledAndGetNoReply) {
  Replies replies;
  // The near misses have a trailing space, other letter case or a dropped last letter, so a lookup
  // that trimmed, folded case or matched prefixes would fail here.
  for (const char* name : {"load_run_data", "get_user_settings ", "GET_USER_SETTINGS", "Get_user_settings",
                           "get_user_setting", ""}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
    EXPECT_FALSE(invoke_handler(state, CommandCall{name}, replies.for_call(name))) << name;
  }
  EXPECT_EQ(replies.count(), 0u);
  for (const char* name : {"get_user_settings", "update_user_settings", "get_agent_settings", "update_agent_settings"})
    EXPECT_NE(find_command(name), nullptr) << name;
}

TEST(Registry, EveryNameIsUniqueSnakeCaseWithExactlyOneBody) {
  std::set<std::string_view> seen;
  for (std::string_view name : registered_command_names()) {
    SCOPED_TRACE(name);
    // `insert` reports false in `second` when the name is already in the set.
    EXPECT_TRUE(seen.insert(name).second) << "registered twice";
    // The length bounds are inclusive. The lower one also rules out an empty name, which the
    // character check below would let through.
    EXPECT_GE(name.size(), 7u);
    EXPECT_LE(name.size(), 28u);
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string_view::npos);
    const CommandSpec* spec = find_command(name);
    ASSERT_NE(spec, nullptr);
    // The two null tests must differ. With only `at_once` set they are false and true, which
    // passes; with both or neither set they are equal, which fails.
    EXPECT_NE(spec->at_once == nullptr, spec->task == nullptr);
  }
  // The handler tests below depend on this split: the user update runs as a task, the agent update
  // at once.
  EXPECT_FALSE(find_command("update_user_settings")->at_once);
  EXPECT_TRUE(find_command("update_agent_settings")->at_once);
}

TEST_F(Handler, AtOnceCallsReplyBeforeReturningAndArgumentErrorsSkipTheBody) {
  Replies replies;
  // A true return means only that the name was found. This call lacks its argument and still
  // returns true; the failure travels in the reply.
  ASSERT_TRUE(invoke_handler(state, CommandCall{"get_agent_settings", Json::object()}, replies.for_call("a")));
  ASSERT_TRUE(invoke_handler(state, CommandCall{"update_agent_settings", {{"agent", "claude"}}}, replies.for_call("b")));
  // The last field marks the payload as bytes, and that error wins although the key is present.
  ASSERT_TRUE(invoke_handler(state, CommandCall{"get_agent_settings", {{"agent", "claude"}}, true}, replies.for_call("c")));
  // This command answers normally even when its payload is an array.
  ASSERT_TRUE(invoke_handler(state, CommandCall{"get_user_settings", Json::array({1})}, replies.for_call("d")));
  // There is no wait before this count, so it holds only if each reply was sent before
  // `invoke_handler` returned. It also makes the indices below follow the order of the calls.
  ASSERT_EQ(replies.count(), 4u);
  EXPECT_EQ(replies.got[0].second.error(),
            "invalid args `agent` for command `get_agent_settings`: command get_agent_settings missing required key "
            "agent");
  EXPECT_EQ(replies.got[1].second.error(),
            "invalid args `patch` for command `update_agent_settings`: command update_agent_settings missing "
            "required key patch");
  EXPECT_TRUE(replies.got[2].second.error().find("bytes payload") != std::string::npos);
  ASSERT_TRUE(replies.got[3].second);
  EXPECT_EQ((*replies.got[3].second)["default_agent"], "codex");
  // The failed update wrote nothing: no entry gained a patch.
  EXPECT_FALSE(load_settings().agents.at("claude").model);
}

TEST_F(Handler, SlowTaskDoesNotDelayAnAtOnceCallMadeAfterIt) {
  // Hold the settings lock so that the task's update cannot finish until released.
  std::promise<void> entered, release;
  // The holder parks inside the update callback, so its update stays open until `release` is set.
  std::thread holder([&] {
    (void)update_settings([&](AllSettings&) -> Status {
      entered.set_value();
      release.get_future().wait();
      return {};
    });
  });
  // Without this wait the task could reach the settings before the holder and finish early, and
  // the order checked below would be left to chance.
  entered.get_future().wait();

  Replies replies;
  ASSERT_TRUE(invoke_handler(state, CommandCall{"update_user_settings", {{"patch", {{"ui_zoom", 1.25}}}}},
                             replies.for_call("task")));
  ASSERT_TRUE(invoke_handler(state, CommandCall{"get_user_settings", Json::object()}, replies.for_call("at once")));
  // Only the at-once call can have replied: the task is still stuck behind the holder.
  EXPECT_EQ(replies.count(), 1u);
  // The release must come before the join, since the holder cannot return without it.
  release.set_value();
  holder.join();
  // The task replies from another thread, so its answer has to be waited for.
  ASSERT_TRUE(replies.wait_for(2));
  EXPECT_EQ(replies.got[0].first, "at once");
  EXPECT_EQ(replies.got[1].first, "task");
  ASSERT_TRUE(replies.got[1].second) << replies.got[1].second.error();
  EXPECT_EQ(dump_compact((*replies.got[1].second)["ui_zoom"]), "1.25");
  // Reading the settings again shows that the patch was saved and not merely echoed in the reply.
  EXPECT_EQ(load_settings().user.ui_zoom, std::optional<double>(1.25));
}

TEST_F(Handler, TaskArgumentErrorsArriveFromTheTask) {
  Replies replies;
  // The name is known, so the call is accepted although `patch` is missing. The task finds that
  // out later, hence the wait before the error is read.
  ASSERT_TRUE(invoke_handler(state, CommandCall{"update_user_settings", Json::object()}, replies.for_call("t")));
  ASSERT_TRUE(replies.wait_for(1));
  EXPECT_EQ(replies.got[0].second.error(),
            "invalid args `patch` for command `update_user_settings`: command update_user_settings missing required "
            "key patch");
}

}  // namespace
}  // namespace qd
