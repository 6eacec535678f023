#include "storage/boundary/settings_allow_list.hpp"

#include <map>
#include <string>
#include <vector>

#include "storage/boundary/agent_file_secrets.hpp"
#include "storage/boundary/browser_writes.hpp"
#include "util/log.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "commands::files";

enum class Shape {
  Switch,            // true or false
  Number,            // a number
  Word,              // a fixed word: letters, digits, '-' and '_'
  Model,             // a model name ("claude-sonnet-4-5", "openai/gpt-5", a Bedrock id with ':')
  Text,              // one line of plain text, no path separators
  Rules,             // a list of permission rules, one line each
  ProviderVariable,  // a variable `browser_may_set_variable` names, set to a scalar
};

std::string_view shape_name(Shape shape) {
  switch (shape) {
    case Shape::Switch: return "true or false";
    case Shape::Number: return "a number";
    case Shape::Word: return "a fixed word";
    case Shape::Model: return "a model name";
    case Shape::Text: return "a line of plain text";
    case Shape::Rules: return "a list of permission rules";
    case Shape::ProviderVariable: return "a provider variable";
  }
  return "";
}

// A dotted path of keys; "*" stands for any one key. `in_profiles`: a Codex key that each of
// `profiles.<name>` may hold too.
struct AllowedKey {
  SettingsFile file;
  std::string_view path;
  Shape shape;
  bool in_profiles = false;
};

// The keys the interface's own pages edit (the settings' "CLI Config" tab, the chat's verbose, fast
// mode and effort, the permissions panel) and the agents' other switches, numbers, fixed words and
// model names. A key that names a command, a file or folder, an address, headers, servers or plugins
// does not belong here.
constexpr AllowedKey kBrowserSettingsKeys[] = {
    {SettingsFile::ClaudeSettings, "model", Shape::Model},
    {SettingsFile::ClaudeSettings, "effortLevel", Shape::Word},
    {SettingsFile::ClaudeSettings, "thinkingEnabled", Shape::Switch},
    {SettingsFile::ClaudeSettings, "alwaysThinkingEnabled", Shape::Switch},
    {SettingsFile::ClaudeSettings, "fastMode", Shape::Switch},
    {SettingsFile::ClaudeSettings, "autoCompactEnabled", Shape::Switch},
    {SettingsFile::ClaudeSettings, "fileCheckpointingEnabled", Shape::Switch},
    {SettingsFile::ClaudeSettings, "respectGitignore", Shape::Switch},
    {SettingsFile::ClaudeSettings, "verbose", Shape::Switch},
    {SettingsFile::ClaudeSettings, "defaultPermissionMode", Shape::Word},
    {SettingsFile::ClaudeSettings, "teammateMode", Shape::Word},
    {SettingsFile::ClaudeSettings, "theme", Shape::Word},
    {SettingsFile::ClaudeSettings, "prefersReducedMotion", Shape::Switch},
    {SettingsFile::ClaudeSettings, "language", Shape::Text},
    {SettingsFile::ClaudeSettings, "outputStyle", Shape::Text},
    {SettingsFile::ClaudeSettings, "autoConnectIde", Shape::Switch},
    {SettingsFile::ClaudeSettings, "promptSuggestionsEnabled", Shape::Switch},
    {SettingsFile::ClaudeSettings, "spinnerTipsEnabled", Shape::Switch},
    {SettingsFile::ClaudeSettings, "codeDiffFooterEnabled", Shape::Switch},
    {SettingsFile::ClaudeSettings, "prStatusFooterEnabled", Shape::Switch},
    {SettingsFile::ClaudeSettings, "autoUpdatesChannel", Shape::Word},
    {SettingsFile::ClaudeSettings, "preferredNotifChannel", Shape::Word},
    {SettingsFile::ClaudeSettings, "includeCoAuthoredBy", Shape::Switch},
    {SettingsFile::ClaudeSettings, "cleanupPeriodDays", Shape::Number},
    // The agent's own permission flow, as `update_cli_permissions` edits it; its extra folders are paths.
    {SettingsFile::ClaudeSettings, "permissions.defaultMode", Shape::Word},
    {SettingsFile::ClaudeSettings, "permissions.allow", Shape::Rules},
    {SettingsFile::ClaudeSettings, "permissions.deny", Shape::Rules},
    {SettingsFile::ClaudeSettings, "permissions.ask", Shape::Rules},
    {SettingsFile::ClaudeSettings, "env.*", Shape::ProviderVariable},

    {SettingsFile::CodexConfig, "model", Shape::Model, true},
    {SettingsFile::CodexConfig, "review_model", Shape::Model, true},
    {SettingsFile::CodexConfig, "model_reasoning_effort", Shape::Word, true},
    {SettingsFile::CodexConfig, "model_reasoning_summary", Shape::Word, true},
    {SettingsFile::CodexConfig, "model_verbosity", Shape::Word, true},
    {SettingsFile::CodexConfig, "personality", Shape::Text, true},
    {SettingsFile::CodexConfig, "approval_policy", Shape::Word, true},
    {SettingsFile::CodexConfig, "sandbox_mode", Shape::Word, true},
    {SettingsFile::CodexConfig, "web_search", Shape::Word, true},
    {SettingsFile::CodexConfig, "hide_agent_reasoning", Shape::Switch, true},
    {SettingsFile::CodexConfig, "show_raw_agent_reasoning", Shape::Switch, true},
    {SettingsFile::CodexConfig, "model_context_window", Shape::Number, true},
    {SettingsFile::CodexConfig, "model_auto_compact_token_limit", Shape::Number, true},
    {SettingsFile::CodexConfig, "features.*", Shape::Switch, true},
    {SettingsFile::CodexConfig, "file_opener", Shape::Word},
    {SettingsFile::CodexConfig, "sandbox_workspace_write.network_access", Shape::Switch},
    {SettingsFile::CodexConfig, "shell_environment_policy.inherit", Shape::Word},
    {SettingsFile::CodexConfig, "shell_environment_policy.set.*", Shape::ProviderVariable},
    // Trusting a project the user opened is a fixed word; its path is the key.
    {SettingsFile::CodexConfig, "projects.*.trust_level", Shape::Word},
};

