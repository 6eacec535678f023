/*
 * Checks the probe of a remote host over ssh and the handling of the user's ssh key. A probe makes
 * up to two runs, first a login that echoes "ok" and then a search for the CLI, and a failed login
 * leaves the second out of the reply. The fake ssh writes its arguments to the log named by
 * QD_FAKE_SSH_LOG, and ssh_runs() reads them back, so command lines are checked as well as
 * replies. The key tests work on the .ssh folder of a temporary home and delete it first, because
 * an existing key stops a new one from being made.
 */
#include "commands/remote_host_probe.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "diag_support.hpp"
#include "temp_home.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::EnvVar;
using test::pinned_tools;
using test::run;

// Gives every test its own ssh log, so the runs counted are those of that test.
class RemoteHostTest : public test::TempHomeTest {
 protected:
  void SetUp() override {
    log_ = std::make_unique<test::TempDir>();
    // The folder must exist first, as the variable holds a path inside it.
    env_ = std::make_unique<EnvVar>("QD_FAKE_SSH_LOG", (log_->path() / "ssh.log").c_str());
  }
  // The argument lists of every ssh run so far.
  std::vector<std::vector<std::string>> ssh_runs() {
    // The log has one argument per line and "----" after each run. Reading starts with one open
    // list, and each mark opens another, so two runs leave three lists, the last one empty.
    std::vector<std::vector<std::string>> runs(1);
    std::error_code ec;
    // Without a log file ssh was not run at all, which gives no runs instead of one empty run.
    if (!fs::exists(log_->path() / "ssh.log", ec)) return {};
    std::istringstream in(test::read_text(log_->path() / "ssh.log"));
    for (std::string line; std::getline(in, line);) {
      if (line == "----")
        runs.emplace_back();
      else
        runs.back().push_back(line);
    }
    // Drops the list opened after the last mark. There is at least one to drop, as reading began
    // with one.
    runs.pop_back();
    return runs;
  }
  // Leaves the port and the optional paths at their defaults; the first test expects port 22 from
  // that.
  RemoteHostTestArgs args(std::string host = "box.example.test", std::string user = "dev") {
    RemoteHostTestArgs a;
    a.host = std::move(host);
    a.user = std::move(user);
    return a;
  }
  std::unique_ptr<test::TempDir> log_;
  // Declared after log_ and so destroyed before it: the variable goes before the folder it points
  // into.
  std::unique_ptr<EnvVar> env_;
};

TEST_F(RemoteHostTest, LoginThenCliProbe) {
  auto a = args();
  // The "~" must be expanded before ssh gets the path, and the blank must not split it into two
  // arguments.
  a.key_path = "~/.ssh/work key";
  a.remote_claude_path = "/opt/it's claude";
  auto reply = run(test_remote_host_with(a, pinned_tools()));
  EXPECT_EQ(dump_compact(reply),
            R"x({"ssh_ok":true,"cli_found":true,"cli_version":"2.1.3 (Claude Code)","cli_path":"/home/dev/.local/bin/claude"})x");
  auto runs = ssh_runs();
  ASSERT_EQ(runs.size(), 2u);
  std::string key = (*home_dir() / ".ssh/work key").string();
  // Only the login run accepts a new host key; the probe after it does not repeat that option. The
  // "--" ends the options before the destination.
  EXPECT_EQ(runs[0], (std::vector<std::string>{"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
                                               "StrictHostKeyChecking=accept-new", "-p", "22", "-i", key, "--",
                                               "dev@box.example.test", "echo ok"}));
  // The last argument is parsed by a shell on the remote side, so the path is put in single
  // quotes. Its apostrophe closes the quotes, is escaped on its own and opens them again.
  EXPECT_EQ(runs[1], (std::vector<std::string>{"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-p", "22", "-i", key,
                                               "--", "dev@box.example.test",
                                               R"(command -v -- '/opt/it'\''s claude' && '/opt/it'\''s claude' --version)"}));
}

TEST_F(RemoteHostTest, Failures) {
  // A refused login reports neither part as found. "nocli" shows a login that worked without a
  // CLI, and "oneline" a CLI with a path but no version, whose key is then left out.
  struct Case {
    const char* mode;
    std::string reply;
  } cases[] = {
      {"refuse",
       R"({"ssh_ok":false,"cli_found":false,"error":"SSH failed (exit 255): dev@host: Permission denied (publickey)."})"},
      {"nocli", R"({"ssh_ok":true,"cli_found":false,"error":"CLI not found: sh: 1: claude: not found"})"},
      {"oneline", R"({"ssh_ok":true,"cli_found":true,"cli_path":"/opt/claude"})"},
  };
  for (const auto& c : cases) {
    EnvVar mode("QD_FAKE_SSH", c.mode);
    auto a = args();
    a.port = 2222;
    EXPECT_EQ(dump_compact(run(test_remote_host_with(a, pinned_tools()))), c.reply) << c.mode;
  }
  // Index 7 is the value after "-p": three "-o" pairs take places 0 to 5 and "-p" is at 6.
  EXPECT_EQ(ssh_runs()[0][7], "2222");

  EXPECT_EQ(dump_compact(run(test_remote_host_with(args(), ToolSearch{"/nonexistent"}))),
            R"({"ssh_ok":false,"cli_found":false,"error":"ssh not found. Please install OpenSSH (e.g. apt install openssh-client / brew install openssh)."})");
}

