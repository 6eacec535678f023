#include "hooks/setup.hpp"

#include <sys/stat.h>

#include "storage/agent_files.hpp"
#include "storage/cli_config.hpp"
#include "storage/dirs.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace qd {

namespace {

constexpr const char* kModule = "hooks::setup";

// Removes bridge entries from `settings["hooks"]`; true when the document changed.
bool remove_bridge_entries(Json& settings, const std::filesystem::path& script) {
  if (!settings.is_object()) return false;
  auto hooks_it = settings.find("hooks");
  if (hooks_it == settings.end() || !hooks_it->is_object()) return false;
  Json& hooks = *hooks_it;
  bool changed = false;
  std::vector<std::string> emptied;
  for (auto& [event, entries] : hooks.items()) {
    if (!entries.is_array()) continue;
    Json kept = Json::array();
    for (const auto& entry : entries)
      if (is_not_hook_bridge_entry(entry, script)) kept.push_back(entry);
    if (kept.size() != entries.size()) changed = true;
    if (kept.empty()) emptied.push_back(event);
    entries = std::move(kept);
  }
  for (const auto& event : emptied) hooks.erase(event);
  if (!emptied.empty()) changed = true;
  if (hooks.empty()) settings.erase("hooks");
  return changed;
}

}  // namespace

bool is_not_hook_bridge_entry(const Json& entry, const std::filesystem::path& script) {
  // The script's path as a hook command may spell it: whole, or below the home folder as "~/...",
  // "$HOME/..." or "${HOME}/...".
  std::vector<std::string> spellings{script.string()};
  if (auto home = home_dir()) {
    auto relative = script.lexically_relative(*home);
    if (!relative.empty() && *relative.begin() != "..") {
      for (const char* prefix : {"~/", "$HOME/", "${HOME}/"}) spellings.push_back(prefix + relative.string());
    }
  }
  const std::string text = dump_compact(entry);
  for (const auto& spelling : spellings) {
    // As the path appears inside a JSON string of the entry's text.
    std::string quoted = dump_compact(Json(spelling));
    if (text.find(std::string_view(quoted).substr(1, quoted.size() - 2)) != std::string::npos) return false;
  }
  return true;
}

void cleanup_hook_bridge() {
  auto script = data_dir() / "hook-bridge.mjs";
  auto home = home_dir();
  if (!home) {
    LOG_WARN(kModule,
             "[hooks/setup] HOME/USERPROFILE not set, cannot locate ~/.claude/settings.json. Skipping hook-bridge "
             "cleanup. To fix manually: edit ~/.claude/settings.json and remove all hook entries containing "
             "'hook-bridge.mjs', then delete {}",
             script.string());
    return;
  }
  auto settings_path = *cli_settings_path();
  auto file_lock = lock_agent_file(settings_path);
  struct stat st {};
  if (::stat(settings_path.c_str(), &st) == 0) {
    auto text = read_file(settings_path);
    if (!text) {
      LOG_WARN(kModule, "[hooks/setup] failed to read {}: {}. Keeping hook-bridge.mjs to avoid dangling reference.",
               settings_path.string(), text.error());
      return;
    }
    auto doc = parse_json(*text);
    if (!doc) {
      LOG_WARN(kModule, "[hooks/setup] failed to parse {}: {}. Keeping hook-bridge.mjs to avoid dangling reference.",
               settings_path.string(), doc.error());
      return;
    }
    if (remove_bridge_entries(*doc, script)) {
      // Replaced atomically with the file's own mode, so a crash never leaves the tool a torn settings file.
      // A linked settings file (kept in a dotfiles folder) is replaced at its real place, keeping the link.
      auto target = real_file_path(settings_path);
      AtomicWriteOptions options;
      options.mode = st.st_mode & 07777;
      auto error = write_file_replacing(target, unique_tmp_path(target), dump_pretty(*doc), options);
      if (error) {
        LOG_WARN(kModule,
                 "[hooks/setup] failed to write back {}: {}. Keeping hook-bridge.mjs to avoid dangling reference.",
                 settings_path.string(), error->text);
        return;
      }
      LOG_DEBUG(kModule, "[hooks/setup] cleaned hook-bridge entries from {}", settings_path.string());
    }
  }
  struct stat script_st {};
  if (::lstat(script.c_str(), &script_st) != 0) return;
  std::error_code ec;
  if (!std::filesystem::remove(script, ec) || ec) {
    LOG_WARN(kModule, "[hooks/setup] failed to delete {}: {}", script.string(),
             ec ? os_error_text(ec.value()) : std::string("not removed"));
    return;
  }
  LOG_DEBUG(kModule, "[hooks/setup] deleted hook-bridge script at {}", script.string());
}

}  // namespace qd
