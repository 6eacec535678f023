// The keys the agents keep in their own files reach a browser masked, like the application's own, and a
// mask sent back where the file holds that secret keeps the stored value.
#include <gtest/gtest.h>

#include "storage/boundary/agent_file_secrets.hpp"

namespace qd {
namespace {

constexpr const char* kAnthropic = "sk-ant-api03-abcdefghijklmnop";
constexpr const char* kAwsSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char* kBearer = "Bearer sk-or-v1-0123456789abcdef";

std::string secret_outcome(const Status& st) { return st ? "ok" : st.error(); }

TEST(AgentFileSecrets, DocumentsAreMaskedAndMasksSentBackKeepTheStoredValue) {
  const Json claude = {{"env", {{"ANTHROPIC_API_KEY", kAnthropic}, {"AWS_SECRET_ACCESS_KEY", kAwsSecret},
                                {"AWS_REGION", "eu-west-1"}, {"API_TIMEOUT_MS", "600000"}}},
                       {"mcpServers", {{"s", {{"env", {{"GITHUB_TOKEN", "ghp_0123456789abcdef"}}}}}}},
                       {"apiKeyHelper", "/bin/key"}};
  Json shown = mask_agent_config_secrets(claude, AgentConfigFile::ClaudeJson);
  EXPECT_EQ(shown["env"]["ANTHROPIC_API_KEY"], "********mnop");
  EXPECT_EQ(shown["env"]["AWS_SECRET_ACCESS_KEY"], "********EKEY");
  EXPECT_EQ(shown["env"]["AWS_REGION"], "eu-west-1");
  EXPECT_EQ(shown["env"]["API_TIMEOUT_MS"], "600000");
  EXPECT_EQ(shown["mcpServers"]["s"]["env"]["GITHUB_TOKEN"], "********cdef");
  EXPECT_EQ(shown["apiKeyHelper"], "/bin/key");

  const Json codex = {{"model_providers", {{"or", {{"http_headers", {{"Authorization", kBearer}, {"X-Title", "q"}}},
                                                   {"experimental_bearer_token", "tok-0123456789ab"}}}}},
                      {"profiles", {{"p", {{"shell_environment_policy", {{"set", {{"DB_PASSWORD", "hunter2"}}}}}}}}}};
  Json codex_shown = mask_agent_config_secrets(codex, AgentConfigFile::CodexToml);
  EXPECT_EQ(codex_shown["model_providers"]["or"]["http_headers"]["Authorization"], "********cdef");
  EXPECT_EQ(codex_shown["model_providers"]["or"]["http_headers"]["X-Title"], "q");
  EXPECT_EQ(codex_shown["model_providers"]["or"]["experimental_bearer_token"], "********89ab");
  EXPECT_EQ(codex_shown["profiles"]["p"]["shell_environment_policy"]["set"]["DB_PASSWORD"], "********");

  // A patch of top-level keys, as `update_cli_config` takes it: the masks put back, a new value kept.
  Json patch = {{"env", shown["env"]}};
  patch["env"]["AWS_REGION"] = "us-east-1";
  patch["env"]["ANTHROPIC_AUTH_TOKEN"] = "new-token-value";
  ASSERT_EQ(secret_outcome(unmask_agent_config_secrets(patch, claude, AgentConfigFile::ClaudeJson)), "ok");
  EXPECT_EQ(patch["env"]["ANTHROPIC_API_KEY"], kAnthropic);
  EXPECT_EQ(patch["env"]["AWS_SECRET_ACCESS_KEY"], kAwsSecret);
  EXPECT_EQ(patch["env"]["AWS_REGION"], "us-east-1");
  EXPECT_EQ(patch["env"]["ANTHROPIC_AUTH_TOKEN"], "new-token-value");
  Json moved = {{"env", {{"OTHER_API_KEY", "********mnop"}}}};
  EXPECT_EQ(secret_outcome(unmask_agent_config_secrets(moved, claude, AgentConfigFile::ClaudeJson)),
            "The masked value of env.OTHER_API_KEY matches no stored value; send the value itself");
  Json whole = codex_shown;
  ASSERT_EQ(secret_outcome(unmask_agent_config_secrets(whole, codex, AgentConfigFile::CodexToml)), "ok");
  EXPECT_EQ(whole, codex);
}

// A file read as text is masked where each secret is written, the rest byte for byte, and the text sent
// back comes out as the file was.
TEST(AgentFileSecrets, FileTextIsMaskedInPlaceAndRoundTrips) {
  const std::string json = "{\n  // no comments in JSON\n}";
  EXPECT_EQ(*mask_agent_config_text(json, AgentConfigFile::ClaudeJson, "f"), json);  // unreadable: nothing to mask
  const std::string settings = std::string("{\n  \"env\": {\n    \"ANTHROPIC_API_KEY\": \"") + kAnthropic +
                               "\",\n    \"AWS_REGION\": \"eu-west-1\"\n  },\n  \"model\": \"opus\"\n}\n";
  auto masked = mask_agent_config_text(settings, AgentConfigFile::ClaudeJson, "settings.json");
  ASSERT_TRUE(masked) << masked.error();
  EXPECT_EQ(*masked, "{\n  \"env\": {\n    \"ANTHROPIC_API_KEY\": \"********mnop\",\n    \"AWS_REGION\": \"eu-west-1\"\n"
                     "  },\n  \"model\": \"opus\"\n}\n");
  std::string edited = *masked;
  edited.replace(edited.find("opus"), 4, "sonnet");
  auto back = unmask_agent_config_text(edited, settings, AgentConfigFile::ClaudeJson);
  ASSERT_TRUE(back) << back.error();
  std::string expected = settings;
  expected.replace(expected.find("opus"), 4, "sonnet");
  EXPECT_EQ(*back, expected);

  const std::string toml = std::string("# providers\n[model_providers.or]\nbase_url = \"https://openrouter.ai/api/v1\"\n"
                                       "http_headers = { Authorization = \"") + kBearer +
                           "\", \"X-Title\" = 'q' } # kept\n[mcp_servers.s.env]\nAPI_KEY = '" + kAwsSecret + "'\n";
  auto toml_masked = mask_agent_config_text(toml, AgentConfigFile::CodexToml, "config.toml");
  ASSERT_TRUE(toml_masked) << toml_masked.error();
  EXPECT_EQ(*toml_masked, "# providers\n[model_providers.or]\nbase_url = \"https://openrouter.ai/api/v1\"\n"
                          "http_headers = { Authorization = \"********cdef\", \"X-Title\" = 'q' } # kept\n"
                          "[mcp_servers.s.env]\nAPI_KEY = '********EKEY'\n");
  auto toml_back = unmask_agent_config_text(*toml_masked, toml, AgentConfigFile::CodexToml);
  ASSERT_TRUE(toml_back) << toml_back.error();
  EXPECT_EQ(*toml_back, toml);

  // A secret written in a form the masking cannot find is never shown.
  const std::string multiline = "[mcp_servers.s.env]\nAPI_KEY = \"\"\"\nsk-0123456789abcdef\"\"\"\n";
  EXPECT_EQ(mask_agent_config_text(multiline, AgentConfigFile::CodexToml, "config.toml").error(),
            "config.toml holds secrets that cannot be shown masked; open it in the desktop app");
  // A mask where the file holds another secret stands for nothing.
  EXPECT_EQ(unmask_agent_config_text("[mcp_servers.s.env]\nAPI_KEY = \"********zzzz\"\n", toml, AgentConfigFile::CodexToml)
                .error(),
            "The masked value of mcp_servers.s.env.API_KEY matches no stored value; send the value itself");
}

// A secret that also stands in a comment is shown masked there too, in any form, and the text sent back
// comes out as the file was, unchanged or edited elsewhere.
TEST(AgentFileSecrets, ASecretInACommentIsMaskedAndTheSaveRoundTrips) {
  const std::string bearer(kBearer);
  const std::string current = "# was experimental_bearer_token = \"" + bearer + "\"\n"
                              "# or, bare: " + bearer + " and '" + bearer + "'\n"
                              "[model_providers.or]\n"
                              "name = \"or # not a comment\" # the key: " + bearer + "\n"
                              "experimental_bearer_token = \"" + bearer + "\"\n";
  auto shown = mask_agent_config_text(current, AgentConfigFile::CodexToml, "config.toml");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(*shown, "# was experimental_bearer_token = \"********cdef\"\n"
                    "# or, bare: ********cdef and '********cdef'\n"
                    "[model_providers.or]\n"
                    "name = \"or # not a comment\" # the key: ********cdef\n"
                    "experimental_bearer_token = \"********cdef\"\n");

  const struct {
    const char* name;
    std::string sent, outcome, written;
  } cases[] = {
      {"sent back unchanged", *shown, "ok", current},
      {"a value edited beside", [&] {
         std::string t = *shown;
         t.replace(t.find("or # not"), 2, "OR");
         return t;
       }(), "ok", [&] {
         std::string t = current;
         t.replace(t.find("or # not"), 2, "OR");
         return t;
       }()},
      {"a comment with a mask moved to the end", [&] {
         std::string t = *shown;
         const std::string line = "# or, bare: ********cdef and '********cdef'\n";
         t.erase(t.find(line), line.size());
         return t + line;
       }(), "ok", [&] {
         std::string t = current;
         const std::string line = "# or, bare: " + bearer + " and '" + bearer + "'\n";
         t.erase(t.find(line), line.size());
         return t + line;
       }()},
      {"a comment without its mask", [&] {
         std::string t = *shown;
         const std::string comment = "# the key: ********cdef";
         t.replace(t.find(comment), comment.size(), "# no key here");
         return t;
       }(), "ok", [&] {
         std::string t = current;
         t.replace(t.find("# the key: " + bearer), 11 + bearer.size(), "# no key here");
         return t;
       }()},
      {"a comment with its mask edited", [&] {
         std::string t = *shown;
         t.replace(t.find("# or, bare"), 10, "# or, plain");
         return t;
       }(), "A masked value can only be saved where it was shown; send the value itself", ""},
  };
  for (const auto& c : cases) {
    auto text = unmask_agent_config_text(c.sent, current, AgentConfigFile::CodexToml);
    EXPECT_EQ(text ? "ok" : text.error(), c.outcome) << c.name;
    if (text) {
      EXPECT_EQ(*text, c.written) << c.name;
    }
  }
}

// A mask is restored only at the place that held its secret; anywhere else (another key, a list entry,
// a member name, a comment) it is refused, never replaced by the secret.
TEST(AgentFileSecrets, AMaskIsRestoredOnlyWhereItWasShown) {
  const std::string claude = std::string("{\"env\": {\"ANTHROPIC_API_KEY\": \"") + kAnthropic +
                             "\"}, \"model\": \"opus\", \"permissions\": {\"allow\": [\"Read\"]}}";
  const std::string codex = std::string("[model_providers.or]\nexperimental_bearer_token = \"") + kBearer +
                            "\"\nname = \"or\"\n";
  const std::string elsewhere = "A masked value can only be saved where it was shown; send the value itself";
  auto unmatched = [](const char* place) {
    return fmt::format("The masked value of {} matches no stored value; send the value itself", place);
  };
  const struct {
    const char* name;
    AgentConfigFile kind;
    std::string current, sent, outcome, written;  // written: the text stored when accepted
  } cases[] = {
      {"its own place", AgentConfigFile::ClaudeJson, claude,
       R"({"env": {"ANTHROPIC_API_KEY": "********mnop"}, "model": "sonnet", "permissions": {"allow": ["Read"]}})", "ok",
       std::string(R"({"env": {"ANTHROPIC_API_KEY": ")") + kAnthropic +
           R"("}, "model": "sonnet", "permissions": {"allow": ["Read"]}})"},
      {"also under another variable", AgentConfigFile::ClaudeJson, claude,
       R"({"env": {"ANTHROPIC_API_KEY": "********mnop", "ANTHROPIC_MODEL": "********mnop"}})",
       unmatched("env.ANTHROPIC_MODEL"), ""},
      {"another key", AgentConfigFile::ClaudeJson, claude,
       R"({"env": {"ANTHROPIC_API_KEY": "********mnop"}, "model": "********mnop"})", unmatched("model"), ""},
      {"a list entry", AgentConfigFile::ClaudeJson, claude,
       R"({"env": {"ANTHROPIC_API_KEY": "********mnop"}, "permissions": {"allow": ["********mnop"]}})",
       unmatched("permissions.allow.0"), ""},
      {"a member name", AgentConfigFile::ClaudeJson, claude,
       R"({"env": {"ANTHROPIC_API_KEY": "********mnop", "********mnop": "x"}})", elsewhere, ""},
      {"its own place in TOML", AgentConfigFile::CodexToml, codex,
       "[model_providers.or]\nexperimental_bearer_token = '********cdef'\nname = \"x\"\n", "ok",
       std::string("[model_providers.or]\nexperimental_bearer_token = '") + kBearer + "'\nname = \"x\"\n"},
      {"a TOML key beside it", AgentConfigFile::CodexToml, codex,
       "[model_providers.or]\nexperimental_bearer_token = \"********cdef\"\nname = \"********cdef\"\n",
       unmatched("model_providers.or.name"), ""},
      {"a comment", AgentConfigFile::CodexToml, codex,
       "# was \"********cdef\"\n[model_providers.or]\nexperimental_bearer_token = \"********cdef\"\n", elsewhere, ""},
  };
  for (const auto& c : cases) {
    auto text = unmask_agent_config_text(c.sent, c.current, c.kind);
    EXPECT_EQ(text ? "ok" : text.error(), c.outcome) << c.name;
    if (text) {
      EXPECT_EQ(*text, c.written) << c.name;
    }
    if (c.kind != AgentConfigFile::ClaudeJson || c.outcome == elsewhere) continue;
    // The same document as a patch of top-level keys (`update_cli_config`).
    Json patch = parse_json(c.sent).value();
    EXPECT_EQ(secret_outcome(unmask_agent_config_secrets(patch, parse_json(c.current).value(), c.kind)), c.outcome)
        << c.name;
    if (c.outcome == "ok") {
      EXPECT_EQ(patch, parse_json(c.written).value()) << c.name;
    }
  }
  Json named = {{"env", {{"********mnop", "x"}}}};
  EXPECT_EQ(secret_outcome(unmask_agent_config_secrets(named, parse_json(claude).value(), AgentConfigFile::ClaudeJson)),
            elsewhere);
}

