#pragma once
// What earlier starts found of each run folder, kept in "run-stamps.jsonl" in the data folder, so that a
// start opens only the records and folders that may have changed since: the stamp of a record that held
// no active status, and the stamp of a folder that held no leftovers of interrupted writes. A stamp says
// "a file with exactly this identity, size and times was found so", which stays true whatever happens
// later: a record or folder changed since has another stamp and is looked at again. Derived data: a
// file that is missing, damaged or of another version costs one start that reads every record.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/fs.hpp"

namespace qd {

struct KeptRunStamps {
  std::optional<FileStamp> quiet_meta;    // `meta.json` held no active status
  std::optional<FileStamp> clean_folder;  // the run folder held no leftovers
  bool operator==(const KeptRunStamps&) const = default;
};
// By run folder name.
using RunStampMap = std::unordered_map<std::string, KeptRunStamps>;

// The kept stamps; none at all when the file is missing, does not read whole or is of another version,
// and none for an entry that does not read.
RunStampMap load_run_stamps();
// Replaces the file with `stamps` (names that the file cannot hold as they are left out); a failure is
// logged and costs only the next start's reading.
void save_run_stamps(const RunStampMap& stamps);

// Whether a file stamped so was last changed long enough before `now_ns` that no later change can
// carry the same stamp (file times advance in ticks: two versions written within one may look alike).
bool stamp_settled(const FileStamp& stamp, int64_t now_ns);
// The settling time (2 s); tests that change files on purpose between starts shorten it.
void set_run_stamps_settle_delay(std::chrono::nanoseconds delay);

}  // namespace qd
