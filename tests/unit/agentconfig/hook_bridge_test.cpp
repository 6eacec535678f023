// The start-up clean-up of the old hook bridge: only entries naming this program's own script go, and
// the script only once nothing refers to it.
#include <gtest/gtest.h>

#include <filesystem>

#include "isolated_home.hpp"
#include "hooks/setup.hpp"
#include "storage/dirs.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;

// Runs cleanup_hook_bridge() over a table of settings documents and compares both files with what
// should be left. Each row writes the settings and the script afresh, because the rows share the
// two paths and an earlier clean-up may have deleted the script. A last round uses settings that
// do not parse, where both files must stay as they were.
TEST(HookBridge, RemovesOnlyOurOwnBridgeEntries) {
  const fs::path settings = test::isolated_home() / ".claude/settings.json";
  const fs::path script = data_dir() / "hook-bridge.mjs";
  // The command carries the script's full path. The foreign entry in the first row ends in the
  // same file name, so matching by file name alone would remove it too.
  const std::string ours = "node " + script.string();
  struct Case {
    const char* name;
    Json before;
    std::optional<Json> after;  // none: the file is not rewritten
    bool script_deleted;
  };
  // The second row puts the command straight into the event's array instead of an inner "hooks"
  // list. Removing it leaves "Stop" empty, "Empty" already is, so "hooks" disappears and {"k":1}
  // remains.
  const Case cases[] = {
      {"our entry goes, a foreign bridge of the same name stays",
       {{"hooks",
         {{"PreToolUse", Json::array({{{"hooks", Json::array({{{"command", ours}}})}},
                                      {{"hooks", Json::array({{{"command", "node /opt/other/hook-bridge.mjs"}}})}}})}}},
        {"model", "opus"}},
       Json{{"hooks",
             {{"PreToolUse", Json::array({{{"hooks", Json::array({{{"command", "node /opt/other/hook-bridge.mjs"}}})}}})}}},
            {"model", "opus"}},
       true},
      {"an event left empty goes, and hooks with it",
       {{"hooks", {{"Stop", Json::array({{{"command", ours}}})}, {"Empty", Json::array()}}}, {"k", 1}},
       Json{{"k", 1}},
       true},
      {"nothing to change", {{"hooks", Json::object()}, {"k", 1}}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compact text differs from the pretty form a rewrite produces, so finding it unchanged shows
    // that the file was not written.
    const std::string text = c.before.dump();
    test::write_text(settings, text);
    fs::permissions(settings, fs::perms(0640));
    test::write_text(script, "// bridge");
    cleanup_hook_bridge();
    if (c.after) {
      EXPECT_EQ(test::read_text(settings), dump_pretty(*c.after));
      EXPECT_EQ(test::file_mode(settings), 0640u);
    } else {
      EXPECT_EQ(test::read_text(settings), text);
    }
    EXPECT_EQ(fs::exists(script), !c.script_deleted);
  }
  // Unparsable settings cannot show whether an entry still refers to the script, so the script
  // must stay.
  test::write_text(settings, "{broken");
  test::write_text(script, "// bridge");
  cleanup_hook_bridge();
  EXPECT_EQ(test::read_text(settings), "{broken");
  EXPECT_TRUE(fs::exists(script));
  fs::remove(script);
  fs::remove(settings);
}

}  // namespace
}  // namespace qd
