// The Claude tool's API key and the authentication replies: where a key is found, what a reply shows of
// it, and how the login probe reads the tool.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "commands/onboarding.hpp"
#include "isolated_home.hpp"
#include "storage/cli_config.hpp"
#include "storage/settings.hpp"
#include "test_support.hpp"
#include "util/clock.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class T>
T run_onboarding_task(Task<T> task) {
  asio::io_context ctx;
  auto fut = asio::co_spawn(ctx, std::move(task), asio::use_future);
  ctx.run_for(30s);
  if (fut.wait_for(0s) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
  return fut.get();
}

fs::path script(const fs::path& path, const std::string& body) {
  test::write_text(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms(0755));
  return path;
}

class OnboardingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    fs::remove_all(home / ".claude", ec);
    for (const char* f : {".zshrc", ".zprofile", ".bashrc", ".bash_profile", ".profile"}) fs::remove(home / f, ec);
    ::unsetenv("ANTHROPIC_API_KEY");
    ::unsetenv("ANTHROPIC_AUTH_TOKEN");
  }
  void TearDown() override { SetUp(); }
  const fs::path& home = test::isolated_home();
};

TEST_F(OnboardingTest, StoringAndRemovingTheKey) {
  EXPECT_EQ(run_onboarding_task(cmd::set_cli_api_key(" \t ")).error(), "API key cannot be empty");
  EXPECT_FALSE(fs::exists(home / ".claude/settings.json"));
  test::LogCapture log;
  ASSERT_TRUE(run_onboarding_task(cmd::set_cli_api_key("  sk-ant-abcdef  ")));
  EXPECT_EQ(load_cli_config(), (Json{{"apiKey", "sk-ant-abcdef"}}));
  EXPECT_EQ(test::file_mode(home / ".claude/settings.json"), 0600u);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("abcdef"), std::string::npos) << line;
  ASSERT_TRUE(run_onboarding_task(cmd::remove_cli_api_key()));
  EXPECT_EQ(load_cli_config(), Json::object());
  ASSERT_TRUE(run_onboarding_task(cmd::remove_cli_api_key()));
  test::write_text(home / ".claude/settings.json", "{bad");
  EXPECT_EQ(run_onboarding_task(cmd::set_cli_api_key("k")).error().rfind("JSON parse error in ", 0), 0u);
}

TEST_F(OnboardingTest, KeySourcesInOrder) {
  using Found = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(find_cli_api_key(Json::object()), Found{});
  test::write_text(home / ".bashrc",
                   "# export ANTHROPIC_API_KEY=commented\n"
                   "export  ANTHROPIC_API_KEY=two-spaces\n"
                   "ANTHROPIC_API_KEY=\n"
                   "export ANTHROPIC_API_KEY=\"from-bashrc\"\n");
  test::write_text(home / ".profile", "export ANTHROPIC_AUTH_TOKEN=from-profile\n");
  EXPECT_EQ(find_cli_api_key(Json::object()), Found({"from-bashrc", "shell_config:" + (home / ".bashrc").string()}));
  ::setenv("ANTHROPIC_AUTH_TOKEN", "from-env-token", 1);
  EXPECT_EQ(find_cli_api_key(Json::object()), Found({"from-env-token", "env"}));
  ::setenv("ANTHROPIC_API_KEY", "  ", 1);
  EXPECT_EQ(find_cli_api_key(Json::object()), Found({"from-env-token", "env"}));
  EXPECT_EQ(find_cli_api_key(Json{{"apiKey", " stored "}}), Found({" stored ", "settings"}));
  EXPECT_EQ(find_cli_api_key(Json{{"apiKey", "  "}}), Found({"from-env-token", "env"}));
  EXPECT_EQ(find_cli_api_key(Json{{"apiKey", 5}}), Found({"from-env-token", "env"}));
}

TEST_F(OnboardingTest, AHintNeverShowsAWholeShortKey) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "***"},
      {"abcd", "***"},
      {"abcde", "...bcde"},
      {"sk-ant-xyzé€", "...yzé€"},
      {"€€", "***"},  // six bytes, but "..." and four characters would be the whole key
  };
  for (const auto& [key, hint] : cases) EXPECT_EQ(api_key_hint(key), hint) << key;
}

