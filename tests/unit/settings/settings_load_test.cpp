// Loading the settings file: fallbacks, migrations of provider credentials, lookups, and the
// serialised read-modify-write.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "storage/dirs.hpp"
#include "storage/provider_presets.hpp"
#include "storage/settings.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

using test::read_text;
using test::write_text;

// The data folder of this test program: a temporary home, set before anything asks for the folder.
const std::filesystem::path& test_data_dir() {
  // home is declared first because the initializer of dir reads its path. As function statics both
  // are set up once, on the first call, and home lasts until the program exits, so all tests that
  // use this folder share one settings.json.
  static test::TempDir home;
  // Both variables must be in the environment before data_dir() is asked. A test that uses the
  // settings calls without a path argument therefore has to call test_data_dir() before them.
  static const std::filesystem::path dir = [] {
    ::setenv("QUILLMOOR_HOME", home.path().c_str(), 1);
    ::setenv("HOME", home.path().c_str(), 1);
    return data_dir();
  }();
  return dir;
}

// The members that every generated document starts from. A user object with default_agent alone
// does not parse, as the unusable-file test shows. The fixed updated_at lets a test tell this
// record from a fresh default.
Json base_user() {
  return Json{{"default_agent", "codex"}, {"allowed_tools", Json::array()}, {"provider_mode", "local"},
              {"updated_at", "2025-03-01T09:15:27.123Z"}};
}

std::string document_with_user(const Json& user_members) {
  Json user = base_user();
  // update() replaces whole top-level members and does not merge nested ones, so a credential list
  // in user_members ends up in the document exactly as the test wrote it.
  user.update(user_members);
  // Only "claude" is stored, so a test can see whether a load adds a default "codex" entry. The
  // "t" timestamp is also part of the text that document_with_deep_schema searches for.
  Json agents = {{"claude", {{"agent", "claude"}, {"allowed_tools", Json::array()}, {"updated_at", "t"}}}};
  // dump() without arguments adds no white space, and equal members give equal text, so tests can
  // call this again and compare it with the file byte for byte.
  return Json{{"user", user}, {"agents", agents}}.dump();
}

