/*
 * Exercises PATH building, login-shell probing and the lookup of the claude and agent programs
 * against temporary folders filled with tiny shell scripts. Each test lays out files, sets SHELL,
 * PATH or CODEX_HOME for a scope, calls the function and compares the result, often with the
 * captured log too. The resolver tests share one isolated home, the stored settings and cached
 * paths that outlive a single call. They therefore invalidate the caches around a change of layout
 * and remove what they created, or a later test would see their leftovers.
 */
#include "agent/launch/binaries.hpp"

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "agent/launch/path_cache.hpp"
#include "isolated_home.hpp"
#include "storage/settings.hpp"
#include "test_support.hpp"
#include "wait_until.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

void mkdirs(const fs::path& p) { fs::create_directories(p); }

// The mode is applied with chmod after the write, so the umask cannot alter it. Passing 0644 gives
// a file that exists but cannot be run.
void make_program(const fs::path& p, const std::string& body, unsigned mode = 0755) {
  test::write_text(p, body);
  ::chmod(p.c_str(), mode);
}

// Machine folders among the fixed candidates, present or not here.
std::vector<std::string> existing(std::initializer_list<const char*> dirs) {
  // The result keeps the order given, so callers must list folders in the order the PATH builder
  // is expected to emit them.
  std::vector<std::string> out;
  for (const char* d : dirs)
    if (fs::is_directory(d)) out.emplace_back(d);
  return out;
}

using test::ScopedEnv;

// An empty part is kept and becomes an empty PATH entry: {"a", "", "b"} gives "a::b". No parts
// give an empty string.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ":" : "") + parts[i];
  return out;
}


TEST(AugmentedPath, CandidatesLoginShellAndInheritedEntries) {
  TempDir t;
  auto h = t.path();
  // .bun/bin is created as well, yet it is missing from the added folders expected below, because
  // the inherited PATH already names it.
  for (const char* d : {".claude/bin", ".local/bin", ".bun/bin", ".asdf/shims", "login1"}) mkdirs(h / d);
  auto machine = existing({"/home/linuxbrew/.linuxbrew/bin", "/opt/homebrew/bin", "/usr/local/bin"});
  // Of these five entries only login1 is added, and once: /usr/bin is inherited, .local/bin/
  // repeats a home candidate despite its slash, the second login1 is a duplicate and the last
  // folder does not exist.
  std::string login = join({(h / "login1").string(), "/usr/bin", (h / ".local/bin/").string(), (h / "login1").string(),
                            (h / "missing").string()});
  std::string inherited = (h / ".bun/bin/").string() + "::/usr/bin:/usr/bin:";

  std::vector<std::string> want = {(h / ".claude/bin").string(), (h / ".local/bin").string(),
                                   (h / ".asdf/shims").string()};
  want.insert(want.end(), machine.begin(), machine.end());
  // A folder already inherited (here with a trailing slash) is not added again; inherited entries keep
  // their order and duplicates behind the added ones; empty entries are dropped.
  want.push_back((h / "login1").string());
  want.insert(want.end(), {(h / ".bun/bin/").string(), "/usr/bin", "/usr/bin"});
  EXPECT_EQ(build_augmented_path(h, inherited, login), join(want));

  // Without a home only the two machine folders are candidates; PATH unset leaves no trailing colon.
  auto bare = existing({"/opt/homebrew/bin", "/usr/local/bin"});
  // The capture has to exist before the call whose log line is checked.
  test::LogCapture logs;
  std::string no_home = build_augmented_path(std::nullopt, std::nullopt, std::nullopt);
  // On a machine with neither folder nothing is left to join, and the fixed "/usr/bin:/bin" is
  // expected instead of an empty PATH.
  EXPECT_EQ(no_home, bare.empty() ? "/usr/bin:/bin" : join(bare));
  EXPECT_TRUE(logs.contains("[claude_stream] home_dir unavailable, skipping home-based PATH dirs"));

  // A candidate holding ":" cannot be joined: the inherited PATH is returned (without empty entries).
  mkdirs(h / "we:ird/.local/bin");
  // The candidate was created first, so it is the colon that keeps it out and not a missing
  // folder. Neither /a nor /b has to exist, as inherited entries are kept unchecked.
  EXPECT_EQ(build_augmented_path(h / "we:ird", std::string("/a::/b"), std::nullopt), "/a:/b");
}

