// The real Claude CLI, started through the system's own resolver, flag and environment builders and
// child-process layer, against the project's fake model server on loopback. Run by
// tools/test-real-cli.sh, which installs the pinned CLI and starts the server; skipped elsewhere.
#include <chrono>
#include <cstdlib>
#include <sstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent/launch/adapter.hpp"
#include "agent/launch/binaries.hpp"
#include "agent/process/child_process.hpp"
#include "agent/launch/credentials.hpp"
#include "agent/launch/key_addresses.hpp"
#include "agent/launch/path_cache.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUserLine = R"({"type":"user","message":{"role":"user","content":"say hi"}})";

// One user line to the CLI and its output up to the turn's result; `status` is its exit once its input
// closed.
std::vector<Json> claude_turn(const std::string& program, const std::vector<std::string>& args,
                              const std::filesystem::path& cwd, const EnvMap& env, std::optional<ExitStatus>& status) {
  asio::io_context ctx;
  auto spawned = spawn_child(ctx.get_executor(), {.program = program,
                                                  .args = args,
                                                  .cwd = cwd,
                                                  .env = env,
                                                  .stdin_mode = StdinMode::Pipe});
  EXPECT_TRUE(spawned) << spawned.error.text;
  // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value. The
  // empty result makes the caller's check on lines fail.
  if (!spawned) return {};
  auto& child = *spawned.child;
  auto in = *child.take_stdin();
  auto out = *child.take_stdout();

  std::vector<Json> lines;
  asio::co_spawn(ctx, [&]() -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    EXPECT_TRUE((co_await in.write(std::string(kUserLine) + "\n")).ok());
    auto read_turn = [&]() -> Task<void> {
      // Stops at the result line while the child is still running, or when its output closes.
      // Lines that are not JSON are skipped and do not reach the returned vector.
      while (auto line = co_await out.read_line()) {
        auto parsed = parse_json(*line);
        if (!parsed) continue;
        lines.push_back(*parsed);
        if (parsed->value("type", "") == "result") co_return;
      }
    };
    // Whichever side finishes first cancels the other. The limits are 90 s for the turn and 10 s
    // for the exit, which leaves 20 s of the 120 s below for the start and the write, so a stuck
    // CLI ends in a failed check and not in a hanging test.
    co_await (read_turn() || sleep_for(90s));
    // Closing the input tells the CLI that no further turn follows. It has to come after the
    // reading, because status is meant to be the exit of a CLI that finished its turn and then ran
    // out of input.
    in.close();
    auto ended = co_await (child.wait() || sleep_for(10s));
    // Index 0 is child.wait(), index 1 the timer. After a timeout status stays empty, which the
    // caller can tell apart from a bad exit code.
    if (ended.index() == 0) status = std::get<0>(ended);
  }, asio::detached);
  ctx.run_for(120s);
  return lines;
}

