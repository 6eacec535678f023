#pragma once
// The instruction and memory files the two agents read for a project, listed whether or not they
// exist; and the output files of the agents' background tasks, read whole or as their tail.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

struct MemoryFileInfo {
  std::string path;
  std::string label;
  std::string scope;  // "global", "project" or "memory"
  bool exists = false;
};

inline constexpr int kMemoryScanMaxDepth = 3;
inline constexpr size_t kMemoryScanMaxFiles = 50;
// A task output beyond this is answered as its last bytes.
inline constexpr uint64_t kTaskOutputTail = 512 * 1024;

// The folder name the Claude tool keeps a project's sessions under: every slash and backslash of the
// path replaced by a hyphen.
std::string claude_project_dir_name(std::string_view cwd);
std::vector<MemoryFileInfo> list_memory_files(const std::optional<std::string>& cwd);
OJson memory_files_to_json(const std::vector<MemoryFileInfo>& files);
// A ".output" file inside the temporary folder (TMPDIR, else /tmp).
Result<std::string> read_task_output(std::string_view path);
// The canonical path of a task output `read_task_output` reads, or its refusal.
Result<std::filesystem::path> task_output_path(std::string_view path);

}  // namespace qd