// The default alias is followed through further alias files to an installed version; when that
// fails, the version folder that sorts highest as bytes is taken. Byte order puts v9.11.2 before
// v22.3.0, since '9' is greater than '2'.
TEST(AugmentedPath, NvmFolderChoice) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> aliases;  // alias file → content
    std::vector<std::string> versions;                          // version folders that have a bin folder
    std::string want;                                           // chosen version folder, "" for none
  } cases[] = {
      {"alias chain through lts/iron", {{"default", "lts/iron\n"}, {"lts/iron", " v20.11.1 "}},
       {"v22.3.0", "v20.11.1"}, "v20.11.1"},
      {"major version prefix", {{"default", "22"}}, {"v20.11.1", "v22.3.0"}, "v22.3.0"},
      {"alias trimmed of Unicode spaces", {{"default", "\u00a0v20.11.1\u3000\n"}}, {"v22.3.0", "v20.11.1"},
       "v20.11.1"},
      {"no alias: descending byte order", {}, {"v9.11.2", "v22.3.0"}, "v9.11.2"},
      {"alias without install falls back", {{"default", "18"}}, {"v20.1.0", "v16.0.0"}, "v20.1.0"},
      {"six alias files exceed the depth",
       {{"default", "a1"}, {"a1", "a2"}, {"a2", "a3"}, {"a3", "a4"}, {"a4", "a5"}, {"a5", "v16.0.0"}},
       {"v16.0.0", "v20.0.0"}, "v20.0.0"},
      {"no versions", {{"default", "20"}}, {}, ""},
  };
  for (const auto& c : cases) {
    TempDir t;
    for (const auto& [alias, content] : c.aliases) test::write_text(t / (".nvm/alias/" + alias), content);
    for (const auto& v : c.versions) mkdirs(t / ".nvm/versions/node" / v / "bin");
    // This name sorts above every version in the table, so the fallback would pick it if folders
    // without bin were not passed over. In the case without versions it also shows that such a
    // folder adds nothing.
    mkdirs(t / ".nvm/versions/node/v99-without-bin");
    auto path = build_augmented_path(t.path(), std::string("/usr/bin"), std::nullopt);
    auto nvm_at = path.find("/.nvm/versions/node/");
    if (c.want.empty()) {
      EXPECT_EQ(nvm_at, std::string::npos) << c.name;
      continue;
    }
    EXPECT_NE(path.find((t / ".nvm/versions/node" / c.want / "bin").string()), std::string::npos)
        << c.name << ": " << path;
  }
  TempDir t;
  test::write_text(t / ".nvm/alias/default", "lts/iron");
  test::write_text(t / ".nvm/alias/lts/iron", "v20.11.1");
  // Two alias files must be read here, default and then lts/iron. A depth of 5 allows that, while
  // a depth of 1 runs out before the version is reached and gives no result.
  EXPECT_EQ(resolve_nvm_alias(t.path(), "default", 5), "v20.11.1");
  EXPECT_EQ(resolve_nvm_alias(t.path(), "default", 1), std::nullopt);
  EXPECT_EQ(resolve_nvm_alias(t.path(), "missing", 5), std::nullopt);
}

TEST(LoginShellProbe, OutputBetweenDelimitersOnly) {
  TempDir t;
  // Stand-ins run the probe's own command with sh, surrounded by what start-up files print.
  make_program(t / "bash", "#!/bin/sh\necho 'Welcome!'\nPATH=/p/one:/p/two\necho \"$1\" > \"$0.flag\"\neval \"$2\"\n"
                           "echo 'bye'\n");
  // A shell that runs but prints no delimiters must give no PATH, rather than have its banner
  // taken for one.
  make_program(t / "zsh", "#!/bin/sh\necho 'no delimiters here'\n");
  // The fish command uses syntax that sh cannot run, so this script records its arguments and
  // prints a canned answer. The newline before the closing delimiter must be trimmed: the expected
  // value is 9 characters long.
  make_program(t / "fish", "#!/bin/sh\necho \"$1|$2\" > \"$0.args\"\n"
                           "printf '__QRLB_PATH_DELIM__/f/a:/f/b\\n__QRLB_PATH_DELIM__'\n");
  // The marker file would betray a start; the test ends by checking that it is absent.
  make_program(t / "tcsh", "#!/bin/sh\ntouch \"$0.ran\"\n");
  // An empty log means that no message is checked for that case.
  struct Case {
    std::string shell;
    std::optional<std::string> want;
    std::string log;
  } cases[] = {
      {(t / "bash").string(), "/p/one:/p/two", "[path] recovered login-shell PATH (13 chars)"},
      {(t / "fish").string(), "/f/a:/f/b", "[path] recovered login-shell PATH (9 chars)"},
      {(t / "zsh").string(), std::nullopt, "[path] login shell returned no usable PATH"},
      {(t / "tcsh").string(), std::nullopt, "[path] unsupported login shell 'tcsh', skipping"},
      {(t / "none/bash").string(), std::nullopt, "[path] login shell spawn failed: No such file or directory (os error 2)"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv shell("SHELL", c.shell);
    test::LogCapture logs;
    EXPECT_EQ(query_login_shell_path(), c.want) << c.shell;
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.contains(c.log)) << c.shell;
    }
  }
  // The script names its record after $0, so it lands beside the program. The two records pin the
  // flags: bash is started with -ilc, fish with -lc.
  EXPECT_EQ(test::read_text(t / "bash.flag"), "-ilc\n");
  EXPECT_EQ(test::read_text(t / "fish.args"),
            "-lc|printf %s __QRLB_PATH_DELIM__; string join : $PATH; printf %s __QRLB_PATH_DELIM__\n");
  EXPECT_FALSE(fs::exists(t / "tcsh.ran"));
}

