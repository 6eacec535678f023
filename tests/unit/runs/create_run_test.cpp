/*
 * Checks which values a new run takes from the saved settings and which from its arguments. Each
 * test switches to the test home, saves a settings document and then calls create_run, which has
 * to find those settings on its own. The settings must therefore be saved before the run is
 * created. The table test also reads the record back, so the returned run and the stored one are
 * held to the same values.
 */
#include <gtest/gtest.h>

#include "runs_test_home.hpp"
#include "storage/provider_presets.hpp"
#include "storage/runs.hpp"
#include "storage/settings.hpp"
#include "util/random.hpp"

namespace qd {
namespace {

PlatformCredential credential(std::string platform_id, std::string base_url) {
  PlatformCredential c;
  c.platform_id = std::move(platform_id);
  c.base_url = std::move(base_url);
  return c;
}

// A built-in provider whose preset carries a base URL.
std::pair<std::string, std::string> preset_with_base_url() {
  // Takes the first preset that has a URL, so the test names no provider itself. With none, the
  // pair is empty and the caller's assertion stops the test.
  for (auto id : builtin_platform_ids())
    if (auto p = platform_preset_defaults(id); p && p->base_url) return {std::string(id), *p->base_url};
  return {};
}

TEST(CreateRun, PlatformAndDefaultsComeFromTheSettings) {
  test::runs_test_home();
  auto [preset_id, preset_url] = preset_with_base_url();
  ASSERT_FALSE(preset_id.empty());
  struct Case {
    const char* what;
    std::string agent;
    std::optional<std::string> platform_arg;
    std::function<void(AllSettings&)> settings;
    std::optional<std::string> platform_id;
    std::optional<std::string> base_url;
  };
  // For codex the platform argument has no say: "ignored" still gives "codex", or the configured
  // provider's id. For claude the argument or the active platform names the platform, and the URL
  // is looked up from there.
  const Case cases[] = {
      {"codex without provider", "codex", "ignored", [](AllSettings&) {}, "codex", std::nullopt},
      {"codex with provider", "codex", std::nullopt,
       [](AllSettings& s) {
         s.user.codex_provider = CodexProviderCredential{};
         s.user.codex_provider->id = "my-proxy";
       }, "my-proxy",
       std::nullopt},
      {"claude without platform", "claude", std::nullopt,
       [](AllSettings& s) { s.user.anthropic_base_url = "https://base.test"; }, std::nullopt, "https://base.test"},
      {"first credential wins, empty url falls to the preset", "claude", preset_id,
       [&](AllSettings& s) {
         s.user.platform_credentials = {credential(preset_id, ""), credential(preset_id, "https://2nd.test")};
       },
       preset_id, preset_url},
      {"credential url", "claude", std::nullopt,
       [](AllSettings& s) {
         s.user.active_platform_id = "custom-x";
         s.user.platform_credentials = {credential("custom-x", "https://c.test")};
       },
       "custom-x", "https://c.test"},
      {"unknown platform falls to anthropic_base_url", "claude", "custom-y",
       [](AllSettings& s) { s.user.anthropic_base_url = "https://base.test"; }, "custom-y", "https://base.test"},
  };
  for (const auto& c : cases) {
    // Starting from the defaults keeps one case's credentials out of the next.
    auto doc = default_settings();
    doc.user.auth_mode = "api_key";
    c.settings(doc);
    ASSERT_TRUE(save_settings(doc));
    auto id = uuid_v4();
    auto made = create_run(id, "do it", "/w", c.agent, "m1", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                           c.platform_arg);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->platform_id, c.platform_id) << c.what;
    EXPECT_EQ(made->platform_base_url, c.base_url) << c.what;
    // A codex run starts its count at 0, while other agents have no count at all.
    EXPECT_EQ(made->codex_process_seq, c.agent == "codex" ? std::optional<uint32_t>(0) : std::nullopt) << c.what;
    auto stored = read_run_meta(id);
    ASSERT_TRUE(stored) << c.what;
    EXPECT_EQ(stored->status, RunStatus::Pending);
    EXPECT_EQ(stored->auth_mode, "api_key");
    EXPECT_EQ(stored->model, "m1");
    EXPECT_FALSE(stored->source);
    EXPECT_FALSE(stored->execution_path);
    // Comparing the serialized text covers the members not checked by name above.
    EXPECT_EQ(serialize_run_meta(*stored), serialize_run_meta(*made));
  }
}

TEST(CreateRun, NoSessionPersistenceFromTheAgentSettings) {
  test::runs_test_home();
  auto doc = default_settings();
  doc.agents["claude"] = default_agent_settings("claude");
  // Set for claude alone, so the codex run below shows that the flag is looked up by agent.
  doc.agents["claude"].no_session_persistence = true;
  ASSERT_TRUE(save_settings(doc));
  auto a = create_run(uuid_v4(), "p", "/w", "claude", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                      std::nullopt, std::nullopt);
  auto b = create_run(uuid_v4(), "p", "/w", "codex", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                      std::nullopt, std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->no_session_persistence);
  EXPECT_FALSE(b->no_session_persistence);
}

}  // namespace
}  // namespace qd