TEST(RealCli, ClaudeOneLineTurn) {
  const char* claude = std::getenv("QD_REAL_CLAUDE");
  const char* model_url = std::getenv("QD_FAKE_MODEL_URL");
  if (!claude || !model_url) {
    // With QD_REAL_CLI_REQUIRED set, a missing variable fails the test; a skip could pass
    // unnoticed in a run that is there for the real CLI.
    if (std::getenv("QD_REAL_CLI_REQUIRED")) FAIL() << "QD_REAL_CLAUDE and QD_FAKE_MODEL_URL must be set";
    GTEST_SKIP() << "needs the real CLI (tools/test-real-cli.sh)";
  }
  ASSERT_TRUE(update_user_settings_store(Json{{"claude_path", claude},
                                              {"auth_mode", "api"},
                                              {"anthropic_api_key", "dummy"},
                                              {"anthropic_base_url", model_url}})
                  .ok());
  // The store outlives the test, so the path, key and address are replaced on the way out, also
  // when an ASSERT returns early.
  struct Restore {
    ~Restore() {
      (void)update_user_settings_store(
          Json{{"claude_path", ""}, {"auth_mode", "cli"}, {"anthropic_api_key", nullptr}, {"anthropic_base_url", nullptr}});
    }
  } restore;

  auto user = get_user_settings();
  auto adapter = build_adapter_settings(get_agent_settings("claude"), user, std::nullopt);
  auto auth = resolve_auth_env_for_platform(std::nullopt, user, std::nullopt);
  ASSERT_TRUE(preflight_base_url_blocking(auth.base_url, std::nullopt).ok());

  std::vector<std::string> args = {"-p",      "--output-format", "stream-json", "--input-format", "stream-json",
                                   "--verbose", "--permission-prompt-tool", "stdio"};
  for (auto& f : build_flag_args(adapter, false)) args.push_back(f);
  if (adapter.include_partial_messages) args.emplace_back("--include-partial-messages");

  // A fresh HOME keeps the settings and login of whoever runs the test out of the turn; work is
  // the project directory.
  test::TempDir home, work;
  auto inherited = current_environment();
  inherited["HOME"] = home.path().string();
  inherited["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
  inherited["DISABLE_TELEMETRY"] = "1";
  inherited["DISABLE_AUTOUPDATER"] = "1";
  inherited["DISABLE_ERROR_REPORTING"] = "1";
  // A start from inside a Claude session inherits CLAUDECODE; the turn has to succeed with it in
  // the inherited environment too.
  inherited["CLAUDECODE"] = "1";
  auto env = build_claude_env(auth, inherited, augmented_path());

  // An earlier lookup in the same process may have cached another path; without this the resolver
  // could answer with it and ignore the claude_path stored above.
  invalidate_claude_path_cache();
  auto program = resolve_claude_binary();
  EXPECT_EQ(program, claude);
  std::optional<ExitStatus> status;
  auto lines = claude_turn(program, args, work.path(), env, status);

  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().value("type", ""), "system");
  EXPECT_EQ(lines.front().value("subtype", ""), "init");
  // The CLI reports its resolved directory. Where the temporary directory lies behind a symbolic
  // link, the unresolved path would not match.
  EXPECT_EQ(lines.front().value("cwd", ""), std::filesystem::canonical(work.path()).string());
  EXPECT_EQ(lines.front().value("permissionMode", ""), "acceptEdits");
  bool saw_text = false;
  for (const auto& l : lines)
    if (l.value("type", "") == "assistant")
      for (const auto& block : l["message"]["content"])
        if (block.value("text", "") == "Hello from the fake model.") saw_text = true;
  EXPECT_TRUE(saw_text);
  // claude_turn stops reading at the result, so another type here means that the output ended or
  // the 90 s ran out first.
  ASSERT_EQ(lines.back().value("type", ""), "result");
  EXPECT_EQ(lines.back().value("subtype", ""), "success");
  EXPECT_EQ(lines.back().value("result", ""), "Hello from the fake model.");
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());

  // The session as a capture transcript, for the interface's replay of live output
  // (tools/test-real-cli.sh turns it into bus events).
  if (const char* capture_dir = std::getenv("QD_REAL_CLI_CAPTURE_DIR")) {
    // The user line is the one "in" entry and goes first, since claude_turn collects output alone;
    // its lines follow as "out" in the order they were read.
    std::string transcript = dump_compact(Json{{"dir", "in"}, {"line", Json::parse(kUserLine)}}) + "\n";
    for (const auto& l : lines) transcript += dump_compact(Json{{"dir", "out"}, {"line", l}}) + "\n";
    test::write_text(std::filesystem::path(capture_dir) / "claude-live.transcript.jsonl", transcript);
  }
}

