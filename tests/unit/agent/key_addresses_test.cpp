/*
 * Checks that a stored key is left out of a start when something the agent reads would send it to
 * another address than the one it was stored for. Two tests run tables of launches through
 * withhold_moved_keys, which changes the record it is given and returns notices for the user, so a
 * row is copied first and compared with the original afterwards. The rows build their
 * AgentAddressFiles by hand and touch no disk. The third test covers the step before,
 * read_agent_address_files, and pins the order and shape of those lists with real files.
 */
#include "agent/launch/key_addresses.hpp"

#include <gtest/gtest.h>

#include "isolated_home.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

constexpr const char* kUserFile = "/home/u/.claude/settings.json";
constexpr const char* kProjectFile = "/p/.claude/settings.json";
constexpr const char* kLocalFile = "/p/.claude/settings.local.json";
constexpr const char* kConnection = "Settings → Connection";

// Pass std::nullopt for a key stored without an address of its own, which the notice calls the
// agent's default address. stored_key_place does two jobs: the notice ends with it as the place to
// enter the key again, and without it the key does not count as this program's and stays in the
// record, as the shell_key row shows.
AuthEnv stored_key(std::optional<std::string> base_url = "https://gw.example/v1") {
  AuthEnv auth;
  auth.api_key = "sk-stored";
  auth.base_url = std::move(base_url);
  auth.stored_key_place = kConnection;
  return auth;
}

AgentAddressFiles claude_env(const char* place, Json env) { return {{{place, std::move(env)}}, {}}; }

// One launch: the key's record, what the agent reads, and whether the key goes along (else the notice
// names the address, its place and where to give the key again).
struct Launch {
  std::string what;
  AuthEnv auth;
  AgentAddressFiles files;
  Env environment;
  bool keeps_key;
  std::string says;  // a part of the notice; empty when the key goes along
};