TEST(LoginShellProbe, ShellThatNeverEndsIsAbandonedAndKilled) {
  TempDir t;
  // The script backgrounds a long sleep, saves its pid and waits. The shell alone dying would
  // leave that sleep running, which is how the test tells a group kill from a kill of one process.
  make_program(t / "bash", "#!/bin/sh\necho 'banner'\nsleep 1000 &\necho $! > \"$0.child\"\nwait\n");
  ScopedEnv shell("SHELL", (t / "bash").string());
  test::LogCapture logs;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(query_login_shell_path(), std::nullopt);
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound sits 100 ms under the 4 s limit, enough to show that the probe waited without
  // demanding exact timing.
  EXPECT_GE(took, std::chrono::milliseconds(3900));
  // Its own 4 s and the kill, which on a loaded machine can take longer than a second.
  EXPECT_LT(took, std::chrono::seconds(4) + test::widened(std::chrono::seconds(1)));
  EXPECT_TRUE(logs.contains("[path] login shell PATH query timed out (4s), killing"));
  // What the shell started in its group went with it.
  int child = std::stoi(test::read_text(t / "bash.child"));
  // Signal 0 only asks whether the pid exists, and it still succeeds for a killed process that
  // nobody has reaped. A state of Z in /proc therefore counts as ended too.
  EXPECT_TRUE(test::wait_until([&] {
    return ::kill(child, 0) != 0 ||
           test::read_text("/proc/" + std::to_string(child) + "/stat").find(") Z") != std::string::npos;
  }, std::chrono::seconds(1)));
}

TEST(WhichBinary, FirstExecutableRegularFile) {
  TempDir t;
  make_program(t / "a/qd-tool", "#!/bin/sh\n", 0644);  // not executable: skipped
  mkdirs(t / "b/qd-tool");                               // a folder: skipped
  make_program(t / "c/qd-tool", "#!/bin/sh\n", 0744);
  make_program(t / "d/qd-tool", "#!/bin/sh\n");
  // The empty part puts "::" in the middle of PATH, and the search has to carry on past it. The
  // copy in c wins over the one in d because it comes first.
  ScopedEnv path("PATH", join({(t / "a").string(), "", (t / "b").string(), (t / "c").string(), (t / "d").string()}));
  test::LogCapture logs;
  EXPECT_EQ(which_binary("qd-tool"), (t / "c/qd-tool").string());
  EXPECT_TRUE(logs.contains("[path] which_binary(qd-tool) → " + (t / "c/qd-tool").string()));
  EXPECT_EQ(which_binary("qd-absent-tool"), std::nullopt);
  EXPECT_TRUE(logs.contains("[path] which_binary(qd-absent-tool) → not found"));
}

TEST(ResolveBinaries, SettingsThenKnownLocationsAndCacheInvalidation) {
  const auto& home = test::isolated_home();
  // The first candidate holds a file that cannot be run (what a write of text leaves): it is passed over.
  make_program(home / ".claude/bin/claude", "#!/bin/sh\n", 0644);
  make_program(home / ".local/bin/claude", "#!/bin/sh\n");
  // An earlier lookup in this process may have left an answer, which would hide the files just
  // made.
  invalidate_claude_path_cache();
  EXPECT_EQ(resolve_claude_binary(), (home / ".local/bin/claude").string());
  fs::remove(home / ".claude/bin/claude");

  // A cached answer stands until the setting changes.
  fs::remove(home / ".local/bin/claude");
  EXPECT_EQ(resolve_claude_binary(), (home / ".local/bin/claude").string());

  // No invalidation follows, so storing the settings must itself drop the cached answer from
  // above. The paths come back trimmed, and nothing here creates them: a configured path is
  // returned even if no such file exists.
  ASSERT_TRUE(update_user_settings_store(Json{{"claude_path", "  /opt/custom/claude  "},
                                              {"agent_binary_path", " /opt/custom/vq "}})
                  .ok());
  test::LogCapture logs;
  EXPECT_EQ(resolve_claude_binary(), "/opt/custom/claude");
  EXPECT_EQ(resolve_agent_binary(), "/opt/custom/vq");
  EXPECT_TRUE(logs.contains("[claude_stream] using custom claude path from settings: /opt/custom/claude"));
  EXPECT_TRUE(logs.contains("[claude_stream] using custom agent binary from settings: /opt/custom/vq"));

  // A path stored with Unicode spaces around it (by hand, or by an older version) is used trimmed.
  ASSERT_TRUE(update_settings([](AllSettings& doc) -> Status {
    doc.user.claude_path = "\u00a0/opt/spaced/claude\u2003";
    doc.user.agent_binary_path = "\u3000/opt/spaced/vq\u00a0";
    return {};
  }));
  // This update edits the settings document directly, so both caches are dropped by hand before
  // the new values are read.
  invalidate_claude_path_cache();
  invalidate_codex_path_cache();
  EXPECT_EQ(resolve_claude_binary(), "/opt/spaced/claude");
  EXPECT_EQ(resolve_agent_binary(), "/opt/spaced/vq");

  make_program(home / ".claude/bin/claude", "#!/bin/sh\n");
  // An empty setting means not configured: the lookup returns to the known locations and finds the
  // file made just before, not the path cached earlier.
  ASSERT_TRUE(update_user_settings_store(Json{{"claude_path", ""}}).ok());
  EXPECT_EQ(resolve_claude_binary(), (home / ".claude/bin/claude").string());
  fs::remove(home / ".claude/bin/claude");
  // The cached answer names the file just removed, so it must go as well or later lookups in this
  // process would return it.
  invalidate_claude_path_cache();
  ASSERT_TRUE(update_user_settings_store(Json{{"agent_binary_path", ""}}).ok());
}

