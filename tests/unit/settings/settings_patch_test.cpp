// Patches from the interface: which values each key takes, which clear, which fail.
#include <gtest/gtest.h>

#include "agent/launch/path_cache.hpp"
#include "storage/settings.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

// A marker that cannot be confused with an expected null. It has to be tested with is_discarded()
// before any comparison, because a discarded value is no ordinary operand for ==.
const Json kAbsent = Json::value_t::discarded;

// Starts from the defaults and fills many optional fields, so that a patch which clears one makes
// a visible difference. The expectations below rely on these values, for example "Read" staying in
// allowed_tools and "tok" staying as the token.
UserSettings populated_user() {
  UserSettings u = default_settings().user;
  u.default_model = "m";
  u.allowed_tools = {"Read"};
  u.working_directory = "/w";
  u.anthropic_api_key = "sk";
  u.fallback_model = "f";
  u.keybinding_overrides = {{"app:screenshot", "Ctrl+S"}};
  RemoteHost host;
  host.name = "h";
  host.host = "host";
  host.user = "user";
  u.remote_hosts = {host};
  u.ui_zoom = 1.25;
  // Starts as true, so the case that patches in the string "true" can show the flag falling back
  // to false.
  u.onboarding_completed = true;
  u.timeout_minutes = 30;
  u.claude_path = "/old/claude";
  u.web_server_token = "tok";
  // Designated initializers must follow the order in which the struct declares its fields.
  u.codex_provider = CodexProviderCredential{.id = "openrouter", .name = "OpenRouter", .base_url = "https://or/v1",
                                             .env_key = "OPENROUTER_API_KEY", .wire_api = "responses",
                                             .model = "m", .api_key = "sk-or"};
  return u;
}

// Each case: a patch and what the listed keys of the user record read afterwards (kAbsent: left out).
struct PatchCase {
  const char* name;
  Json patch;
  // Only the listed keys are compared; a case says nothing about the other fields of the record.
  std::vector<std::pair<const char*, Json>> want;
};