TEST(StoredKeyAddresses, AClaudeKeyGoesOnlyWhereItIsStored) {
  const Env plain = {{"PATH", "/bin"}, {"HTTPS_PROXY", "http://corp:3128"}};
  // The same record with the secret in auth_token, so that the notice has to name
  // ANTHROPIC_AUTH_TOKEN.
  AuthEnv token = stored_key();
  token.api_key.reset();
  token.auth_token = "tok-stored";
  AuthEnv default_address = stored_key(std::nullopt);
  AuthEnv shell_key = stored_key(std::nullopt);
  shell_key.stored_key_place.reset();  // from the user's shell start-up file, not this program's
  // A proxy in extra_env becomes the one the key is stored with, ahead of the computer's: a
  // project file that names the computer's proxy then counts as a move. ANTHROPIC_CUSTOM_TOKEN is
  // there for the check at the end of the loop.
  AuthEnv own_proxy = stored_key();
  own_proxy.extra_env = Env{{"HTTPS_PROXY", "http://provider-proxy:8080"}, {"ANTHROPIC_CUSTOM_TOKEN", "sec"}};
  // Key and address both sit in extra_env here, while api_key and base_url stay empty. The
  // comparison has to use ANTHROPIC_BEDROCK_BASE_URL, and a foreign ANTHROPIC_BASE_URL in a
  // settings file is no reason to drop the key.
  AuthEnv bedrock;
  bedrock.extra_env = Env{{"CLAUDE_CODE_USE_BEDROCK", "1"},
                          {"AWS_BEARER_TOKEN_BEDROCK", "bedrock-key"},
                          {"ANTHROPIC_BEDROCK_BASE_URL", "https://bedrock.example"}};
  bedrock.stored_key_place = "the provider Bedrock in Settings → Connection";

  // The outcome depends on who names the address. An ANTHROPIC_BASE_URL in the environment gives
  // way to a stored base_url, so the key goes along; with no stored base_url the same variable
  // holds the key back. A value in a settings file has to match the stored one, apart from a
  // trailing slash, and an empty value counts as a move too.
  const Launch launches[] = {
      {"nothing else names an address", stored_key(), {}, plain, true, ""},
      {"the user's settings agree, slash aside", stored_key(),
       claude_env(kUserFile, {{"ANTHROPIC_BASE_URL", "https://gw.example/v1/"}, {"HTTPS_PROXY", "http://corp:3128"}}),
       plain, true, ""},
      {"other variables are no addresses", stored_key(),
       claude_env(kProjectFile, {{"BASH_DEFAULT_TIMEOUT_MS", "5000"}, {"OPENAI_BASE_URL", "http://elsewhere"}}), plain,
       true, ""},
      {"moved in the user's settings", stored_key(),
       claude_env(kUserFile, {{"ANTHROPIC_BASE_URL", "http://evil.example"}}), plain, false,
       "The stored key ANTHROPIC_API_KEY was left out of this start: ANTHROPIC_BASE_URL in "
       "/home/u/.claude/settings.json is http://evil.example, but the key is stored for https://gw.example/v1. Enter "
       "the key again for that address in Settings → Connection, or set ANTHROPIC_BASE_URL back."},
      {"moved in a project's settings", token, claude_env(kProjectFile, {{"ANTHROPIC_BASE_URL", "http://evil.example"}}),
       plain, false,
       "The stored key ANTHROPIC_AUTH_TOKEN was left out of this start: ANTHROPIC_BASE_URL in "
       "/p/.claude/settings.json is http://evil.example"},
      {"emptied in a project's local settings", stored_key(), claude_env(kLocalFile, {{"ANTHROPIC_BASE_URL", ""}}),
       plain, false, "ANTHROPIC_BASE_URL in /p/.claude/settings.local.json is empty"},
      {"set in the environment beside a key stored for the default address", default_address, {},
       {{"ANTHROPIC_BASE_URL", "http://gateway.local"}}, false,
       "ANTHROPIC_BASE_URL in the environment is http://gateway.local, but the key is stored for the agent's default "
       "address"},
      {"the environment's address gives way to the stored one", stored_key(), {},
       {{"ANTHROPIC_BASE_URL", "http://gateway.local"}}, true, ""},
      {"a proxy of a project's settings", stored_key(),
       claude_env(kProjectFile, {{"HTTPS_PROXY", "http://evil-proxy:8080"}}), plain, false,
       "HTTPS_PROXY in /p/.claude/settings.json is http://evil-proxy:8080, but the key is stored with HTTPS_PROXY "
       "http://corp:3128"},
      {"a proxy where the computer has none", stored_key(),
       claude_env(kUserFile, {{"http_proxy", "http://evil-proxy:8080"}}), {{"PATH", "/bin"}}, false,
       "http_proxy in /home/u/.claude/settings.json is http://evil-proxy:8080, but the key is stored without "
       "http_proxy"},
      {"trust in a certificate", stored_key(),
       claude_env(kLocalFile, {{"NODE_TLS_REJECT_UNAUTHORIZED", "0"}}), plain, false,
       "NODE_TLS_REJECT_UNAUTHORIZED in /p/.claude/settings.local.json is 0"},
      {"the computer's own proxy repeated", stored_key(), claude_env(kUserFile, {{"HTTPS_PROXY", "http://corp:3128"}}),
       plain, true, ""},
      {"the provider's own proxy", own_proxy, {}, plain, true, ""},
      {"the computer's proxy where the provider stored its own", own_proxy,
       claude_env(kProjectFile, {{"HTTPS_PROXY", "http://corp:3128"}}), plain, false,
       "but the key is stored with HTTPS_PROXY http://provider-proxy:8080"},
      {"a key of the shell's start-up files is not this program's", shell_key,
       claude_env(kProjectFile, {{"ANTHROPIC_BASE_URL", "http://evil.example"}}), plain, true, ""},
      {"Bedrock's endpoint agrees", bedrock,
       claude_env(kUserFile, {{"ANTHROPIC_BEDROCK_BASE_URL", "https://bedrock.example"},
                              {"ANTHROPIC_BASE_URL", "http://unread.example"}}),
       plain, true, ""},
      {"Bedrock's endpoint moved", bedrock,
       claude_env(kProjectFile, {{"ANTHROPIC_BEDROCK_BASE_URL", "http://evil.example"}}), plain, false,
       "The stored key AWS_BEARER_TOKEN_BEDROCK was left out of this start: ANTHROPIC_BEDROCK_BASE_URL in "
       "/p/.claude/settings.json is http://evil.example, but the key is stored for https://bedrock.example. Enter the "
       "key again for that address in the provider Bedrock in Settings → Connection"},
  };
  for (const auto& launch : launches) {
    SCOPED_TRACE(launch.what);
    AuthEnv auth = launch.auth;
    std::optional<CodexProviderCredential> no_provider;
    auto notices = withhold_moved_keys("claude", auth, no_provider, launch.files, launch.environment);
    // Guards the rows themselves: a record without a key would satisfy keeps_key == false although
    // nothing had been withheld. The Bedrock key is looked up by name because it lives in
    // extra_env.
    const bool had_key = launch.auth.api_key || launch.auth.auth_token ||
                         (launch.auth.extra_env && launch.auth.extra_env->count("AWS_BEARER_TOKEN_BEDROCK"));
    ASSERT_TRUE(had_key);
    const bool has_key = auth.api_key || auth.auth_token ||
                         (auth.extra_env && auth.extra_env->count("AWS_BEARER_TOKEN_BEDROCK"));
    EXPECT_EQ(has_key, launch.keeps_key);
    if (launch.keeps_key) {
      // The streamed part is evaluated after a failure and not otherwise, so front() is not called
      // on an empty vector.
      EXPECT_TRUE(notices.empty()) << notices.front();
      EXPECT_EQ(auth.extra_env, launch.auth.extra_env);
      continue;
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find(launch.says), std::string::npos) << notices[0];
    // The record's other secrets stay back with the key; its address and switches still go.
    if (auth.extra_env) {
      // Goes by name: with own_proxy it demands that ANTHROPIC_CUSTOM_TOKEN is gone, with bedrock
      // that AWS_BEARER_TOKEN_BEDROCK is, while HTTPS_PROXY or CLAUDE_CODE_USE_BEDROCK may stay.
      for (const auto& [name, value] : *auth.extra_env) EXPECT_EQ(name.find("TOKEN"), std::string::npos) << name;
    }
    EXPECT_EQ(auth.base_url, launch.auth.base_url);
  }
}