// Without a configured path or a `vq` beside the program, the path is searched for `vq`, then for the
// Codex CLI as users install it.
TEST(ResolveBinaries, CodexProtocolCliFromThePath) {
  TempDir t;
  make_program(t / "first/codex", "#!/bin/sh\n");
  make_program(t / "second/vq", "#!/bin/sh\n");
  struct Case {
    const char* name;
    std::vector<std::string> path;
    std::string want;
  };
  // In the first case codex sits in the earlier folder and vq in the later one, yet vq is
  // expected: the whole path is searched for vq before codex is tried.
  const Case cases[] = {
      {"vq anywhere on the path wins", {(t / "first").string(), (t / "second").string()}, (t / "second/vq").string()},
      {"codex when there is no vq", {(t / "first").string()}, (t / "first/codex").string()},
      {"the bare name when neither is found", {(t / "none").string()}, "vq"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv path("PATH", join(c.path));
    // Without this the answer cached by the previous case would be returned whatever PATH now
    // holds.
    invalidate_codex_path_cache();
    EXPECT_EQ(resolve_agent_binary(), c.want);
  }
  // The last answers came from a temporary PATH and must not reach other tests.
  invalidate_codex_path_cache();
}

// Every Codex process is handed the home the program reads, made when it does not exist yet.
TEST(CodexHome, HandedToTheCliAsCodexHome) {
  const auto& home = test::isolated_home();
  TempDir own;
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    const char* folder;  // made beforehand under the home
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"the CLI's own home, made", std::nullopt, nullptr, (home / ".codex").string()},
      {"an empty variable counts as unset", "", nullptr, (home / ".codex").string()},
      {"the program's older home", std::nullopt, ".vq-code", (home / ".vq-code").string()},
      {"the program's home", std::nullopt, ".da-deva", (home / ".da-deva").string()},
      {"the variable's folder", own.path().string(), nullptr, fs::canonical(own.path()).string()},
      {"a variable naming nothing is left as it is", (own / "missing").string(), nullptr, (own / "missing").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The home is shared by all cases, and a folder made by an earlier one would change which home
    // is chosen.
    for (const char* name : {".codex", ".vq-code", ".da-deva"}) fs::remove_all(home / name);
    if (c.folder) mkdirs(home / c.folder);
    ScopedEnv variable("CODEX_HOME", c.variable);
    std::map<std::string, std::string> env;
    // The variable is set both in this process and in the map meant for the child, so the two
    // agree as they would for an inherited environment.
    if (c.variable) env["CODEX_HOME"] = *c.variable;
    set_codex_home(env);
    // The count comes first because operator[] would insert an empty entry and hide a variable
    // that was never set.
    EXPECT_EQ(env.count("CODEX_HOME") ? std::optional<std::string>(env["CODEX_HOME"]) : std::nullopt, c.want);
    // Only the first case gets here. The folder was removed above, so its mode comes from the call
    // itself: access for the owner alone.
    if (!c.folder && !c.variable) {
      EXPECT_EQ(test::file_mode(home / ".codex"), 0700u);
    }
  }
  // The variable's missing folder is passed on unchanged and is not created, unlike the default
  // home.
  EXPECT_FALSE(fs::exists(own / "missing"));
  for (const char* name : {".codex", ".vq-code", ".da-deva"}) fs::remove_all(home / name);
}

}  // namespace
}  // namespace qd
