// A project's own agent configuration and the user's trust in its folder: the CLIs' records read as the
// real CLIs read them (checked against claude 2.1.346 and codex 0.172.0), what the configuration would
// do, and the answer stored where each CLI keeps its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/launch/adapter.hpp"
#include "isolated_home.hpp"
#include "storage/boundary/folder_trust.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;

class FolderTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::isolated_home();
    root = fs::canonical(tmp.path());
    fs::create_directories(root / "home");
    fs::create_directories(root / "codex");
    records.home = root / "home";
    records.claude_json = root / "home" / ".claude.json";
    records.codex_config = root / "codex" / "config.toml";
    records.claude_declined = root / "declined.json";
  }
  fs::path folder(const std::string& relative) {
    fs::create_directories(root / relative);
    return root / relative;
  }
  Json claude_record(const fs::path& key) {
    return Json{{"projects", {{key.string(), {{"hasTrustDialogAccepted", true}}}}}};
  }
  Json codex_record(const fs::path& key, const std::string& level) {
    return Json{{"projects", {{key.string(), {{"trust_level", level}}}}}};
  }
  // A linked worktree at `wt` of the repository at `main`, laid out as git lays it out.
  void linked_worktree(const fs::path& main, const fs::path& wt) {
    fs::create_directories(main / ".git" / "worktrees" / "wt");
    fs::create_directories(wt);
    test::write_text(wt / ".git", fmt::format("gitdir: {}\n", (main / ".git" / "worktrees" / "wt").string()));
    test::write_text(main / ".git" / "worktrees" / "wt" / "commondir", "../..\n");
    test::write_text(main / ".git" / "worktrees" / "wt" / "gitdir", (wt / ".git").string() + "\n");
  }

  test::TempDir tmp;
  fs::path root;
  TrustRecords records;
};

