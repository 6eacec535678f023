// Remote folders through a fake `ssh` on a pinned PATH: the fake runs the remote command line with a
// local shell in a folder that plays the remote home, so quoting, `cd`, `pwd` and `ls` are the real ones.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/headless_shell.hpp"
#include "commands/app_state.hpp"
#include "commands/registry.hpp"
#include "commands/remote_fs.hpp"
#include "storage/settings.hpp"
#include "temp_home.hpp"
#include "util/clock.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// Each test calls the command handlers by name, as the app would, against hosts saved in settings.
// The fake ssh leaves its arguments and process id in files under tmp, which the tests read back
// to see what was really started.
class RemoteFoldersTest : public test::TempHomeTest {
 protected:
  void SetUp() override {
    clear_data_dir();
    fs::create_directories(bin);
    // The space and the single quote in this name make the listing fail unless the path is quoted
    // correctly for the remote shell.
    fs::create_directories(remote_home / "src" / "it's here");
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Pinned: only the fake, and the system's own folders for the shell and ls it runs.
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    // The fake records its arguments, then plays the host named by its target.
    write_text(bin / "ssh", "#!/bin/sh\n"
                            "printf '%s\\n' \"$@\" > '" + (tmp.path() / "args").string() + "'\n"
                            "echo $$ > '" + (tmp.path() / "pid").string() + "'\n"
                            "for last; do :; done\n"
                            "prev=''; for a; do if [ \"$prev\" = '--' ]; then target=$a; fi; prev=$a; done\n"
                            "case \"$target\" in\n"
                            "  *@silent) exit 2 ;;\n"
                            "  *@hung) exec sleep 30 ;;\n"
                            "  *@refusing) echo 'ssh: connect to host refusing port 22: Connection refused' >&2; exit 255 ;;\n"
                            "esac\n"
                            "HOME='" + remote_home.string() + "' exec /bin/sh -c \"$last\"\n");
    // The script is written as a plain file and needs the execute bit before it can be started
    // through PATH.
    fs::permissions(bin / "ssh", fs::perms::owner_all);
    ASSERT_TRUE(update_settings([](AllSettings& doc) -> Status {
      // The fake matches these names after the "@" of its target: silent exits with 2 and prints
      // nothing, hung sleeps, refusing prints an error and exits with 255. The name box falls
      // through and runs the command.
      for (const char* name : {"box", "silent", "hung", "refusing"}) {
        RemoteHost h;
        h.name = name;
        h.host = name;
        h.user = "dev";
        doc.user.remote_hosts.push_back(h);
      }
      RemoteHost evil;
      evil.name = "evil";
      evil.host = "-oProxyCommand=touch /tmp/x";
      evil.user = "dev";
      doc.user.remote_hosts.push_back(evil);
      // Starts from the entry above but gets a valid host, so only the user can cause the refusal.
      RemoteHost evil_user = evil;
      evil_user.name = "evil-user";
      evil_user.host = "box";
      evil_user.user = "-oProxyCommand=x";
      doc.user.remote_hosts.push_back(evil_user);
      return {};
    }));
  }
  void TearDown() override {
    ::setenv("PATH", old_path.c_str(), 1);
    // The timeout test shortens the time scale for the whole process, so it is put back for the
    // tests that follow.
    set_time_scale(1.0);
  }

