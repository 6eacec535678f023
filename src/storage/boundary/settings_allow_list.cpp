#include "storage/boundary/settings_allow_list.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "storage/boundary/agent_file_secrets.hpp"
#include "storage/boundary/browser_variables.hpp"
#include "storage/boundary/refusals.hpp"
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
  Permission,        // a value of the agent's permission flow: a switch, a number, a line, or a list of lines
  Names,             // a list of names (of the project's own MCP servers)
  Prose,             // one line of text of any characters but controls (a plugin's description)
  Variable,          // an environment variable `browser_may_set_variable_to` allows
};

std::string_view shape_name(Shape shape) {
  switch (shape) {
    case Shape::Switch: return "true or false";
    case Shape::Number: return "a number";
    case Shape::Word: return "a fixed word";
    case Shape::Model: return "a model name";
    case Shape::Text: return "a line of plain text";
    case Shape::Rules: return "a list of permission rules";
    case Shape::Permission: return "a switch, a number, a line of text or a list of them";
    case Shape::Names: return "a list of names";
    case Shape::Prose: return "a line of text";
    case Shape::Variable: return "a variable";
  }
  return "";
}

// A dotted path of keys; "*" stands for any one key, a last "**" for any keys below. `in_profiles`: a Codex key that each of
// `profiles.<name>` may hold too.
struct AllowedKey {
  SettingsFile file;
  std::string_view path;
  Shape shape;
  bool in_profiles = false;
};