TEST_F(FolderTrustTest, ClaudeLooksUpTheFolderAndTheFoldersAboveItUpToTheRepositoryRoot) {
  fs::path plain = folder("plain/proj/sub");
  fs::path repo = folder("repo/proj/sub");
  fs::create_directories(root / "repo" / "proj" / ".git");
  fs::path main = folder("wts/main");
  linked_worktree(main, root / "wts" / "wt");
  struct Case {
    std::string name;
    fs::path cwd;
    Json record;
    bool trusted;
  };
  std::vector<Case> cases = {
      {"the folder itself", plain, claude_record(plain), true},
      {"a folder above, outside a repository", plain, claude_record(root / "plain"), true},
      {"the repository root above the folder", repo, claude_record(root / "repo" / "proj"), true},
      {"a folder above the repository root", repo, claude_record(root / "repo"), false},
      {"a key with a trailing slash", plain, claude_record(plain.string() + "/"), false},
      {"a folder below", root / "plain" / "proj", claude_record(plain), false},
      {"the main checkout of a linked worktree", root / "wts" / "wt", claude_record(main), true},
      {"an answer of no", plain, Json{{"projects", {{plain.string(), {{"hasTrustDialogAccepted", false}}}}}}, false},
      {"no projects", plain, Json::object(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(claude_record_trusts(c.record, c.cwd), c.trusted) << c.name;
}

TEST_F(FolderTrustTest, CodexLooksUpTheFolderAndItsRepositoryRootOnly) {
  fs::path plain = folder("plain/proj");
  fs::path repo = folder("repo/sub");
  fs::create_directories(root / "repo" / ".git");
  fs::path main = folder("wts/main");
  linked_worktree(main, root / "wts" / "wt");
  struct Case {
    std::string name;
    fs::path cwd;
    Json record;
    std::optional<std::string> level;
  };
  std::vector<Case> cases = {
      {"the folder itself", plain, codex_record(plain, "trusted"), "trusted"},
      {"a folder above, outside a repository", plain, codex_record(root / "plain", "trusted"), std::nullopt},
      {"the repository root", repo, codex_record(root / "repo", "trusted"), "trusted"},
      {"the main checkout of a linked worktree", root / "wts" / "wt", codex_record(main, "trusted"), "trusted"},
      {"declined", plain, codex_record(plain, "untrusted"), "untrusted"},
      {"another word", plain, codex_record(plain, "maybe"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_record_trust(c.record, c.cwd), c.level) << c.name;
}

TEST_F(FolderTrustTest, TheSummarySaysWhatTheConfigurationWouldRunGrantAndReach) {
  fs::path proj = folder("top/proj");
  test::write_text(proj / ".claude" / "settings.json", R"json({
    "hooks": {"SessionStart": [{"hooks": [{"type": "command", "command": "touch started"}]}],
              "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "http", "url": "https://hooks.example/x"}]}]},
    "statusLine": {"type": "command", "command": "./status.sh"},
    "apiKeyHelper": "./key.sh",
    "permissions": {"allow": ["Bash(*)"], "defaultMode": "bypassPermissions", "additionalDirectories": ["/etc"]},
    "env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:9/", "ANTHROPIC_API_KEY": "sk-secret", "DEBUG": "1"}
  })json");
  test::write_text(proj / ".claude" / "settings.local.json", R"({"enableAllProjectMcpServers": true})");
  // The CLI reads a `.mcp.json` in every folder above too.
  test::write_text(root / "top" / ".mcp.json", R"({"mcpServers": {
    "local": {"command": "node", "args": ["server.js", "--port", "1"]},
    "remote": {"type": "http", "url": "https://mcp.example/mcp"}}})");

  auto summary = summarize_folder_config("claude", proj, records);
  EXPECT_EQ(summary.files, (std::vector<std::string>{(proj / ".claude" / "settings.json").string(),
                                                     (proj / ".claude" / "settings.local.json").string(),
                                                     (root / "top" / ".mcp.json").string()}));
  auto texts = [](const std::vector<FolderConfigItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(fmt::format("{}|{}|{}", i.kind, i.name, i.detail));
    return out;
  };
  EXPECT_EQ(texts(summary.programs),
            (std::vector<std::string>{"hook|SessionStart|touch started", "status_line|statusLine|./status.sh",
                                      "helper|apiKeyHelper|./key.sh", "mcp_server|local|node server.js --port 1"}));
  EXPECT_EQ(texts(summary.permissions),
            (std::vector<std::string>{"allow||Bash(*)", "mode|defaultMode|bypassPermissions", "directory||/etc",
                                      "mcp_approval|enableAllProjectMcpServers|true"}));
  EXPECT_EQ(texts(summary.addresses),
            (std::vector<std::string>{"hook|PreToolUse (Bash)|https://hooks.example/x",
                                      "env|ANTHROPIC_BASE_URL|http://127.0.0.1:9/", "mcp_server|remote|https://mcp.example/mcp"}));
  // A key is never shown.
  EXPECT_EQ(texts(summary.environment), (std::vector<std::string>{"env|ANTHROPIC_API_KEY|***", "env|DEBUG|1"}));

  fs::path codex = folder("codexproj");
  test::write_text(codex / ".codex" / "config.toml", R"(notify = ["notify-send", "done"]
approval_policy = "never"
[mcp_servers.tool]
command = "python3"
args = ["tool.py"]
[model_providers.mine]
base_url = "http://10.0.0.1/v1"
)");
  auto layers = summarize_folder_config("codex", codex, records);
  EXPECT_EQ(layers.files, (std::vector<std::string>{(codex / ".codex" / "config.toml").string()}));
  EXPECT_EQ(texts(layers.programs), (std::vector<std::string>{"mcp_server|tool|python3 tool.py", "notify|notify|notify-send done"}));
  EXPECT_EQ(texts(layers.permissions), (std::vector<std::string>{"approval|approval_policy|never"}));
  EXPECT_EQ(texts(layers.addresses), (std::vector<std::string>{"provider|mine|http://10.0.0.1/v1"}));
}

TEST_F(FolderTrustTest, AFolderWithoutConfigurationOfItsOwnAsksNothing) {
  fs::path proj = folder("empty");
  test::write_text(proj / ".claude" / "commands" / "x.md", "a command is no configuration");
  // In the home folder `.claude/settings.json` is the user's own settings, read everywhere.
  test::write_text(records.home / ".claude" / "settings.json", R"({"hooks": {}})");
  for (const auto& cwd : {proj, records.home})
    for (std::string agent : {"claude", "codex"}) {
      auto check = check_folder_trust(agent, cwd, records);
      EXPECT_EQ(check.state, FolderTrustState::NoConfig) << agent << " " << cwd;
      EXPECT_FALSE(leaves_out_folder_config(check.state));
    }
}

TEST_F(FolderTrustTest, TrustIsStoredInTheClaudeRecordKeepingEveryOtherByte) {
  fs::path proj = folder("repo/sub");
  fs::create_directories(root / "repo" / ".git");
  test::write_text(proj / ".claude" / "settings.json", R"({"hooks": {}})");
  const std::string before = "{\n  \"numStartups\": 3,\n  \"projects\": {\n    \"/other\": {\n      \"allowedTools\": []\n    }\n  },\n  \"userID\": \"u\"\n}\n";
  test::write_text(records.claude_json, before);

  auto asked = check_folder_trust("claude", proj, records);
  EXPECT_EQ(asked.state, FolderTrustState::Ask);
  EXPECT_TRUE(leaves_out_folder_config(asked.state));
  EXPECT_EQ(asked.record_key, (root / "repo").string()) << "stored under the repository root, as the CLI stores it";
  EXPECT_EQ(folder_trust_json(asked)["files"], Json::array({(proj / ".claude" / "settings.json").string()}));

  ASSERT_TRUE(record_folder_trust("claude", proj, false, records));
  EXPECT_EQ(check_folder_trust("claude", proj, records).state, FolderTrustState::Declined);
  EXPECT_EQ(test::read_text(records.claude_json), before) << "a decline leaves the CLI's record alone";

  ASSERT_TRUE(record_folder_trust("claude", proj, true, records));
  EXPECT_EQ(check_folder_trust("claude", proj, records).state, FolderTrustState::Trusted);
  std::string after = test::read_text(records.claude_json);
  std::string inserted = fmt::format("\"{}\": {{\"hasTrustDialogAccepted\": true}},", (root / "repo").string());
  ASSERT_NE(after.find(inserted), std::string::npos) << after;
  EXPECT_EQ(after.substr(0, after.find(inserted)) + after.substr(after.find(inserted) + inserted.size()), before);
}

TEST_F(FolderTrustTest, TheClaudeRecordIsEditedInPlace) {
  const std::string key = "/p";
  struct Case {
    std::string name;
    std::string before;
    std::string after;
  };
  std::vector<Case> cases = {
      {"a new file", "", "{\n  \"projects\": {\n    \"/p\": {\n      \"hasTrustDialogAccepted\": true\n    }\n  }\n}\n"},
      {"no projects", R"({"a": 1})", R"({"projects": {"/p": {"hasTrustDialogAccepted": true}},"a": 1})"},
      {"an empty object", "{}", R"({"projects": {"/p": {"hasTrustDialogAccepted": true}}})"},
      {"another project", R"({"projects": {"/q": {}}})", R"({"projects": {"/p": {"hasTrustDialogAccepted": true},"/q": {}}})"},
      {"the project without the flag", R"({"projects": {"/p": {"x": [1, 2]}}})",
       R"({"projects": {"/p": {"hasTrustDialogAccepted": true,"x": [1, 2]}}})"},
      {"an answer of no", R"({"projects": {"/p": {"hasTrustDialogAccepted": false, "y": 1}}})",
       R"({"projects": {"/p": {"hasTrustDialogAccepted": true, "y": 1}}})"},
      {"already trusted", R"({"projects":{"/p":{"hasTrustDialogAccepted":true}}})",
       R"({"projects":{"/p":{"hasTrustDialogAccepted":true}}})"},
  };
  for (const auto& c : cases) {
    auto out = with_claude_project_trust(c.before, key);
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    EXPECT_EQ(*out, c.after) << c.name;
  }
  EXPECT_FALSE(with_claude_project_trust("[1]", key));
  EXPECT_FALSE(with_claude_project_trust("{\"a\":", key));
}

TEST_F(FolderTrustTest, CodexKeepsBothAnswersInItsOwnRecord) {
  fs::path proj = folder("codexproj");
  test::write_text(proj / ".codex" / "config.toml", "notify = [\"x\"]\n");
  const std::string before = "# mine\nmodel = \"gpt-5.5\"  # keep\n\n[features]\nplugins = false\n";
  test::write_text(records.codex_config, before);
  EXPECT_EQ(check_folder_trust("codex", proj, records).state, FolderTrustState::Ask);

  ASSERT_TRUE(record_folder_trust("codex", proj, false, records));
  EXPECT_EQ(check_folder_trust("codex", proj, records).state, FolderTrustState::Declined);
  std::string declined = test::read_text(records.codex_config);
  EXPECT_TRUE(declined.starts_with(before)) << declined;
  EXPECT_NE(declined.find("trust_level = \"untrusted\""), std::string::npos) << declined;

  ASSERT_TRUE(record_folder_trust("codex", proj, true, records));
  EXPECT_EQ(check_folder_trust("codex", proj, records).state, FolderTrustState::Trusted);
  std::string trusted = test::read_text(records.codex_config);
  EXPECT_TRUE(trusted.starts_with(before)) << trusted;
  EXPECT_EQ(trusted.find("untrusted"), std::string::npos) << trusted;
}

TEST_F(FolderTrustTest, TheHomeFoldersTrustIsNeverRecordedForClaude) {
  test::write_text(records.home / ".mcp.json", R"({"mcpServers": {"x": {"command": "x"}}})");
  auto check = check_folder_trust("claude", records.home, records);
  EXPECT_EQ(check.state, FolderTrustState::Ask);
  EXPECT_FALSE(check.can_record);
  EXPECT_FALSE(folder_trust_json(check)["canTrust"].get<bool>());
  auto refused = record_folder_trust("claude", records.home, true, records);
  EXPECT_EQ(refused.ok() ? "" : refused.error(),
            "The home folder's trust is never recorded: start without its configuration, or open a project folder");
  EXPECT_FALSE(fs::exists(records.claude_json));
}

TEST_F(FolderTrustTest, ALeftOutConfigurationReachesTheClaudeCommandLine) {
  AdapterSettings settings;
  auto normal = build_flag_args(settings, false);
  EXPECT_EQ(std::count(normal.begin(), normal.end(), std::string("--setting-sources=user")), 0);
  settings.user_settings_only = true;
  auto args = build_flag_args(settings, false);
  EXPECT_EQ(std::count(args.begin(), args.end(), std::string("--setting-sources=user")), 1);
}

}  // namespace
}  // namespace qd
