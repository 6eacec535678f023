#pragma once
// A browser signed in to a started web server, with a project it opened and a Codex folder of its own,
// beside the window's road to the same commands: the fixture of the tests that hold one browser call
// against what the window may do.
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/headless_shell.hpp"
#include "commands/app_state.hpp"
#include "commands/registry.hpp"
#include "storage/dirs.hpp"
#include "temp_home.hpp"
#include "test_support.hpp"
#include "web_fixture.hpp"
#include "web_server/dispatch.hpp"
#include "ws_client.hpp"

namespace qd::test {

class SignedInBrowserTest : public TempHomeTest {
 protected:
  void SetUp() override {
    state.event_writer = f.event_writer;
    state.caches = f.caches;
    ASSERT_TRUE(f.start());
    client = std::make_unique<WsClient>(f.port, WsConnectOptions{"/ws", {{"Cookie", f.sign_in()}}});
    ASSERT_TRUE(client->connected());
    home = std::filesystem::canonical(home_dir().value());
    if (const char* saved = std::getenv("CODEX_HOME")) saved_codex = saved;
    codex = std::filesystem::canonical(codex_dir.path());
    ::setenv("CODEX_HOME", codex.c_str(), 1);
    project = std::filesystem::canonical(project_dir.path());
    ASSERT_EQ(outcome("open_project_folder", {{"path", project.string()}}), "answered");
  }
  void TearDown() override {
    if (saved_codex)
      ::setenv("CODEX_HOME", saved_codex->c_str(), 1);
    else
      ::unsetenv("CODEX_HOME");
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
  std::filesystem::path home;
  TempDir codex_dir;
  std::filesystem::path codex;
  std::optional<std::string> saved_codex;
  TempDir project_dir;
  std::filesystem::path project;
};

// `text` with every `from` replaced by `to` (a fixture's placeholder path, say).
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace qd::test