// The keys the interface's own pages edit (the settings' "CLI Config" tab, the chat's verbose, fast
// mode and effort, the permissions panel), the agents' permission flow (rules, modes, extra folders, the
// sandbox, which of the project's own MCP servers to use) and the agents' other switches, numbers,
// fixed words and model names. A key that names a command, a file to read, an address, headers, servers
// or plugins does not belong here.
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
    // The agent's own permission flow, as `update_cli_permissions` edits it and the CLI's own prompts
    // and /permissions write it: rules, modes, the folders it may reach, its sandbox. What they allow
    // the agent still does through its tools, each asked for as the mode says.
    {SettingsFile::ClaudeSettings, "permissions.**", Shape::Permission},
    // The sandbox's switches and what it lets commands reach, one by one: its own program (`bwrapPath`),
    // filter file (`seccomp`), search tool (`ripgrep`), credentials and TLS interception are not on it.
    {SettingsFile::ClaudeSettings, "sandbox.enabled", Shape::Switch},
    {SettingsFile::ClaudeSettings, "sandbox.failIfUnavailable", Shape::Switch},
    {SettingsFile::ClaudeSettings, "sandbox.autoAllowBashIfSandboxed", Shape::Switch},
    {SettingsFile::ClaudeSettings, "sandbox.allowUnsandboxedCommands", Shape::Switch},
    {SettingsFile::ClaudeSettings, "sandbox.excludedCommands", Shape::Permission},
    {SettingsFile::ClaudeSettings, "sandbox.enabledPlatforms", Shape::Permission},
    {SettingsFile::ClaudeSettings, "sandbox.enableWeakerNestedSandbox", Shape::Switch},
    {SettingsFile::ClaudeSettings, "sandbox.enableWeakerNetworkIsolation", Shape::Switch},
    {SettingsFile::ClaudeSettings, "sandbox.allowNestedUserNamespaces", Shape::Switch},
    {SettingsFile::ClaudeSettings, "sandbox.allowAppleEvents", Shape::Switch},
    {SettingsFile::ClaudeSettings, "sandbox.ignoreViolations.**", Shape::Permission},
    {SettingsFile::ClaudeSettings, "sandbox.network.allowedDomains", Shape::Permission},
    {SettingsFile::ClaudeSettings, "sandbox.network.deniedDomains", Shape::Permission},
    {SettingsFile::ClaudeSettings, "sandbox.network.allowLocalBinding", Shape::Switch},
    {SettingsFile::ClaudeSettings, "sandbox.network.allowUnixSockets", Shape::Permission},
    {SettingsFile::ClaudeSettings, "sandbox.network.allowAllUnixSockets", Shape::Switch},
    {SettingsFile::ClaudeSettings, "sandbox.network.allowMachLookup", Shape::Permission},
    {SettingsFile::ClaudeSettings, "sandbox.network.httpProxyPort", Shape::Number},
    {SettingsFile::ClaudeSettings, "sandbox.network.socksProxyPort", Shape::Number},
    {SettingsFile::ClaudeSettings, "sandbox.filesystem.allowRead", Shape::Permission},
    {SettingsFile::ClaudeSettings, "sandbox.filesystem.allowWrite", Shape::Permission},
    {SettingsFile::ClaudeSettings, "sandbox.filesystem.denyRead", Shape::Permission},
    {SettingsFile::ClaudeSettings, "sandbox.filesystem.denyWrite", Shape::Permission},
    // Which servers of the project's own `.mcp.json` to use, by name, as the CLI's trust dialog asks:
    // the project's file says what each runs, and a browser adds no server to it.
    {SettingsFile::ClaudeSettings, "enabledMcpjsonServers", Shape::Names},
    {SettingsFile::ClaudeSettings, "disabledMcpjsonServers", Shape::Names},
    {SettingsFile::ClaudeSettings, "env.*", Shape::Variable},

    {SettingsFile::CodexConfig, "model", Shape::Model, true},
    {SettingsFile::CodexConfig, "review_model", Shape::Model, true},
    {SettingsFile::CodexConfig, "model_reasoning_effort", Shape::Word, true},
    {SettingsFile::CodexConfig, "model_reasoning_summary", Shape::Word, true},
    {SettingsFile::CodexConfig, "model_verbosity", Shape::Word, true},
    {SettingsFile::CodexConfig, "personality", Shape::Text, true},
    {SettingsFile::CodexConfig, "approval_policy", Shape::Word, true},
    {SettingsFile::CodexConfig, "sandbox_mode", Shape::Word, true},
    {SettingsFile::CodexConfig, "sandbox_workspace_write.**", Shape::Permission, true},
    {SettingsFile::CodexConfig, "web_search", Shape::Word, true},
    {SettingsFile::CodexConfig, "hide_agent_reasoning", Shape::Switch, true},
    {SettingsFile::CodexConfig, "show_raw_agent_reasoning", Shape::Switch, true},
    {SettingsFile::CodexConfig, "model_context_window", Shape::Number, true},
    {SettingsFile::CodexConfig, "model_auto_compact_token_limit", Shape::Number, true},
    {SettingsFile::CodexConfig, "features.*", Shape::Switch, true},
    {SettingsFile::CodexConfig, "file_opener", Shape::Word},
    {SettingsFile::CodexConfig, "shell_environment_policy.inherit", Shape::Word},
    {SettingsFile::CodexConfig, "shell_environment_policy.set.*", Shape::Variable},
    // Trusting a project the user opened is a fixed word; its path is the key.
    {SettingsFile::CodexConfig, "projects.*.trust_level", Shape::Word},

    // The texts of a plugin's manifest, a marketplace and a hooks file: what the pages show of them.
    {SettingsFile::AgentFile, "description", Shape::Prose},
    {SettingsFile::AgentFile, "metadata.description", Shape::Prose},
    {SettingsFile::AgentFile, "plugins.*.description", Shape::Prose},
};

