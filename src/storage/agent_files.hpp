#pragma once
// How the system reads and replaces the agents' own JSON and TOML files (the Claude tool's settings,
// the Codex tool's `config.toml` and `hooks.json`): a strict reader of JSON object files, an atomic
// owner-only replacement that keeps a linked file a link, and the masking of secrets in log lines.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/keyed_mutex.hpp"
#include "util/result.hpp"

namespace qd {

// Held across one read-modify-write of an agent's file, so that two edits of one file never interleave:
// an edit that read the file before another edit's write would put back what that write changed. Every
// edit of these files in this program takes it before it reads. Keyed by the file a link leads to, so a
// settings file kept in a dotfiles folder is one file under both of its names. Never held while waiting
// for anything but the file.
using AgentFileLock = KeyedMutexes::Guard;
AgentFileLock lock_agent_file(const std::filesystem::path& path);

// The object held by a JSON file; a missing file gives an empty object. Fails with "Cannot read {}: {}",
// "JSON parse error in {}: {}" or "{}: not a JSON object" (the path first).
Result<Json> read_json_object_file(const std::filesystem::path& path);

// The text of a file that may be missing: none when it is (ENOENT), else its bytes or the OS error.
Result<std::optional<std::string>> read_optional_file(const std::filesystem::path& path);

// Replaces `path` with `bytes`: the missing folders are created, the bytes go to a temporary file in the
// same folder, created owner-only before anything is written, flushed and renamed over the file, so a
// crash leaves the old or the new file and never a secret readable by others. A symbolic link at `path`
// (a settings file kept in a dotfiles folder) stays a link: the file it leads to is replaced.
struct AgentFileWriteError {
  enum class Step { CreateDir, Write, Rename } step;
  std::string text;
};
std::optional<AgentFileWriteError> replace_agent_file(const std::filesystem::path& path, std::string_view bytes);
// The same, but an existing file keeps its permission bits (a project's `.mcp.json` shared with the
// team stays readable to it); a new one is owner-only.
std::optional<AgentFileWriteError> replace_agent_file_keeping_mode(const std::filesystem::path& path,
                                                                   std::string_view bytes);
// The same with the error texts of the configuration commands: "Failed to create directory: {}" and
// "Failed to write: {}".
Status write_agent_file(const std::filesystem::path& path, std::string_view bytes);

// A copy of `value` for log lines: the values of secret-looking keys ("apiKey", "primaryApiKey", names
// ending in "_API_KEY" or "_TOKEN" in any case), every member of an `env` object and of provider
// header objects (`http_headers`, `env_http_headers`, `headers`) become "***", at any depth.
Json redact_secrets_for_log(const Json& value);
// Whether a key's value must never be logged.
bool is_secret_key_for_log(std::string_view key);

}  // namespace qd
