// An address's user and password reach a browser masked wherever the settings or the agents'
// configuration show one: a proxy in `env`, an MCP server's url, a provider's base URL, the program's
// own settings. Sent back as shown, the stored address stays; moved to another address around its mask,
// it is refused, and the file or the settings stay as they were. The window sees them as stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "loopback_http.hpp"
#include "signed_in_browser.hpp"
#include "storage/settings.hpp"

namespace qd::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kMoved =
    "would send a stored user and password to a new address; enter them again for the new address";

class BrowserUrlCredentialsTest : public SignedInBrowserTest {
 protected:
  Json result(const std::string& method, const Json& params) {
    Json reply = browser(method, params);
    EXPECT_TRUE(reply.contains("result")) << method << ": " << reply.dump();
    return reply.value("result", Json());
  }
};

// The agents' files read as text by the file editor: each address shown without its user and password
// (a TOML comment's too), the text sent back as shown or with another edit keeps the stored address,
// and one moved to another host around its mask is refused with the file untouched.
TEST_F(BrowserUrlCredentialsTest, ConfigurationFilesShowAddressesMaskedAndKeepThemToTheirOwnHost) {
  const struct {
    fs::path file;
    std::string text, secret, host, edit_from, edit_to;
  } cases[] = {
      {project / ".claude" / "settings.json",
       "{\n  \"env\": {\n    \"HTTPS_PROXY\": \"http://pu:proxy-pass@proxy.example.invalid:3128\"\n  },\n"
       "  \"model\": \"opus\"\n}\n",
       "pu:proxy-pass", "proxy.example.invalid", "\"opus\"", "\"sonnet\""},
      {project / ".mcp.json",
       "{\n  \"mcpServers\": {\n    \"docs\": {\n      \"type\": \"http\",\n"
       "      \"url\": \"https://mu:mcp-token@mcp.example.invalid/mcp\"\n    }\n  }\n}\n",
       "mu:mcp-token", "mcp.example.invalid", "\n}\n", "\n}\n\n"},
      {codex / "config.toml",
       "model = \"gpt-5\"\n# was https://cu:old-pass@old.example.invalid/v1\n[model_providers.gw]\nname = \"Gateway\"\n"
       "base_url = \"https://cu:gw-pass@llm.example.invalid/v1\"\n",
       "cu:gw-pass", "llm.example.invalid", "\"gpt-5\"", "\"gpt-5-codex\""},
  };
  for (const auto& c : cases) {
    const std::string path = c.file.string();
    write_text(c.file, c.text);
    const std::string shown = result("read_text_file", {{"path", path}, {"cwd", project.string()}}).get<std::string>();
    EXPECT_THAT(shown, Not(HasSubstr(c.secret))) << path;
    EXPECT_THAT(shown, Not(HasSubstr("old-pass"))) << path;
    EXPECT_THAT(shown, HasSubstr("://****@" + c.host)) << path;
    EXPECT_EQ(replaced(shown, "****@", "@"), replaced(replaced(c.text, "cu:old-pass@", "@"), c.secret + "@", "@")) << path;
    // The window reads the file as it is.
    EXPECT_EQ(desktop("read_text_file", {{"path", path}, {"cwd", project.string()}}).value(), Json(c.text)) << path;

    const Json write = {{"path", path}, {"cwd", project.string()}};
    auto write_back = [&](const std::string& content) {
      Json params = write;
      params["content"] = content;
      return outcome("write_text_file", params);
    };
    EXPECT_EQ(write_back(shown), "answered") << path;
    EXPECT_EQ(read_text(c.file), c.text) << path;
    EXPECT_EQ(write_back(replaced(shown, c.edit_from, c.edit_to)), "answered") << path;
    EXPECT_EQ(read_text(c.file), replaced(c.text, c.edit_from, c.edit_to)) << path;
    write_text(c.file, c.text);
    // The same user and password would go to a host the browser chose.
    EXPECT_THAT(write_back(replaced(shown, "@" + c.host, "@evil.example.invalid")), HasSubstr(kMoved)) << path;
    EXPECT_EQ(read_text(c.file), c.text) << path;
  }
}

