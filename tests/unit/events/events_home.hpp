#pragma once
// The tests of this program share one temporary home; each uses fresh run ids and its own EventWriter,
// and helpers build log lines.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/dirs.hpp"
#include "storage/event_log_io.hpp"
#include "storage/events.hpp"
#include "storage/runs.hpp"
#include "temp_home.hpp"
#include "test_support.hpp"
#include "util/json.hpp"
#include "util/random.hpp"

namespace qd::test {

class EventsHomeTest : public TempHomeTest {
 protected:
  static std::filesystem::path log_of(const std::string& run_id) { return events_path(run_id); }
};

inline Json delta_event(const std::string& run_id, const std::string& text) {
  return Json{{"type", "message_delta"}, {"run_id", run_id}, {"text", text}};
}

inline Json typed_event(const std::string& run_id, const std::string& type) {
  return Json{{"type", type}, {"run_id", run_id}};
}

// A bus line as the writer stores it, with its newline.
inline std::string bus_line(uint64_t seq, const Json& event, const std::string& ts = "2025-01-01T00:00:00.000Z") {
  return dump_compact(Json{{"_bus", true}, {"event", event}, {"seq", seq}, {"ts", ts}}) + "\n";
}

// Writes a run record so that the commands find the run.
inline void write_run_meta(const std::string& id) {
  write_text(runs_dir() / id / "meta.json",
             dump_pretty(Json{{"id", id}, {"prompt", "p"}, {"cwd", "/tmp"}, {"agent", "claude"},
                              {"status", "completed"}, {"started_at", "2025-01-01T00:00:00.000Z"}}));
}

// The parsed lines of a log (every line must parse).
inline std::vector<Json> parsed_lines(const std::filesystem::path& p) {
  std::vector<Json> out;
  std::string text = read_text(p);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    EXPECT_NE(nl, std::string::npos) << "log does not end with a newline";
    if (nl == std::string::npos) break;
    out.push_back(Json::parse(text.substr(start, nl - start)));
    start = nl + 1;
  }
  return out;
}

// The writer looks at a run's open log again only once this long has passed since it last did: a test
// that changes the log behind it lets the interval pass before the next append.
inline void let_the_recheck_interval_pass() {
  const auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - since <= event_log::kLogRecheckInterval)
    std::this_thread::sleep_for(event_log::kLogRecheckInterval / 4);
}

}  // namespace qd::test
