/*
 * Fixes the exact text that a start on a remote host hands to the local ssh program and to the
 * shell on the other side. build_remote_claude_command produces a line and a stdin_preamble that
 * belong together, since the line reads the secrets from the preamble in the same order. The last
 * test runs such a pair in local shells to show that the key arrives unchanged and that the CLI's
 * own input begins after it.
 */
#include "agent/launch/ssh.hpp"

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "isolated_home.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Port 22 is ssh's default and adds no -p to the arguments, while 2222 does. The target is built
// from user and host; name does not appear in it.
RemoteHost host(std::string user, std::string name, uint16_t port = 22) {
  RemoteHost h;
  h.name = "box";
  h.user = std::move(user);
  h.host = std::move(name);
  h.port = port;
  return h;
}

TEST(Ssh, Quoting) {
  struct Case {
    const char* in;
    const char* quoted;
    const char* remote_path;
  } cases[] = {
      {"", "''", "''"},
      {"plain", "'plain'", "'plain'"},
      {"it's", "'it'\\''s'", "'it'\\''s'"},
      {"~", "'~'", "~"},
      {"~/my dir", "'~/my dir'", "~/'my dir'"},
      {"~user/x", "'~user/x'", "'~user/x'"},
      {"$(rm -rf /)", "'$(rm -rf /)'", "'$(rm -rf /)'"},
  };
  // In it's the quote closes, an escaped quote follows and a new quote opens, as a single-quoted
  // shell word cannot contain one. For remote paths ~ and ~/ stay outside the quotes so that the
  // remote shell expands them, while ~user/x is quoted whole and taken literally.
  for (const auto& c : cases) {
    EXPECT_EQ(shell_quote(c.in), c.quoted) << c.in;
    EXPECT_EQ(shell_quote_remote_path(c.in), c.remote_path) << c.in;
  }
  std::string home = test::isolated_home().string();
  EXPECT_EQ(expand_tilde("~/.ssh/id"), home + "/.ssh/id");
  for (const char* unchanged : {"~", "~bob/.ssh/id", "/abs/key", "rel/key"}) EXPECT_EQ(expand_tilde(unchanged), unchanged);
}

TEST(Ssh, CommandArguments) {
  auto plain = build_ssh_command(host("dev", "example.org"), std::string("cd '/w' && claude"));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->program, "ssh");
  // The -- ends ssh's options, and the remote command is one argument after the target, so the &&
  // in it is left for the remote shell.
  EXPECT_EQ(plain->args, (Args{"-o", "BatchMode=yes", "-o", "ServerAliveInterval=30", "-o",
                               "StrictHostKeyChecking=accept-new", "--", "dev@example.org", "cd '/w' && claude"}));
  EXPECT_EQ(plain->env, std::nullopt);

  auto h = host("dev", "example.org", 2222);
  h.key_path = "~/.ssh/id_ed25519";
  test::LogCapture logs;
  auto full = build_ssh_command(h, RemoteCommand{"run", "k\n"});
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->args, (Args{"-o", "BatchMode=yes", "-o", "ServerAliveInterval=30", "-o",
                              "StrictHostKeyChecking=accept-new", "-p", "2222", "-i",
                              (test::isolated_home() / ".ssh/id_ed25519").string(), "--", "dev@example.org", "run"}));
  EXPECT_EQ(full->stdin_mode, StdinMode::Pipe);
  EXPECT_EQ(full->stdin_preamble, "k\n");
  EXPECT_TRUE(logs.contains("[ssh] build_ssh_command: target=dev@example.org, port=2222, key=Some(\"" +
                            (test::isolated_home() / ".ssh/id_ed25519").string() + "\"), cmd_len=3"));

  // A setting can never become an ssh option.
  for (auto bad : {host("dev", "-oProxyCommand=touch /tmp/x"), host("-oProxyCommand=x", "example.org")}) {
    auto refused = build_ssh_command(bad, std::string("true"));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("must not begin with '-'"), std::string::npos);
  }
}

