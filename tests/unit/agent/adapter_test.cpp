#include "agent/launch/adapter.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace qd {
namespace {

using Args = std::vector<std::string>;

AgentSettings agent_named(const char* name) {
  AgentSettings a;
  a.agent = name;
  return a;
}

TEST(Adapter, NormalizePermissionMode) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"ask", "default"},
               {"default", "default"},
               {"auto", "auto"},
               {"plan", "plan"},
               {"dontAsk", "dontAsk"},
               {"dont_ask", "dontAsk"},
               {"acceptEdits", "acceptEdits"},
               {"auto_read", "acceptEdits"},
               {"delegate", "acceptEdits"},
               {"bypassPermissions", "bypassPermissions"},
               {"auto_all", "bypassPermissions"}};
  test::LogCapture logs;
  for (const auto& c : cases) EXPECT_EQ(normalize_permission_mode(c.in), c.out) << c.in;
  EXPECT_FALSE(logs.contains("unknown permission_mode"));
  EXPECT_EQ(normalize_permission_mode("Plan"), "Plan");
  EXPECT_TRUE(logs.contains("[adapter] unknown permission_mode 'Plan', passing through to CLI"));
}

TEST(Adapter, MergeOfAgentUserAndRunSettings) {
  UserSettings user;
  user.default_model = "user-default";
  user.permission_mode = "auto_all";
  user.allowed_tools = {"Bash"};
  user.max_budget_usd = 9.0;
  user.fallback_model = "user-fallback";
  user.codex_provider = CodexProviderCredential{"fake", "Fake", "http://x", "FAKE_KEY", "responses", "", "k"};

  struct Case {
    const char* name;
    AgentSettings agent;
    std::optional<std::string> run_model;
    std::optional<std::string> model, perm;
    Args allowed;
    std::optional<double> budget;
  };
  auto agent = [](auto edit) {
    AgentSettings a = agent_named("claude");
    edit(a);
    return a;
  };
  Case cases[] = {
      {"user values when the agent has none", agent([](auto&) {}), std::nullopt, "user-default", "bypassPermissions",
       {"Bash"}, 9.0},
      {"empty run model falls through to the user default", agent([](auto&) {}), "", "user-default",
       "bypassPermissions", {"Bash"}, 9.0},
      {"run model wins", agent([](auto& a) { a.model = "agent-model"; }), "run-model", "run-model",
       "bypassPermissions", {"Bash"}, 9.0},
      {"agent model set even when empty", agent([](auto& a) { a.model = ""; }), std::nullopt, "", "bypassPermissions",
       {"Bash"}, 9.0},
      {"a set mode wins over the plan flag",
       agent([](auto& a) {
         a.plan_mode = true;
         a.permission_mode = "acceptEdits";
       }),
       std::nullopt, "user-default", "acceptEdits", {"Bash"}, 9.0},
      {"plan flag", agent([](auto& a) { a.plan_mode = true; }), std::nullopt, "user-default", "plan", {"Bash"}, 9.0},
      {"empty agent mode uses the user's",
       agent([](auto& a) {
         a.permission_mode = "";
         a.allowed_tools = {"Read"};
         a.max_budget_usd = 1.5;
       }),
       std::nullopt, "user-default", "bypassPermissions", {"Read"}, 1.5},
  };
  for (const auto& c : cases) {
    auto s = build_adapter_settings(c.agent, user, c.run_model);
    EXPECT_EQ(s.model, c.model) << c.name;
    EXPECT_EQ(s.permission_mode, c.perm) << c.name;
    EXPECT_EQ(s.allowed_tools, c.allowed) << c.name;
    EXPECT_EQ(s.max_budget_usd, c.budget) << c.name;
    EXPECT_EQ(s.fallback_model, "user-fallback") << c.name;
    EXPECT_TRUE(s.include_partial_messages) << c.name;
    EXPECT_FALSE(s.codex_provider.has_value()) << c.name;
  }

  UserSettings no_mode;
  no_mode.permission_mode = "";
  EXPECT_EQ(build_adapter_settings(agent_named("claude"), no_mode, std::nullopt).permission_mode, std::nullopt);

  auto codex = agent_named("codex");
  codex.json_schema = Json{{"type", "object"}, {"a", 1}};
  codex.include_partial_messages = false;
  codex.profile = "";
  auto cs = build_adapter_settings(codex, user, std::nullopt);
  ASSERT_TRUE(cs.codex_provider.has_value());
  EXPECT_EQ(cs.codex_provider->api_key, "k");
  EXPECT_EQ(cs.json_schema, R"({"a":1,"type":"object"})");
  EXPECT_FALSE(cs.include_partial_messages);
  EXPECT_EQ(cs.profile, std::nullopt);

  test::LogCapture logs;
  auto both = agent_named("claude");
  both.system_prompt = "secret system text";
  both.append_system_prompt = "more";
  auto bs = build_adapter_settings(both, user, std::nullopt);
  EXPECT_TRUE(logs.contains("[adapter] both system_prompt and append_system_prompt are set; system_prompt takes "
                            "priority"));
  EXPECT_TRUE(logs.contains("sys_prompt=18chars, append_sys=4chars"));
  EXPECT_FALSE(logs.contains("secret system text"));
  auto flags = build_flag_args(bs, false);
  EXPECT_NE(std::find(flags.begin(), flags.end(), "--system-prompt=secret system text"), flags.end());
  EXPECT_EQ(std::find(flags.begin(), flags.end(), "--append-system-prompt=more"), flags.end());
}

