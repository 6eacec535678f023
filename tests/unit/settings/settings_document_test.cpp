// The settings file's reader and writer: byte-exact output, omissions, refused documents, replies.
#include <gtest/gtest.h>

#include <functional>

#include "storage/settings.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

using test::fixture;
using test::read_text;

Json full_document() { return Json::parse(read_text(fixture("settings/full.json"))); }

TEST(SettingsDocument, SaveWritesTheDocumentByteForByteWithOwnerOnlyMode) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"settings/full.json", "settings/full.json"},
      // Defaulted keys appear, null optionals and unknown keys vanish, 1 becomes 1.0, empty model is dropped.
      {"settings/legacy_in.json", "settings/legacy_out.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto doc = parse_settings_document(read_text(fixture(c.input)));
    ASSERT_TRUE(doc) << doc.error();
    test::TempDir dir;
    auto path = dir / "data" / "settings.json";
    ::umask(0);
    auto st = save_settings_to(path, *doc);
    ::umask(022);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(read_text(path), read_text(fixture(c.expected)));
    EXPECT_EQ(test::file_mode(path), 0600u);
    EXPECT_EQ(test::file_mode(path.parent_path()), 0700u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1) << "temporary left";
  }
}

TEST(SettingsDocument, EmptyListsAndDefaultedFieldsRoundTrip) {
  auto doc = parse_settings_document(
      R"({"user":{"default_agent":"codex","allowed_tools":[],"provider_mode":"local","updated_at":"t",
          "remote_hosts":[],"platform_credentials":[],"keybinding_overrides":[]},"agents":{}})");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->user.auth_mode, "cli");
  EXPECT_EQ(doc->user.permission_mode, "auto_read");
  EXPECT_FALSE(doc->user.onboarding_completed);
  std::string text = settings_document_text(*doc);
  EXPECT_NE(text.find("\"keybinding_overrides\": []"), std::string::npos);
  EXPECT_EQ(text.find("remote_hosts"), std::string::npos);
  EXPECT_EQ(text.find("platform_credentials"), std::string::npos);
  EXPECT_NE(text.find("\"agents\": {}"), std::string::npos);
  auto again = parse_settings_document(text);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->user.remote_hosts.empty());
  EXPECT_TRUE(again->user.platform_credentials.empty());
  EXPECT_TRUE(again->user.keybinding_overrides.empty());
}

TEST(SettingsDocument, RefusesDocumentsThatBreakTheReadingRules) {
  using Mutation = std::function<void(Json&)>;
  auto erase = [](const char* pointer) -> Mutation {
    return [p = std::string(pointer)](Json& d) {
      Json::json_pointer ptr(p);
      d[ptr.parent_pointer()].erase(ptr.back());
    };
  };
  auto set = [](const char* pointer, Json value) -> Mutation {
    return [p = std::string(pointer), value](Json& d) { d[Json::json_pointer(p)] = value; };
  };
  struct Case {
    const char* name;
    Mutation mutate;
  };
  const Case cases[] = {
      {"no user", erase("/user")},
      {"no agents", erase("/agents")},
      {"user without updated_at", erase("/user/updated_at")},
      {"user without default_agent", erase("/user/default_agent")},
      {"user without allowed_tools", erase("/user/allowed_tools")},
      {"user without provider_mode", erase("/user/provider_mode")},
      {"agent without agent", erase("/agents/codex/agent")},
      {"agent without allowed_tools", erase("/agents/codex/allowed_tools")},
      {"agent without updated_at", erase("/agents/codex/updated_at")},
      {"credential without platform_id", erase("/user/platform_credentials/0/platform_id")},
      {"codex provider without id", erase("/user/codex_provider/id")},
      {"codex provider without env_key", erase("/user/codex_provider/env_key")},
      {"key binding without key", erase("/user/keybinding_overrides/0/key")},
      {"remote host without user", erase("/user/remote_hosts/0/user")},
      {"null remote_hosts", set("/user/remote_hosts", nullptr)},
      {"null auth_mode", set("/user/auth_mode", nullptr)},
      {"null onboarding_completed", set("/user/onboarding_completed", nullptr)},
      {"null allowed_tools", set("/user/allowed_tools", nullptr)},
      {"port beyond 16 bits", set("/user/web_server_port", 70000)},
      {"negative port", set("/user/web_server_port", -1)},
      {"fractional timeout", set("/user/timeout_minutes", 2.5)},
      {"max_turns beyond 32 bits", set("/agents/claude/max_turns", 4294967296ull)},
      {"number as text", set("/user/default_agent", 5)},
      {"text as boolean", set("/agents/claude/plan_mode", "true")},
      {"cli_debug as boolean", set("/agents/claude/cli_debug", true)},
      {"extra_env value null", set("/user/platform_credentials/0/extra_env", Json{{"A", nullptr}})},
      {"agents as a list", set("/agents", Json::array())},
      {"user as text", set("/user", "x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json d = full_document();
    c.mutate(d);
    auto parsed = parse_settings_document(d.dump());
    EXPECT_FALSE(parsed) << "accepted";
  }
  // Raw texts: duplicate keys in a record, trailing content, integers written as fractions or exponents.
  const std::string user =
      R"("default_agent":"codex","allowed_tools":[],"provider_mode":"local","updated_at":"t")";
  const std::string raw[] = {
      "{\"user\":{" + user + ",\"default_agent\":\"claude\"},\"agents\":{}}",
      "{\"user\":{" + user + "},\"agents\":{},\"agents\":{}}",
      "{\"user\":{" + user + ",\"timeout_minutes\":5.0},\"agents\":{}}",
      "{\"user\":{" + user + ",\"timeout_minutes\":1e3},\"agents\":{}}",
      "{\"user\":{" + user + ",\"keybinding_overrides\":[{\"command\":\"a\",\"key\":\"b\",\"key\":\"c\"}]},"
                              "\"agents\":{}}",
      "{\"user\":{" + user + "},\"agents\":{}} x",
      "",
  };
  for (const auto& text : raw) EXPECT_FALSE(parse_settings_document(text)) << text;
}

TEST(SettingsDocument, MapsKeepTheLastOfARepeatedKeyAndNullOptionalsReadAsAbsent) {
  const std::string text = R"({"user":{"default_agent":"codex","allowed_tools":[],"provider_mode":"local",
    "default_model":null,"ui_zoom":null,"updated_at":"t",
    "platform_credentials":[{"platform_id":"x","extra_env":{"A":"1","A":"2"},"models":null}]},
    "agents":{"claude":{"agent":"first","allowed_tools":[],"updated_at":"t"},
              "claude":{"agent":"second","allowed_tools":[],"json_schema":{"a":1,"a":2},"updated_at":"t"}}})";
  auto doc = parse_settings_document(text);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_FALSE(doc->user.default_model);
  EXPECT_FALSE(doc->user.ui_zoom);
  const auto& cred = doc->user.platform_credentials.at(0);
  EXPECT_EQ(cred.extra_env->at("A"), "2");
  EXPECT_FALSE(cred.models);
  ASSERT_EQ(doc->agents.size(), 1u);
  EXPECT_EQ(doc->agents.at("claude").agent, "second");
  EXPECT_EQ(dump_compact(*doc->agents.at("claude").json_schema), R"({"a":2})");
}