TEST(Ssh, RemoteCommandLine) {
  auto h = host("dev", "example.org");
  auto bare = build_remote_claude_command(h, "~/my project", {"-p", "it's"}, std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt);
  // With no secret to forward there is no read and no preamble. The && keeps the CLI from starting
  // in the wrong directory when cd fails.
  EXPECT_EQ(bare.line, "cd -- ~/'my project' && CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING=1 'claude' '-p' 'it'\\''s'");
  EXPECT_EQ(bare.stdin_preamble, "");

  h.remote_claude_path = "~/.local/bin/claude";
  test::LogCapture logs;
  auto full = build_remote_claude_command(
      h, "/srv/w", {"--verbose"}, std::string("sk-it's-secret"), std::nullopt, std::string("http://proxy:1/"),
      std::vector<std::string>{"A", "B"},
      std::map<std::string, std::string>{{"AWS_PROFILE", "prof"}, {"aws_region", "x"}, {"9BAD", "y"}});
  // The key and AWS_PROFILE become QRL_FWD_1 and QRL_FWD_2, so the line carries references and the
  // values travel on stdin; the URL and the models are written out. Of the models A and B, the
  // first fills ANTHROPIC_MODEL, opus and sonnet, the second haiku.
  EXPECT_EQ(full.line,
            "cd -- '/srv/w' && IFS= read -r QRL_FWD_1 && IFS= read -r QRL_FWD_2 && "
            "ANTHROPIC_API_KEY=\"$QRL_FWD_1\" ANTHROPIC_AUTH_TOKEN= ANTHROPIC_BASE_URL='http://proxy:1/' "
            "ANTHROPIC_MODEL='A' ANTHROPIC_DEFAULT_OPUS_MODEL='A' ANTHROPIC_DEFAULT_SONNET_MODEL='A' "
            "ANTHROPIC_DEFAULT_HAIKU_MODEL='B' AWS_PROFILE=\"$QRL_FWD_2\" "
            "CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING=1 ~/'.local/bin/claude' '--verbose'");
  EXPECT_EQ(full.stdin_preamble, "sk-it's-secret\nprof\n");
  EXPECT_TRUE(logs.contains("[ssh] skipping extra_env key with invalid chars: aws_region"));
  EXPECT_TRUE(logs.contains("[ssh] skipping extra_env key with invalid chars: 9BAD"));
  // extra_env_count is taken before the two bad names are skipped: 3 given, 1 forwarded.
  EXPECT_TRUE(logs.contains("[ssh] build_remote_claude_command: cwd=/srv/w, bin=~/.local/bin/claude, args=1, "
                            "has_key=true, has_token=false, has_url=true, has_model=true, extra_env_count=3"));
  // The key contains the word secret for the sake of this search; the summary line mentions it as
  // has_key=true.
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;

  // Key and token both given: the later assignments win on the remote side.
  auto both = build_remote_claude_command(h, "/w", {}, std::string("K"), std::string("T"), std::nullopt,
                                          std::nullopt, std::nullopt);
  // Read from left to right: the key is set and the token emptied, then the token is set to T and
  // the key emptied. Both values are still read, so the preamble needs K before T.
  EXPECT_EQ(both.line,
            "cd -- '/w' && IFS= read -r QRL_FWD_1 && IFS= read -r QRL_FWD_2 && ANTHROPIC_API_KEY=\"$QRL_FWD_1\" "
            "ANTHROPIC_AUTH_TOKEN= ANTHROPIC_AUTH_TOKEN=\"$QRL_FWD_2\" ANTHROPIC_API_KEY= "
            "CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING=1 ~/'.local/bin/claude'");
  EXPECT_EQ(both.stdin_preamble, "K\nT\n");
}

// The remote login shell runs the line with the ssh channel as its standard input; a local shell stands
// in for it here. The forwarded key must reach the CLI's environment, never its input.
TEST(Ssh, ForwardedSecretsReachTheCliThroughStdinOnly) {
  for (const char* shell : {"/bin/sh", "/bin/bash", "/usr/bin/zsh"}) {
    if (!std::filesystem::exists(shell)) continue;
    test::TempDir t;
    auto h = host("dev", "example.org");
    h.remote_claude_path = test::built_program("claude").string();
    // The spaces at both ends need IFS= to survive and the backslash needs read -r. The quotes,
    // $HOME and the backticks would be changed by the shell if the value stood in the line as
    // code.
    auto cmd = build_remote_claude_command(h, t.path().string(), {"-p", "x y"}, std::string(" sk 'q' \"$HOME\" \\n "),
                                           std::nullopt, std::nullopt, std::nullopt,
                                           std::map<std::string, std::string>{{"AWS_BEARER_TOKEN_BEDROCK", "b`t`"}});
    auto env = current_environment();
    env["FAKE_AGENT_LOG"] = (t / "log.jsonl").string();
    // An inherited key could hide a failure; without it the value checked below has to come
    // through stdin.
    env.erase("ANTHROPIC_API_KEY");
    asio::io_context ctx;
    // Stdin holds two secret lines and then one user line. The two reads take the first two, and
    // the CLI inherits the rest.
    auto spawned = spawn_child(ctx.get_executor(), {.program = shell,
                                                    .args = {"-c", cmd.line},
                                                    .env = env,
                                                    .stdin_mode = StdinMode::Pipe,
                                                    .stdin_preamble = cmd.stdin_preamble + "{\"type\":\"user\"}\n"});
    ASSERT_TRUE(spawned) << spawned.error.text;
    auto& child = *spawned.child;
    child.take_stdin()->close();
    asio::co_spawn(ctx, [&]() -> Task<void> { co_await child.wait(); }, asio::detached);
    ctx.run_for(10s);
    std::vector<Json> records;
    std::istringstream lines(test::read_text(t / "log.jsonl"));
    for (std::string l; std::getline(lines, l);) records.push_back(Json::parse(l));
    ASSERT_GE(records.size(), 3u) << shell;
    EXPECT_EQ(records[0]["argv"][1], "-p") << shell;
    EXPECT_EQ(records[0]["argv"][2], "x y") << shell;
    EXPECT_EQ(records[0]["env"]["ANTHROPIC_API_KEY"], " sk 'q' \"$HOME\" \\n ") << shell;
    EXPECT_EQ(records[0]["env"]["ANTHROPIC_AUTH_TOKEN"], "") << shell;
    EXPECT_EQ(records[0]["env"]["AWS_BEARER_TOKEN_BEDROCK"], "b`t`") << shell;
    EXPECT_EQ(records[0]["env"]["CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING"], "1") << shell;
    // If a read were missing from the line, a secret would show up here as the CLI's first input.
    EXPECT_EQ(records[1], (Json{{"event", "stdin"}, {"line", "{\"type\":\"user\"}"}})) << shell;
    EXPECT_EQ(records[2]["event"], "stdin_eof") << shell;
  }
}

}  // namespace
}  // namespace qd