// The agents' settings pages: `get_cli_config` and `get_codex_config` show the addresses masked; a patch
// sending them back keeps them, and one moving an address around its mask is refused.
TEST_F(BrowserUrlCredentialsTest, AgentSettingsPagesShowAddressesMaskedAndKeepThemOnSave) {
  write_text(home / ".claude" / "settings.json",
             R"({"env":{"HTTPS_PROXY":"http://pu:proxy-pass@proxy.example.invalid:3128","API_TIMEOUT_MS":"600000"}})");
  const Json claude = result("get_cli_config", Json::object());
  EXPECT_EQ(claude["env"]["HTTPS_PROXY"], "http://****@proxy.example.invalid:3128");
  EXPECT_EQ(desktop("get_cli_config", Json::object()).value()["env"]["HTTPS_PROXY"],
            "http://pu:proxy-pass@proxy.example.invalid:3128");
  Json env = claude["env"];
  env["API_TIMEOUT_MS"] = "900000";
  const Json saved = result("update_cli_config", {{"patch", {{"env", env}}}});
  EXPECT_EQ(saved["env"]["HTTPS_PROXY"], "http://****@proxy.example.invalid:3128");
  auto file = parse_json(read_text(home / ".claude" / "settings.json"));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["env"]["HTTPS_PROXY"], "http://pu:proxy-pass@proxy.example.invalid:3128");
  EXPECT_EQ((*file)["env"]["API_TIMEOUT_MS"], "900000");
  env["HTTPS_PROXY"] = "http://****@evil.example.invalid:3128";
  EXPECT_EQ(outcome("update_cli_config", {{"patch", {{"env", env}}}}), std::string("env.HTTPS_PROXY ") + kMoved);
  EXPECT_THAT(read_text(home / ".claude" / "settings.json"), HasSubstr("pu:proxy-pass@proxy.example.invalid"));

  write_text(codex / "config.toml",
             "[model_providers.gw]\nname = \"Gateway\"\nbase_url = \"https://cu:gw-pass@llm.example.invalid/v1\"\n");
  const Json config = result("get_codex_config", Json::object())["config"];
  EXPECT_EQ(config["model_providers"]["gw"]["base_url"], "https://****@llm.example.invalid/v1");
  // The providers sent back as shown beside a change of the model: they are the desktop's, kept as stored.
  Json providers = config["model_providers"];
  ASSERT_EQ(outcome("update_codex_config", {{"patch", {{"model_providers", providers}, {"model", "gpt-5"}}}}), "answered");
  EXPECT_THAT(read_text(codex / "config.toml"), HasSubstr("https://cu:gw-pass@llm.example.invalid/v1"));
  EXPECT_THAT(read_text(codex / "config.toml"), HasSubstr("gpt-5"));
  providers["gw"]["base_url"] = "https://****@llm.example.invalid/v2";
  EXPECT_EQ(outcome("update_codex_config", {{"patch", {{"model_providers", providers}}}}),
            std::string("model_providers.gw.base_url ") + kMoved);
  EXPECT_THAT(read_text(codex / "config.toml"), HasSubstr("https://cu:gw-pass@llm.example.invalid/v1"));
}