// Counts matching lines, not occurrences: a line that holds the text twice adds one. The match is
// a plain substring, so "migrat" covers both "migrating" and "migrated".
int count_lines(const test::LogCapture& logs, std::string_view text) {
  int n = 0;
  for (const auto& l : logs.lines())
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

// Takes one path through four states: missing, freshly written, unparsable, and occupied by a
// folder. Only the first of them may cause a write.
TEST(SettingsLoad, MissingFileGivesDefaultsWrittenOnceAndUnusableFileIsLeftAlone) {
  test::TempDir dir;
  // The "data" folder does not exist yet, so the first load has to create it as well as the file.
  auto path = dir / "data" / "settings.json";
  {
    test::LogCapture logs;
    AllSettings doc = load_settings_from(path);
    EXPECT_EQ(doc.user.default_agent, "codex");
    EXPECT_EQ(doc.user.provider_mode, "local");
    EXPECT_EQ(doc.user.codex_transport, std::optional<std::string>("app_server"));
    EXPECT_EQ(doc.agents.size(), 2u);
    EXPECT_TRUE(doc.agents.contains("claude") && doc.agents.contains("codex"));
    EXPECT_EQ(test::file_mode(path), 0600u);
    EXPECT_EQ(count_lines(logs, "[storage/settings] using default settings"), 1);
    // A missing file is a normal first start and must not be logged as a failure, unlike the
    // unparsable and unreadable cases further down.
    EXPECT_EQ(count_lines(logs, "failed to"), 0);
  }
  {
    test::LogCapture logs;
    std::string before = read_text(path);
    AllSettings again = load_settings_from(path);
    // A default record is stamped with the time it is made, so an equal updated_at shows that the
    // second load took the stored record instead of building a new one.
    EXPECT_EQ(again.user.updated_at, parse_settings_document(before)->user.updated_at);
    EXPECT_EQ(count_lines(logs, "saving settings"), 0);
  }
  // A file that exists but does not parse stands in as defaults for the call and is not replaced.
  const std::string broken[] = {"{\"user\": {", R"({"user":{"default_agent":"codex"}})", "\xff\xfe"};
  // The three texts fail in different ways: JSON that is cut off, valid JSON whose user lacks
  // required members, and bytes that are not UTF-8. All must give the same result, with the file
  // kept byte for byte.
  for (const auto& text : broken) {
    write_text(path, text);
    test::LogCapture logs;
    AllSettings doc = load_settings_from(path);
    EXPECT_EQ(doc.user.default_agent, "codex");
    EXPECT_EQ(read_text(path), text);
    EXPECT_EQ(count_lines(logs, "[storage/settings] failed to parse settings: "), 1);
    EXPECT_EQ(count_lines(logs, "saving settings"), 0);
  }
  // A folder in the file's place cannot be read: also defaults, also nothing written.
  std::filesystem::remove(path);
  // With a folder at the path it is the reading that fails, not the parsing, which is why a
  // different log line is expected below.
  std::filesystem::create_directories(path);
  test::LogCapture logs;
  load_settings_from(path);
  EXPECT_EQ(count_lines(logs, "[storage/settings] failed to read settings: "), 1);
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

// Every case is loaded twice. The first load must migrate, log its steps in order and save once;
// the second must find nothing left to do.
TEST(SettingsLoad, MigratesCredentialsWritesOnceAndThenSettles) {
  struct Case {
    const char* name;
    Json user;                                       // members merged into a minimal user object
    std::vector<std::pair<const char*, Json>> want;  // JSON pointer into the loaded user -> value
    std::vector<std::string> log_lines;              // expected info lines, in order
  };
  // The model list is spelled out, while the expected base_url in the first case is read from the
  // preset table. Changing the kimi models in the presets therefore needs the same edit here.
  const Json kimi_new = {"kimi-k3[1m]", "kimi-k2.7-code", "kimi-k2.7-code-highspeed"};
  // The order of log_lines is the order of the steps. In the first minimax case auth_env_var is
  // still logged for 'minimax', then the host renames the credential, and models and extra_env are
  // filled under 'minimax-cn'. The active id follows, and the global auth_env_var comes last, for
  // the new id. In the second minimax case another credential still has the id 'minimax', so the
  // active id stays.
  const Case cases[] = {
      {"kimi with the China endpoint and an old model list",
       {{"platform_credentials",
         {{{"platform_id", "kimi"}, {"base_url", std::string(kimi_china_endpoint())},
           {"models", {"kimi-k2.5", "kimi-k2"}}}}}},
       {{"/platform_credentials/0/models", kimi_new},
        {"/platform_credentials/0/base_url", *builtin_platform_preset("kimi")->base_url}},
       {"[storage/settings] migrated obsolete built-in defaults for 'kimi'"}},
      {"zhipu without models and environment",
       {{"platform_credentials", {{{"platform_id", "zhipu"}, {"base_url", "https://my.proxy.test"}}}}},
       {{"/platform_credentials/0/models", {"glm-5.3[1m]", "glm-4.7"}},
        {"/platform_credentials/0/extra_env", {{"API_TIMEOUT_MS", "3000000"}}},
        {"/platform_credentials/0/auth_env_var", "ANTHROPIC_AUTH_TOKEN"},
        {"/platform_credentials/0/base_url", "https://my.proxy.test"}},
       {"[storage/settings] migrating auth_env_var for 'zhipu': None → ANTHROPIC_AUTH_TOKEN",
        "[storage/settings] migrating models for 'zhipu': [\"glm-5.3[1m]\", \"glm-4.7\"]",
        "[storage/settings] migrating extra_env for 'zhipu': {\"API_TIMEOUT_MS\": \"3000000\"}"}},
      {"deepseek with the other key variable",
       {{"platform_credentials",
         {{{"platform_id", "deepseek"}, {"auth_env_var", "ANTHROPIC_API_KEY"}, {"base_url", "https://x.test"},
           {"models", Json::array()}, {"extra_env", Json::object()}}}}},
       {{"/platform_credentials/0/auth_env_var", "ANTHROPIC_AUTH_TOKEN"},
        {"/platform_credentials/0/models", Json::array()},
        {"/platform_credentials/0/extra_env", Json::object()}},
       {"[storage/settings] migrating auth_env_var for 'deepseek': Some(\"ANTHROPIC_API_KEY\") → "
        "ANTHROPIC_AUTH_TOKEN"}},
      {"empty base_url is filled",
       {{"platform_credentials",
         {{{"platform_id", "openrouter"}, {"base_url", ""}, {"models", {"m"}}}}}},
       {{"/platform_credentials/0/base_url", "https://openrouter.ai/api"},
        {"/platform_credentials/0/models", {"m"}}},
       {"[storage/settings] migrating base_url for 'openrouter': https://openrouter.ai/api"}},
      {"minimax on the China host with minimax active",
       {{"active_platform_id", "minimax"},
        {"platform_credentials",
         {{{"platform_id", "minimax"}, {"base_url", "https://api.minimaxi.com/anthropic"}}}}},
       {{"/platform_credentials/0/platform_id", "minimax-cn"},
        {"/platform_credentials/0/models", {"MiniMax-M3"}},
        {"/active_platform_id", "minimax-cn"},
        {"/auth_env_var", "ANTHROPIC_AUTH_TOKEN"}},
       {"[storage/settings] migrating auth_env_var for 'minimax': None → ANTHROPIC_AUTH_TOKEN",
        "[storage/settings] migrating minimax credential with minimaxi.com to minimax-cn",
        "[storage/settings] migrating models for 'minimax-cn': [\"MiniMax-M3\"]",
        "[storage/settings] migrating extra_env for 'minimax-cn': {\"API_TIMEOUT_MS\": \"3000000\"}",
        "[storage/settings] migrating active_platform_id from minimax to minimax-cn",
        "[storage/settings] migrating global auth_env_var for active platform 'minimax-cn': None → "
        "ANTHROPIC_AUTH_TOKEN"}},
      {"a second minimax credential keeps the active id",
       {{"active_platform_id", "minimax"},
        {"auth_env_var", "ANTHROPIC_AUTH_TOKEN"},
        {"platform_credentials",
         {{{"platform_id", "minimax"}, {"base_url", "https://api.minimaxi.com/anthropic"}, {"models", {"a"}},
           {"extra_env", Json::object()}, {"auth_env_var", "ANTHROPIC_AUTH_TOKEN"}},
          {{"platform_id", "minimax"}, {"base_url", "https://api.minimax.io/anthropic"}, {"models", {"a"}},
           {"extra_env", Json::object()}, {"auth_env_var", "ANTHROPIC_AUTH_TOKEN"}}}}},
       {{"/platform_credentials/0/platform_id", "minimax-cn"},
        {"/platform_credentials/1/platform_id", "minimax"},
        {"/active_platform_id", "minimax"}},
       {"[storage/settings] migrating minimax credential with minimaxi.com to minimax-cn"}},
      {"vercel codex provider with the old default model",
       {{"codex_provider",
         {{"id", "vercel"}, {"name", "Vercel"}, {"base_url", "https://ai-gateway.vercel.sh/v1"},
          {"env_key", "AI_GATEWAY_API_KEY"}, {"model", "openai/gpt-5.5"}}}},
       {{"/codex_provider/model", "openai/gpt-5.6-sol"}},
       {"[storage/settings] migrating Vercel Codex default model to GPT-5.6 Sol"}},
  };
  // Absent and empty are different things in these cases: zhipu lacks models and extra_env and
  // gets the preset's values, while deepseek has both as empty values and keeps them. An empty
  // base_url is treated the other way and is filled.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto path = dir / "settings.json";
    write_text(path, document_with_user(c.user));
    // Declared outside the inner block because it is compared after the block ends. The block
    // closes the first log capture before the second load gets its own.
    std::vector<std::string> info;
    {
      test::LogCapture logs;
      AllSettings doc = load_settings_from(path);
      Json user = user_settings_to_value(doc.user);
      // On a Json that is not const, a JSON pointer lookup inserts null for a missing member
      // instead of throwing. A member that was not migrated thus shows up as a mismatch, with the
      // pointer in the message.
      for (const auto& [pointer, value] : c.want) EXPECT_EQ(user[Json::json_pointer(pointer)], value) << pointer;
      // Keeps the lines of the single steps and drops the closing summary, which contains "saving"
      // and is counted separately. Cutting at the first '[' removes what the logger puts in front,
      // so the rest can be compared exactly.
      for (const auto& l : logs.lines())
        if (l.find("[storage/settings] migrat") != std::string::npos && l.find("saving") == std::string::npos)
          info.push_back(l.substr(l.find('[')));
      // One save covers all steps of a load: the first minimax case logs six changes and still
      // writes once.
      EXPECT_EQ(count_lines(logs, "[storage/settings] migrated platform credentials, saving"), 1);
      EXPECT_EQ(count_lines(logs, "[storage/settings] saving settings"), 1);
      // The stored file holds the migrated document.
      EXPECT_EQ(user_settings_to_value(parse_settings_document(read_text(path))->user), user);
    }
    // Comparing the whole vector makes an extra, a missing or a reordered step fail.
    EXPECT_EQ(info, c.log_lines);
    test::LogCapture logs;
    load_settings_from(path);
    EXPECT_EQ(count_lines(logs, "migrat"), 0) << "not idempotent";
    EXPECT_EQ(count_lines(logs, "saving settings"), 0);
  }
}

// The file text must stay identical, so even writing back an equal document in another layout
// would fail here.
TEST(SettingsLoad, LeavesDocumentsWithNothingToMigrateUntouched) {
  // These are near misses of the migration cases: the kimi list ["kimi-k2"] stays, while
  // ["kimi-k2.5", "kimi-k2"] is replaced there, and the Vercel provider differs from the migrated
  // one only by its wire_api. The last document already sets auth_env_var, so the active platform
  // gives no reason to fill it.
  const Json untouched[] = {
      // Only exact old lists are replaced.
      {{"platform_credentials",
        {{{"platform_id", "kimi"}, {"base_url", "https://k.test"}, {"models", {"kimi-k2"}}}}}},
      // Ids match exactly: case and trailing space matter.
      {{"platform_credentials",
        {{{"platform_id", "Kimi"}, {"models", {"kimi-k2.5"}}}, {{"platform_id", "kimi "}}}}},
      // A custom provider keeps whatever it has.
      {{"platform_credentials", {{{"platform_id", "my-proxy"}, {"auth_env_var", "X"}}}}},
      // The Vercel model moves only with every other field of the old default.
      {{"codex_provider",
        {{"id", "vercel"}, {"name", "Vercel"}, {"base_url", "https://ai-gateway.vercel.sh/v1"},
         {"env_key", "AI_GATEWAY_API_KEY"}, {"model", "openai/gpt-5.5"}, {"wire_api", "chat"}}}},
      // An empty credential list leaves the active minimax id alone.
      {{"active_platform_id", "minimax"}, {"auth_env_var", "ANTHROPIC_AUTH_TOKEN"}},
  };
  for (const auto& user : untouched) {
    SCOPED_TRACE(user.dump());
    test::TempDir dir;
    auto path = dir / "settings.json";
    std::string text = document_with_user(user);
    write_text(path, text);
    test::LogCapture logs;
    AllSettings doc = load_settings_from(path);
    EXPECT_EQ(read_text(path), text);
    EXPECT_EQ(count_lines(logs, "migrat"), 0);
    // The agents map is kept as stored: no "codex" entry is added.
    EXPECT_EQ(doc.agents.size(), 1u);
  }
}

// The table below has 26 providers; ccr, ccswitch, ollama and bedrock are checked one by one after
// it, which makes 30. A new provider needs a higher count here and a row or check of its own.
TEST(SettingsLoad, PresetTableHoldsTheThirtyProvidersWithTheirFixedParts) {
  auto ids = builtin_platform_ids();
  ASSERT_EQ(ids.size(), 30u);
  // Endpoint: scheme and loopback parts fixed, hosts ours, paths fixed.
  const std::pair<const char*, const char*> paths[] = {
      {"kimi", "/anthropic"},      {"kimi-coding", "/coding/"},     {"mimo", "/anthropic"},
      {"mimo-tp", "/anthropic"},   {"zhipu", "/api/anthropic"},     {"zhipu-intl", "/api/anthropic"},
      {"doubao", "/api/coding"},   {"deepseek", "/anthropic"},      {"minimax", "/anthropic"},
      {"minimax-cn", "/anthropic"}, {"bailian", "/apps/anthropic"}, {"bailian-api", "/apps/anthropic"},
      {"hunyuan", "/anthropic"},   {"stepfun", "/step_plan"},       {"iflytek", "/anthropic"},
      {"longcat", "/anthropic"},   {"tencent-coding", "/coding/anthropic"}, {"siliconflow", "/"},
      {"aihubmix", ""},            {"openrouter", "/api"},          {"requesty", ""},
      {"vercel", ""},              {"zenmux", "/api/anthropic"},    {"novita", "/anthropic"},
      {"deepinfra", "/anthropic"}, {"fireworks", "/inference"},
  };
  for (const auto& [id, path] : paths) {
    SCOPED_TRACE(id);
    const PlatformPreset* p = builtin_platform_preset(id);
    // ASSERT is needed in this loop because the following lines dereference p and base_url, and
    // substr(8) relies on the scheme being there.
    ASSERT_TRUE(p && p->base_url);
    ASSERT_TRUE(p->base_url->starts_with("https://"));
    std::string rest = p->base_url->substr(8);
    auto slash = rest.find('/');
    EXPECT_EQ(slash == std::string::npos ? "" : rest.substr(slash), path);
    EXPECT_FALSE(p->key_optional);
  }
  EXPECT_EQ(*builtin_platform_preset("ccr")->base_url, "http://127.0.0.1:3456");
  EXPECT_EQ(*builtin_platform_preset("ccswitch")->base_url, "http://127.0.0.1:15721");
  EXPECT_EQ(*builtin_platform_preset("ollama")->base_url, "http://localhost:11434");
  // The only preset checked here that has no endpoint and needs no key; it is switched on through
  // its extra_env entry instead.
  const PlatformPreset* bedrock = builtin_platform_preset("bedrock");
  EXPECT_FALSE(bedrock->base_url);
  EXPECT_TRUE(bedrock->key_optional);
  EXPECT_EQ(bedrock->extra_env->at("CLAUDE_CODE_USE_BEDROCK"), "1");
  // The timeouts are strings and easy to misread: zenmux has ten times the "3000000" that the
  // zhipu migration fills in, and iflytek has a fifth of it.
  EXPECT_EQ(builtin_platform_preset("zenmux")->extra_env->at("API_TIMEOUT_MS"), "30000000");
  EXPECT_EQ(builtin_platform_preset("iflytek")->extra_env->at("API_TIMEOUT_MS"), "600000");
  EXPECT_EQ(builtin_platform_preset("kimi-coding")->auth_env_var, std::optional<std::string>("ANTHROPIC_API_KEY"));
  // Lookups neither fold case nor trim. An unknown id gives an empty result, which callers have to
  // check before dereferencing.
  EXPECT_FALSE(builtin_platform_preset("KIMI"));
  EXPECT_FALSE(platform_preset_defaults("kimi "));
  // platform_preset_defaults hands out a copy that the caller may change. Clearing its model list
  // must leave the shared table with its three kimi models.
  auto copy = platform_preset_defaults("kimi");
  copy->models->clear();
  EXPECT_EQ(builtin_platform_preset("kimi")->models->size(), 3u);
}

// These lookups take no path and read the settings.json of the process-wide data folder, so the
// test writes that file instead of one in its own temporary folder.
TEST(SettingsLoad, AgentLookupIsExactAndFallsBackToDefaultsWithoutWriting) {
  auto path = test_data_dir() / "settings.json";
  write_text(path, R"({"user":{"default_agent":"codex","allowed_tools":[],"provider_mode":"local","updated_at":"t"},
    "agents":{"claude":{"agent":"codex","model":"m","allowed_tools":["Read"],"updated_at":"t"}}})");
  std::string before = read_text(path);
  test::LogCapture logs;
  AgentSettings stored = get_agent_settings("claude");
  // The record stored under the key "claude" names "codex" as its agent. Getting "codex" back
  // shows that the map key decides the lookup and that the stored record is returned unaltered.
  EXPECT_EQ(stored.agent, "codex");
  EXPECT_EQ(stored.model, std::optional<std::string>("m"));
  // None of these keys is in the file, so each gets a default record that carries the requested
  // name as given, including the capital letter or the trailing space.
  for (const char* other : {"Claude", "codex", "claude "}) {
    AgentSettings a = get_agent_settings(other);
    EXPECT_EQ(a.agent, other);
    EXPECT_TRUE(a.allowed_tools.empty());
    EXPECT_FALSE(a.model);
  }
  EXPECT_TRUE(logs.contains("[storage/settings] get_agent_settings: agent=claude"));
  // Three lookups were answered with defaults, and none of those defaults may have been added to
  // the file.
  EXPECT_EQ(read_text(path), before);
  EXPECT_EQ(get_user_settings().default_agent, "codex");
}

