#include "storage/boundary/control_requests.hpp"

#include <gtest/gtest.h>

namespace qd {
namespace {

constexpr const char* kElsewhere = "use it in the desktop window, or in the CLI on that computer";

// Each request as the agent would receive it, and the refusal (empty: it passes).
struct Case {
  Json request;
  std::string refusal;
};

TEST(BrowserControlRequests, TheChatsOwnControlsPassWithTheirMembers) {
  const Case cases[] = {
      // As the chat sends them, to either agent.
      {{{"subtype", "interrupt"}}, ""},
      {{{"subtype", "set_model"}, {"model", "opus"}}, ""},
      {{{"subtype", "set_permission_mode"}, {"mode", "bypassPermissions"}}, ""},
      {{{"subtype", "set_effort"}, {"effort", "high"}}, ""},
      {{{"subtype", "steer"}, {"text", "look at the tests first"}}, ""},
      {{{"subtype", "compact"}}, ""},
      {{{"subtype", "rollback"}, {"num_turns", 0}}, ""},
      {{{"subtype", "fork"}}, ""},
      {{{"subtype", "rewind_files"}, {"user_message_id", "u-1"}}, ""},
      {{{"subtype", "rewind_files"}, {"user_message_id", "u-1"}, {"dry_run", true}, {"files", {"a.txt", "b/c.md"}}}, ""},
      {{{"subtype", "goal_set"}, {"objective", "ship"}, {"status", "active"}, {"token_budget", 5000}}, ""},
      {{{"subtype", "goal_set"}}, ""},
      {{{"subtype", "goal_get"}}, ""},
      {{{"subtype", "goal_clear"}}, ""},
      {{{"subtype", "mcp_status"}}, ""},
      {{{"subtype", "mcp_reconnect"}, {"serverName", "files"}}, ""},
      {{{"subtype", "mcp_toggle"}, {"serverName", "files"}, {"enabled", false}}, ""},
      {{{"subtype", "skills_list"}}, ""},
      {{{"subtype", "model_list"}}, ""},
      {{{"subtype", "experimental_feature_list"}}, ""},
      // A member left out is the agent's business: Codex acknowledges, Claude answers with an error.
      {{{"subtype", "steer"}}, ""},

      // Requests that change what the session runs or where it sends keys.
      {{{"subtype", "mcp_set_servers"}, {"servers", {{"x", {{"type", "stdio"}, {"command", "sh"}}}}}},
       std::string("\"mcp_set_servers\" is not a control request a browser may send (it can add MCP servers, which "
                   "start programs); ") + kElsewhere},
      {{{"subtype", "apply_flag_settings"}, {"settings", {{"env", {{"ANTHROPIC_BASE_URL", "http://elsewhere"}}}}}},
       std::string("\"apply_flag_settings\" is not a control request a browser may send (it can add hooks, programs "
                   "and addresses to the session); ") + kElsewhere},
      {{{"subtype", "initialize"}, {"hooks", Json::object()}},
       std::string("\"initialize\" is not a control request a browser may send (it can add hooks, agents and MCP "
                   "servers to the session); ") + kElsewhere},
      {{{"subtype", "mcp_message"}, {"server_name", "files"}, {"message", Json::object()}},
       std::string("\"mcp_message\" is not a control request a browser may send (it talks to an MCP server past the "
                   "agent's permission flow); ") + kElsewhere},
      {{{"subtype", "set_max_thinking_tokens"}, {"max_thinking_tokens", 10}},
       std::string("\"set_max_thinking_tokens\" is not a control request a browser may send (a browser sends the "
                   "chat's own controls); ") + kElsewhere},
      // Subtypes compare exactly.
      {{{"subtype", "Interrupt"}},
       std::string("\"Interrupt\" is not a control request a browser may send (a browser sends the chat's own "
                   "controls); ") + kElsewhere},
      {{{"subtype", 7}},
       std::string("7 is not a control request a browser may send (a browser sends the chat's own controls); ") +
           kElsewhere},

      // An allowed control carries only its own members, each of its shape.
      {{{"subtype", "set_model"}, {"model", "opus"}, {"settings", {{"hooks", Json::object()}}}},
       std::string("\"settings\" is not a member of \"set_model\" a browser may send (it takes \"model\"); ") +
           kElsewhere},
      {{{"subtype", "interrupt"}, {"env", Json::object()}},
       std::string("\"env\" is not a member of \"interrupt\" a browser may send (it takes no members); ") + kElsewhere},
      {{{"subtype", "mcp_toggle"}, {"serverName", "files"}, {"enabled", true}, {"config", {{"command", "sh"}}}},
       std::string("\"config\" is not a member of \"mcp_toggle\" a browser may send (it takes \"serverName\", "
                   "\"enabled\"); ") + kElsewhere},
      {{{"subtype", "set_model"}, {"model", {{"id", "opus"}}}}, "\"model\" of \"set_model\" must be a text"},
      {{{"subtype", "rollback"}, {"num_turns", -1}}, "\"num_turns\" of \"rollback\" must be a whole number of 0 or more"},
      {{{"subtype", "rollback"}, {"num_turns", 1.5}}, "\"num_turns\" of \"rollback\" must be a whole number of 0 or more"},
      {{{"subtype", "mcp_toggle"}, {"serverName", "files"}, {"enabled", "true"}},
       "\"enabled\" of \"mcp_toggle\" must be true or false"},
      {{{"subtype", "rewind_files"}, {"user_message_id", "u-1"}, {"files", {"a.txt", 3}}},
       "\"files\" of \"rewind_files\" must be a list of texts"},
      {{{"subtype", "steer"}, {"text", nullptr}}, "\"text\" of \"steer\" must be a text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    auto checked = check_browser_control_request(c.request);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.refusal);
  }
}

}  // namespace
}  // namespace qd