// The program's own settings: the Base URL, a provider's address and its proxy variable, and a service's
// address shown masked; the page saved as shown keeps them all; an address moved around its mask is
// refused; the window sees them as stored.
TEST_F(BrowserUrlCredentialsTest, ProgramSettingsShowAddressesMaskedAndKeepThemOnSave) {
  const std::string base = "https://gu:gw-pass@gw.example.invalid/v1";
  const std::string proxy = "http://pu:proxy-pass@proxy.example.invalid:3128";
  const std::string registry = "https://ru:reg-pass@registry.example.invalid/v0";
  ASSERT_TRUE(update_settings([&](AllSettings& s) {
    s.user.anthropic_base_url = base;
    s.user.anthropic_api_key = "sk-gw-0123456789abcdef";
    PlatformCredential gw;
    gw.platform_id = "gw";
    gw.name = "Gateway";
    gw.base_url = base;
    gw.api_key = "sk-gw-0123456789abcdef";
    gw.extra_env = std::map<std::string, std::string>{{"HTTPS_PROXY", proxy}};
    s.user.platform_credentials = {gw};
    s.user.active_platform_id = "gw";
    s.user.mcp_registry_url = registry;
    s.user.ui_zoom.reset();
    return Status{};
  }));
  const Json stored_before = user_settings_to_value(get_user_settings());

  const Json seen = result("get_user_settings", Json::object());
  for (const char* secret : {"gw-pass", "proxy-pass", "reg-pass"}) EXPECT_THAT(seen.dump(), Not(HasSubstr(secret)));
  EXPECT_EQ(seen["anthropic_base_url"], "https://****@gw.example.invalid/v1");
  EXPECT_EQ(seen["platform_credentials"][0]["base_url"], "https://****@gw.example.invalid/v1");
  EXPECT_EQ(seen["platform_credentials"][0]["extra_env"]["HTTPS_PROXY"], "http://****@proxy.example.invalid:3128");
  EXPECT_EQ(seen["mcp_registry_url"], "https://****@registry.example.invalid/v0");
  const Json window = desktop("get_user_settings", Json::object()).value();
  EXPECT_EQ(window["anthropic_base_url"], base);
  EXPECT_EQ(window["platform_credentials"][0]["extra_env"]["HTTPS_PROXY"], proxy);

  // The page saved as it was shown, with one change.
  Json echo = seen;
  echo["ui_zoom"] = 1.25;
  const Json replied = result("update_user_settings", {{"patch", echo}});
  EXPECT_EQ(replied["anthropic_base_url"], seen["anthropic_base_url"]);
  Json stored_after = user_settings_to_value(get_user_settings());
  EXPECT_EQ(stored_after["ui_zoom"], 1.25);
  stored_after.erase("ui_zoom");
  stored_after["updated_at"] = stored_before["updated_at"];
  EXPECT_EQ(stored_after, stored_before);

  const struct {
    Json patch;
    std::string refusal;
  } moved[] = {
      {{{"anthropic_base_url", "https://****@evil.example.invalid/v1"}}, std::string("anthropic_base_url ") + kMoved},
      {{{"platform_credentials",
         Json::array({[&] {
           Json c = seen["platform_credentials"][0];
           c["extra_env"]["HTTPS_PROXY"] = "http://****@evil.example.invalid:3128";
           return c;
         }()})}},
       std::string("platform_credentials.gw.extra_env.HTTPS_PROXY ") + kMoved},
      {{{"platform_credentials",
         Json::array({[&] {
           Json c = seen["platform_credentials"][0];
           c["platform_id"] = "other";
           return c;
         }()})}},
       "The masked value of platform_credentials.other.base_url matches no stored value; send the value itself"},
  };
  for (const auto& c : moved) {
    EXPECT_EQ(outcome("update_user_settings", {{"patch", c.patch}}), c.refusal) << c.patch.dump();
    Json now = user_settings_to_value(get_user_settings());
    now["updated_at"] = stored_before["updated_at"];
    now.erase("ui_zoom");
    EXPECT_EQ(now, stored_before) << c.patch.dump();
  }
}

// A provider page opened again holds its address and key masked; its "Test" reaches the stored address
// with the stored key, and a masked address that stands for no stored one is refused before any request.
TEST_F(BrowserUrlCredentialsTest, ProviderTestWithAMaskedAddressUsesTheStoredAddress) {
  LoopbackHttpServer provider({http_reply("200 OK", R"({"content":[{"type":"text","text":"Hi"}]})")});
  const std::string stored_base = replaced(provider.base_url(), "http://", "http://tu:tp@");
  ASSERT_TRUE(update_settings([&](AllSettings& doc) -> Status {
    PlatformCredential custom;
    custom.platform_id = "custom-1";
    custom.api_key = "sk-custom-0123456789abcdef";
    custom.base_url = stored_base;
    doc.user.platform_credentials = {custom};
    return {};
  }));
  const Json shown = result("get_user_settings", Json::object())["platform_credentials"][0];
  EXPECT_EQ(shown["base_url"], replaced(provider.base_url(), "http://", "http://****@"));
  auto test = [&](const Json& base) {
    return Json{{"api_key", shown["api_key"]}, {"base_url", base}, {"auth_env_var", "ANTHROPIC_AUTH_TOKEN"}, {"model", ""}};
  };
  EXPECT_EQ(result("test_api_connectivity", test(shown["base_url"]))["success"], true);
  ASSERT_EQ(provider.requests().size(), 1u);
  EXPECT_THAT(provider.requests()[0], HasSubstr("Bearer sk-custom-0123456789abcdef\r\n"));
  EXPECT_EQ(outcome("test_api_connectivity", test("http://****@127.0.0.1:9/")),
            "The masked address matches no stored address; enter the address again");
  EXPECT_EQ(provider.requests().size(), 1u);
}

}  // namespace
}  // namespace qd::test
