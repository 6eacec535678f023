// Which page may call which command: the interface of the embedded table in the window "main" gets the
// system's commands and the granted shell commands; every other window and every outside page gets none.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "platform/capabilities.hpp"

namespace qd {
namespace {

struct AccessCase {
  const char* command;
  const char* window;
  PageContext context;
  bool allowed;
};

TEST(Capabilities, AccessTable) {
  const AccessCase cases[] = {
      // The interface itself.
      {"list_runs", "main", PageContext::Local, true},
      {"start_session", "main", PageContext::Local, true},
      {"plugin:dialog|open", "main", PageContext::Local, true},
      {"plugin:dialog|save", "main", PageContext::Local, true},
      {"plugin:shell|open", "main", PageContext::Local, true},
      {"plugin:app|version", "main", PageContext::Local, true},
      {"plugin:webview|set_webview_zoom", "main", PageContext::Local, true},
      {"plugin:path|resolve_directory", "main", PageContext::Local, true},
      {"plugin:path|join", "main", PageContext::Local, true},
      {"plugin:notification|notify", "main", PageContext::Local, true},
      {"plugin:window|title", "main", PageContext::Local, true},
      // Window-changing, process-running and shortcut commands are never granted.
      {"plugin:window|set_size", "main", PageContext::Local, false},
      {"plugin:window|set_title", "main", PageContext::Local, false},
      {"plugin:window|close", "main", PageContext::Local, false},
      {"plugin:window|hide", "main", PageContext::Local, false},
      {"plugin:window|show", "main", PageContext::Local, false},
      {"plugin:shell|execute", "main", PageContext::Local, false},
      {"plugin:shell|spawn", "main", PageContext::Local, false},
      {"plugin:global-shortcut|register", "main", PageContext::Local, false},
      {"plugin:global-shortcut|unregister_all", "main", PageContext::Local, false},
      {"plugin:webview|create_webview_window", "main", PageContext::Local, false},
      {"plugin:nonexistent|x", "main", PageContext::Local, false},
      {"plugin:", "main", PageContext::Local, false},
      // A page of the preview window reaches nothing, neither system nor shell commands.
      {"list_runs", "preview", PageContext::Remote, false},
      {"start_session", "preview", PageContext::Remote, false},
      {"plugin:shell|open", "preview", PageContext::Remote, false},
      {"list_runs", "preview", PageContext::Local, false},
      {"plugin:app|version", "preview", PageContext::Local, false},
      // An outside page that ended up in the main window is remote: nothing either.
      {"list_runs", "main", PageContext::Remote, false},
      {"plugin:dialog|open", "main", PageContext::Remote, false},
      // Labels are matched exactly.
      {"list_runs", "Main", PageContext::Local, false},
      {"list_runs", "main2", PageContext::Local, false},
      {"list_runs", "", PageContext::Local, false},
  };
  for (const auto& c : cases) {
    auto st = check_command_access(c.command, PageCaller{c.window, c.context});
    EXPECT_EQ(static_cast<bool>(st), c.allowed) << c.command << " from " << c.window;
    if (!c.allowed && !st) {
      EXPECT_EQ(st.error(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

// The grants are exactly the core defaults plus dialog, notification, shell open and web-view zoom.
TEST(Capabilities, GrantedSetPerPlugin) {
  std::map<std::string, int> per_plugin;
  for (auto key : granted_shell_commands()) {
    auto name = split_shell_command(key);
    ASSERT_TRUE(name) << key;
    ++per_plugin[std::string(name->plugin)];
  }
  std::map<std::string, int> expected{{"app", 7},  {"dialog", 5},  {"event", 4},     {"image", 5},
                                      {"menu", 22}, {"notification", 16}, {"path", 8}, {"resources", 1},
                                      {"shell", 1}, {"tray", 11},   {"webview", 5},   {"window", 26}};
  EXPECT_EQ(per_plugin, expected);
  EXPECT_EQ(granted_shell_commands().size(), 111u);
}

TEST(Capabilities, SplitsShellCommandNames) {
  auto name = split_shell_command("plugin:global-shortcut|register");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->plugin, "global-shortcut");
  EXPECT_EQ(name->command, "register");
  EXPECT_FALSE(split_shell_command("list_runs"));
  EXPECT_FALSE(split_shell_command("plugins:x|y"));
}

}  // namespace
}  // namespace qd
