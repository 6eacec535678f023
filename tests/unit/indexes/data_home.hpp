#pragma once
// Every test of this program starts from an empty data folder in the shared temporary home; helpers
// write run records and logs into it.
#include <filesystem>
#include <string>
#include <vector>

#include "storage/dirs.hpp"
#include "temp_home.hpp"
#include "test_support.hpp"

namespace qd::test {

class DataHomeTest : public TempHomeTest {
 protected:
  void SetUp() override { clear_data_dir(); }
  static std::filesystem::path data() { return data_dir(); }
  static std::filesystem::path run_path(const std::string& id) { return runs_dir() / id; }
  // A run folder with the given record (written as is) and event log lines (each ended by "\n").
  static void write_run(const std::string& id, const Json& meta, const std::vector<std::string>& lines) {
    write_text(run_path(id) / "meta.json", dump_pretty(meta));
    append_lines(id, lines);
  }
  static void append_lines(const std::string& id, const std::vector<std::string>& lines) {
    std::string text = std::filesystem::exists(run_path(id) / "events.jsonl") ? read_text(run_path(id) / "events.jsonl")
                                                                              : std::string();
    for (const auto& l : lines) text += l + "\n";
    write_text(run_path(id) / "events.jsonl", text);
  }
  static Json meta(const std::string& id, Json extra = Json::object()) {
    Json m = {{"id", id},           {"prompt", "p"},     {"cwd", "/w"},
              {"agent", "claude"}, {"status", "completed"}, {"started_at", "2025-01-01T00:00:00.000Z"}};
    m.update(extra);
    return m;
  }
  // A stored bus line around `event`.
  static std::string bus(uint64_t seq, const std::string& ts, const Json& event) {
    return dump_compact(Json{{"_bus", true}, {"event", event}, {"seq", seq}, {"ts", ts}});
  }
};

}  // namespace qd::test