// Why a key off the list is the desktop's, where there is more to say than that it is off the list:
// by the key's first step (after a Codex profile's name).
constexpr std::string_view kAddsHook = "adds a hook";
constexpr std::string_view kAddsServer = "adds an MCP server that runs a program";
constexpr std::string_view kAddsPlugin = "adds a plugin, which can run programs";
constexpr std::string_view kNamesProgram = "names a program this computer runs";
constexpr std::string_view kNamesFile = "names a file for the agent to read";
struct KeyReason {
  SettingsFile file;
  std::string_view key;
  std::string_view reason;
};
constexpr KeyReason kKeyReasons[] = {
    {SettingsFile::ClaudeSettings, "hooks", kAddsHook},
    {SettingsFile::ClaudeSettings, "mcpServers", kAddsServer},
    {SettingsFile::ClaudeSettings, "lspServers", "adds a language server that runs a program"},
    {SettingsFile::ClaudeSettings, "enableAllProjectMcpServers",
     "approves the MCP servers the project adds later, which run programs; approve each by name"},
    {SettingsFile::ClaudeSettings, "enabledPlugins", kAddsPlugin},
    {SettingsFile::ClaudeSettings, "extraKnownMarketplaces", kAddsPlugin},
    {SettingsFile::ClaudeSettings, "plugins", kAddsPlugin},
    {SettingsFile::ClaudeSettings, "apiKeyHelper", kNamesProgram},
    {SettingsFile::ClaudeSettings, "awsAuthRefresh", kNamesProgram},
    {SettingsFile::ClaudeSettings, "awsCredentialExport", kNamesProgram},
    {SettingsFile::ClaudeSettings, "gcpAuthRefresh", kNamesProgram},
    {SettingsFile::ClaudeSettings, "otelHeadersHelper", kNamesProgram},
    {SettingsFile::ClaudeSettings, "customHeadersHelper", kNamesProgram},
    {SettingsFile::ClaudeSettings, "proxyAuthHelper", kNamesProgram},
    {SettingsFile::ClaudeSettings, "statusLine", kNamesProgram},
    {SettingsFile::ClaudeSettings, "subagentStatusLine", kNamesProgram},
    {SettingsFile::ClaudeSettings, "fileSuggestion", kNamesProgram},
    {SettingsFile::CodexConfig, "hooks", kAddsHook},
    {SettingsFile::CodexConfig, "notify", kNamesProgram},
    {SettingsFile::CodexConfig, "mcp_servers", kAddsServer},
    {SettingsFile::CodexConfig, "plugins", kAddsPlugin},
    {SettingsFile::CodexConfig, "model_providers", "may send the stored key to another address or run a program for it"},
    {SettingsFile::CodexConfig, "model_provider", "chooses the address the stored key is sent to"},
    {SettingsFile::CodexConfig, "model_instructions_file", kNamesFile},
    {SettingsFile::CodexConfig, "experimental_instructions_file", kNamesFile},
    {SettingsFile::CodexConfig, "model_catalog_json", kNamesFile},
    {SettingsFile::CodexConfig, "zsh_path", kNamesProgram},
    {SettingsFile::CodexConfig, "js_repl_node_path", kNamesProgram},
    {SettingsFile::CodexConfig, "js_repl_node_module_dirs", "names folders of code this computer loads"},
    {SettingsFile::AgentFile, "hooks", kAddsHook},
    {SettingsFile::AgentFile, "mcpServers", kAddsServer},
    {SettingsFile::AgentFile, "lspServers", "adds a language server that runs a program"},
    {SettingsFile::AgentFile, "plugins", kAddsPlugin},
};

