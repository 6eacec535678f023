#pragma once
// Where the user's home folder and the application's data folder are.
#include <filesystem>
#include <optional>
#include <string_view>

namespace qd {

// QUILLMOOR_HOME when it names a folder (tests and portable use), else the password-database entry of
// the real user, else HOME; none when none of them gives one.
std::optional<std::filesystem::path> home_dir();
// The data folder, computed once per process: `.da-deva-gui` in the home folder, or `.vq-code-gui` when
// only that one is a folder. Stops the process with "Could not determine home directory" without a home.
std::filesystem::path data_dir();
// `base/preferred` unless only `base/older` is a folder.
std::filesystem::path choose_data_dir(const std::filesystem::path& base, std::string_view preferred,
                                      std::string_view older);
// The runs folder of the data folder.
std::filesystem::path runs_dir();

}  // namespace qd
