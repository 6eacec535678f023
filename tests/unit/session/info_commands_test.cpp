// The model and CLI information commands: the Codex list from a short-lived fake app server (cached,
// forced, failed into the fallback list) and the Claude information with the configured model.
#include "agent/codex/codex_models.hpp"
#include "agent/launch/cli_info.hpp"
#include "commands/registry.hpp"
#include "session_harness.hpp"
#include "storage/dirs.hpp"
#include "util/clock.hpp"

namespace qd::test {
namespace {

using namespace std::chrono_literals;

class InfoCommands : public SessionTest {
 protected:
  Json models(bool force = false) {
    auto list = finish(get_codex_models(rt, cache, force), 20s);
    if (!list) return Json("no answer");
    return Json::parse(dump_compact(codex_model_list_to_json(*list)));
  }
  static Json fallback() { return Json::parse(dump_compact(codex_model_list_to_json(fallback_codex_models()))); }
  void serve_models(Json reply) {
    scenario({Json{{"read", 2}},
              Json{{"print", {{"id", 1}, {"result", {{"userAgent", "vq"}}}}}},
              Json{{"print", {{"method", "configWarning"}, {"params", {{"summary", "x"}}}}}},
              Json{{"print", "not json"}},
              Json{{"print", std::move(reply)}},
              Json{{"drain", true}}});
  }
  CodexInfoCache cache;
  TempDir scratch;
};

TEST_F(InfoCommands, CodexModelsComeFromTheAppServerAndAreCached) {
  Json data = Json::array(
      {Json{{"model", "gpt-5.5"}, {"displayName", "GPT-5.5"}, {"description", "Frontier"},
            {"supportedReasoningEfforts", {{{"reasoningEffort", "low"}}, {{"reasoningEffort", "high"}}, 7}},
            {"isDefault", true}},
       Json{{"id", "mini"}, {"supportedReasoningEfforts", Json::array()}},
       Json{{"model", "secret"}, {"hidden", true}},
       Json{{"model", ""}}, Json("junk")});
  serve_models(Json{{"id", 2}, {"result", {{"data", data}}}});
  Json expected = {{"models",
                    {{{"value", "gpt-5.5"}, {"displayName", "GPT-5.5"}, {"description", "Frontier"},
                      {"supportsEffort", true}, {"supportedEffortLevels", {"low", "high"}}},
                     {{"value", "mini"}, {"displayName", "mini"}, {"description", ""}, {"supportsEffort", false}}}},
                   {"defaultModel", "gpt-5.5"}};
  EXPECT_EQ(models(), expected);
  EXPECT_EQ(models(), expected);
  EXPECT_EQ(agents().starts().size(), 1u);
  EXPECT_EQ(models(true), expected);
  EXPECT_EQ(agents().starts().size(), 2u);

  auto lines = agents().stdin_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], (Json{{"id", 1}, {"jsonrpc", "2.0"}, {"method", "initialize"},
                            {"params", {{"clientInfo", {{"name", "da-deva"}, {"title", "Vq Ziva"}, {"version", "0.2.9"}}}}}}));
  EXPECT_EQ(lines[1], (Json{{"id", 2}, {"jsonrpc", "2.0"}, {"method", "model/list"}, {"params", Json::object()}}));
  std::vector<std::string> argv = agents().starts()[0]["argv"];
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), std::vector<std::string>{"app-server"});
}