// An update differs from a load when the file is unusable: a load serves defaults in memory, but
// an update would have to save them over the file, so it must fail instead.
TEST(SettingsUpdate, RefusesToReplaceAnUnusableFileButFillsAMissingOne) {
  test::TempDir dir;
  auto path = dir / "settings.json";
  // Valid JSON that lacks required members. It also holds a key, which would be lost if the update
  // started from defaults and saved them.
  const std::string unusable = R"({"user":{"default_agent":"codex","anthropic_api_key":"sk-keep"}})";
  write_text(path, unusable);
  bool called = false;
  test::LogCapture logs;
  auto st = update_settings_at(path, [&](AllSettings&) -> Status {
    called = true;
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find(path.string()), std::string::npos) << st.error();
  EXPECT_NE(st.error().find("could not be parsed"), std::string::npos) << st.error();
  EXPECT_FALSE(called);
  EXPECT_EQ(read_text(path), unusable);
  EXPECT_TRUE(logs.contains("[storage/settings] refusing to change settings: " + path.string()));

  // With the file gone there is nothing to lose: the same call now starts from the defaults, which
  // bring both agents, applies the change and saves.
  std::filesystem::remove(path);
  st = update_settings_at(path, [](AllSettings& doc) -> Status {
    doc.user.default_agent = "claude";
    return {};
  });
  ASSERT_TRUE(st) << st.error();
  auto saved = parse_settings_document(read_text(path));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->user.default_agent, "claude");
  EXPECT_EQ(saved->agents.size(), 2u);

  // A failing change writes nothing.
  std::string before = read_text(path);
  // The callback changes the document before it fails. That change must die with the copy in
  // memory, and the error must reach the caller word for word.
  st = update_settings_at(path, [](AllSettings& doc) -> Status {
    doc.user.default_agent = "lost";
    return Err{"no"};
  });
  EXPECT_EQ(st.error(), "no");
  EXPECT_EQ(read_text(path), before);
}

