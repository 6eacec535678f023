#pragma once
// The optional artifact record of a run (`artifacts.json`: files changed, diff summary, commands run,
// cost estimate). The application only reads it; a missing or broken file reads as an empty record.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

struct RunArtifact {
  std::string task_id;
  std::vector<std::string> files_changed;
  std::string diff_summary;
  std::vector<std::string> commands;
  std::optional<double> cost_estimate;
  std::string updated_at;
};

// Reads one record by the stored-record rules: one JSON object, nothing but white space after it,
// no repeated key, every member but `cost_estimate` required; the parser's text on failure.
Result<RunArtifact> parse_run_artifact(std::string_view text);
// The record of a run without artifacts: its id, empty lists and text, no cost, stamped now.
RunArtifact empty_run_artifact(std::string_view run_id);
// The reply form, members in declared order, `cost_estimate` only when present.
OJson run_artifact_to_json(const RunArtifact& a);
// The same record as an in-memory value for the web dispatcher (keys sorted like every such value).
Json ser_run_artifact(const RunArtifact& a);
// `artifacts.json` of the run folder, or the empty record when it is missing, unreadable or not UTF-8
// (silently) or does not parse (with a warning). Never writes the file.
RunArtifact load_run_artifact(std::string_view run_id, const std::filesystem::path& run_folder);

}  // namespace qd