// The settings whose removal would turn on again what they turn off: all hooks, the project's MCP
// servers the user declined, a plugin switched off here. Removing anything else runs nothing new.
struct SwitchOff {
  SettingsFile file;
  std::string_view path;
  bool only_false;    // only when its value is false (an enabling switch set to off)
  size_t unit_steps;  // a removal of this many steps or fewer takes what it switches off along (0: none)
};
constexpr SwitchOff kSwitchOffs[] = {
    {SettingsFile::ClaudeSettings, "disableAllHooks", false, 0},
    {SettingsFile::ClaudeSettings, "disabledMcpjsonServers", false, 0},
    {SettingsFile::ClaudeSettings, "enabledPlugins.*", true, 0},
    {SettingsFile::CodexConfig, "plugins.*.enabled", true, 0},
    {SettingsFile::CodexConfig, "mcp_servers.*.enabled", true, 2},
    {SettingsFile::AgentFile, "disabledMcpServers", false, 0},
    {SettingsFile::AgentFile, "projects.*.disabledMcpServers", false, 0},
    {SettingsFile::AgentFile, "projects.*.disabledMcpjsonServers", false, 0},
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
  const bool deep = !pattern.empty() && pattern.back() == "**";
  const size_t fixed = deep ? pattern.size() - 1 : pattern.size();
  if (!deep && steps > pattern.size()) return {};
  for (size_t i = 0; i < std::min(steps, fixed); ++i)
    if (pattern[i] != "*" && pattern[i] != key[from + i]) return {};
  if (deep) return {steps > fixed, steps <= fixed};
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
    case Shape::Permission: {
      const auto scalar = [](const Json& v) {
        return v.is_boolean() || v.is_number() || (v.is_string() && one_plain_line(v.get_ref<const std::string&>(), 1000));
      };
      if (!value.is_array()) return scalar(value);
      return std::all_of(value.begin(), value.end(), scalar);
    }
    case Shape::Names:
      return value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& v) {
               return v.is_string() && one_plain_line(v.get_ref<const std::string&>(), 200);
             });
    case Shape::Prose: return one_plain_line(text(), 2000);
    case Shape::Variable: return browser_may_set_variable_to(key.back(), value);
  }
  return false;
}

std::string in_where(std::string_view what, std::string_view where) {
  return where.empty() ? std::string(what) : fmt::format("{} in {}", what, where);
}

// The step an array's element is named by: its "name" member, or its place.
std::string element_step(const Json& element, size_t index) {
  const std::string* name = element.is_object() ? json_string_member(element, "name") : nullptr;
  return name ? *name : std::to_string(index);
}

bool matches(std::string_view pattern, const KeyPath& key) {
  const auto steps = split_path(pattern);
  return match_from(steps, key, 0).whole || (is_profile_key(key) && match_from(steps, key, 2).whole);
}

// A browser's change of one document, walked from the top: what it adds or changes must be listed and
// have its key's shape; what it removes passes unless it turns something on again. Each refusal is
// "{key} {reason}", the key named as deep as the list goes; all of them are gathered.
class ChangeCheck {
 public:
  ChangeCheck(SettingsFile file, std::string_view where, const Json* after_root)
      : file_(file), where_(where), after_root_(after_root) {}

  void compare(const Json* before, const Json* after, KeyPath& path) {
    if (before && after && *before == *after) return;
    if (!after) return removed(*before, path);
    // Maps are walked to their members; an empty one added adds nothing.
    if (after->is_object()) {
      const Json* old = before && before->is_object() ? before : nullptr;
      for (const auto& [name, child] : after->items()) {
        path.push_back(name);
        compare(old ? json_member(*old, name) : nullptr, &child, path);
        path.pop_back();
      }
      if (!old) return;
      for (const auto& [name, child] : old->items())
        if (!json_member(*after, name)) {
          path.push_back(name);
          removed(child, path);
          path.pop_back();
        }
      return;
    }
    const AllowedKey* allowed = path.empty() ? nullptr : listed(path, file_, nullptr);
    if (!allowed && before && before->is_array() && after->is_array() && shrinks(*before, *after, path)) return;
    if (!allowed) return refuse(refused_key_name(path, file_), unlisted_reason(path));
    if (has_shape(*after, allowed->shape, path)) return;
    const std::string name = shown_key(path, path.size());
    if (allowed->shape == Shape::Variable) return refuse(name, kVariableRefusal);
    refuse_text(fmt::format("The value of {} is not {} a browser may set", in_where(name, where_), shape_name(allowed->shape)));
  }

  Status result() const {
    if (refusals_.empty()) return {};
    std::string text;
    for (const auto& r : refusals_) {
      LOG_WARN(kLog, "[files] a browser's change refused: {}", r);
      text += (text.empty() ? "" : "; ") + r;
    }
    return errf("{}; {}", text, refusals_.size() > 1 ? "change them on that computer, or in the desktop window" : kChangeElsewhere);
  }