TEST(SettingsDocument, RepliesKeepDeclaredOrderOrSortedKeysAndCarrySecretsInFull) {
  auto doc = parse_settings_document(read_text(fixture("settings/full.json")));
  ASSERT_TRUE(doc) << doc.error();
  std::string ordered = user_settings_json(doc->user);
  EXPECT_EQ(ordered.find('\n'), std::string::npos);
  EXPECT_EQ(ordered.find("\": "), std::string::npos);
  EXPECT_TRUE(ordered.starts_with(R"({"default_agent":"claude","default_model":"claude-sonnet-4-6","allowed_tools")"));
  EXPECT_TRUE(ordered.ends_with(R"("timeout_minutes":18446744073709551615,"updated_at":"2025-03-01T09:15:27.123Z"})"));
  EXPECT_NE(ordered.find("sk-ant-secret-0123456789"), std::string::npos);
  EXPECT_NE(ordered.find(R"("web_server_token":"tok\\en")"), std::string::npos);
  EXPECT_NE(ordered.find(R"("api_key":"ds-key")"), std::string::npos);

  std::string sorted = dump_compact(user_settings_to_value(doc->user));
  EXPECT_TRUE(sorted.starts_with(R"({"active_platform_id":"deepseek","agent_binary_path")"));
  EXPECT_NE(sorted.find("sk-ant-secret-0123456789"), std::string::npos);

  std::string agent = dump_compact(agent_settings_to_ordered(doc->agents.at("claude")));
  EXPECT_TRUE(agent.starts_with(R"({"agent":"claude","model":"","allowed_tools":[])"));
  EXPECT_TRUE(dump_compact(agent_settings_to_value(doc->agents.at("claude"))).starts_with(R"({"add_dirs")"));
  auto err = agent_settings_reply(Err{"boom"});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), "boom");
}

TEST(SettingsDocument, FailedRenameReportsItAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  auto path = dir / "settings.json";
  // A non-empty folder in the file's place cannot be renamed over.
  std::filesystem::create_directories(path / "occupied");
  auto st = save_settings_to(path, default_settings());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().starts_with("rename: ")) << st.error();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(SettingsDocument, DefaultAgentSettingsHoldOnlyNameToolsAndTime) {
  auto a = default_agent_settings("gemini");
  std::string text = dump_compact(agent_settings_to_ordered(a));
  EXPECT_TRUE(text.starts_with(R"({"agent":"gemini","allowed_tools":[],"updated_at":")")) << text;
  EXPECT_EQ(a.updated_at.size(), std::string("2025-03-01T09:15:27.123Z").size());
  EXPECT_TRUE(a.updated_at.ends_with("Z"));
}

}  // namespace
}  // namespace qd
