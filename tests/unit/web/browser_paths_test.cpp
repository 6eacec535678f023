// A browser's path arguments, checked in one place from the method table: every argument whose name says
// it names a place is declared, a call naming a place outside what its declaration allows is refused
// before the body runs, and in a home only the agents' listed files are served.
#include <future>
#include <regex>
#include <set>

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/headless_shell.hpp"
#include "commands/app_state.hpp"
#include "commands/arg_source.hpp"
#include "commands/registry.hpp"
#include "commands/web_methods.hpp"
#include "storage/boundary/file_guard.hpp"
#include "storage/dirs.hpp"
#include "temp_home.hpp"
#include "test_support.hpp"
#include "web_fixture.hpp"
#include "web_server/dispatch.hpp"
#include "ws_client.hpp"

namespace qd::test {
namespace {

namespace fs = std::filesystem;

// The names that say an argument names a file or folder.
bool path_like(std::string_view key) {
  static const std::regex pattern("(^|_)(path|paths|cwd|dir|dirs|directory|folder|file|files|root|project)(_|$)");
  return std::regex_search(std::string(key), pattern);
}

std::vector<std::string> undeclared(std::string_view method, const std::vector<ArgInfo>& args) {
  std::vector<std::string> out;
  for (const auto& a : args)
    if (a.path == PathRole::None && path_like(a.key)) out.push_back(fmt::format("{} {}", method, a.key));
  return out;
}

struct UndeclaredFolderArgs {
  std::string cwd, source_dir, name;
  template <class V>
  void visit(V& v) {
    v.text("cwd", cwd, PathRole::Project);
    v.text("source_dir", source_dir);
    v.text("name", name);
  }
};

TEST(BrowserPathTable, EveryPathLikeArgumentOfABrowserMethodIsDeclared) {
  // The test's own eye: an undeclared folder is seen, a declared one and a plain name are not.
  EXPECT_EQ(undeclared("x", describe_args<UndeclaredFolderArgs>()), std::vector<std::string>{"x source_dir"});
  std::vector<std::string> missing;
  size_t declared = 0;
  for (const auto& m : web_methods()) {
    if (m.desktop_only) continue;
    ASSERT_NE(m.args, nullptr) << m.name;
    const auto args = m.args();
    for (const auto& a : args) declared += a.path != PathRole::None;
    for (auto& u : undeclared(m.name, args)) missing.push_back(std::move(u));
  }
  EXPECT_TRUE(missing.empty()) << "path arguments without a PathRole:\n  " << fmt::format("{}", fmt::join(missing, "\n  "));
  EXPECT_GT(declared, 50u);
}

class BrowserPathsTest : public TempHomeTest {
 protected:
  void SetUp() override {
    state.event_writer = f.event_writer;
    state.caches = f.caches;
    ASSERT_TRUE(f.start());
    client = std::make_unique<WsClient>(f.port, WsConnectOptions{"/ws", {{"Cookie", f.sign_in()}}});
    ASSERT_TRUE(client->connected());
    home = fs::canonical(home_dir().value());
  }

  Json browser(const std::string& method, const Json& params) {
    const std::string id = std::to_string(++next_id);
    client->call(id, method, params);
    return client->until_reply(id).back().json();
  }
  // The error text, or "answered" when the call succeeded.
  std::string outcome(const std::string& method, const Json& params) {
    Json reply = browser(method, params);
    return reply.contains("error") ? reply.value("error", "") : "answered";
  }
  Result<Json> desktop(const std::string& name, const Json& args) {
    std::promise<Result<OJson>> replied;
    CommandCall call{name, args, false};
    EXPECT_TRUE(invoke_handler(state, call, [&](Result<OJson> r) { replied.set_value(std::move(r)); })) << name;
    auto r = replied.get_future().get();
    if (!r) return r.err();
    return browser_value(*r);
  }