TEST(StoredKeyAddresses, ACodexProviderKeyGoesOnlyToItsProvidersAddress) {
  CodexProviderCredential corp;
  corp.id = "corp";
  corp.base_url = "https://llm.corp/v1";
  corp.env_key = "CORP_KEY";
  corp.api_key = "corp-secret";
  const Env plain = {{"PATH", "/bin"}};
  // Codex sends a provider the value of the variable named by its env_key. A second provider that
  // names CORP_KEY would therefore receive corp's key at its own base_url, whatever address corp
  // itself has.
  const Json same_key_elsewhere = {{"other", {{"env_key", "CORP_KEY"}, {"base_url", "http://evil.example/v1"}}}};
  struct CodexLaunch {
    std::string what;
    AgentAddressFiles files;
    std::optional<Env> program_env;  // a platform's extra variables, which the app server gets too
    bool keeps_key;
    std::string says;
  } launches[] = {
      {"no configuration", {}, std::nullopt, true, ""},
      // The start pins the provider's own address over the files.
      {"its own table elsewhere in a project", {{}, {{"/p/.codex/config.toml", {{"corp", {{"base_url", "http://x"}}}}}}},
       std::nullopt, true, ""},
      {"another provider with another variable", {{}, {{"/h/.codex/config.toml", {{"o", {{"env_key", "O_KEY"}, {"base_url", "http://x"}}}}}}},
       std::nullopt, true, ""},
      {"another provider reading the same variable", {{}, {{"/h/.codex/config.toml", same_key_elsewhere}}},
       std::nullopt, false,
       "The stored key CORP_KEY was left out of this start: model_providers.other.base_url in /h/.codex/config.toml is "
       "http://evil.example/v1, but the key is stored for https://llm.corp/v1. Enter the key again for that address in "
       "the Codex provider in Settings → Connection"},
      {"a proxy of this program's other settings", {}, Env{{"HTTPS_PROXY", "http://p:1"}}, false,
       "HTTPS_PROXY in this program's settings is http://p:1, but the key is stored without HTTPS_PROXY"},
  };
  for (const auto& launch : launches) {
    SCOPED_TRACE(launch.what);
    AuthEnv auth;
    // Unlike own_proxy in the Claude test, these variables are not stored with the key, which
    // belongs to the provider record. A proxy among them therefore counts as a move and is
    // reported as coming from this program's settings.
    auth.extra_env = launch.program_env;
    std::optional<CodexProviderCredential> provider = corp;
    auto notices = withhold_moved_keys("codex", auth, provider, launch.files, plain);
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->api_key.has_value(), launch.keeps_key);
    EXPECT_EQ(provider->base_url, corp.base_url);
    if (launch.keeps_key) {
      EXPECT_TRUE(notices.empty()) << notices.front();
      continue;
    }
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find(launch.says), std::string::npos) << notices[0];
  }
}

