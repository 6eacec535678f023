#include "storage/boundary/file_guard.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include "storage/boundary/project_folders.hpp"
#include "storage/codex_config.hpp"
#include "storage/dirs.hpp"
#include "storage/run_index.hpp"
#include "storage/settings.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::files";

struct Root {
  fs::path path;
  const char* tag;
};

fs::path current_folder() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (!ec) return cwd;
  return fs::temp_directory_path(ec);
}

std::optional<fs::path> canonical_or_none(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

std::string guard_os_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// Roots 1 to 3: the application's and the agents' own folders.
std::vector<Root> config_roots() {
  std::vector<Root> roots;
  roots.push_back({canonicalize_best_effort(data_dir()), "config dir"});
  auto home = home_dir();
  roots.push_back({canonicalize_best_effort(home ? *home / ".claude" : fs::path(".claude")), "config dir"});
  if (auto codex = codex_folder_or_default()) roots.push_back({canonicalize_best_effort(*codex), "config dir"});
  // The skills the agents share (the Codex tool reads them): reached for their pages, like the agents' own.
  if (home) roots.push_back({canonicalize_best_effort(*home / ".agents" / "skills"), "config dir"});
  return roots;
}

// The canonical form of a working folder that can be a root; none for "/", a folder above the home and
// the other folders `is_project_folder` refuses to `asker`, whoever configured or ran in them.
std::optional<fs::path> project_root_or_none(const fs::path& p, FileAsker asker) {
  auto c = canonical_or_none(p);
  if (!c || !is_project_folder(*c, asker)) return std::nullopt;
  return c;
}

// Roots 4 and 5: the configured working directories.
std::vector<Root> working_roots(FileAsker asker) {
  std::vector<Root> roots;
  auto settings = load_settings();
  if (settings.user.working_directory)
    if (auto c = project_root_or_none(*settings.user.working_directory, asker)) roots.push_back({*c, "working dir"});
  for (const auto& [name, agent] : settings.agents) {
    if (!agent.working_directory) continue;
    if (auto c = project_root_or_none(*agent.working_directory, asker)) roots.push_back({*c, "agent working dir"});
  }
  return roots;
}

// The canonical working folders of the recorded runs. The index serves them from memory; a run too
// new for the index (no event yet) is found in the run records, read only when the index misses.
std::set<fs::path> canonical_cwds(const std::vector<std::string>& cwds, FileAsker asker) {
  std::set<fs::path> out;
  std::set<std::string_view> seen;
  for (const auto& cwd : cwds) {
    if (cwd.empty() || !seen.insert(cwd).second) continue;
    if (auto c = project_root_or_none(cwd, asker)) out.insert(*c);
  }
  return out;
}

std::set<fs::path> indexed_run_folders(FileAsker asker) {
  std::vector<std::string> cwds;
  if (auto index = load_run_index())
    for (const auto& entry : *index) cwds.push_back(entry.cwd);
  return canonical_cwds(cwds, asker);
}

std::set<fs::path> recorded_run_folders(FileAsker asker) {
  std::vector<std::string> cwds;
  for (const auto& meta : list_run_metas()) cwds.push_back(meta.cwd);
  return canonical_cwds(cwds, asker);
}

// Whether `accept` holds for a run's working folder that is a project to `asker`.
template <class F>
bool any_run_folder(FileAsker asker, F accept) {
  for (const auto& folder : indexed_run_folders(asker))
    if (accept(folder)) return true;
  for (const auto& folder : recorded_run_folders(asker))
    if (accept(folder)) return true;
  return false;
}

// Steps 1 to 6: the absolute, link-free form of the path, even when it does not exist yet.
Result<fs::path> resolve_input(std::string_view input) {
  if (input.find("..") != std::string_view::npos) {
    LOG_WARN(kLog, "[files] path traversal rejected: {}", input);
    return Err{"Path traversal not allowed"};
  }
  const fs::path path{std::string(input)};
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  if (!ec && fs::exists(fs::symlink_status(path))) {
    auto c = fs::canonical(path, ec);
    if (ec) return errf("Cannot resolve path: {}", guard_os_text(ec));
    return c;
  }
  const fs::path parent = path.parent_path();
  if (path.empty() || parent == path || !path.has_filename()) return errf("Invalid path: {}", input);
  if (parent.empty()) return current_folder() / path.filename();
  if (fs::exists(parent, ec)) {
    auto c = fs::canonical(parent, ec);
    if (ec) return errf("Cannot resolve path: {}", guard_os_text(ec));
    return c / path.filename();
  }
  fs::path found = parent;
  while (true) {
    auto up = found.parent_path();
    if (up.empty() || up == found) {
      found = current_folder();
      break;
    }
    found = up;
    if (fs::exists(found, ec)) break;
  }
  auto c = fs::canonical(found, ec);
  if (ec) return errf("Cannot resolve path: {}", guard_os_text(ec));
  auto rest = path.lexically_relative(found);
  if (rest.empty() || *rest.begin() == "..") return c / path;
  return c / rest;
}

std::optional<Root> matching_root(const fs::path& resolved, const std::vector<Root>& roots) {
  for (const auto& root : roots)
    if (path_within(resolved, root.path)) return root;
  return std::nullopt;
}

// The repository holding the working folder: the first ancestor above it with a ".git" entry.
std::optional<fs::path> repository_above(const fs::path& cwd) {
  for (fs::path dir = cwd.parent_path();; dir = dir.parent_path()) {
    std::error_code ec;
    (void)fs::symlink_status(dir / ".git", ec);
    if (!ec) return dir;
    if (dir == dir.parent_path() || dir.empty()) return std::nullopt;
  }
}

// Whether the path lies in the skills folders the Codex tool reads from the working folder up to its
// repository's top.
bool in_repository_skills(const fs::path& resolved, const fs::path& cwd, const fs::path& repo) {
  for (fs::path dir = cwd;; dir = dir.parent_path()) {
    if (path_within(resolved, dir / ".agents" / "skills") || path_within(resolved, dir / ".codex" / "skills"))
      return true;
    if (dir == repo || dir == dir.parent_path() || dir.empty()) return false;
  }
}

// What the interface's pages open by path in the agents' own folders, relative to each folder: "*" is
// any one name, a final "**" anything below. The folders leading to a listed place are listed too.
// Everything else there (the CLIs' credentials, histories, logs, shell snapshots, caches) is not a
// browser's.
constexpr std::array<std::string_view, 13> kClaudeFolderParts = {
    "settings.json", "settings.local.json", "keybindings.json", "CLAUDE.md",  "CLAUDE.local.md",
    "commands/**",   "skills/**",           "agents/**",        "output-styles/**", "plugins/**",
    "rules/**",      "plans/**",            "projects/*/memory/**"};
constexpr std::array<std::string_view, 8> kCodexFolderParts = {
    "config.toml", "AGENTS.md", "AGENTS.override.md", "prompts/**", "skills/**", "rules/**", "agents/**", "plugins/**"};
// The home's folder of skills shared by agents (`~/.agents/skills`).
constexpr std::array<std::string_view, 1> kSharedAgentsFolderParts = {"skills/**"};

enum class PartMatch { No, Leading, Listed };

PartMatch match_part(const fs::path& rel, std::string_view pattern) {
  auto name = rel.begin();
  size_t at = 0;
  while (at <= pattern.size()) {
    const size_t end = std::min(pattern.find('/', at), pattern.size());
    const std::string_view piece = pattern.substr(at, end - at);
    if (piece == "**") return PartMatch::Listed;
    if (name == rel.end() || name->empty()) return PartMatch::Leading;
    if (piece != "*" && name->string() != piece) return PartMatch::No;
    ++name;
    at = end + 1;
  }
  return name == rel.end() ? PartMatch::Listed : PartMatch::No;
}

// Never a browser's in the agents' folders, whatever part holds it: a Git folder (a marketplace's or a
// plugin's clone keeps its remote's address, token and all, in `.git/config`), an environment file, and
// the folder where plugins keep their own data. Letter case aside, as a case-blind file system reads them.
bool is_withheld_agent_entry(const fs::path& rel) {
  for (const auto& part : rel) {
    const std::string name = ascii_lowercase(part.string());
    if (name == ".git" || name == ".env" || name.starts_with(".env.")) return true;
  }
  auto step = rel.begin();
  if (step == rel.end() || *step != "plugins") return false;
  ++step;
  return step != rel.end() && *step == "data";
}

// In a plugins folder, the files the plugin pages read: the Markdown of commands, agents, skills and
// output styles, and the manifests that say what a plugin carries. The folders' other files (the lists
// of marketplaces with their sources, caches, a plugin's scripts and assets) are not a browser's.
bool is_plugin_page_file(const fs::path& rel) {
  const std::string name = ascii_lowercase(rel.filename().string());
  if (fs::path(name).extension() == ".md") return true;
  if (name == "plugin.json" || name == "marketplace.json" || name == "hooks.json" || name == ".mcp.json" ||
      name == ".lsp.json")
    return true;
  const std::string folder = ascii_lowercase(rel.parent_path().filename().string());
  return (folder == ".claude-plugin" || folder == ".codex-plugin") && fs::path(name).extension() == ".json";
}

// Whether the canonical path, inside `folder`, is one of `parts` or a folder leading to one; in a
// plugins part only a folder or one of the plugin pages' files, and never what is withheld.
template <size_t N>
bool is_listed_part(const fs::path& canonical, const fs::path& folder, const std::array<std::string_view, N>& parts) {
  const fs::path rel = canonical.lexically_relative(folder);
  if (is_withheld_agent_entry(rel)) return false;
  bool leading = false;
  std::error_code ec;
  for (auto pattern : parts) {
    const auto m = match_part(rel == "." ? fs::path() : rel, pattern);
    if (m == PartMatch::Listed && pattern.starts_with("plugins/"))
      return is_plugin_page_file(rel) || fs::is_directory(canonical, ec);
    if (m == PartMatch::Listed) return true;
    leading = leading || m == PartMatch::Leading;
  }
  return leading && fs::is_directory(canonical, ec);
}

void add_home(std::vector<fs::path>& homes, const fs::path& home) {
  if (home.empty() || !home.is_absolute()) return;
  auto c = canonicalize_best_effort(home);
  if (c == c.root_path()) return;
  if (std::find(homes.begin(), homes.end(), c) == homes.end()) homes.push_back(std::move(c));
}

}  // namespace