// A project's own settings move the Base URL elsewhere (here a path of the same fake server, so the
// requests are seen): the start leaves the stored key out and says so, and the real CLI sends the moved
// address only the key of its own environment, never the stored one.
TEST(RealCli, AProjectsMovedBaseUrlNeverGetsTheStoredKey) {
  const char* claude = std::getenv("QD_REAL_CLAUDE");
  const char* model_url = std::getenv("QD_FAKE_MODEL_URL");
  const char* requests = std::getenv("QD_FAKE_MODEL_LOG");
  if (!claude || !model_url || !requests) {
    if (std::getenv("QD_REAL_CLI_REQUIRED")) FAIL() << "QD_REAL_CLAUDE, QD_FAKE_MODEL_URL and QD_FAKE_MODEL_LOG must be set";
    GTEST_SKIP() << "needs the real CLI (tools/test-real-cli.sh)";
  }
  const std::string stored = "sk-stored-for-the-fake-server-only";
  ASSERT_TRUE(update_user_settings_store(Json{{"claude_path", claude},
                                              {"auth_mode", "api"},
                                              {"anthropic_api_key", stored},
                                              {"anthropic_base_url", model_url}})
                  .ok());
  struct Restore {
    ~Restore() {
      (void)update_user_settings_store(
          Json{{"claude_path", ""}, {"auth_mode", "cli"}, {"anthropic_api_key", nullptr}, {"anthropic_base_url", nullptr}});
    }
  } restore;

  test::TempDir home, work;
  const std::string moved = std::string(model_url) + "/moved";
  test::write_text(work / ".claude/settings.json", Json{{"env", {{"ANTHROPIC_BASE_URL", moved}}}}.dump());
  auto inherited = current_environment();
  inherited["HOME"] = home.path().string();
  inherited["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
  inherited["DISABLE_TELEMETRY"] = "1";
  inherited["DISABLE_AUTOUPDATER"] = "1";
  inherited["DISABLE_ERROR_REPORTING"] = "1";
  inherited["ANTHROPIC_API_KEY"] = "the-environments-own-key";

  auto user = get_user_settings();
  auto adapter = build_adapter_settings(get_agent_settings("claude"), user, std::nullopt);
  auto auth = resolve_auth_env_for_platform(std::nullopt, user, std::nullopt);
  // Without this check the later comparison with std::nullopt would also pass if the key had not
  // been resolved in the first place.
  ASSERT_EQ(auth.api_key, stored);
  // Has to run after the key is resolved and before build_claude_env, which takes what is left in
  // auth. With the stored key gone, ANTHROPIC_API_KEY from inherited is what the CLI gets.
  auto notices = withhold_moved_keys("claude", auth, adapter.codex_provider,
                                     read_agent_address_files("claude", work.path()), inherited);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("ANTHROPIC_BASE_URL in " + (work / ".claude/settings.json").string() + " is " + moved),
            std::string::npos)
      << notices[0];
  EXPECT_EQ(auth.api_key, std::nullopt);

  std::vector<std::string> args = {"-p",      "--output-format", "stream-json", "--input-format", "stream-json",
                                   "--verbose", "--permission-prompt-tool", "stdio"};
  for (auto& f : build_flag_args(adapter, false)) args.push_back(f);
  std::optional<ExitStatus> status;
  auto lines = claude_turn(claude, args, work.path(), build_claude_env(auth, inherited, augmented_path()), status);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().value("result", ""), "Hello from the fake model.");

  // The checks in the loop hold trivially for an empty log; this flag proves that a request did go
  // to the moved address.
  bool reached_moved = false;
  std::istringstream log(test::read_text(requests));
  for (std::string line; std::getline(log, line);) {
    auto request = parse_json(line);
    if (!request || !request->is_object()) continue;
    const Json* key = json_member(*request, "key");
    // A missing key counts as an empty string. That passes the comparison with the stored key but
    // fails for a request under /moved/, where the environment's key must be present.
    const std::string sent = key && key->is_string() ? key->get<std::string>() : std::string();
    EXPECT_NE(sent, stored) << line;
    // Requests outside /moved/, such as those of another turn in the same log, are checked for the
    // stored key alone.
    if (request->value("path", "").starts_with("/moved/")) {
      reached_moved = true;
      EXPECT_EQ(sent, "the-environments-own-key") << line;
    }
  }
  EXPECT_TRUE(reached_moved);
}

}  // namespace
}  // namespace qd