 private:
  // A list of objects (hook groups, hooks, a marketplace's plugins) that keeps some of its elements in
  // their order, each as it was or with its own removals and listed changes.
  bool shrinks(const Json& before, const Json& after, KeyPath& path) {
    const auto objects = [](const Json& list) { return std::all_of(list.begin(), list.end(), [](const Json& v) { return v.is_object(); }); };
    if (after.size() > before.size() || !objects(before) || !objects(after)) return false;
    size_t next = 0;
    std::vector<bool> kept(before.size(), false);
    for (size_t i = 0; i < after.size(); ++i) {
      bool found = false;
      for (size_t k = next; k < before.size() && !found; ++k) {
        ChangeCheck trial(file_, where_, after_root_);
        path.push_back(element_step(after[i], i));
        trial.compare(&before[k], &after[i], path);
        path.pop_back();
        if (trial.refusals_.empty()) {
          kept[k] = found = true;
          next = k + 1;
        }
      }
      if (!found) return false;
    }
    for (size_t k = 0; k < before.size(); ++k)
      if (!kept[k]) {
        path.push_back(element_step(before[k], k));
        removed(before[k], path);
        path.pop_back();
      }
    return true;
  }

  // A removal runs nothing new, unless what goes switched something off that stays.
  void removed(const Json& value, KeyPath& path) { removed_below(value, path, path.size()); }

  void removed_below(const Json& value, KeyPath& path, size_t root_steps) {
    for (const auto& off : kSwitchOffs)
      if (off.file == file_ && matches(off.path, path) && (!off.only_false || value == Json(false)) &&
          (off.unit_steps == 0 || root_steps > off.unit_steps))
        return refuse(shown_key(path, path.size()), "switches off what its removal would turn on again");
    if (!value.is_object()) return;
    for (const auto& [name, child] : value.items()) {
      path.push_back(name);
      removed_below(child, path, root_steps);
      path.pop_back();
    }
  }

  std::string_view unlisted_reason(const KeyPath& path) const {
    const size_t first = file_ == SettingsFile::CodexConfig && is_profile_key(path) && path.size() > 2 ? 2 : 0;
    for (const auto& r : kKeyReasons) {
      if (r.file != file_ || path.size() <= first || path[first] != r.key) continue;
      // A server reached at an address starts no program here; it is the desktop's all the same.
      if (r.reason == kAddsServer && path.size() > first + 1 && reached_at_address(path, first + 2))
        return "adds an MCP server at an address the agent sends its calls to";
      return r.reason;
    }
    return "is not a setting a browser may change";
  }

  // Whether the object at the path's first `steps` steps (a server) has a `url` and no `command`.
  bool reached_at_address(const KeyPath& path, size_t steps) const {
    const Json* node = after_root_;
    for (size_t i = 0; i < steps && node; ++i) node = node->is_object() ? json_member(*node, path[i]) : nullptr;
    return node && node->is_object() && json_member(*node, "url") && !json_member(*node, "command");
  }

  void refuse(const std::string& name, std::string_view reason) { refuse_text(fmt::format("{} {}", in_where(name, where_), reason)); }

  void refuse_text(std::string text) {
    if (std::find(refusals_.begin(), refusals_.end(), text) != refusals_.end()) return;
    refusals_.push_back(std::move(text));
  }

  SettingsFile file_;
  std::string_view where_;
  const Json* after_root_;  // the whole document sent, to read a refused key's neighbours
  std::vector<std::string> refusals_;
};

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
  const Json empty = Json::object();
  ChangeCheck check(file, where, after.is_null() ? &empty : &after);
  KeyPath path;
  check.compare(before.is_null() ? &empty : &before, after.is_null() ? &empty : &after, path);
  return check.result();
}

}  // namespace qd
