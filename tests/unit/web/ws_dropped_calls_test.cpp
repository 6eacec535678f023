// Browsers that go away with a call in flight (a page reload): the call is dropped wherever it waits and
// the server, with every other connection, carries on.
#include <gtest/gtest.h>

#include "commands/app_state.hpp"
#include "app/headless_shell.hpp"
#include "storage/events.hpp"
#include "temp_home.hpp"
#include "test_support.hpp"
#include "web_fixture.hpp"
#include "ws_client.hpp"

namespace qd::test {
namespace {

class WsDroppedCalls : public TempHomeTest {};

TEST_F(WsDroppedCalls, ConnectionsThatCloseWithACallInFlightLeaveTheServerServing) {
  WebServerFixture f;
  HeadlessShell shell;
  AppState state{f.runtime, shell};
  f.shell = &shell;
  f.emitter = std::make_shared<BroadcastEmitter>(shell, f.event_writer, *f.channels);
  TempDir cwd;
  ASSERT_TRUE(f.start());
  const std::string cookie = f.sign_in();

  WsClient setup(f.port, WsConnectOptions{"/ws", {{"Cookie", cookie}}});
  ASSERT_TRUE(setup.connected());
  setup.call("1", "start_run", {{"prompt", "hello"}, {"cwd", cwd.path().string()}, {"agent", "claude"}});
  const Json created = setup.until_reply("1").back().json();
  const std::string run = created["result"].value("id", "");
  ASSERT_FALSE(run.empty()) << created.dump();

  // Every parameter any row requires, with a usable value, so that each call gets as far as its body
  // (and its wait on the blocking pool or an actor) before the browser is gone.
  const Json params = {{"id", run},           {"run_id", run},          {"prompt", "hello"},
                       {"cwd", cwd.path().string()}, {"agent", "claude"}, {"name", "renamed"},
                       {"model", "sonnet"},   {"since_seq", 0},         {"seq", 1},
                       {"text", "t"},         {"note", "n"},            {"query", "hello"},
                       {"tool_name", "Bash"}, {"message", "m"},         {"subtype", "interrupt"},
                       {"request_id", "r1"},  {"behavior", "allow"},    {"decision", "approve"},
                       {"action", "accept"},  {"answers", Json::object()}};
  // Several at once, so that some calls of a row wait behind others; fewer in a sanitized build, where
  // eight a row make the test minutes long on a busy machine without reaching any further wait.
  const int connections_per_row = build_slowdown() > 1 ? 3 : 8;
  for (const auto& row : f.methods) {
    SCOPED_TRACE(std::string(row.name));
    for (int i = 0; i < connections_per_row; ++i) {
      WsClient browser(f.port, WsConnectOptions{"/ws", {{"Cookie", cookie}}, false});
      ASSERT_TRUE(browser.connected());
      browser.call("1", std::string(row.name), params);
    }  // closed at once, the reply unread

    // Every other browser is still served.
    WsClient after(f.port, WsConnectOptions{"/ws", {{"Cookie", cookie}}});
    ASSERT_TRUE(after.connected());
    after.call("2", "list_runs");
    const Json reply = after.until_reply("2", std::chrono::seconds(20)).back().json();
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
  }
}

}  // namespace
}  // namespace qd::test
