#pragma once
// Files that the user attaches to messages of one-process-per-message runs: kept in the data folder,
// readable by the user alone, one folder per run, and removed with the run or once they are old.
#include <chrono>
#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace qd {

// How long an upload is kept when its run is not deleted first.
inline constexpr std::chrono::hours kUploadMaxAge{24 * 30};

// "uploads/{run id}" in the data folder. The id must be one `is_valid_run_id` accepts.
std::filesystem::path uploads_dir(std::string_view run_id);
// Creates the run's uploads folder and its parents, each with mode 0700; the folder's OS error text.
Result<std::filesystem::path> ensure_uploads_dir(std::string_view run_id);
// Writes `bytes` as the file `name` of `dir` (created or replaced atomically, mode 0600); its full path,
// or the OS error text.
Result<std::filesystem::path> write_upload(const std::filesystem::path& dir, std::string_view name,
                                           std::string_view bytes);
// Removes the run's uploads folder with everything in it; nothing to do when it does not exist.
Status remove_run_uploads(std::string_view run_id);
// Removes uploads last changed before `now - max_age` and the run folders this leaves empty. Failures
// are logged and skipped; returns how many files went.
size_t prune_old_uploads(std::chrono::system_clock::time_point now, std::chrono::system_clock::duration max_age);

}  // namespace qd