std::vector<fs::path> own_homes() {
  std::vector<fs::path> homes;
  if (auto home = home_dir()) add_home(homes, *home);
  if (const char* env = std::getenv("HOME"); env && *env) add_home(homes, fs::path(env));
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buffer(16384, '\0');
  if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    add_home(homes, fs::path(found->pw_dir));
  return homes;
}

std::optional<std::string> browser_reach_refusal(const fs::path& canonical, std::string_view input) {
  const auto not_listed = [&]() -> std::optional<std::string> {
    return fmt::format("Access denied: path '{}' is none of the agent files a browser may open; open it in the desktop app",
                       input);
  };
  auto home = home_dir();
  if (home) {
    const fs::path claude = canonicalize_best_effort(*home / ".claude");
    if (path_within(canonical, claude))
      return is_listed_part(canonical, claude, kClaudeFolderParts) ? std::nullopt : not_listed();
  }
  if (auto codex = codex_folder_or_default()) {
    const fs::path folder = canonicalize_best_effort(*codex);
    if (path_within(canonical, folder))
      return is_listed_part(canonical, folder, kCodexFolderParts) ? std::nullopt : not_listed();
  }
  if (home) {
    const fs::path shared = canonicalize_best_effort(*home / ".agents");
    if (path_within(canonical, shared))
      return is_listed_part(canonical, shared, kSharedAgentsFolderParts) ? std::nullopt : not_listed();
  }
  // The program's own records: read as the guard allows, written only by their stores.
  if (path_within(canonical, canonicalize_best_effort(data_dir()))) return std::nullopt;
  for (const auto& h : own_homes()) {
    if (canonical == h || !path_within(canonical, h)) continue;
    if (!canonical.lexically_relative(h).begin()->string().starts_with('.')) continue;
    return fmt::format("Access denied: path '{}' is a hidden file of the home folder; open it in the desktop app", input);
  }
  return std::nullopt;
}

