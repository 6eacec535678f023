// Edits of the agents' own files that overlap: several writers change different keys of one file at
// once, each waiting for its own acknowledgement, and the file ends with every writer's last value.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "commands/cli_config.hpp"
#include "isolated_home.hpp"
#include "storage/codex_config.hpp"
#include "extensions/plugins.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;

std::string key(int writer) { return "key_" + std::to_string(writer); }

// One way of editing a file: writer `w` sets its own key to `v` (true once acknowledged), and reads back
// what its key holds, as the value it set would show.
struct Editor {
  const char* name;
  int writers;
  std::function<bool(int w, int v)> set;
  std::function<Json(int w)> stored;
  std::function<Json(int w, int v)> shown;
};

Json codex_value(const std::string& table, const std::string& name) {
  Json config = load_codex_config().first;
  if (table.empty()) return config.value(name, Json());
  return config.contains(table) ? config[table].value(name, Json()) : Json();
}

class ParallelEditsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    fs::remove_all(test::isolated_home() / ".claude", ec);
    ::setenv("CODEX_HOME", codex.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("CODEX_HOME"); }
  test::TempDir codex;
};

TEST_F(ParallelEditsTest, EveryAcknowledgedValueOfEveryWriterIsKept) {
  const Editor editors[] = {
      {"Claude settings.json", 6, [](int w, int v) { return bool(cmd::update_cli_config({{key(w), v}})); },
       [](int w) { return cmd::get_cli_config().value(key(w), Json()); }, [](int, int v) { return Json(v); }},
      {"Codex config.toml", 6, [](int w, int v) { return bool(cmd::update_codex_config({{key(w), v}})); },
       [](int w) { return codex_value("", key(w)); }, [](int, int v) { return Json(v); }},
      // Three commands that edit config.toml, each on keys of its own.
      {"Codex config.toml, three commands", 6,
       [](int w, int v) {
         switch (w % 3) {
           case 0: return bool(cmd::update_codex_config({{key(w), v}}));
           case 1: return bool(cmd::set_codex_feature(key(w), v % 2 == 1));
           default: return bool(toggle_codex_plugin("plugin-" + std::to_string(w) + "@market", v % 2 == 1));
         }
       },
       [](int w) {
         switch (w % 3) {
           case 0: return codex_value("", key(w));
           case 1: return codex_value("features", key(w));
           default: {
             Json plugins = codex_value("plugins", "plugin-" + std::to_string(w) + "@market");
             return plugins.is_object() ? plugins.value("enabled", Json()) : Json();
           }
         }
       },
       [](int w, int v) { return w % 3 == 0 ? Json(v) : Json(v % 2 == 1); }},
      // The two lists of the user's permission rules, in settings.local.json.
      {"Claude settings.local.json", 2,
       [](int w, int v) {
         return bool(cmd::update_cli_permissions("user", w == 0 ? "allow" : "deny", {"Rule" + std::to_string(v)},
                                                 std::nullopt));
       },
       [](int w) {
         auto rules = cmd::get_cli_permissions(std::nullopt);
         return rules ? Json::parse((*rules)["user"][w == 0 ? "allow" : "deny"].dump()) : Json();
       },
       [](int, int v) { return Json::array({"Rule" + std::to_string(v)}); }},
  };
  constexpr int kRounds = 20;
  for (const auto& editor : editors) {
    SCOPED_TRACE(editor.name);
    std::vector<std::thread> threads;
    std::vector<int> acknowledged(editor.writers, -1);
    for (int w = 0; w < editor.writers; ++w)
      threads.emplace_back([&, w] {
        for (int v = 0; v < kRounds; ++v)
          if (editor.set(w, v)) acknowledged[w] = v;
      });
    for (auto& t : threads) t.join();
    for (int w = 0; w < editor.writers; ++w) {
      ASSERT_EQ(acknowledged[w], kRounds - 1) << "writer " << w << " had a write refused";
      EXPECT_EQ(editor.stored(w), editor.shown(w, kRounds - 1)) << "writer " << w;
    }
  }
}

}  // namespace
}  // namespace qd