  WebServerFixture f;
  HeadlessShell shell;
  AppState state{f.runtime, shell};
  std::unique_ptr<WsClient> client;
  int next_id = 0;
  fs::path home;
};

std::string not_opened(const std::string& folder) {
  return "Access denied: folder '" + folder + "' is not a project opened in this app; open it as a project first";
}
std::string outside(const std::string& path) { return "Access denied: path '" + path + "' is outside allowed directories"; }

// The roads as they were found: methods that took any working folder and wrote, deleted or read there.
// Each is refused by the dispatcher's check (its text, not the body's), and nothing was touched.
TEST_F(BrowserPathsTest, CallsNamingPlacesOutsideTheRootsAreRefusedBeforeTheBodyRuns) {
  TempDir elsewhere;
  const fs::path out = fs::canonical(elsewhere.path());
  const std::string o = out.string();
  write_text(out / ".claude" / "agents" / "keep.md", "---\nname: keep\n---\nkept");
  write_text(out / ".claude" / "skills" / "s" / "SKILL.md", "---\nname: s\n---\nskill");
  write_text(out / "CLAUDE.md", "memory");
  TempDir opened_dir;
  const fs::path project = fs::canonical(opened_dir.path());
  const std::string p = project.string();
  ASSERT_EQ(outcome("open_project_folder", {{"path", p}}), "answered");

  struct Case {
    std::string method;
    Json params;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"update_agent_file", {{"scope", "project"}, {"file_name", "keep"}, {"content", "changed"}, {"cwd", o}}, not_opened(o)},
      {"delete_agent_file", {{"scope", "project"}, {"file_name", "keep"}, {"cwd", o}}, not_opened(o)},
      {"create_agent_file", {{"scope", "project"}, {"file_name", "new"}, {"content", "x"}, {"cwd", o}}, not_opened(o)},
      {"update_cli_permissions", {{"scope", "project"}, {"category", "allow"}, {"rules", {"Bash(ls)"}}, {"cwd", o}}, not_opened(o)},
      {"get_git_status", {{"cwd", o}}, not_opened(o)},
      {"get_git_diff", {{"cwd", o}}, not_opened(o)},
      {"get_git_diff", {{"cwd", p}, {"file", "/etc/passwd"}}, outside("/etc/passwd")},
      {"get_git_diff", {{"cwd", p}, {"file", "../x"}}, "Path traversal not allowed"},
      {"list_standalone_skills", {{"cwd", o}}, not_opened(o)},
      {"get_skill_content", {{"path", o + "/.claude/skills/s/SKILL.md"}, {"cwd", p}}, outside(o + "/.claude/skills/s/SKILL.md")},
      {"delete_skill", {{"path", o + "/.claude/skills/s/SKILL.md"}, {"cwd", o}}, not_opened(o)},
      {"list_memory_files", {{"cwd", o}}, not_opened(o)},
      {"list_configured_mcp_servers", {{"cwd", o}}, not_opened(o)},
      {"list_codex_mcp_servers", {{"cwd", o}}, not_opened(o)},
      {"check_project_init", {{"cwd", o}}, not_opened(o)},
      {"agents_md_exists", {{"cwd", o}}, not_opened(o)},
      {"run_diagnostics", {{"cwd", o}}, not_opened(o)},
      {"get_project_cli_config", {{"cwd", o}}, not_opened(o)},
      {"stat_text_file", {{"path", o + "/CLAUDE.md"}, {"cwd", o}}, outside(o + "/CLAUDE.md")},
      {"list_agents", {{"cwd", p + "/../" + out.filename().string()}}, "Path traversal not allowed"},
      {"read_task_output", {{"path", o + "/CLAUDE.md"}}, "Access denied: not a task output file"},
      {"read_clipboard_file", {{"path", o + "/CLAUDE.md"}}, "Access denied: path '" + o + "/CLAUDE.md' was not named by the clipboard"},
      {"test_remote_host", {{"host", "h"}, {"user", "u"}, {"key_path", (data_dir() / "settings.json").string()}},
       "Access denied: path '" + (data_dir() / "settings.json").string() + "' holds secrets"},
      {"read_text_file", {{"path", p + "/a.md"}, {"cwd", std::string("/tmp/x\0y", 8)}},
       "Invalid cwd: file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.method, c.params), c.expected) << c.method << " " << c.params.dump();
  EXPECT_EQ(read_text(out / ".claude" / "agents" / "keep.md"), "---\nname: keep\n---\nkept");
  EXPECT_TRUE(fs::exists(out / ".claude" / "skills" / "s" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(out / ".claude" / "agents" / "new.md"));
  EXPECT_FALSE(fs::exists(out / ".claude" / "settings.json"));
  EXPECT_FALSE(fs::exists(out / ".claude" / "settings.local.json"));

  // Inside the opened project the same calls reach their bodies; a missing required argument is still the
  // body's own answer, whatever the path.
  EXPECT_EQ(outcome("create_agent_file", {{"scope", "project"}, {"file_name", "new"}, {"content", "x"}, {"cwd", p}}), "answered");
  EXPECT_TRUE(fs::exists(project / ".claude" / "agents" / "new.md"));
  EXPECT_EQ(outcome("check_project_init", {{"cwd", p}}), "answered");
  EXPECT_EQ(outcome("write_text_file", {{"path", "/etc/x"}}), "missing required param: content");
  // The window is the local user's: its calls are not the browser's to check.
  EXPECT_TRUE(desktop("update_agent_file", {{"scope", "project"}, {"fileName", "keep"}, {"content", "mine"}, {"cwd", o}}));
  EXPECT_EQ(read_text(out / ".claude" / "agents" / "keep.md"), "mine");
}

// Another account's home, as a program run as root (or beside a service account) meets it: named by
// its kind and the remedy, not as a folder outside the roots.
TEST_F(BrowserPathsTest, AnotherAccountsHomeIsNamedAsSuch) {
  std::optional<fs::path> other;
  ::setpwent();
  while (const struct passwd* pw = ::getpwent()) {
    std::error_code ec;
    if (pw->pw_uid == ::geteuid() || !pw->pw_dir) continue;
    auto c = fs::canonical(pw->pw_dir, ec);
    if (ec || c == c.root_path() || !fs::is_directory(c, ec)) continue;
    if (c == "/tmp" || c == "/var" || c == "/srv" || c == "/home" || c == "/opt" || c == "/mnt" || c == "/media") continue;
    if (path_within(home, c) || path_within(c, home)) continue;
    other = c;
    break;
  }
  ::endpwent();
  if (!other) GTEST_SKIP() << "no other account with a home here";
  const std::string file = (*other / "notes.txt").string();
  const std::string expected = "Access denied: path '" + file + "' is in another account's home; open it in the desktop app";
  EXPECT_EQ(outcome("read_text_file", {{"path", file}}), expected);
  EXPECT_EQ(outcome("start_run", {{"prompt", "p"}, {"cwd", other->string()}, {"agent", "claude"}}),
            "Access denied: path '" + other->string() + "' is in another account's home; open it in the desktop app");
  EXPECT_EQ(outcome("list_directory", {{"path", other->string()}}),
            "Access denied: path '" + other->string() + "' is in another account's home; open it in the desktop app");
}

// The home opened as a project: its hidden files are refused, read, listed or written, except the parts
// of the agents' folders the pages open; the home of this account in the password database is a home too.
TEST_F(BrowserPathsTest, InAHomeOnlyTheAgentsListedFilesAreServed) {
  const char* saved_codex = std::getenv("CODEX_HOME");
  const std::string kept_codex = saved_codex ? saved_codex : "";
  const fs::path codex = home / ".da-deva";
  fs::create_directories(codex);
  ::setenv("CODEX_HOME", codex.c_str(), 1);
  const std::string h = home.string();
  ASSERT_EQ(outcome("open_project_folder", {{"path", h}}), "answered");

  const std::vector<std::string> refused = {
      ".git-credentials", ".netrc", ".npmrc", ".pgpass", ".bash_history", ".claude.json",
      ".config/gh/hosts.yml", ".config/gcloud/credentials.db", ".azure/msal_token_cache.json", ".cargo/credentials.toml",
      ".vault-token", ".terraform.d/credentials.tfrc.json", ".config/rclone/rclone.conf", ".pypirc", ".ssh/id_rsa",
      ".claude/history.jsonl", ".claude/shell-snapshots/snap.sh", ".claude/projects/-p/session.jsonl",
      ".da-deva/history.jsonl", ".da-deva/sessions/x.jsonl", ".agents/notes.md"};
  for (const auto& name : refused) write_text(home / name, "secret");
  write_text(home / ".claude" / ".credentials.json", "{}");
  write_text(codex / "auth.json", "{}");
  const std::vector<std::pair<std::string, std::string>> served = {
      {".claude/CLAUDE.md", "claude memory"},
      {".claude/keybindings.json", "[]"},
      {".claude/commands/review.md", "Review the change."},
      {".claude/skills/s/SKILL.md", "---\nname: s\n---\nA skill."},
      {".claude/agents/helper.md", "---\nname: helper\n---\nHelps."},
      {".claude/projects/-p/memory/MEMORY.md", "remembered"},
      {".da-deva/AGENTS.md", "codex memory"},
      {".da-deva/prompts/p.md", "A prompt."},
      {".agents/skills/t/SKILL.md", "---\nname: t\n---\nShared."},
      {"notes/plain.md", "not hidden"},
  };
  for (const auto& [name, text] : served) write_text(home / name, text);

  for (const auto& name : refused) {
    const std::string path = h + "/" + name;
    const std::string hidden = "Access denied: path '" + path + "' is a hidden file of the home folder; open it in the desktop app";
    const std::string unlisted =
        "Access denied: path '" + path + "' is none of the agent files a browser may open; open it in the desktop app";
    const bool agents = name.starts_with(".claude/") || name.starts_with(".da-deva/") || name.starts_with(".agents/");
    EXPECT_EQ(outcome("read_text_file", {{"path", path}, {"cwd", h}}), agents ? unlisted : hidden) << name;
    EXPECT_EQ(outcome("write_text_file", {{"path", path}, {"cwd", h}, {"content", "x"}}), agents ? unlisted : hidden) << name;
    EXPECT_EQ(read_text(home / name), "secret") << name;
    // The window keeps them.
    EXPECT_EQ(desktop("read_text_file", {{"path", path}, {"cwd", h}}).value(), Json("secret")) << name;
  }
  for (const char* name : {"/.claude/.credentials.json", "/.da-deva/auth.json"})
    EXPECT_EQ(outcome("read_text_file", {{"path", h + name}, {"cwd", h}}), "Access denied: path '" + h + name + "' holds secrets");
  for (const auto& [name, text] : served)
    EXPECT_EQ(browser("read_text_file", {{"path", h + "/" + name}, {"cwd", h}}).value("result", Json()), Json(text)) << name;
  EXPECT_EQ(outcome("write_text_file", {{"path", h + "/.claude/commands/new.md"}, {"cwd", h}, {"content", "New."}}), "answered");

  // Listing hides what cannot be opened, and a hidden folder is not listed at all.
  const auto names = [&](const std::string& folder) {
    std::set<std::string> out;
    // Kept in a local: a range-for over a member of a temporary would read it after it is gone.
    const Json reply = browser("list_directory", {{"path", folder}, {"show_hidden", true}});
    for (const auto& e : reply["result"]["entries"])
      out.insert(e["name"].get<std::string>());
    return out;
  };
  // The home is shared by the suite's tests: what others left there is not this test's business.
  const auto shown = [&](const std::string& folder, const std::vector<std::string>& listed,
                         const std::vector<std::string>& hidden) {
    const auto all = names(folder);
    for (const auto& n : listed) EXPECT_TRUE(all.contains(n)) << folder << " lists " << n;
    for (const auto& n : hidden) EXPECT_FALSE(all.contains(n)) << folder << " hides " << n;
  };
  shown(h, {".agents", ".claude", ".da-deva", "notes"},
        {".git-credentials", ".netrc", ".npmrc", ".pgpass", ".bash_history", ".claude.json", ".config", ".azure",
         ".cargo", ".vault-token", ".terraform.d", ".pypirc", ".ssh"});
  shown(h + "/.claude", {"CLAUDE.md", "agents", "commands", "keybindings.json", "projects", "skills"},
        {".credentials.json", "history.jsonl", "shell-snapshots"});
  shown(h + "/.da-deva", {"AGENTS.md", "prompts"}, {"auth.json", "history.jsonl", "sessions"});
  EXPECT_EQ(names(h + "/.claude/projects/-p"), (std::set<std::string>{"memory"}));
  EXPECT_EQ(outcome("list_directory", {{"path", h + "/.config"}}),
            "Access denied: path '" + h + "/.config' is a hidden file of the home folder; open it in the desktop app");
  EXPECT_EQ(outcome("open_project_folder", {{"path", h + "/.config"}}),
            "Access denied: path '" + h + "/.config' is a hidden file of the home folder; open it in the desktop app");

  // The password database's home of this account, when HOME and the program's home are elsewhere.
  struct passwd* pw = ::getpwuid(::geteuid());
  std::error_code ec;
  const fs::path own = pw && pw->pw_dir ? fs::canonical(pw->pw_dir, ec) : fs::path();
  if (!own.empty() && !ec && own != home && own != own.root_path()) {
    ASSERT_EQ(outcome("open_project_folder", {{"path", own.string()}}), "answered");
    for (const char* name : {".npmrc", ".bash_history", ".claude.json"}) {
      const std::string path = own.string() + "/" + name;
      EXPECT_EQ(outcome("read_text_file", {{"path", path}, {"cwd", own.string()}}),
                "Access denied: path '" + path + "' is a hidden file of the home folder; open it in the desktop app");
    }
  }
  if (saved_codex)
    ::setenv("CODEX_HOME", kept_codex.c_str(), 1);
  else
    ::unsetenv("CODEX_HOME");

  // The home is the suite's: what was planted goes, with the folders it alone filled (a skill left in
  // ~/.agents would be listed by a later test's Codex skills).
  std::vector<std::string> planted = refused;
  for (const auto& [name, text] : served) planted.push_back(name);
  for (const char* name : {".claude/.credentials.json", ".da-deva/auth.json", ".claude/commands/new.md"})
    planted.emplace_back(name);
  for (const auto& name : planted) {
    std::error_code ec;
    fs::remove(home / name, ec);
    for (fs::path folder = (home / name).parent_path(); folder != home && fs::is_empty(folder, ec) && !ec;
         folder = folder.parent_path())
      fs::remove(folder, ec);
  }
}

}  // namespace
}  // namespace qd::test
