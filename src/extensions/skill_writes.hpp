#pragma once
// How the extension commands write the Markdown files they own for the agents (skills, agent
// definitions): a new file appears whole or not at all and never replaces one that appeared meanwhile;
// an edit replaces the file whole through a temporary file, so a crash or a full disk leaves the old
// text or the new one.
#include <filesystem>
#include <string>
#include <optional>
#include <string_view>

#include "util/result.hpp"

namespace qd {

struct NewFileError {
  enum class Step { CreateDir, Exists, Write } step;
  std::string text;
};
// Creates `folder` with its missing parents, then `folder/name` holding `bytes` (mode 0644).
std::optional<NewFileError> write_new_file(const std::filesystem::path& folder, std::string_view name,
                                           std::string_view bytes);
// `folder/SKILL.md` by `write_new_file`, with the skill commands' texts ("Failed to create skill
// directory: {}", "Failed to write SKILL.md: {}").
Status write_new_skill_file(const std::filesystem::path& folder, std::string_view bytes);
// Replaces an existing file whole (the OS error text on failure); a link there is replaced by the file.
Status replace_owned_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace qd