using KeyPath = std::vector<std::string>;

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t dot = path.find('.', start);
    out.push_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// The steps of `key` that `pattern` matches from `from` on: all of them (`whole`), or a strict beginning.
struct PatternMatch {
  bool whole = false;
  bool strict_prefix = false;
};

PatternMatch match_from(const std::vector<std::string_view>& pattern, const KeyPath& key, size_t from) {
  if (key.size() < from) return {};
  const size_t steps = key.size() - from;
  if (steps > pattern.size()) return {};
  for (size_t i = 0; i < steps; ++i)
    if (pattern[i] != "*" && pattern[i] != key[from + i]) return {};
  return {steps == pattern.size(), steps < pattern.size()};
}

bool is_profile_key(const KeyPath& key) { return key.size() >= 2 && key[0] == "profiles"; }

// The listed key `key` is, if any; `strict_prefix`: whether some listed key lies below it.
const AllowedKey* listed(const KeyPath& key, SettingsFile file, bool* strict_prefix) {
  const AllowedKey* found = nullptr;
  for (const auto& allowed : kBrowserSettingsKeys) {
    if (allowed.file != file) continue;
    const auto pattern = split_path(allowed.path);
    PatternMatch m = match_from(pattern, key, 0);
    if (allowed.in_profiles && is_profile_key(key)) {
      const PatternMatch in_profile = match_from(pattern, key, 2);
      m.whole = m.whole || in_profile.whole;
      m.strict_prefix = m.strict_prefix || in_profile.strict_prefix;
    }
    if (allowed.in_profiles && key.size() < 2 && !key.empty() && key[0] == "profiles") m.strict_prefix = true;
    if (m.whole && !found) found = &allowed;
    if (m.strict_prefix && strict_prefix) *strict_prefix = true;
  }
  return found;
}

std::string shown_key(const KeyPath& key, size_t steps) {
  std::string out;
  for (size_t i = 0; i < steps && i < key.size(); ++i) {
    if (i) out += '.';
    const bool plain = !key[i].empty() && key[i].find_first_of(". \"/\\") == std::string::npos;
    out += plain ? key[i] : "\"" + key[i] + "\"";
  }
  return out;
}

// The key a refusal names: the first of its steps below which nothing is listed.
std::string refused_key_name(const KeyPath& key, SettingsFile file) {
  for (size_t steps = 1; steps <= key.size(); ++steps) {
    bool below = false;
    const KeyPath head(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(steps));
    listed(head, file, &below);
    if (!below) return shown_key(key, steps);
  }
  return key.empty() ? std::string("The whole file") : shown_key(key, key.size());
}

