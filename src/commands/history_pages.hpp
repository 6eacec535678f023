#pragma once
// The history commands: a run's history summary (building its store when needed), its pages by
// cursor, long contents in chunks, and sub-agent pages.
#include <span>

#include "commands/registry.hpp"

namespace qd {

// get_history_summary, get_history_page, get_history_content_chunk, get_subhistory_page (tasks whose
// file work runs on the blocking pool).
std::span<const CommandSpec> history_pages_commands();

namespace cmd {
// "Run {} not found" for an unknown, soft-deleted or malformed run id; checked before any history file.
Status require_history_run(std::string_view run_id);
}  // namespace cmd

}  // namespace qd