std::optional<std::string> other_account_home_refusal(const fs::path& canonical, std::string_view input) {
  if (!in_other_account_home(canonical, account_homes())) return std::nullopt;
  return fmt::format("Access denied: path '{}' is in another account's home; open it in the desktop app", input);
}

std::optional<fs::path> codex_folder_or_default() {
  if (auto codex = codex_home_dir()) return *codex;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return choose_data_dir(*home, ".da-deva", ".vq-code");
}

fs::path canonicalize_best_effort(const fs::path& path) {
  if (auto c = canonical_or_none(path)) return *c;
  if (path.has_filename())
    if (auto parent = canonical_or_none(path.parent_path())) return *parent / path.filename();
  return path;
}

bool path_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) return true;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool is_agent_memory_file_name(const fs::path& path) {
  const std::string name = path.filename().string();
  if (!is_valid_utf8(name)) return false;
  const std::string lower = ascii_lowercase(name);
  return lower == "agents.md" || lower == "claude.md";
}

bool is_known_working_folder(const fs::path& canonical_cwd, FileAsker asker) {
  if (!is_project_folder(canonical_cwd, asker)) return false;
  if (matching_root(canonical_cwd, working_roots(asker))) return true;
  for (const auto& opened : opened_project_folders())
    if (path_within(canonical_cwd, opened)) return true;
  return any_run_folder(asker, [&](const fs::path& folder) { return folder == canonical_cwd; });
}

std::vector<fs::path> known_project_folders(FileAsker asker) {
  std::vector<fs::path> out;
  std::set<fs::path> seen;
  const auto add = [&](const fs::path& folder) {
    if (seen.insert(folder).second) out.push_back(folder);
  };
  for (const auto& root : working_roots(asker)) add(root.path);
  for (const auto& opened : opened_project_folders())
    if (is_project_folder(opened, asker)) add(opened);
  // The index holds every run with an event; the records are read (all of them) only without it.
  std::vector<std::string> cwds;
  if (auto index = load_run_index()) {
    for (const auto& entry : *index) cwds.push_back(entry.cwd);
  } else {
    for (const auto& meta : list_run_metas()) cwds.push_back(meta.cwd);
  }
  for (const auto& folder : canonical_cwds(cwds, asker)) add(folder);
  return out;
}

