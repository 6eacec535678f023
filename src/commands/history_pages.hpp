#pragma once
// The history commands: a run's history summary (building its store when needed), its pages by
// cursor, long contents in chunks, and sub-agent pages.
#include <span>
#include <string_view>

#include "commands/arg_source.hpp"
#include "commands/registry.hpp"

namespace qd {

// get_history_summary, get_history_page, get_history_content_chunk, get_subhistory_page (tasks whose
// file work runs on the blocking pool).
// The commands' argument records.
struct HistorySummaryArgs {
  std::string run_id;
  std::optional<bool> refresh;
  template <class V>
  void visit(V& v) {
    v.text("run_id", run_id);
    v.flag("refresh", refresh);
  }
};
struct HistoryPageArgs {
  std::string run_id;
  std::optional<std::string> generation_id;
  std::optional<std::string> before_cursor;
  template <class V>
  void visit(V& v) {
    v.text("run_id", run_id);
    v.text("generation_id", generation_id);
    v.text("before_cursor", before_cursor);
  }
};
struct HistoryContentChunkArgs {
  std::string run_id;
  std::string generation_id;
  std::string content_id;
  uint64_t offset = 0;
  uint64_t max_bytes = 0;
  template <class V>
  void visit(V& v) {
    v.text("run_id", run_id);
    v.text("generation_id", generation_id);
    v.text("content_id", content_id);
    v.integer("offset", offset);
    v.integer("max_bytes", max_bytes);
  }
};
struct SubhistoryPageArgs {
  std::string run_id;
  std::string generation_id;
  std::string sub_history_id;
  std::optional<std::string> before_cursor;
  template <class V>
  void visit(V& v) {
    v.text("run_id", run_id);
    v.text("generation_id", generation_id);
    v.text("sub_history_id", sub_history_id);
    v.text("before_cursor", before_cursor);
  }
};

std::span<const CommandSpec> history_pages_commands();

// The text a history task that fails to complete ends its call with, the window's and a browser's
// alike (the task's own text in the braces).
inline constexpr std::string_view kHistoryBuildFailure = "history build task failed: {}";
inline constexpr std::string_view kHistoryPageFailure = "history page task failed: {}";
inline constexpr std::string_view kHistoryContentFailure = "history content task failed: {}";
inline constexpr std::string_view kSubhistoryPageFailure = "subhistory page task failed: {}";

namespace cmd {
// "Run {} not found" for an unknown, soft-deleted or malformed run id; checked before any history file.
Status require_history_run(std::string_view run_id);
}  // namespace cmd

}  // namespace qd