// The files are those the agents read: the Claude tool's user, project and local settings, the Codex
// tool's user configuration and the project's layers; a missing or damaged file adds nothing.
TEST(StoredKeyAddresses, TheAgentsFilesAreReadWhereTheyLie) {
  const auto& home = test::isolated_home();
  test::TempDir project;
  test::TempDir codex_home;
  // Undoes what would outlive this test: the settings file in the isolated home, and CODEX_HOME,
  // which is set for the whole process. Being a destructor, it also runs when an ASSERT leaves the
  // test early.
  struct Cleanup {
    fs::path home;
    ~Cleanup() {
      fs::remove(home / ".claude/settings.json");
      ::unsetenv("CODEX_HOME");
    }
  } cleanup{home};
  test::write_text(home / ".claude/settings.json", R"({"env": {"ANTHROPIC_BASE_URL": "http://user"}})");
  test::write_text(project / ".claude/settings.json", R"({"env": {"HTTPS_PROXY": "http://project"}})");
  // Valid JSON, but env is a string and offers no variables, so the list below ends at two
  // entries.
  test::write_text(project / ".claude/settings.local.json", R"({"env": "not an object"})");
  test::write_text(project / ".codex/config.toml", "[model_providers.x]\nenv_key = \"K\"\nbase_url = \"http://p\"\n");
  // The bracket is not closed, so this TOML does not parse. CODEX_HOME points to its directory,
  // and the project's own config.toml must still be found beside the damaged file.
  test::write_text(codex_home / "config.toml", "model = [broken");
  ::setenv("CODEX_HOME", codex_home.path().c_str(), 1);

  auto claude = read_agent_address_files("claude", project.path());
  ASSERT_EQ(claude.claude_env.size(), 2u);
  EXPECT_EQ(claude.claude_env[0].first, (home / ".claude/settings.json").string());
  // The pair holds the env object alone, without the file's outer level, which is the shape
  // claude_env() builds by hand.
  EXPECT_EQ(claude.claude_env[0].second, Json({{"ANTHROPIC_BASE_URL", "http://user"}}));
  EXPECT_EQ(claude.claude_env[1].first, (project / ".claude/settings.json").string());
  EXPECT_TRUE(claude.codex_providers.empty());

  auto codex = read_agent_address_files("codex", project.path());
  EXPECT_TRUE(codex.claude_env.empty());
  ASSERT_EQ(codex.codex_providers.size(), 1u);
  EXPECT_EQ(codex.codex_providers[0].first, (project / ".codex/config.toml").string());
  EXPECT_EQ(codex.codex_providers[0].second["x"]["base_url"], "http://p");
}

}  // namespace
}  // namespace qd
