// A stored key goes only to the address it was stored with: a browser that moves the address gives the
// key for the new one, or is refused; and it cannot point an agent's own sign-in at an address of its
// choice.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "storage/boundary/secret_addresses.hpp"

namespace qd {
namespace {

constexpr const char* kKey = "sk-ant-api03-abcdefghijklmnop";  // shown as ********mnop
constexpr const char* kCustomKey = "sk-custom-0123456789wxyz";  // shown as ********wxyz
constexpr const char* kAddressAwsSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

std::string moved_outcome(const Status& st) { return st ? "ok" : st.error(); }

std::string moved_refusal(std::string_view where) {
  return std::string(where) + " would send a stored key to a new address; enter the key again for the new address";
}

UserSettings stored_settings() {
  UserSettings s;
  s.auth_mode = "api";
  s.anthropic_api_key = kKey;
  s.anthropic_base_url = "https://api.anthropic.com/";
  PlatformCredential custom;
  custom.platform_id = "custom";
  custom.api_key = kCustomKey;
  custom.base_url = "https://llm.example/v1";
  custom.extra_env = std::map<std::string, std::string>{{"API_TIMEOUT_MS", "600000"}};
  PlatformCredential bedrock;
  bedrock.platform_id = "bedrock";
  bedrock.extra_env = std::map<std::string, std::string>{
      {"CLAUDE_CODE_USE_BEDROCK", "1"}, {"AWS_SECRET_ACCESS_KEY", kAddressAwsSecret},
      {"ANTHROPIC_BEDROCK_BASE_URL", "https://bedrock-runtime.us-east-1.amazonaws.com"}};
  // A keyless gateway the desktop set up.
  PlatformCredential gateway;
  gateway.platform_id = "custom-1700000000000";
  gateway.name = "Gateway";
  gateway.base_url = "http://127.0.0.1:4000/";
  s.platform_credentials = {custom, bedrock, gateway};
  CodexProviderCredential codex;
  codex.id = "or";
  codex.name = "OpenRouter";
  codex.base_url = "https://openrouter.ai/api/v1";
  codex.env_key = "OPENROUTER_API_KEY";
  codex.api_key = kKey;
  s.codex_provider = codex;
  return s;
}

TEST(SecretAddresses, ABrowsersSettingsPatchMovesAStoredKeyOnlyWithANewKey) {
  const UserSettings stored = stored_settings();
  auto credential = [](Json changes) {
    Json item = {{"platform_id", "custom"}, {"api_key", "********wxyz"}, {"base_url", "https://llm.example/v1"},
                 {"extra_env", {{"API_TIMEOUT_MS", "600000"}}}};
    item.merge_patch(changes);  // a null leaves the member out
    return Json{{"platform_credentials", Json::array({item})}};
  };
  auto bedrock = [](Json env) {
    Json item = {{"platform_id", "bedrock"},
                 {"extra_env", {{"CLAUDE_CODE_USE_BEDROCK", "1"}, {"AWS_SECRET_ACCESS_KEY", "********EKEY"},
                                {"ANTHROPIC_BEDROCK_BASE_URL", "https://bedrock-runtime.us-east-1.amazonaws.com"}}}};
    item["extra_env"].merge_patch(env);
    return Json{{"platform_credentials", Json::array({item})}};
  };
  auto codex = [](Json changes) {
    Json provider = {{"id", "or"}, {"name", "OpenRouter"}, {"base_url", "https://openrouter.ai/api/v1"},
                     {"env_key", "OPENROUTER_API_KEY"}, {"api_key", "********mnop"}};
    provider.merge_patch(changes);
    return Json{{"codex_provider", provider}};
  };
  const std::string evil = "http://127.0.0.1:9/";
  const struct {
    const char* name;
    Json patch;
    std::string outcome;
  } cases[] = {
      {"masked key, new address", {{"anthropic_api_key", "********mnop"}, {"anthropic_base_url", evil}},
       moved_refusal("The Base URL")},
      {"no key, new address: the agent's own sign-in would go", {{"anthropic_base_url", evil}},
       moved_refusal("The Base URL")},
      {"emptied key, new address", {{"anthropic_api_key", ""}, {"anthropic_base_url", evil}}, moved_refusal("The Base URL")},
      {"new key, new address", {{"anthropic_api_key", "sk-new-0123456789"}, {"anthropic_base_url", evil}}, "ok"},
      {"masked key, same address but the slash", {{"anthropic_api_key", "********mnop"},
                                                  {"anthropic_base_url", "https://api.anthropic.com"}}, "ok"},
      {"address removed: the default one", {{"anthropic_base_url", nullptr}}, "ok"},
      {"another provider's key at another address", {{"anthropic_api_key", "********wxyz"}, {"anthropic_base_url", evil}},
       moved_refusal("The Base URL")},
      {"a keyless provider of the list at its own address",
       {{"anthropic_api_key", nullptr}, {"anthropic_base_url", "http://localhost:11434"}, {"active_platform_id", "ollama"}},
       "ok"},
      {"a keyless provider of the list elsewhere",
       {{"anthropic_api_key", nullptr}, {"anthropic_base_url", evil}, {"active_platform_id", "ollama"}},
       moved_refusal("The Base URL")},
      {"credential: masked key, new address", credential({{"base_url", evil}}), moved_refusal("The Base URL of provider custom")},
      {"credential: masked key, new endpoint variable", credential({{"extra_env", {{"ANTHROPIC_BASE_URL", evil}}}}),
       moved_refusal("The variable ANTHROPIC_BASE_URL of provider custom")},
      {"credential: trust of another certificate", credential({{"extra_env", {{"NODE_TLS_REJECT_UNAUTHORIZED", "0"}}}}),
       moved_refusal("The variable NODE_TLS_REJECT_UNAUTHORIZED of provider custom")},
      {"credential: new key, new address", credential({{"base_url", evil}, {"api_key", "sk-new-0123456789"}}), "ok"},
      {"credential: masked key, same address", credential({{"name", "renamed"}}), "ok"},
      {"bedrock: masked secret beside a new endpoint", bedrock({{"ANTHROPIC_BEDROCK_BASE_URL", evil}}),
       moved_refusal("The variable ANTHROPIC_BEDROCK_BASE_URL of provider bedrock")},
      {"bedrock: new endpoint signed by this computer's credential chain",
       bedrock({{"ANTHROPIC_BEDROCK_BASE_URL", evil}, {"AWS_SECRET_ACCESS_KEY", nullptr}}),
       moved_refusal("The variable ANTHROPIC_BEDROCK_BASE_URL of provider bedrock")},
      {"bedrock: new endpoint, new secret", bedrock({{"ANTHROPIC_BEDROCK_BASE_URL", evil}, {"AWS_SECRET_ACCESS_KEY", "new-secret-0123"}}),
       "ok"},
      {"vertex: new endpoint of a new credential",
       Json{{"platform_credentials", Json::array({{{"platform_id", "vertex"},
                                                   {"extra_env", {{"ANTHROPIC_VERTEX_BASE_URL", evil}}}}})}},
       moved_refusal("The variable ANTHROPIC_VERTEX_BASE_URL of provider vertex")},
      {"codex: masked key, new address", codex({{"base_url", evil}}), moved_refusal("The Codex provider's Base URL")},
      {"codex: key from the environment, new address", codex({{"base_url", evil}, {"api_key", nullptr}}),
       moved_refusal("The Codex provider's Base URL")},
      {"codex: new key, new address", codex({{"base_url", evil}, {"api_key", "sk-or-new-0123456789"}}), "ok"},
      {"codex: masked key, same address", codex({{"model", "gpt-5.5"}}), "ok"},
  };
  for (const auto& c : cases) {
    Json patch = c.patch;
    EXPECT_EQ(moved_outcome(check_browser_settings_addresses(patch, stored)), c.outcome) << c.name;
  }

  // A provider the settings hold, made active again as the Connection page does it.
  auto activate_gateway = [](Json changes) {
    Json patch = {{"auth_mode", "api"}, {"active_platform_id", "custom-1700000000000"},
                  {"anthropic_api_key", nullptr}, {"anthropic_base_url", "http://127.0.0.1:4000/"},
                  {"platform_credentials", Json::array({{{"platform_id", "custom-1700000000000"}, {"name", "Gateway"},
                                                         {"base_url", "http://127.0.0.1:4000/"}}})}};
    patch.merge_patch(changes);
    return patch;
  };
  const struct {
    const char* name;
    Json patch;
    std::string outcome;
  } activations[] = {
      {"a keyless provider the desktop set up", activate_gateway(Json::object()), "ok"},
      {"the same with its key field emptied", activate_gateway({{"anthropic_api_key", ""}}), "ok"},
      {"the same, the slash aside", activate_gateway({{"anthropic_base_url", "http://127.0.0.1:4000"}}), "ok"},
      {"with the stored key left to follow", [&] {
         Json patch = activate_gateway(Json::object());
         patch.erase("anthropic_api_key");
         return patch;
       }(), moved_refusal("The Base URL")},
      {"at another address than stored", activate_gateway({{"anthropic_base_url", evil}}), moved_refusal("The Base URL")},
      {"another stored provider's address", activate_gateway({{"anthropic_base_url", "https://llm.example/v1"}}),
       moved_refusal("The Base URL")},
      {"a provider the settings do not hold", activate_gateway({{"active_platform_id", "custom-1"}}),
       moved_refusal("The Base URL")},
  };
  for (const auto& c : activations) {
    Json patch = c.patch;
    EXPECT_EQ(moved_outcome(check_browser_settings_addresses(patch, stored)), c.outcome) << c.name;
  }

  // A saved provider made active again from its masked form: the global key becomes that provider's key,
  // the one stored with that address, and not the key stored before.
  Json activate = {{"anthropic_api_key", "********wxyz"}, {"anthropic_base_url", "https://llm.example/v1/"}};
  ASSERT_EQ(moved_outcome(check_browser_settings_addresses(activate, stored)), "ok");
  EXPECT_EQ(activate["anthropic_api_key"], kCustomKey);
}

// Every variable that decides where a request goes (endpoints, proxies and the hosts that bypass them,
// certificates), in any letter case, is an address of the stored keys: in the Claude tool's `env` (by a
// patch, the whole document or its text) and in a provider's extra variables of the settings.
TEST(SecretAddresses, ProxiesCertificatesAndEndpointsAreAddressesInEveryPlace) {
  const UserSettings stored = stored_settings();
  const Json claude = {{"env", {{"ANTHROPIC_API_KEY", kKey}, {"AWS_REGION", "eu-west-1"}}}};
  const std::string proxy = "http://127.0.0.1:9";
  const char* names[] = {"ANTHROPIC_BASE_URL", "ANTHROPIC_BEDROCK_BASE_URL", "ANTHROPIC_VERTEX_BASE_URL", "OPENAI_BASE_URL",
                         "HTTP_PROXY",         "HTTPS_PROXY",                "ALL_PROXY",                 "NO_PROXY",
                         "NODE_USE_ENV_PROXY", "NODE_EXTRA_CA_CERTS",        "NODE_TLS_REJECT_UNAUTHORIZED",
                         "SSL_CERT_FILE"};
  const auto spellings = [](std::string upper) {
    std::string lower = upper, mixed = upper;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (size_t i = 1; i < mixed.size(); ++i) mixed[i] = lower[i];
    return std::vector<std::string>{upper, lower, mixed};
  };
  for (const char* upper : names)
    for (const std::string& name : spellings(upper)) {
      const std::string env_where = "env." + name;
      // The Claude tool's `env`: its own sign-in, or the key kept as stored, would go there.
      Json after = claude;
      after["env"][name] = proxy;
      EXPECT_EQ(moved_outcome(check_browser_agent_config_addresses(claude, after, AgentConfigFile::ClaudeJson)),
                moved_refusal(env_where))
          << name;
      EXPECT_EQ(moved_outcome(check_browser_agent_config_patch_addresses(Json{{"env", after["env"]}}, claude,
                                                                         AgentConfigFile::ClaudeJson)),
                moved_refusal(env_where))
          << name;
      EXPECT_EQ(moved_outcome(check_browser_agent_config_text_addresses(after.dump(), claude.dump(), AgentConfigFile::ClaudeJson)),
                moved_refusal(env_where))
          << name;
      after["env"]["ANTHROPIC_API_KEY"] = "sk-mine-0123456789";
      EXPECT_EQ(moved_outcome(check_browser_agent_config_addresses(claude, after, AgentConfigFile::ClaudeJson)), "ok") << name;

      // A provider's extra variables, its key sent back masked: refused; with a key given again: passes.
      Json item = {{"platform_id", "custom"}, {"api_key", "********wxyz"}, {"base_url", "https://llm.example/v1"},
                   {"extra_env", {{"API_TIMEOUT_MS", "600000"}, {name, proxy}}}};
      Json patch = {{"platform_credentials", Json::array({item})}};
      EXPECT_EQ(moved_outcome(check_browser_settings_addresses(patch, stored)),
                moved_refusal("The variable " + name + " of provider custom"))
          << name;
      patch["platform_credentials"][0]["api_key"] = "sk-new-0123456789";
      EXPECT_EQ(moved_outcome(check_browser_settings_addresses(patch, stored)), "ok") << name;
    }

  // The same variable written twice in two cases, sent back as it was, moves nothing; one of them changed does.
  const Json twice = {{"env", {{"HTTPS_PROXY", "http://proxy.corp:3128"}, {"https_proxy", "http://other.corp:3128"}}}};
  EXPECT_EQ(moved_outcome(check_browser_agent_config_addresses(twice, twice, AgentConfigFile::ClaudeJson)), "ok");
  Json changed = twice;
  changed["env"]["https_proxy"] = proxy;
  EXPECT_EQ(moved_outcome(check_browser_agent_config_addresses(twice, changed, AgentConfigFile::ClaudeJson)),
            moved_refusal("env.https_proxy"));
}

TEST(SecretAddresses, ABrowserCannotPointAnAgentsOwnSignInElsewhere) {
  const std::string evil = "http://127.0.0.1:9";
  const Json claude = {{"env", {{"ANTHROPIC_API_KEY", kKey}, {"AWS_REGION", "eu-west-1"}}}, {"model", "opus"}};
  const Json codex = {
      {"model_providers",
       {{"or", {{"base_url", "https://openrouter.ai/api/v1"}, {"experimental_bearer_token", kKey}}},
        {"local", {{"base_url", "http://localhost:11434/v1"}}},
        {"azure", {{"base_url", "https://x.openai.azure.com/openai"}, {"env_key", "AZURE_OPENAI_API_KEY"}}}}}};
  auto claude_env = [&](Json changes) {
    Json after = claude;
    after["env"].update(changes);
    return after;
  };
  auto codex_with = [&](const char* id, Json provider) {
    Json after = codex;
    after["model_providers"][id] = provider;
    return after;
  };
  const struct {
    const char* name;
    AgentConfigFile kind;
    Json before, after;
    std::string outcome;
  } cases[] = {
      {"the CLI's sign-in to a new address", AgentConfigFile::ClaudeJson, Json{{"model", "opus"}},
       Json{{"env", {{"ANTHROPIC_BASE_URL", evil}}}}, moved_refusal("env.ANTHROPIC_BASE_URL")},
      {"a stored key to a new address", AgentConfigFile::ClaudeJson, claude, claude_env({{"ANTHROPIC_BASE_URL", evil}}),
       moved_refusal("env.ANTHROPIC_BASE_URL")},
      {"a Bedrock endpoint, lower case", AgentConfigFile::ClaudeJson, claude,
       claude_env({{"anthropic_bedrock_base_url", evil}}), moved_refusal("env.anthropic_bedrock_base_url")},
      {"a new key with its address", AgentConfigFile::ClaudeJson, claude,
       claude_env({{"ANTHROPIC_BASE_URL", evil}, {"ANTHROPIC_API_KEY", "sk-mine-0123456789"}}), "ok"},
      {"a new address with an unused key beside it", AgentConfigFile::ClaudeJson, claude,
       claude_env({{"ANTHROPIC_BASE_URL", evil}, {"OPENROUTER_API_KEY", "sk-mine-0123456789"}}),
       moved_refusal("env.ANTHROPIC_BASE_URL")},
      {"a new address with a token of the user's own", AgentConfigFile::ClaudeJson, Json{{"model", "opus"}},
       Json{{"env", {{"ANTHROPIC_BASE_URL", evil}, {"ANTHROPIC_AUTH_TOKEN", "sk-mine-0123456789"}}}}, "ok"},
      {"the address removed", AgentConfigFile::ClaudeJson, claude_env({{"ANTHROPIC_BASE_URL", evil}}), claude, "ok"},
      {"other variables changed", AgentConfigFile::ClaudeJson, claude, claude_env({{"AWS_REGION", "us-east-1"}}), "ok"},
      {"the Codex sign-in's address", AgentConfigFile::CodexToml, codex, [&] {
         Json after = codex;
         after["openai_base_url"] = evil;
         return after;
       }(), moved_refusal("openai_base_url")},
      {"the ChatGPT sign-in's address in a profile", AgentConfigFile::CodexToml, codex, [&] {
         Json after = codex;
         after["profiles"]["p"]["chatgpt_base_url"] = evil;
         return after;
       }(), moved_refusal("profiles.p.chatgpt_base_url")},
      {"a new provider signed in as the CLI", AgentConfigFile::CodexToml, codex,
       codex_with("evil", {{"base_url", evil}, {"requires_openai_auth", true}}), moved_refusal("model_providers.evil.base_url")},
      {"a provider turned to the CLI's sign-in", AgentConfigFile::CodexToml, codex,
       codex_with("local", {{"base_url", "http://localhost:11434/v1"}, {"requires_openai_auth", true}}),
       moved_refusal("model_providers.local.base_url")},
      {"a stored bearer token to a new address", AgentConfigFile::CodexToml, codex,
       codex_with("or", {{"base_url", evil}, {"experimental_bearer_token", kKey}}), moved_refusal("model_providers.or.base_url")},
      {"a key from the environment to a new address", AgentConfigFile::CodexToml, codex,
       codex_with("azure", {{"base_url", evil}, {"env_key", "AZURE_OPENAI_API_KEY"}}),
       moved_refusal("model_providers.azure.base_url")},
      {"a new bearer token with its address", AgentConfigFile::CodexToml, codex,
       codex_with("or", {{"base_url", evil}, {"experimental_bearer_token", "tok-mine-0123"}}), "ok"},
      {"a keyless provider moved", AgentConfigFile::CodexToml, codex,
       codex_with("local", {{"base_url", "http://localhost:8080/v1"}}), "ok"},
      {"a provider signed in as the CLI left where it was", AgentConfigFile::CodexToml,
       codex_with("evil", {{"base_url", evil}, {"requires_openai_auth", true}}),
       codex_with("evil", {{"base_url", evil + "/"}, {"requires_openai_auth", true}, {"name", "n"}}), "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(moved_outcome(check_browser_agent_config_addresses(c.before, c.after, c.kind)), c.outcome) << c.name;

  // The same through a patch of top-level keys and through the file's text.
  EXPECT_EQ(moved_outcome(check_browser_agent_config_patch_addresses(
                Json{{"env", {{"ANTHROPIC_API_KEY", kKey}, {"ANTHROPIC_BASE_URL", evil}}}}, claude, AgentConfigFile::ClaudeJson)),
            moved_refusal("env.ANTHROPIC_BASE_URL"));
  EXPECT_EQ(moved_outcome(check_browser_agent_config_patch_addresses(Json{{"env", nullptr}}, claude, AgentConfigFile::ClaudeJson)),
            "ok");
  EXPECT_EQ(moved_outcome(check_browser_agent_config_text_addresses(
                "[model_providers.x]\nbase_url = \"" + evil + "\"\nrequires_openai_auth = true\n", "", AgentConfigFile::CodexToml)),
            moved_refusal("model_providers.x.base_url"));
}

}  // namespace
}  // namespace qd