// Leaves of a document: each scalar, list and empty object under its path.
void collect_leaves(const Json& node, KeyPath& path, std::map<KeyPath, const Json*>& out) {
  if (!node.is_object() || (node.empty() && !path.empty())) {
    out[path] = &node;
    return;
  }
  for (const auto& [name, child] : node.items()) {
    path.push_back(name);
    collect_leaves(child, path, out);
    path.pop_back();
  }
}

bool one_plain_line(std::string_view text, size_t most) {
  if (text.empty() || text.size() > most) return false;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

bool has_shape(const Json& value, Shape shape, const KeyPath& key) {
  const auto text = [&]() -> std::string_view {
    return value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view();
  };
  switch (shape) {
    case Shape::Switch: return value.is_boolean();
    case Shape::Number: return value.is_number();
    case Shape::Word: {
      const auto t = text();
      return one_plain_line(t, 64) && t.front() != '-' &&
             t.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") == std::string_view::npos;
    }
    case Shape::Model: {
      const auto t = text();
      return one_plain_line(t, 200) && t.front() != '-' && t.front() != '.' && t.front() != '/' &&
             t.find("://") == std::string_view::npos && t.find("..") == std::string_view::npos &&
             t.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.:@/[]") ==
                 std::string_view::npos;
    }
    case Shape::Text: {
      const auto t = text();
      return one_plain_line(t, 200) && t.find_first_of("/\\") == std::string_view::npos;
    }
    case Shape::Rules:
      if (!value.is_array()) return false;
      for (const auto& rule : value)
        if (!rule.is_string() || !one_plain_line(rule.get_ref<const std::string&>(), 1000)) return false;
      return true;
    case Shape::ProviderVariable:
      return browser_may_set_variable(key.back()) && (value.is_string() || value.is_number() || value.is_boolean());
  }
  return false;
}

std::string in_where(std::string_view what, std::string_view where) {
  return where.empty() ? std::string(what) : fmt::format("{} in {}", what, where);
}

}  // namespace

std::optional<SettingsFile> settings_file_of(const fs::path& resolved) {
  const std::string name = resolved.filename().string();
  if (name == "known_marketplaces.json" || name == "installed_plugins.json" || name == ".claude.json")
    return SettingsFile::AgentFile;
  const auto kind = agent_config_file_kind(resolved);
  if (!kind) return std::nullopt;
  if (*kind == AgentConfigFile::CodexToml) return SettingsFile::CodexConfig;
  const std::string folder = resolved.parent_path().filename().string();
  if ((name == "settings.json" || name == "settings.local.json") && folder == ".claude") return SettingsFile::ClaudeSettings;
  return SettingsFile::AgentFile;
}

Status check_browser_settings_change(const Json& before, const Json& after, SettingsFile file, std::string_view where) {
  // The leaves point into these documents, which outlive them.
  const Json empty = Json::object();
  std::map<KeyPath, const Json*> old_leaves, new_leaves;
  KeyPath path;
  collect_leaves(before.is_null() ? empty : before, path, old_leaves);
  collect_leaves(after.is_null() ? empty : after, path, new_leaves);
  std::vector<KeyPath> changed;
  for (const auto& [key, value] : new_leaves) {
    auto it = old_leaves.find(key);
    if (it == old_leaves.end() || *it->second != *value) changed.push_back(key);
  }
  for (const auto& [key, value] : old_leaves)
    if (!new_leaves.contains(key)) changed.push_back(key);
  for (const auto& key : changed) {
    const AllowedKey* allowed = key.empty() ? nullptr : listed(key, file, nullptr);
    if (!allowed) {
      const std::string name = refused_key_name(key, file);
      LOG_WARN(kLog, "[files] a browser's change of {} refused: not a setting a browser may change", name);
      return errf("{} is not a setting a browser may change; change it in the desktop app", in_where(name, where));
    }
    const std::string name = shown_key(key, key.size());
    // Removing a variable is a change of what the agent loads as much as setting it.
    if (allowed->shape == Shape::ProviderVariable && !browser_may_set_variable(key.back())) {
      LOG_WARN(kLog, "[files] a browser's variable {} refused", name);
      return desktop_only_variable(in_where(name, where));
    }
    auto now = new_leaves.find(key);
    if (now == new_leaves.end() || has_shape(*now->second, allowed->shape, key)) continue;
    LOG_WARN(kLog, "[files] a browser's value of {} refused: not {}", name, shape_name(allowed->shape));
    if (allowed->shape == Shape::ProviderVariable) return desktop_only_variable(in_where(name, where));
    return errf("The value of {} is not {} a browser may set; change it in the desktop app", in_where(name, where),
                shape_name(allowed->shape));
  }
  return {};
}

}  // namespace qd