// Every update reads, changes and saves the whole document, and a migrating load does too. If two
// of these overlapped, the later save would drop the tool that the other had just added.
TEST(SettingsUpdate, ConcurrentChangesAndMigratingLoadsLoseNothing) {
  test::TempDir dir;
  auto path = dir / "settings.json";
  // A credential that each load wants to migrate, so that loads write too.
  write_text(path, document_with_user({{"platform_credentials", {{{"platform_id", "deepseek"}}}}}));
  constexpr int kWriters = 8, kEach = 10;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // w is copied because the loop changes it while the thread runs. path is only referenced,
    // which holds because all threads are joined before the test returns.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        auto st = update_settings_at(path, [&](AllSettings& doc) -> Status {
          doc.user.allowed_tools.push_back(fmt::format("tool-{}-{}", w, i));
          return {};
        });
        EXPECT_TRUE(st) << st.error();
        // Loading between updates lets a migration compete with the writers. A load that saved a
        // document read before another thread's update would erase that thread's tool.
        load_settings_from(path);
      }
    });
  }
  // The file may only be judged once every writer is done, and destroying a std::thread that is
  // still joinable would end the program.
  for (auto& t : threads) t.join();
  auto doc = parse_settings_document(read_text(path));
  ASSERT_TRUE(doc);
  // 8 writers with 10 changes each must leave exactly 80 tools; their order depends on the
  // scheduling and is not checked.
  EXPECT_EQ(doc->user.allowed_tools.size(), static_cast<size_t>(kWriters * kEach));
  EXPECT_EQ(doc->user.platform_credentials.at(0).auth_env_var, std::optional<std::string>("ANTHROPIC_AUTH_TOKEN"));
  // The {} is the end iterator, so this counts the folder's entries. One entry means that the
  // saves left nothing beside settings.json.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// A document whose claude entry holds a `json_schema` of arrays nested `depth` deep, written as text so