  // Turns the callback reply into a plain return value. The callback refers to the local promise,
  // which is valid because get() blocks until the reply has arrived; a handler that never replies
  // would hang the test here.
  Result<OJson> call(const std::string& name, Json args) {
    std::promise<Result<OJson>> replied;
    CommandCall c{name, std::move(args), false};
    EXPECT_TRUE(invoke_handler(state, c, [&](Result<OJson> r) { replied.set_value(std::move(r)); })) << name;
    return replied.get_future().get();
  }
  // One argument per line, from the latest ssh run only, since the fake overwrites the file each
  // time.
  std::vector<std::string> ssh_args() {
    std::vector<std::string> lines;
    std::istringstream in(read_text(tmp.path() / "args"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Declaration order matters: bin and remote_home are built from tmp, and state takes runtime and
  // shell, so each must come after what it uses.
  test::TempDir tmp;
  fs::path bin = tmp.path() / "bin";
  fs::path remote_home = fs::canonical(tmp.path()) / "remote-home";
  std::string old_path;
  Runtime runtime{2, 1};
  HeadlessShell shell;
  AppState state{runtime, shell};
};

TEST_F(RemoteFoldersTest, TheHomeFolderAndListingsComeFromTheRemoteShell) {
  for (const char* name : {"b", "a", ".hidden"}) write_text(remote_home / name, "x");
  for (const char* name : {"A", "C", ".config"}) fs::create_directories(remote_home / name);

  auto home = call("resolve_remote_home", {{"hostName", "box"}});
  ASSERT_TRUE(home) << home.error();
  EXPECT_EQ(*home, remote_home.string());
  const std::vector<std::string> expected_args = {"-o", "BatchMode=yes", "-o", "ServerAliveInterval=30", "-o",
                                                  "StrictHostKeyChecking=accept-new", "--", "dev@box", "cd ~ && pwd"};
  // The options end at "--", then come the target and the whole remote command as one argument.
  EXPECT_EQ(ssh_args(), expected_args);

  const auto names = [](const OJson& listing) {
    std::vector<std::string> out;
    for (const auto& e : listing["entries"]) {
      out.push_back(e["name"].get<std::string>() + (e["is_dir"].get<bool>() ? "/" : ""));
      // The ls call prints names without sizes, so every entry reports 0.
      EXPECT_EQ(e["size"], 0);
    }
    return out;
  };
  struct Case {
    Json args;
    std::string path;
    std::vector<std::string> entries;
    std::string command;
  };
  // Folders come before files, and each group is sorted by name. A leading ~ stays outside the
  // quotes so that the remote shell expands it, while a quote inside a name is written as '\''. A
  // null showHidden acts like a missing one.
  const std::vector<Case> cases = {
      {{{"hostName", "box"}, {"path", ""}}, remote_home.string(), {"A/", "C/", "src/", "a", "b"},
       "cd -- ~ && pwd && LC_ALL=C ls -1pL -- ."},
      {{{"hostName", "box"}, {"path", ""}, {"showHidden", true}}, remote_home.string(),
       {".config/", "A/", "C/", "src/", ".hidden", "a", "b"}, "cd -- ~ && pwd && LC_ALL=C ls -1ApL -- ."},
      {{{"hostName", "box"}, {"path", "~/src"}}, (remote_home / "src").string(), {"it's here/"},
       "cd -- ~/'src' && pwd && LC_ALL=C ls -1pL -- ."},
      {{{"hostName", "box"}, {"path", (remote_home / "src" / "it's here").string()}, {"showHidden", nullptr}},
       (remote_home / "src" / "it's here").string(), {},
       "cd -- '" + remote_home.string() + "/src/it'\\''s here' && pwd && LC_ALL=C ls -1pL -- ."},
  };
  for (const auto& c : cases) {
    auto listing = call("list_remote_directory", c.args);
    ASSERT_TRUE(listing) << c.args.dump() << ": " << listing.error();
    EXPECT_EQ((*listing)["path"], c.path);
    EXPECT_EQ(names(*listing), c.entries) << c.args.dump();
    EXPECT_EQ(ssh_args().back(), c.command);
    // The key order of the reply is part of what is checked: path comes first.
    EXPECT_EQ(listing->begin().key(), "path");
  }
}

TEST_F(RemoteFoldersTest, FailuresCarryTheRemoteOrLocalReason) {
  struct Case {
    std::string host;
    std::string path;
    std::string error;
    bool ssh_started;
  };
  // Name lookup is case-sensitive, and the first four cases fail before ssh is started. After a
  // start, the remote error text is reported if there is any; silent prints none, so its exit code
  // is given instead.
  const std::vector<Case> cases = {
      {"nowhere", "", "Remote host 'nowhere' not found in settings", false},
      {"Box", "", "Remote host 'Box' not found in settings", false},
      // A setting must never become an ssh option.
      {"evil", "", "Invalid SSH host '-oProxyCommand=touch /tmp/x': must not begin with '-'", false},
      {"evil-user", "", "Invalid SSH user '-oProxyCommand=x': must not begin with '-'", false},
      {"silent", "", "Remote command failed (exit Some(2))", true},
      {"refusing", "", "ssh: connect to host refusing port 22: Connection refused", true},
      {"box", "missing", "cd: can't cd to missing", true},
  };
  for (const auto& c : cases) {
    // Without this, the file left by an earlier case would look like a start of ssh in this one.
    fs::remove(tmp.path() / "args");
    auto listing = call("list_remote_directory", {{"hostName", c.host}, {"path", c.path}});
    ASSERT_FALSE(listing) << c.host;
    // A substring is enough, because the shell puts its own prefix before the cd message.
    EXPECT_NE(listing.error().find(c.error), std::string::npos) << c.host << ": " << listing.error();
    EXPECT_EQ(fs::exists(tmp.path() / "args"), c.ssh_started) << c.host;
  }
  EXPECT_EQ(call("resolve_remote_home", {{"hostName", "silent"}}).error(), "Remote command failed (exit Some(2))");
  ::setenv("PATH", bin.string().c_str(), 1);
  // PATH now holds only this folder, so no system ssh can be found in place of the removed fake.
  fs::remove(bin / "ssh");
  EXPECT_EQ(call("resolve_remote_home", {{"hostName", "box"}}).error(),
            "SSH spawn failed: No such file or directory (os error 2)");
}

TEST_F(RemoteFoldersTest, AHostThatDoesNotAnswerIsKilledAtTheLimit) {
  // At this scale the 15 second limit passes in about 0.3 seconds, well before the fake's 30
  // second sleep ends. The message still names the unscaled limit.
  qd::test::set_test_time_scale(0.02);
  auto home = call("resolve_remote_home", {{"hostName", "hung"}});
  EXPECT_EQ(home.error(), "SSH command timed out (15s)");
  // The script records its id before exec, and exec keeps the id, so this is the sleeping process
  // itself.
  const int pid = std::stoi(read_text(tmp.path() / "pid"));
  // Signal 0 only probes. A killed child that has not been waited for would still be found, so
  // this also shows that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the ssh child is gone";
}

TEST(RemoteListingOutput, LinesBecomeSortedEntries) {
  // The first line is the path and the rest are entries. Carriage returns are stripped, blank
  // lines are skipped, "C//" loses both slashes and becomes the folder C, and a lone "/" has no
  // name left and is dropped.
  auto listing = remote_listing_from_output("/home/dev\r\nb\nA/\n\na\nC//\n/\nz\r\n");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->path, "/home/dev");
  std::vector<std::string> names;
  for (const auto& e : listing->entries) names.push_back(e.name + (e.is_dir ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"A/", "C/", "a", "b", "z"}));
  EXPECT_EQ(remote_listing_from_output("").error(), "Empty response from remote shell");
}

}  // namespace
}  // namespace qd