TEST_F(OnboardingTest, LoginProbe) {
  test::TempDir bin;
  struct Case {
    const char* name;
    std::string body;
    bool logged_in;
    std::optional<std::string> account;
  };
  const Case cases[] = {
      {"account", R"(test "$1 $2" = "auth status" || exit 3; echo '{"loggedIn":true,"email":"dev@example.com"}')", true,
       "dev@example.com"},
      {"no JSON", "echo 'Logged in.'", true, std::nullopt},
      {"email of another kind", R"(echo '{"email":5}')", true, std::nullopt},
      {"non-zero exit", R"(echo '{"email":"x@y"}'; exit 1)", false, std::nullopt},
      {"hangs past the limit", "exec sleep 30", false, std::nullopt},
  };
  qd::test::set_test_time_scale(0.05);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto program = script(bin / "claude", c.body);
    auto started = std::chrono::steady_clock::now();
    auto login = run_onboarding_task(claude_auth_status_of(program.string()));
    EXPECT_EQ(login.logged_in, c.logged_in);
    EXPECT_EQ(login.account, c.account);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
  set_time_scale(1.0);
  EXPECT_FALSE(run_onboarding_task(claude_auth_status_of((bin / "missing").string())).logged_in);
}

TEST_F(OnboardingTest, StatusAndOverviewReplies) {
  test::TempDir bin;
  auto claude = script(bin / "claude", R"(echo '{"email":"dev@example.com"}')");
  auto set = [](const Json& patch) { ASSERT_TRUE(update_user_settings_store(patch)); };
  set({{"claude_path", claude.string()}, {"auth_mode", "cli"}, {"active_platform_id", nullptr},
       {"anthropic_api_key", nullptr}, {"platform_credentials", Json::array()}});

  EXPECT_EQ(dump_compact(run_onboarding_task(cmd::check_auth_status())),
            R"({"has_oauth":true,"has_api_key":false,"oauth_account":"dev@example.com"})");
  EXPECT_EQ(dump_compact(run_onboarding_task(cmd::get_auth_overview())),
            R"({"auth_mode":"cli","cli_login_available":true,"cli_login_account":"dev@example.com",)"
            R"("cli_has_api_key":false,"app_has_credentials":false})");

  test::write_text(home / ".claude/settings.json", R"({"apiKey":"sk-ant-0123456789"})");
  set({{"active_platform_id", "bedrock"}});
  EXPECT_EQ(dump_compact(run_onboarding_task(cmd::get_auth_overview())),
            R"({"auth_mode":"cli","cli_login_available":true,"cli_login_account":"dev@example.com",)"
            R"("cli_has_api_key":true,"cli_api_key_hint":"...6789","cli_api_key_source":"settings",)"
            R"("app_has_credentials":true,"app_platform_id":"bedrock","app_platform_name":"bedrock"})");
  set({{"active_platform_id", "kimi"},
       {"platform_credentials", Json::array({{{"platform_id", "kimi"}, {"name", ""}, {"api_key", "k"}}})}});
  auto overview = run_onboarding_task(cmd::get_auth_overview());
  EXPECT_EQ(overview["app_has_credentials"], true);
  EXPECT_EQ(overview["app_platform_name"], "Kimi (Moonshot)");
  set({{"platform_credentials", Json::array({{{"platform_id", "kimi"}, {"name", "Work"}, {"api_key", ""}}})}});
  overview = run_onboarding_task(cmd::get_auth_overview());
  EXPECT_EQ(overview["app_has_credentials"], false);
  EXPECT_EQ(overview["app_platform_name"], "Work");

  script(bin / "claude", "exit 1");
  fs::remove(home / ".claude/settings.json");
  set({{"anthropic_api_key", "app-key"}});
  EXPECT_EQ(dump_compact(run_onboarding_task(cmd::check_auth_status())), R"({"has_oauth":false,"has_api_key":true})");
  set({{"anthropic_api_key", nullptr}, {"active_platform_id", nullptr}, {"platform_credentials", Json::array()}});
  EXPECT_EQ(dump_compact(run_onboarding_task(cmd::check_auth_status())), R"({"has_oauth":false,"has_api_key":false})");
}

}  // namespace
}  // namespace qd