bool holds_secrets(const fs::path& canonical) {
  const fs::path data = canonicalize_best_effort(data_dir());
  const std::string name = canonical.filename().string();
  if (canonical.parent_path() == data && (name == "settings.json" || is_unique_tmp_name(name, "settings.json")))
    return true;
  if (auto home = home_dir(); home && canonical == canonicalize_best_effort(*home / ".claude" / ".credentials.json"))
    return true;
  if (auto codex = codex_folder_or_default(); codex && canonical == canonicalize_best_effort(*codex / "auth.json"))
    return true;
  return false;
}

Result<GuardedPath> guard_file_path(std::string_view input, const std::optional<std::string>& cwd, FileAsker asker) {
  auto resolved = resolve_input(input);
  if (!resolved) return resolved.err();
  const auto refuse = [&]() -> Err {
    LOG_WARN(kLog, "[files] access denied: path '{}' is outside allowed directories", input);
    return errf("Access denied: path '{}' is outside allowed directories", input);
  };
  if (holds_secrets(*resolved)) {
    LOG_WARN(kLog, "[files] access denied: path '{}' holds secrets", input);
    return errf("Access denied: path '{}' holds secrets", input);
  }
  if (asker == FileAsker::Browser) {
    auto refused = other_account_home_refusal(*resolved, input);
    if (!refused) refused = browser_reach_refusal(*resolved, input);
    if (refused) {
      LOG_WARN(kLog, "[files] {}", *refused);
      return Err{std::move(*refused)};
    }
  }
  const auto allowed = [&](const Root& root) -> Result<GuardedPath> {
    LOG_DEBUG(kLog, "[files] path allowed ({}): {}", root.tag, resolved->string());
    return GuardedPath{*resolved, root.path};
  };
  if (auto root = matching_root(*resolved, config_roots())) return allowed(*root);
  if (auto root = matching_root(*resolved, working_roots(asker))) return allowed(*root);
  if (!cwd) return refuse();
  auto canonical_cwd = canonical_or_none(*cwd);
  if (!canonical_cwd || !is_known_working_folder(*canonical_cwd, asker)) return refuse();
  if (path_within(*resolved, *canonical_cwd)) return allowed(Root{*canonical_cwd, "extra dir"});
  const bool memory = is_agent_memory_file_name(*resolved);
  auto repo = repository_above(*canonical_cwd);
  if (!repo || !path_within(*resolved, *repo)) return refuse();
  if (memory) return allowed(Root{*repo, "agent-memory file at git root"});
  if (in_repository_skills(*resolved, *canonical_cwd, *repo)) return allowed(Root{*repo, "skill of the repository"});
  return refuse();
}

Result<fs::path> validate_file_path(std::string_view input, const std::optional<std::string>& cwd, FileAsker asker) {
  auto guarded = guard_file_path(input, cwd, asker);
  if (!guarded) return guarded.err();
  return std::move(guarded->resolved);
}

Result<Fd> open_guarded_root(const GuardedPath& guarded, bool create) {
  // The root was canonical when checked: opened from "/" with no link on the way, it is still the
  // folder that was checked, and nothing below it is reached through a link either.
  Fd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (top.fd < 0) return Err{os_error_text(errno)};
  Fd root = open_folder_beneath(top.fd, guarded.root.relative_path(), create);
  if (root.fd < 0) return Err{os_error_text(errno)};
  return root;
}

Result<Fd> open_guarded_folder(const GuardedPath& guarded, bool create) {
  auto root = open_guarded_root(guarded, create);
  if (!root) return root.err();
  const fs::path folder = guarded.resolved.parent_path().lexically_relative(guarded.root);
  if (folder.empty() || *folder.begin() == "..") return Err{os_error_text(EISDIR)};  // the root itself
  Fd opened = open_folder_beneath(root->fd, folder, create);
  if (opened.fd < 0) return Err{os_error_text(errno)};
  return opened;
}

bool is_browsable_path(const fs::path& canonical, FileAsker asker) {
  if (asker == FileAsker::Browser && browser_reach_refusal(canonical, canonical.string())) return false;
  if (matching_root(canonical, config_roots()) || matching_root(canonical, working_roots(asker))) return true;
  if (auto home = home_dir())
    if (auto c = canonical_or_none(*home); c && path_within(canonical, *c)) return true;
  if (is_project_folder(canonical, asker)) return true;
  return any_run_folder(asker, [&](const fs::path& folder) { return path_within(canonical, folder); });
}

}  // namespace qd