// that no recursive writer is involved.
std::string document_with_deep_schema(size_t depth) {
  std::string doc = document_with_user(Json::object());
  // Matches the end of the claude entry in compact text. It depends on updated_at being the last
  // member there, and the user's own updated_at has another value, so it cannot match first.
  const std::string entry_end = R"("updated_at":"t"})";
  auto at = doc.find(entry_end);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns a string.
  EXPECT_NE(at, std::string::npos);
  std::string schema = R"(,"json_schema":)" + std::string(depth, '[') + std::string(depth, ']');
  // The - 1 puts the new member in front of the closing brace, giving
  // "updated_at":"t","json_schema":[[]]} for a depth of 2.
  doc.insert(at + entry_end.size() - 1, schema);
  return doc;
}

TEST(SettingsLoad, FileNestedTooDeepIsUnusableLikeAnyUnparsableFile) {
  test::TempDir dir;
  auto path = dir / "settings.json";
  // Within the reading limit the schema is kept; far beyond it the file counts as unparsable: the
  // defaults serve in memory, the file stays as it is and changes are refused.
  write_text(path, document_with_deep_schema(kMaxJsonDepth - 3));
  // The schema lies inside three objects: the document, agents and the claude entry. With
  // kMaxJsonDepth - 3 arrays the text reaches exactly the reading limit. That is far more than the
  // 64 levels a patch may have, so loading does not apply the patch bound.
  ASSERT_TRUE(load_settings_from(path).agents.at("claude").json_schema);
  const std::string deep = document_with_deep_schema(25000);
  write_text(path, deep);
  test::LogCapture logs;
  AllSettings doc = load_settings_from(path);
  // The defaults have a claude entry too, so at() succeeds; only the missing schema shows that the
  // entry is not the one from the file.
  EXPECT_FALSE(doc.agents.at("claude").json_schema);
  EXPECT_EQ(doc.user.updated_at.size(), 24u);  // a fresh default, not the file's "2025-03-01T09:15:27.123Z"
  EXPECT_NE(doc.user.updated_at, "2025-03-01T09:15:27.123Z");
  EXPECT_TRUE(logs.contains("[storage/settings] failed to parse settings: JSON nested deeper than 1024 levels"));
  auto st = update_settings_at(path, [](AllSettings&) -> Status { return {}; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "cannot change settings: " + path.string() +
                            " could not be parsed (JSON nested deeper than 1024 levels); the file was left unchanged");
  EXPECT_EQ(read_text(path), deep);
}

// The patch also holds a valid model. It must not be saved either, since one refused key rejects
// the whole patch.
TEST(SettingsUpdate, AgentPatchBeyondTheSchemaBoundsLeavesTheFileAsItWas) {
  const auto path = test_data_dir() / "settings.json";
  write_text(path, document_with_user(Json::object()));
  Json schema = 1;
  // As deep as a schema that arrived as JSON text can be.
  for (size_t i = 0; i < kMaxJsonDepth; ++i) schema = Json::array({std::move(schema)});
  auto updated = update_agent_settings_store("claude", {{"json_schema", schema}, {"model", "m"}});
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), "json_schema must not nest deeper than 64 levels");
  EXPECT_EQ(read_text(path), document_with_user(Json::object()));
}

// Saving must go through the link to the file it points to. Replacing the path itself would turn
// the link into a regular file and leave the real one outdated.
TEST(SettingsUpdate, LinkedSettingsFileIsReplacedWhereItLives) {
  test::TempDir dir;
  const auto real = dir / "dotfiles" / "settings.json";
  const auto link = dir / "data" / "settings.json";
  write_text(real, document_with_user(Json::object()));
  std::filesystem::create_directories(link.parent_path());
  std::filesystem::create_symlink(real, link);
  auto st = update_settings_at(link, [](AllSettings& doc) -> Status {
    doc.user.default_agent = "claude";
    return {};
  });
  ASSERT_TRUE(st) << st.error();
  // is_symlink looks at the link itself and does not follow it, so a regular file put in its place
  // would fail here.
  ASSERT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link), real);
  auto saved = parse_settings_document(read_text(real));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->user.default_agent, "claude");
  EXPECT_EQ(test::file_mode(real), 0600u);
  // Nothing was left beside the link either.
  for (const auto& e : std::filesystem::directory_iterator(link.parent_path()))
    EXPECT_EQ(e.path().filename(), "settings.json") << e.path();
}

}  // namespace
}  // namespace qd