// An address's user and password, wherever the file writes one (a literal string, an argument, a bare
// comment), are masked and come back only as shown.
TEST(AgentFileSecrets, AddressesWithAUserAndPasswordRoundTripOnlyAsShown) {
  const std::string toml =
      "# mirror https://cu:c-pass@old.invalid\n[mcp_servers.m]\nurl = 'https://mu:m-pass@mcp.invalid/x'\n"
      "args = [\"--proxy=http://pu:p-pass@proxy.invalid\"]\n";
  auto shown = mask_agent_config_text(toml, AgentConfigFile::CodexToml, "config.toml");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(*shown, "# mirror https://****@old.invalid\n[mcp_servers.m]\nurl = 'https://****@mcp.invalid/x'\n"
                    "args = [\"--proxy=http://****@proxy.invalid\"]\n");
  const std::string edited = *shown + "startup_timeout_sec = 20\n";
  auto back = unmask_agent_config_text(edited, toml, AgentConfigFile::CodexToml);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, toml + "startup_timeout_sec = 20\n");
  const std::string moved = "would send a stored user and password to a new address; enter them again for the new address";
  const struct {
    std::string from, to, outcome;
  } changed[] = {
      {"@mcp.invalid/x", "@evil.invalid/x", std::string("mcp_servers.m.url ") + moved},
      {"@proxy.invalid", "@proxy.invalid:1", std::string("mcp_servers.m.args.0 ") + moved},
      {"startup", "# via https://****@old.invalid\nstartup", "A masked value can only be saved where it was shown; send the value itself"},
  };
  for (const auto& c : changed) {
    std::string text = edited;
    text.replace(text.find(c.from), c.from.size(), c.to);
    auto r = unmask_agent_config_text(text, toml, AgentConfigFile::CodexToml);
    EXPECT_EQ(r ? "ok" : r.error(), c.outcome) << c.to;
  }
  // A JSON text whose address is written with an escape the masking cannot follow is not shown.
  EXPECT_FALSE(mask_agent_config_text(R"({"env":{"HTTPS_PROXY":"http://u:p\u0040h.invalid"}})", AgentConfigFile::ClaudeJson, "s"));
}

}  // namespace
}  // namespace qd
