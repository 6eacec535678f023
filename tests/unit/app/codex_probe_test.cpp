// The one-time check of the Codex CLI's app-server support, as run creation sees it.
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace qd::test {
namespace {

std::string settings_with_agent_binary(const std::filesystem::path& program) {
  return fmt::format(R"({{"user":{{"default_agent":"codex","allowed_tools":[],"provider_mode":"local",)"
                     R"("agent_binary_path":"{}","updated_at":"2025-01-01T00:00:00.000Z"}},"agents":{{}}}})",
                     program.string());
}

TEST(CodexProbe, ExecutionPathFollowsTheCliHelpOncePerProcess) {
  struct Case {
    const char* script;
    const char* expected_path;
    const char* expected_log;
  };
  const Case cases[] = {
      {"echo '  --enable <FEATURE>'; exit 0", "session_actor", "[codex] app-server supported → using interactive transport"},
      {"echo 'usage: vq app-server'; exit 0", "pipe_exec", "(help exit=Some(0), has --enable=false)"},
      {"echo '--enable' >&2; exit 2", "pipe_exec", "(help exit=Some(2), has --enable=true)"},
  };
  for (const auto& c : cases) {
    TempDir home;
    auto cli = home / "bin" / "vq";
    write_text(cli, std::string("#!/bin/sh\necho probed >> \"$0.calls\"\n") + c.script + "\n");
    std::filesystem::permissions(cli, std::filesystem::perms(0755));
    write_text(home / ".da-deva-gui" / "settings.json", settings_with_agent_binary(cli));
    std::string request;
    for (int id : {1, 2})
      request += fmt::format(R"({{"id":{},"cmd":"start_run","args":{{"prompt":"hi","cwd":"{}","agent":"codex"}}}})""\n",
                             id, home.path().string());
    auto r = run_app_stdio(home.path(), request);
    EXPECT_NE(r.out.find(fmt::format(R"("execution_path":"{}")", c.expected_path)), std::string::npos)
        << c.script << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.expected_log), std::string::npos) << c.script << "\n" << r.err;
    EXPECT_EQ(read_text(home / "bin" / "vq.calls"), "probed\n") << "the probe runs once per process";
  }
}

}  // namespace
}  // namespace qd::test