// A value that begins with "-" can be read by ssh as an option, and ProxyCommand names a command
// to run on the local machine. The host and the user are each tested.
TEST_F(RemoteHostTest, OptionLikeHostOrUserIsRefusedBeforeSsh) {
  EXPECT_EQ(dump_compact(run(test_remote_host_with(args("-oProxyCommand=touch /tmp/pwned", "dev"), pinned_tools()))),
            R"({"ssh_ok":false,"cli_found":false,"error":"Invalid SSH host '-oProxyCommand=touch /tmp/pwned': must not begin with '-'"})");
  EXPECT_EQ(dump_compact(run(test_remote_host_with(args("box", "-oProxyCommand=x"), pinned_tools()))),
            R"({"ssh_ok":false,"cli_found":false,"error":"Invalid SSH user '-oProxyCommand=x': must not begin with '-'"})");
  // An empty log shows that both values were refused before ssh was started.
  EXPECT_TRUE(ssh_runs().empty());
}

TEST_F(RemoteHostTest, HangingSshEndsAtItsLimit) {
  test::ScaledLimits fast(0.02);
  // The first mode hangs at the login and the second only at the CLI search, so the second reply
  // keeps ssh_ok true. Each limit is 15 s × 0.02 = 300 ms.
  for (auto [mode, reply] : {std::pair{"hang", R"x({"ssh_ok":false,"cli_found":false,"error":"SSH connection timed out (15s)"})x"},
                             std::pair{"hang-probe", R"x({"ssh_ok":true,"cli_found":false,"error":"CLI check timed out (15s)"})x"}}) {
    EnvVar m("QD_FAKE_SSH", mode);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dump_compact(run(test_remote_host_with(args(), pinned_tools()))), reply);
    EXPECT_LT(test::seconds_since(start), test::ended_early_s());
  }
}

TEST_F(RemoteHostTest, SshKeys) {
  fs::path ssh = *home_dir() / ".ssh";
  fs::remove_all(ssh);
  // Looks at the folder afresh on every call, so each file written below shows in the next answer.
  auto info = [] { return check_ssh_key_with(pinned_tools()); };
  // With no key at all the reply still names the ed25519 paths. ssh-copy-id is not among the
  // fakes, so it is unavailable.
  EXPECT_EQ(dump_compact(info()),
            R"({"key_path":"~/.ssh/id_ed25519","key_path_expanded":")" + (ssh / "id_ed25519").string() +
                R"(","pub_key_path":"~/.ssh/id_ed25519.pub","key_type":"ed25519","exists":false,"pub_exists":false,"ssh_copy_id_available":false})");

  fs::create_directories(ssh);
  test::write_text(ssh / "id_ed25519", "private");
  EXPECT_EQ(info()["exists"], true);
  EXPECT_EQ(info()["pub_exists"], false);
  test::write_text(ssh / "id_rsa", "private");
  test::write_text(ssh / "id_rsa.pub", "public");
  // A complete pair goes before a lone private key: id_ed25519 has no public half yet, so the rsa
  // key is named. Once its public half is written, ed25519 comes first again.
  EXPECT_EQ(info()["key_type"], "rsa");
  EXPECT_EQ(info()["pub_exists"], true);
  test::write_text(ssh / "id_ed25519.pub", "public");
  EXPECT_EQ(info()["key_type"], "ed25519");

  // An existing key is never replaced, and the folder is left as it was.
  ::chmod(ssh.c_str(), 0755);
  auto refused = run(generate_ssh_key_with(pinned_tools()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Key already exists at ~/.ssh/id_ed25519");
  // Making a key leaves the folder at 0700, as the next test shows, so an unchanged 0755 means the
  // refusal came before any change.
  EXPECT_EQ(test::file_mode(ssh) & 0777, 0755u);
  fs::remove_all(ssh);
}

TEST_F(RemoteHostTest, GenerateWithTheRealKeygen) {
  fs::path ssh = *home_dir() / ".ssh";
  struct Case {
    const char* hostname;
    std::string comment;
  } cases[] = {{"devbox", "da-deva@devbox"}, {"fail", "da-deva@localhost"}};
  // When the hostname command fails, the key's comment falls back to "localhost".
  for (const auto& c : cases) {
    // The key from the round before would make this one fail as already existing.
    fs::remove_all(ssh);
    EnvVar host("QD_FAKE_HOSTNAME", c.hostname);
    auto made = run(generate_ssh_key_with(pinned_tools()));
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ((*made)["exists"], true);
    EXPECT_EQ((*made)["pub_exists"], true);
    EXPECT_EQ(test::file_mode(ssh) & 0777, 0700u);
    std::string pub = test::read_text(ssh / "id_ed25519.pub");
    EXPECT_TRUE(pub.starts_with("ssh-ed25519 ")) << pub;
    EXPECT_NE(pub.find(" " + c.comment), std::string::npos) << pub;
  }

  // A hanging hostname falls back to "localhost" within its limit; a hanging keygen fails.
  test::ScaledLimits fast(0.02);
  fs::remove_all(ssh);
  {
    EnvVar host("QD_FAKE_HOSTNAME", "hang");
    EnvVar keygen("QD_FAKE_KEYGEN", "hang");
    auto start = std::chrono::steady_clock::now();
    auto failed = run(generate_ssh_key_with(pinned_tools()));
    // Both programs hang, so this time covers two limits one after the other, the one of
    // ssh-keygen being 30 s × 0.02 = 600 ms.
    EXPECT_LT(test::seconds_since(start), test::ended_early_s());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "ssh-keygen timed out after 30 seconds");
  }
  fs::remove_all(ssh);
}

}  // namespace
}  // namespace qd
