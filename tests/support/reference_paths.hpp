#pragma once
// The earlier, slower implementations of the hot paths, kept verbatim so that tests can hold the
// current ones to them: the same input must give the same events, bytes, replies and errors.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/claude/claude_protocol.hpp"
#include "commands/runs.hpp"
#include "storage/bus_event.hpp"
#include "storage/events.hpp"
#include "storage/prompt_index.hpp"
#include "storage/run_index.hpp"
#include "util/json.hpp"

namespace qd::reference {

// Claude stdout line (parsed by nlohmann) to bus events.
std::vector<BusEvent> parse_claude_event(const std::string& run_id, const Json& line, ClaudeProtocolState& state);

// Catch-up page of a run's log, read from the start when no offset is given.
Result<BusEventsPage> list_bus_events_page(std::string_view run_id, uint64_t since_seq,
                                           std::optional<uint64_t> offset);

// The listing of every visible run, and the list_runs reply written from it.
std::optional<RunSummary> summarize_run_folder(std::string_view meta_text, const std::string* events_text,
                                               std::chrono::system_clock::time_point now);
std::vector<RunSummary> list_runs_worker();
std::string list_runs_reply();

// The index builds, reading the runs of `runs` and keeping their files in `data`.
RunIndexEntry build_run_index_entry(std::string_view run_id, const std::filesystem::path& events, const Json& meta);
Result<std::vector<RunIndexEntry>> rebuild_run_index(const std::filesystem::path& runs,
                                                     const std::filesystem::path& data);
std::vector<PromptEntry> prompt_entries_of_log(std::string_view run_id, const std::filesystem::path& events);
Result<std::vector<PromptEntry>> rebuild_prompt_index(const std::filesystem::path& runs,
                                                      const std::filesystem::path& data);

}  // namespace qd::reference