TEST_F(InfoCommands, EveryFailedListingGivesTheFallbackAndCachesNothing) {
  qd::test::set_test_time_scale(0.01);
  const std::vector<std::vector<Json>> scenarios = {
      {Json{{"read", 2}}, Json{{"print", {{"id", 2}, {"error", {{"code", -1}}}}}}, Json{{"drain", true}}},
      {Json{{"read", 2}}, Json{{"print", {{"id", 2}, {"result", {{"models", Json::array()}}}}}}},
      {Json{{"read", 2}}, Json{{"print", {{"method", "note"}}}}, Json{{"exit", 0}}},
      {Json{{"read", 2}}, Json{{"hang", true}}},
  };
  for (const auto& steps : scenarios) {
    scenario(steps);
    EXPECT_EQ(models(), fallback()) << dump_compact(Json(steps));
  }
  EXPECT_FALSE(cache.entry.has_value());
  // The hung server was killed at the deadline.
  ASSERT_EQ(agents().starts().size(), scenarios.size());
  int pid = agents().starts().back()["pid"];
  EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }, 5s));

  auto fetched = finish(fetch_codex_models(rt));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->error.code, "timeout");
  EXPECT_EQ(fetched->error.message, "Timed out after 45s waiting for codex app-server");

  ASSERT_TRUE(update_user_settings_store(Json{{"agent_binary_path", (scratch.path() / "no-such-vq").string()}}).ok());
  auto missing = finish(fetch_codex_models(rt));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->error.code, "cli_not_found");
  EXPECT_EQ(models(), fallback());
}

TEST_F(InfoCommands, CodexListingErrorsCarryTheirCodeAndMessage) {
  struct Case {
    std::vector<Json> steps;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{Json{{"read", 2}}, Json{{"print", {{"id", 2}, {"error", {{"code", -1}}}}}}},
       "model/list error: unknown JSON-RPC error"},
      {{Json{{"read", 2}}, Json{{"print", {{"id", 2}, {"error", {{"message", "nope"}}}}}}}, "model/list error: nope"},
      {{Json{{"read", 2}}, Json{{"print", {{"id", 2}, {"result", Json::object()}}}}},
       "model/list response missing result.data"},
      {{Json{{"read", 2}}, Json{{"print", {{"method", "a"}}}}, Json{{"print", ""}}, Json{{"print", {{"id", 1}}}}},
       "EOF after 3 lines without model/list response"},
  };
  for (const auto& c : cases) {
    scenario(c.steps);
    auto fetched = finish(fetch_codex_models(rt));
    ASSERT_TRUE(fetched);
    EXPECT_FALSE(fetched->list.has_value());
    EXPECT_EQ(fetched->error.code, "protocol_error");
    EXPECT_EQ(fetched->error.message, c.message);
  }
}

TEST_F(InfoCommands, ClaudeInformationReadsTheConfiguredModel) {
  auto settings = *home_dir() / ".claude" / "settings.json";
  std::filesystem::create_directories(settings.parent_path());
  for (const auto& [text, expected] : std::vector<std::pair<std::string, Json>>{
           {R"({"model":"opus"})", Json("opus")}, {R"({"model":""})", Json()}, {R"({"model":5})", Json()},
           {"not json", Json()}}) {
    write_text(settings, text);
    Json info = Json::parse(dump_compact(cli_info_to_json(get_cli_info(true))));
    EXPECT_EQ(info.contains("current_model") ? info["current_model"] : Json(), expected) << text;
  }
  std::filesystem::remove(settings);
  OJson info = cli_info_to_json(build_static_cli_info());
  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"models", "commands", "available_output_styles", "account", "fetched_at"}));
  ASSERT_EQ(info["models"].size(), 6u);
  EXPECT_EQ(dump_compact(info["models"][0]),
            R"j({"value":"default","displayName":"Default (recommended)","description":"Account runtime default",)j"
            R"j("supportsEffort":true,"supportedEffortLevels":["low","medium","high","xhigh","max"],)j"
            R"j("supportsAdaptiveThinking":true})j");
  EXPECT_EQ(dump_compact(info["models"][5]),
            R"j({"value":"haiku","displayName":"Haiku","description":"Haiku 4.5","supportsEffort":false,)j"
            R"j("supportsAdaptiveThinking":false})j");
  EXPECT_TRUE(info["account"].is_null());
  EXPECT_EQ(info["fetched_at"].get<std::string>().size(), 24u);
}

}  // namespace
}  // namespace qd::test
