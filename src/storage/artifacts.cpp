/*
 * Turns the text of `artifacts.json` into a record and a record back into JSON. Loading goes
 * through the strict parser and falls back to an empty record on any failure, so callers have no
 * error to handle. Both output forms share one template, which keeps their members the same.
 */
#include "storage/artifacts.hpp"

#include <sys/stat.h>

#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace qd {

namespace {

// The record's members; with `OJson` they keep this order, with `Json` they come out sorted.
template <class J>
J artifact_json(const RunArtifact& a) {
  J out = J::object();
  out["task_id"] = a.task_id;
  out["files_changed"] = a.files_changed;
  out["diff_summary"] = a.diff_summary;
  out["commands"] = a.commands;
  // Without a cost the key is left out rather than written as null.
  if (a.cost_estimate) out["cost_estimate"] = *a.cost_estimate;
  out["updated_at"] = a.updated_at;
  return out;
}

}  // namespace

Result<RunArtifact> parse_run_artifact(std::string_view text) {
  auto parsed = parse_json_record(text);
  if (!parsed) return parsed.err();
  auto reader = RecordReader::open(*parsed, "RunArtifact");
  if (!reader) return reader.err();
  RunArtifact a;
  // Members are checked in this order and the first failure is returned, so a half-filled record
  // never gets out.
  if (auto st = reader->require("task_id", a.task_id); !st) return st.err();
  if (auto st = reader->require("files_changed", a.files_changed); !st) return st.err();
  if (auto st = reader->require("diff_summary", a.diff_summary); !st) return st.err();
  if (auto st = reader->require("commands", a.commands); !st) return st.err();
  if (auto st = reader->optional("cost_estimate", a.cost_estimate); !st) return st.err();
  if (auto st = reader->require("updated_at", a.updated_at); !st) return st.err();
  return a;
}

RunArtifact empty_run_artifact(std::string_view run_id) {
  RunArtifact a;
  a.task_id = std::string(run_id);
  // Taken at the call, so two loads of a run without artifacts can differ in this member.
  a.updated_at = now_rfc3339();
  return a;
}

OJson run_artifact_to_json(const RunArtifact& a) { return artifact_json<OJson>(a); }

Json ser_run_artifact(const RunArtifact& a) { return artifact_json<Json>(a); }

RunArtifact load_run_artifact(std::string_view run_id, const std::filesystem::path& run_folder) {
  auto path = run_folder / "artifacts.json";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return empty_run_artifact(run_id);
  auto text = read_file(path);
  // Tested before parsing, so text that is not UTF-8 takes the silent path and not the warning
  // below.
  if (!text || !is_valid_utf8(*text)) return empty_run_artifact(run_id);
  auto parsed = parse_run_artifact(*text);
  if (!parsed) {
    LOG_WARN("storage::artifacts", "[artifacts] corrupt artifacts.json for run {}, regenerating: {}", run_id,
             parsed.error());
    return empty_run_artifact(run_id);
  }
  return std::move(*parsed);
}

}  // namespace qd