// A key missing from the patch keeps its value, while null and values of a wrong type follow the
// rule of that key: some clear, some empty a list and some are ignored.
TEST(SettingsPatch, UserPatchTakesClearsOrIgnoresEachKeyByItsRule) {
  // Similar keys can differ. Null keeps allowed_tools, leaves an empty keybinding_overrides list
  // and removes remote_hosts from the output. An empty string clears anthropic_api_key but is
  // stored as default_model. A timeout of 5.0 clears although it is whole, because only JSON
  // integers count. Records are completed on reading: a remote host gets port 22 and a codex
  // provider loses its empty model.
  const PatchCase cases[] = {
      {"zoom 1.5 and the integer 1",
       {{"ui_zoom", 1.5}},
       {{"ui_zoom", 1.5}}},
      {"zoom integer becomes a float", {{"ui_zoom", 1}}, {{"ui_zoom", 1.0}}},
      {"zoom null clears", {{"ui_zoom", nullptr}}, {{"ui_zoom", kAbsent}}},
      {"null tools keep the list, null bindings empty theirs",
       {{"allowed_tools", nullptr}, {"keybinding_overrides", nullptr}, {"remote_hosts", nullptr}},
       {{"allowed_tools", {"Read"}}, {"keybinding_overrides", Json::array()}, {"remote_hosts", kAbsent}}},
      {"tools keep only their strings", {{"allowed_tools", {"Read", 3, "Write"}}}, {{"allowed_tools", {"Read", "Write"}}}},
      {"empty string clears the key but is a model id",
       {{"anthropic_api_key", ""}, {"default_model", ""}, {"working_directory", 5}},
       {{"anthropic_api_key", kAbsent}, {"default_model", ""}, {"working_directory", kAbsent}}},
      {"onboarding needs the boolean true",
       {{"onboarding_completed", "true"}},
       {{"onboarding_completed", false}}},
      {"paths are trimmed, blank paths clear",
       {{"claude_path", "  /opt/claude  "}, {"agent_binary_path", " \t "}},
       {{"claude_path", "/opt/claude"}, {"agent_binary_path", kAbsent}}},
      // White space is Unicode's: no-break and ideographic spaces, line and paragraph separators.
      {"paths are trimmed of Unicode spaces too",
       {{"claude_path", "\u00a0/opt/claude\u3000"}, {"agent_binary_path", "\u2028\u00a0\u2029"}},
       {{"claude_path", "/opt/claude"}, {"agent_binary_path", kAbsent}}},
      {"timeout takes whole non-negative numbers only", {{"timeout_minutes", 0}}, {{"timeout_minutes", 0}}},
      {"negative timeout clears", {{"timeout_minutes", -5}}, {{"timeout_minutes", kAbsent}}},
      {"fractional timeout clears", {{"timeout_minutes", 2.5}}, {{"timeout_minutes", kAbsent}}},
      {"timeout written with a point clears", {{"timeout_minutes", 5.0}}, {{"timeout_minutes", kAbsent}}},
      {"non-string modes are ignored",
       {{"default_agent", nullptr}, {"permission_mode", 1}, {"auth_mode", "api"}, {"provider_mode", false}},
       {{"default_agent", "codex"}, {"permission_mode", "auto_read"}, {"auth_mode", "api"}, {"provider_mode", "local"}}},
      {"budget takes any number",
       {{"max_budget_usd", 3}, {"fallback_model", ""}},
       {{"max_budget_usd", 3.0}, {"fallback_model", kAbsent}}},
      {"keys outside the patch table change nothing",
       {{"web_server_token", "new"}, {"updated_at", "x"}, {"remote", 1}},
       {{"web_server_token", "tok"}}},
      {"codex transport is a patch key", {{"codex_transport", "exec"}}, {{"codex_transport", "exec"}}},
      {"codex transport blank clears", {{"codex_transport", ""}}, {{"codex_transport", kAbsent}}},
      {"codex provider replaced whole, read like the file's record",
       {{"codex_provider", {{"id", "custom"}, {"name", "Mine"}, {"base_url", "http://127.0.0.1:9/v1"},
                            {"env_key", "OPENAI_API_KEY"}, {"model", ""}, {"api_key", "sk-mine"}}}},
       {{"codex_provider", {{"id", "custom"}, {"name", "Mine"}, {"base_url", "http://127.0.0.1:9/v1"},
                            {"env_key", "OPENAI_API_KEY"}, {"wire_api", "responses"}, {"api_key", "sk-mine"}}}}},
      {"codex provider null clears", {{"codex_provider", nullptr}}, {{"codex_provider", kAbsent}}},
      {"lists of records",
       {{"remote_hosts", {{{"name", "n"}, {"host", "h"}, {"user", "u"}}}},
        {"platform_credentials", {{{"platform_id", "kimi"}}}},
        {"active_platform_id", "kimi"}},
       {{"remote_hosts", {{{"name", "n"}, {"host", "h"}, {"user", "u"}, {"port", 22}, {"forward_api_key", false}}}},
        {"platform_credentials", {{{"platform_id", "kimi"}}}},
        {"active_platform_id", "kimi"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, so no case sees what an earlier patch changed.
    UserSettings u = populated_user();
    auto st = apply_user_settings_patch(u, c.patch);
    ASSERT_TRUE(st) << st.error();
    // Results are checked in the form that is written out, so "cleared" means that the key is left
    // out, not that it is null.
    Json got = user_settings_to_value(u);
    for (const auto& [key, value] : c.want) {
      if (value.is_discarded()) {
        EXPECT_FALSE(got.contains(key)) << key;
        continue;
      }
      // ASSERT comes first because got[key] would insert null for a missing key and blur the
      // failure.
      ASSERT_TRUE(got.contains(key)) << key;
      EXPECT_EQ(got[key], value) << key;
      // Json treats 1 and 1.0 as equal, so the comparison above cannot tell whether an integer
      // zoom was really turned into a float. The type needs its own check.
      if (value.is_number_float()) {
        EXPECT_TRUE(got[key].is_number_float()) << key;
      }
    }
  }
  // A value that is not an object changes nothing.
  // (One record for both sides: two fresh ones can differ in their `updated_at` millisecond.)
  for (const Json& not_object : {Json(nullptr), Json("x"), Json::array({1})}) {
    const UserSettings before = populated_user();
    UserSettings u = before;
    // The patch counts as a success, so the returned status does not tell the caller that nothing
    // was applied.
    ASSERT_TRUE(apply_user_settings_patch(u, not_object));
    EXPECT_EQ(user_settings_to_value(u), user_settings_to_value(before));
  }
}

// A patch with several bad values reports only one of them, chosen by the order of the patch table
// and not by the order of keys in the patch.
TEST(SettingsPatch, UserPatchFailsAtTheFirstBadValueInTableOrder) {
  // The expected texts are exact. The zoom is printed as a plain number: 2 has no decimal point
  // and 1e20 is written out in full. 1.51 is refused, while the test above accepts 1.5, so the
  // upper bound is inclusive. Strings with a NUL byte need an explicit length, since the
  // constructor from a literal alone stops at the NUL: "/usr/bin/claude" is 15 bytes, plus the NUL
  // and "/x" makes 18.
  const std::pair<Json, std::string> cases[] = {
      {{{"ui_zoom", 1.51}}, "ui_zoom must be between 0.75 and 1.5, got 1.51"},
      {{{"ui_zoom", 2}}, "ui_zoom must be between 0.75 and 1.5, got 2"},
      {{{"ui_zoom", 0.5}}, "ui_zoom must be between 0.75 and 1.5, got 0.5"},
      {{{"ui_zoom", 1e20}}, "ui_zoom must be between 0.75 and 1.5, got 100000000000000000000"},
      {{{"ui_zoom", "1.2"}}, "ui_zoom must be a number"},
      {{{"remote_hosts", "box"}}, "Invalid remote_hosts: invalid type: string \"box\", expected a sequence"},
      {{{"keybinding_overrides", {{{"command", "x"}}}}}, "Invalid keybinding_overrides: missing field `key`"},
      {{{"platform_credentials", {{{"platform_id", 1}}}}},
       "Invalid platform_credentials: invalid type: integer `1`, expected a string for key `platform_id`"},
      {{{"codex_provider", "custom"}},
       "Invalid codex_provider: invalid type: string \"custom\", expected struct CodexProviderCredential"},
      {{{"codex_provider", {{"id", "custom"}, {"name", "Mine"}, {"base_url", "http://x"}}}},
       "Invalid codex_provider: missing field `env_key`"},
      // A provider whose id Codex cannot be given: refused when saved, not dropped at the next launch.
      {{{"codex_provider", {{"id", "my.proxy"}, {"name", "Mine"}, {"base_url", "http://x"}, {"env_key", "K"}}}},
       "Invalid codex_provider: the id 'my.proxy' is not a plain name; a plain name is made of ASCII letters, "
       "digits, '_' and '-' only"},
      {{{"codex_provider", {{"id", ""}, {"name", "Mine"}, {"base_url", "http://x"}, {"env_key", "K"}}}},
       "Invalid codex_provider: the id '' is not a plain name; a plain name is made of ASCII letters, digits, "
       "'_' and '-' only"},
      // Bindings come before the zoom in the table, so their message wins.
      {{{"ui_zoom", 9}, {"keybinding_overrides", 1}},
       "Invalid keybinding_overrides: invalid type: integer `1`, expected a sequence"},
      // The system would hand the path to the OS only up to the NUL byte.
      {{{"claude_path", std::string("/usr/bin/claude\0/x", 18)}},
       "Invalid claude_path: file name contained an unexpected NUL byte"},
      {{{"agent_binary_path", std::string("vq\0", 3)}},
       "Invalid agent_binary_path: file name contained an unexpected NUL byte"},
      {{{"working_directory", std::string("/w\0/etc", 7)}},
       "Invalid working_directory: file name contained an unexpected NUL byte"},
  };
  for (const auto& [patch, message] : cases) {
    SCOPED_TRACE(patch.dump());
    UserSettings u = populated_user();
    auto st = apply_user_settings_patch(u, patch);
    // ASSERT, because error() may only be read when the patch has failed.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), message);
  }
}

// A cached path may come from the old setting, so touching a path key must drop it. This holds for
// a new path, for a blank one and for null, since the last two clear the setting.
TEST(SettingsPatch, PathKeysEmptyTheirCachesWhateverTheirValue) {
  for (const Json& value : {Json("/new"), Json("   "), Json(nullptr)}) {
    // The caches belong to the process and not to the record, and the previous round emptied them,
    // so each round fills both again.
    store_claude_path("/cached/claude");
    store_codex_path("/cached/codex");
    test::LogCapture logs;
    UserSettings u = populated_user();
    ASSERT_TRUE(apply_user_settings_patch(u, {{"claude_path", value}}));
    EXPECT_FALSE(cached_claude_path());
    // Each key empties only its own cache: claude_path leaves the codex path alone, and
    // agent_binary_path is the key that drops it.
    EXPECT_EQ(cached_codex_path(), std::optional<std::string>("/cached/codex"));
    EXPECT_TRUE(logs.contains("quillmoor_desktop_lib::agent::claude_stream: [claude_stream] claude path cache invalidated"));
    ASSERT_TRUE(apply_user_settings_patch(u, {{"agent_binary_path", value}}));
    EXPECT_FALSE(cached_codex_path());
  }
  // A patch that fails before the path keys leaves the caches alone.
  store_claude_path("/cached/claude");
  UserSettings u = populated_user();
  // The zoom of 3 is refused before claude_path gets its turn, so the valid path in the same patch
  // must not empty the cache.
  EXPECT_FALSE(apply_user_settings_patch(u, {{"ui_zoom", 3}, {"claude_path", "/x"}}));
  EXPECT_EQ(cached_claude_path(), std::optional<std::string>("/cached/claude"));
}

// As in the user patch, null keeps allowed_tools and lists keep only their strings. An empty
// string is stored for model and cli_debug but clears effort, and a boolean key given another type
// is removed rather than set to false.
TEST(SettingsPatch, AgentPatchTakesOrClearsEachKey) {
  // The last case names keys that a patch cannot set; the agent name in particular must stay
  // "claude".
  const PatchCase cases[] = {
      {"strings", {{"model", ""}, {"cli_debug", ""}, {"effort", ""}, {"profile", "p"}},
       {{"model", ""}, {"cli_debug", ""}, {"effort", kAbsent}, {"profile", "p"}}},
      {"booleans clear on other types", {{"plan_mode", "yes"}, {"ephemeral", true}},
       {{"plan_mode", kAbsent}, {"ephemeral", true}}},
      {"lists", {{"allowed_tools", nullptr}, {"disallowed_tools", nullptr}, {"add_dirs", {"/a", 1}}},
       {{"allowed_tools", {"Bash"}}, {"disallowed_tools", kAbsent}, {"add_dirs", {"/a"}}}},
      {"schema stored unchanged", {{"json_schema", {{"type", "object"}, {"properties", {{"a", 1}}}}}},
       {{"json_schema", {{"type", "object"}, {"properties", {{"a", 1}}}}}}},
      {"schema null clears", {{"json_schema", nullptr}}, {{"json_schema", kAbsent}}},
      {"keys outside the table", {{"agent", "other"}, {"max_turns", 3}, {"web_search", true}},
       {{"agent", "claude"}, {"max_turns", kAbsent}, {"web_search", kAbsent}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSettings a = default_agent_settings("claude");
    // These fields are set beforehand so that both outcomes can be seen: the kept "Bash" list and
    // the cleared plan_mode, effort, disallowed_tools and json_schema.
    a.allowed_tools = {"Bash"};
    a.disallowed_tools = std::vector<std::string>{"X"};
    a.plan_mode = true;
    a.effort = "high";
    // The old member also shows that a new schema replaces the stored one whole; a merge would
    // leave "old" in the result.
    a.json_schema = Json{{"old", true}};
    auto st = apply_agent_settings_patch(a, c.patch);
    ASSERT_TRUE(st) << st.error();
    Json got = agent_settings_to_value(a);
    for (const auto& [key, value] : c.want) {
      if (value.is_discarded()) {
        EXPECT_FALSE(got.contains(key)) << key;
        continue;
      }
      // A missing key reads as null here, and no case expects null, so it still fails the
      // comparison.
      EXPECT_EQ(got[key], value) << key;
    }
  }
}

// Arrays nested `depth` deep around one value.
Json nested_arrays(size_t depth) {
  Json v = 1;
  // Json::array makes the single element an array in any case, where plain braces could be taken
  // as a copy of v. A depth of 2 gives [[1]] and a depth of 0 the bare 1. Moving v avoids copying
  // the nested value in each round.
  for (size_t i = 0; i < depth; ++i) v = Json::array({std::move(v)});
  return v;
}

// Both schema bounds are inclusive: the first table goes past them, in one case each by a single
// level or byte, and the loop at the end sits exactly on them.
TEST(SettingsPatch, AgentPatchRefusesPathsWithNulAndSchemasBeyondTheirBounds) {
  // The schema's string that brings its compact text to exactly the size limit.
  const std::string at_limit(kMaxJsonSchemaBytes - std::string(R"({"s":""})").size(), 'x');
  // The frame {"s":""} takes 8 bytes, so at_limit has 262144 - 8 = 262136 characters and fills the
  // limit exactly; one more "x" makes 262145 and is refused. For add_dirs a single entry with a
  // NUL byte rejects the whole list.
  const std::pair<Json, std::string> refused[] = {
      {{{"working_directory", std::string("/w\0/etc", 7)}},
       "Invalid working_directory: file name contained an unexpected NUL byte"},
      {{{"add_dirs", {"/a", std::string("/b\0", 3)}}}, "Invalid add_dirs: file name contained an unexpected NUL byte"},
      {{{"json_schema", nested_arrays(kMaxJsonSchemaDepth + 1)}}, "json_schema must not nest deeper than 64 levels"},
      // The deepest schema a peer's text can carry: parse_json refuses anything deeper unread.
      {{{"json_schema", nested_arrays(kMaxJsonDepth)}}, "json_schema must not nest deeper than 64 levels"},
      {{{"json_schema", {{"s", at_limit + "x"}}}}, "json_schema must not be larger than 262144 bytes"},
  };
  for (const auto& [patch, message] : refused) {
    // The message serves as the label because dumping the patch would print up to a quarter of a
    // megabyte.
    SCOPED_TRACE(message);
    AgentSettings a = default_agent_settings("claude");
    auto st = apply_agent_settings_patch(a, patch);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), message);
  }
  // 64 nested arrays and a text of 262144 bytes are still accepted, and the schema is stored as it
  // came.
  for (const Json& schema : {nested_arrays(kMaxJsonSchemaDepth), Json{{"s", at_limit}}}) {
    AgentSettings a = default_agent_settings("claude");
    ASSERT_TRUE(apply_agent_settings_patch(a, {{"json_schema", schema}}));
    EXPECT_EQ(a.json_schema, schema);
  }
}

}  // namespace
}  // namespace qd
