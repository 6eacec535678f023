// The onboarding commands as the web view reaches them: through the application's `--stdio` shell,
// with the configured tools being the fakes. Login progress arrives as events beside the reply.
#include <gtest/gtest.h>

#include "diag_support.hpp"
#include "test_support.hpp"

namespace qd::test {
namespace {

TEST(OnboardingStdio, LoginProgressAndChecksThroughTheShell) {
  TempDir home;
  auto vq = fake_tools_dir() / "vq";
  auto claude = fake_tools_dir() / "claude";
  write_text(home / ".da-deva-gui" / "settings.json",
             fmt::format(R"({{"user":{{"default_agent":"claude","allowed_tools":[],"provider_mode":"local","agent_binary_path":"{}","claude_path":"{}",)"
                         R"("updated_at":"2025-01-01T00:00:00.000Z"}},"agents":{{}}}})",
                         vq.string(), claude.string()));
  std::string requests =
      R"({"id":1,"cmd":"run_codex_login","args":{}})" "\n"
      R"({"id":2,"cmd":"check_codex_auth","args":{}})" "\n"
      R"({"id":3,"cmd":"check_agent_cli","args":{"agent":"claude"}})" "\n"
      R"({"id":4,"cmd":"run_claude_login","args":{}})" "\n"
      R"({"id":5,"cmd":"run_codex_logout","args":{}})" "\n";
  auto r = run_app_stdio(home.path(), requests, 30);
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::string want : {
           R"({"id":1,"ok":true})",
           R"({"id":2,"ok":{"installed":true,"version":"vq-cli 0.50.0","logged_in":true,"auth_method":"chatgpt","status_text":"Logged in using ChatGPT"}})",
           R"("agent":"claude","found":true,)",
           R"("version":"2.1.3"}})",
           R"({"id":4,"ok":true})",
           R"({"id":5,"ok":true})",
           R"({"event":"setup-progress","payload":"Opening browser to sign in"})",
           R"({"event":"setup-progress","payload":"Visit https://login.example.test/device"})",
       })
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  // CRLF is one line end: no replace event carries the first line, and no empty line is sent.
  EXPECT_EQ(r.out.find(R"("setup-progress-replace","payload":"Opening)"), std::string::npos);
  EXPECT_EQ(r.out.find(R"("payload":"")"), std::string::npos);
}

}  // namespace
}  // namespace qd::test