TEST(Adapter, FlagArgs) {
  AdapterSettings example;
  example.allowed_tools = {"Read", "ExitPlanMode"};
  example.permission_mode = "bypassPermissions";
  example.cli_debug = "";
  example.max_budget_usd = 2.5;
  test::LogCapture logs;
  EXPECT_EQ(build_flag_args(example, true),
            (Args{"--allowedTools=Read", "--permission-mode=bypassPermissions", "--debug", "--max-budget-usd=2.5"}));
  EXPECT_TRUE(logs.contains("[adapter] filtered 'ExitPlanMode' from --allowedTools (requires per-use approval)"));

  AdapterSettings only_plan_tool;
  only_plan_tool.allowed_tools = {"EnterPlanMode"};
  EXPECT_EQ(build_flag_args(only_plan_tool, false), Args{});

  AdapterSettings all;
  all.model = "m";
  all.allowed_tools = {"Read", "Bash(git *)"};
  all.disallowed_tools = {"Write", "Edit"};
  all.permission_mode = "plan";
  all.append_system_prompt = " keep spaces ";
  all.tool_set = "default";
  all.add_dirs = {"/a", "/b c"};
  all.cli_debug = "api";
  all.no_session_persistence = true;
  all.max_budget_usd = 5.0;
  all.fallback_model = "fb";
  all.max_turns = 7;
  all.effort = "high";
  all.betas = {"b1", "b2"};
  all.agents_json = R"({"x":{}})";
  all.json_schema = R"({"type":"object"})";
  Args want = {"--model=m", "--allowedTools=Read,Bash(git *)", "--disallowed-tools=Write,Edit",
               "--permission-mode=plan", "--append-system-prompt= keep spaces ", "--tools=default", "--add-dir=/a",
               "--add-dir=/b c", "--debug=api", "--no-session-persistence", "--max-budget-usd=5",
               "--fallback-model=fb", "--max-turns=7", "--effort=high", "--betas=b1,b2", R"(--agents={"x":{}})"};
  EXPECT_EQ(build_flag_args(all, false), want);
  want.push_back(R"(--json-schema={"type":"object"})");
  EXPECT_EQ(build_flag_args(all, true), want);

  AdapterSettings empties;
  empties.model = "";
  empties.effort = "";
  empties.agents_json = "";
  EXPECT_EQ(build_flag_args(empties, true), Args{});
}

TEST(Adapter, BudgetText) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {{5.0, "5"}, {2.5, "2.5"}, {0.1, "0.1"}, {1e20, "100000000000000000000"}, {0.000125, "0.000125"},
               {10.25, "10.25"}};
  for (const auto& c : cases) EXPECT_EQ(format_budget(c.in), c.out) << c.in;
}

TEST(Adapter, CodexPolicyAndSandbox) {
  struct Case {
    std::optional<std::string> mode;
    const char* policy;
    const char* sandbox;
  } cases[] = {{std::nullopt, "on-request", "workspace-write"},
               {"default", "on-request", "workspace-write"},
               {"acceptEdits", "on-request", "workspace-write"},
               {"plan", "on-request", "read-only"},
               {"Plan", "on-request", "workspace-write"},
               {"dontAsk", "never", "danger-full-access"},
               {"bypassPermissions", "never", "danger-full-access"}};
  for (const auto& c : cases) {
    EXPECT_EQ(codex_approval_policy(c.mode), c.policy) << c.mode.value_or("none");
    EXPECT_EQ(codex_sandbox_mode(c.mode), c.sandbox) << c.mode.value_or("none");
  }
}

TEST(Adapter, ModelGivesWayToProviderModels) {
  struct Case {
    const char* name;
    std::optional<std::string> run_model, agent_model;
    std::optional<std::vector<std::string>> platform_models;
    bool cleared;
  } cases[] = {
      {"default model with platform models", std::nullopt, std::nullopt, std::vector<std::string>{"p1"}, true},
      {"empty texts count as unset", "", "", std::vector<std::string>{"p1"}, true},
      {"run model kept", "r", std::nullopt, std::vector<std::string>{"p1"}, false},
      {"agent model kept", std::nullopt, "a", std::vector<std::string>{"p1"}, false},
      {"no platform models", std::nullopt, std::nullopt, std::nullopt, false},
      {"empty platform list", std::nullopt, std::nullopt, std::vector<std::string>{}, false},
  };
  for (const auto& c : cases) {
    AdapterSettings s;
    s.model = "user-default";
    test::LogCapture logs;
    clear_model_for_default_provider(s, c.run_model, c.agent_model, c.platform_models);
    EXPECT_EQ(!s.model.has_value(), c.cleared) << c.name;
    EXPECT_EQ(logs.contains("[adapter] provider has default_model, clearing --model flag (was Some(\"user-default\")) "
                            "to let ANTHROPIC_MODEL env var take effect"),
              c.cleared)
        << c.name;
  }
}

}  // namespace
}  // namespace qd
