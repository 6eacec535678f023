#pragma once
// The history tests share one temporary home; each test makes fresh runs with their own event logs.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/dirs.hpp"
#include "storage/events.hpp"
#include "history/builder.hpp"
#include "history/entry.hpp"
#include "history/layout.hpp"
#include "history/readers.hpp"
#include "storage/runs.hpp"
#include "temp_home.hpp"
#include "test_support.hpp"
#include "util/json.hpp"
#include "util/random.hpp"

namespace qd::test {

class HistoryTest : public TempHomeTest {
 protected:
  // What builds read the logs through; the tests write the logs as files, beside it.
  EventWriter writer;

  // A run record with the given status and an event log made of `lines` (each without its newline).
  static std::string make_run(const std::vector<std::string>& lines, std::string_view status = "completed") {
    std::string id = uuid_v4();
    write_text(runs_dir() / id / "meta.json",
               dump_pretty(Json{{"id", id}, {"prompt", "p"}, {"cwd", "/tmp"}, {"agent", "claude"},
                                {"status", status}, {"started_at", "2025-01-01T00:00:00.000Z"}}));
    std::string log;
    for (const auto& l : lines) log += l + "\n";
    write_text(events_path(id), log);
    return id;
  }
  static void append_lines(const std::string& id, const std::vector<std::string>& lines) {
    std::string log = read_text(events_path(id));
    for (const auto& l : lines) log += l + "\n";
    write_text(events_path(id), log);
  }

  history::HistorySummary build(const std::string& id, bool refresh = false) {
    auto s = history::history_build_task(writer, id, refresh);
    EXPECT_TRUE(s.ok()) << s.error();
    return s ? *s : history::HistorySummary{};
  }

  static std::filesystem::path gen_dir(const std::string& id, const std::string& gen) {
    return history::generation_dir(id, gen);
  }

  // Every main-history entry of the generation, oldest first, and the entry count per page.
  static std::vector<history::HistoryEntry> all_entries(const std::string& id, const history::HistorySummary& s,
                                                        std::vector<size_t>* per_page = nullptr) {
    std::vector<history::HistoryEntry> out;
    for (uint64_t p = 1; p <= s.page_count; ++p) {
      auto page = history::parse_history_entries(
          read_text(gen_dir(id, s.generation_id) / "pages" / history::page_file_name(p)));
      EXPECT_TRUE(page.ok()) << page.error();
      if (!page) continue;
      if (per_page) per_page->push_back(page->size());
      out.insert(out.end(), page->begin(), page->end());
    }
    return out;
  }

  static std::vector<history::HistoryEntry> sub_entries(const std::string& id, const std::string& gen,
                                                        const std::string& sub) {
    std::vector<history::HistoryEntry> out;
    auto dir = gen_dir(id, gen) / "subhistories" / sub;
    auto manifest = Json::parse(read_text(dir / "manifest.json"));
    for (uint64_t p = 1; p <= manifest["pageCount"].get<uint64_t>(); ++p) {
      auto page = history::parse_history_entries(read_text(dir / "pages" / history::page_file_name(p)));
      EXPECT_TRUE(page.ok()) << page.error();
      if (page) out.insert(out.end(), page->begin(), page->end());
    }
    return out;
  }
};

// A stored bus line.
inline std::string bus(uint64_t seq, Json event, const std::string& ts = "2025-01-01T00:00:00.000Z") {
  return dump_compact(Json{{"_bus", true}, {"event", std::move(event)}, {"seq", seq}, {"ts", ts}});
}

inline Json ev(const std::string& type, Json fields = Json::object()) {
  fields["type"] = type;
  fields["run_id"] = "r";
  return fields;
}

}  // namespace qd::test
