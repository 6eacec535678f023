#pragma once
// The command-line shim: a symbolic link `vq` to the Codex tool packaged beside the executable, put in a
// folder of the user's search path so the same tool runs from a terminal. Offered to the desktop window
// only.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/registry.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// Where the shim looks; tests point every folder into a temporary one.
struct ShimPlaces {
  std::filesystem::path system_bin = "/usr/local/bin";
  std::filesystem::path etc_root = "/etc";
  std::filesystem::path exe_dir;           // the folder of the running executable
  std::optional<std::string> home;         // HOME
  std::string search_path;                 // the PATH the program was started with
};
// The places of this process.
ShimPlaces current_shim_places();

// `vq` beside the executable when it exists.
std::optional<std::filesystem::path> packaged_agent_path(const ShimPlaces& places);
// The system folder when a probe file can be created there (exclusively, never through a link),
// else `.local/bin` in HOME; fails with "could not determine the home directory" without HOME.
Result<std::filesystem::path> shim_target_dir(const ShimPlaces& places);
// `CliShimStatus`: {installed_at, up_to_date, target_dir, on_path, path_hint, unsupported}.
OJson shim_status(const ShimPlaces& places, const std::filesystem::path& target_dir);
// Appends every line of `text`, trimmed.
void read_trimmed_lines(std::string_view text, std::vector<std::string>& lines);

Result<OJson> cli_shim_status(const ShimPlaces& places);
Result<OJson> install_cli_shim(const ShimPlaces& places);

std::span<const CommandSpec> cli_shim_commands();

}  // namespace qd
