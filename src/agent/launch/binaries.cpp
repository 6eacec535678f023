#include "agent/launch/binaries.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include "agent/launch/path_cache.hpp"
#include "agent/process/child_process.hpp"
#include "storage/codex_config.hpp"
#include "storage/dirs.hpp"
#include "storage/settings.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "agent::claude_stream";

std::vector<std::string> split_colon(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    auto end = s.find(':', start);
    if (end == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
}

std::string join_colon(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ':';
    out += parts[i];
  }
  return out;
}

// A path's components for equality: repeated and trailing separators and "." components ignored.
std::vector<std::string> components(std::string_view p) {
  std::vector<std::string> out;
  if (!p.empty() && p.front() == '/') out.emplace_back("/");
  size_t start = 0;
  while (start <= p.size()) {
    auto end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    auto part = p.substr(start, end - start);
    if (!part.empty() && !(part == "." && !out.empty())) out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

bool exists_any(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || ::stat(p.c_str(), &st) == 0;
}

// A candidate program is taken only when it can be run: a file that merely exists there (a text a browser
// wrote, a folder) would make every start fail, or start whatever was put in its place.
bool is_executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::vector<fs::path> claude_candidates() {
  std::vector<fs::path> candidates;
  if (auto home = home_dir(); home && !home->empty()) {
    candidates.push_back(*home / ".claude/bin/claude");
    candidates.push_back(*home / ".local/bin/claude");
  }
  candidates.emplace_back("/usr/local/bin/claude");
  return candidates;
}

std::optional<fs::path> bundled_agent_binary() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !self.has_parent_path()) return std::nullopt;
  return self.parent_path() / "vq";
}

bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> read_text_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return std::nullopt;
  std::string text = ss.str();
  if (!is_utf8_shaped(text)) return std::nullopt;
  return text;
}

std::string strip_leading_v(std::string_view s) {
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return std::string(s);
}

// The bin folder of the node install that nvm would use by default, if any.
std::optional<std::string> nvm_bin_folder(const fs::path& home) {
  fs::path versions = home / ".nvm" / "versions" / "node";
  auto alias = resolve_nvm_alias(home, "default", 5);
  if (alias) {
    LOG_DEBUG(kLog, "[path] nvm alias 'default' resolved to: {}", *alias);
    std::string wanted = strip_leading_v(*alias);
    std::error_code ec;
    for (fs::directory_iterator it(versions, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      fs::path bin = it->path() / "bin";
      if (strip_leading_v(name).starts_with(wanted) && exists_any(bin)) {
        LOG_DEBUG(kLog, "[path] nvm: using alias-resolved path: {}", bin.string());
        return bin.string();
      }
    }
  } else {
    LOG_DEBUG(kLog, "[path] nvm alias 'default' could not be resolved");
  }
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(versions, ec), end; !ec && it != end; it.increment(ec)) {
    if (exists_any(it->path() / "bin")) names.push_back(it->path().filename().string());
  }
  if (names.empty()) return std::nullopt;
  std::sort(names.begin(), names.end(), std::greater<>());
  return (versions / names.front() / "bin").string();
}

}  // namespace

std::optional<std::string> resolve_nvm_alias(const fs::path& home, std::string_view alias, int depth) {
  if (depth <= 0) return std::nullopt;
  auto text = read_text_file(home / ".nvm" / "alias" / std::string(alias));
  if (!text) return std::nullopt;
  std::string value(trim_unicode_white_space(*text));
  if (value.empty()) return std::nullopt;
  char first = value.front();
  if (first == 'v' || (first >= '0' && first <= '9')) return value;
  return resolve_nvm_alias(home, value, depth - 1);
}

std::string build_augmented_path(const std::optional<fs::path>& home, const std::optional<std::string>& process_path,
                                 const std::optional<std::string>& login_shell_path) {
  std::vector<std::string> candidates;
  if (home && !home->empty()) {
    const fs::path& h = *home;
    candidates = {(h / ".claude/bin").string(), (h / ".local/bin").string(), (h / ".cargo/bin").string()};
    if (auto nvm = nvm_bin_folder(h)) candidates.push_back(*nvm);
    for (const char* rel : {".bun/bin", ".volta/bin", ".fnm/current/bin", ".local/share/mise/shims", ".asdf/shims",
                            ".linuxbrew/bin"})
      candidates.push_back((h / rel).string());
    candidates.emplace_back("/home/linuxbrew/.linuxbrew/bin");
    candidates.emplace_back("/opt/homebrew/bin");
    candidates.emplace_back("/usr/local/bin");
  } else {
    LOG_DEBUG(kLog, "[claude_stream] home_dir unavailable, skipping home-based PATH dirs");
    candidates = {"/opt/homebrew/bin", "/usr/local/bin"};
  }

  std::string inherited = process_path && is_utf8_shaped(*process_path) ? *process_path : std::string();
  // Empty entries would make every program's own lookups search the current folder (a project could
  // plant a `git` there): they are dropped, not passed on.
  std::vector<std::string> process_entries;
  for (auto& e : split_colon(inherited))
    if (!e.empty()) process_entries.push_back(std::move(e));

  std::vector<std::vector<std::string>> process_keys;
  for (const auto& e : process_entries) process_keys.push_back(components(e));

  std::vector<std::string> walk = candidates;
  if (login_shell_path)
    for (auto& e : split_colon(*login_shell_path)) walk.push_back(std::move(e));

  std::vector<std::string> kept;
  std::vector<std::vector<std::string>> kept_keys;
  for (const auto& dir : walk) {
    if (dir.empty() || !is_dir(dir)) continue;
    auto key = components(dir);
    if (std::find(kept_keys.begin(), kept_keys.end(), key) != kept_keys.end()) continue;
    if (std::find(process_keys.begin(), process_keys.end(), key) != process_keys.end()) continue;
    kept.push_back(dir);
    kept_keys.push_back(std::move(key));
  }

  std::vector<std::string> all = kept;
  all.insert(all.end(), process_entries.begin(), process_entries.end());
  bool usable = std::none_of(kept.begin(), kept.end(), [](const std::string& d) { return d.find(':') != std::string::npos; });
  std::string joined = join_colon(all);
  if (!usable || !is_utf8_shaped(joined)) joined = join_colon(process_entries);
  // An empty PATH is itself read as "the current folder" by exec's search.
  if (joined.empty()) return "/usr/bin:/bin";
  return joined;
}

std::string augmented_path() {
  const char* p = std::getenv("PATH");
  std::optional<std::string> process_path = p ? std::optional<std::string>(p) : std::nullopt;
  return build_augmented_path(home_dir(), process_path, cached_login_shell_path());
}

std::optional<std::string> query_login_shell_path() {
  const char* shell_env = std::getenv("SHELL");
  if (!shell_env || !*shell_env || !is_utf8_shaped(shell_env)) return std::nullopt;
  std::string shell = shell_env;
  std::string name = fs::path(shell).filename().string();
  std::string delim(kLoginShellPathDelimiter);
  std::string flag, command;
  if (name == "zsh" || name == "ksh" || name == "bash" || name == "dash" || name == "sh") {
    flag = "-ilc";
    command = fmt::format("printf %s {0}; printf %s \"$PATH\"; printf %s {0}", delim);
  } else if (name == "fish") {
    flag = "-lc";
    command = fmt::format("printf %s {0}; string join : $PATH; printf %s {0}", delim);
  } else {
    LOG_DEBUG(kLog, "[path] unsupported login shell '{}', skipping", name);
    return std::nullopt;
  }
  LOG_DEBUG(kLog, "[path] querying login shell for PATH: {} {}", shell, flag);

  // A private I/O context run on this thread: the caller is blocked anyway, and nothing here may
  // depend on the application's workers (the probe can run before or outside them).
  asio::io_context ctx;
  ChildSpec spec;
  spec.program = shell;
  spec.args = {flag, command};
  spec.stdin_mode = StdinMode::Null;
  spec.stderr_mode = OutputMode::Null;
  auto spawned = spawn_child(ctx.get_executor(), spec);
  if (!spawned) {
    LOG_WARN(kLog, "[path] login shell spawn failed: {}", spawned.error.text);
    return std::nullopt;
  }
  ChildProcess& child = *spawned.child;
  auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(4));

  std::string output;
  bool output_done = false;
  bool exited = false;
  asio::co_spawn(
      ctx,
      [&output, &output_done, out = std::move(*child.take_stdout())]() mutable -> Task<void> {
        while (auto piece = co_await out.read_some()) output += *piece;
        output_done = true;
      },
      asio::detached);
  ctx.run_until(deadline);
  if (output_done) {
    ctx.restart();
    asio::co_spawn(
        ctx,
        [&child, &exited]() -> Task<void> {
          co_await child.wait();
          exited = true;
        },
        asio::detached);
    ctx.run_until(deadline);
  }
  if (!output_done || !exited) {
    LOG_WARN(kLog, "[path] login shell PATH query timed out (4s), killing");
    child.kill();
    return std::nullopt;
  }

  std::string text = is_utf8_shaped(output) ? output : std::string();
  auto first = text.find(delim);
  std::optional<std::string> result;
  if (first != std::string::npos) {
    auto start = first + delim.size();
    auto second = text.find(delim, start);
    if (second != std::string::npos) {
      std::string between(trim_unicode_white_space(std::string_view(text).substr(start, second - start)));
      if (!between.empty()) result = between;
    }
  }
  if (result) {
    LOG_DEBUG(kLog, "[path] recovered login-shell PATH ({} chars)", result->size());
  } else {
    LOG_WARN(kLog, "[path] login shell returned no usable PATH");
  }
  return result;
}

std::optional<std::string> cached_login_shell_path() {
  static std::once_flag once;
  static std::optional<std::string> value;
  std::call_once(once, [] { value = query_login_shell_path(); });
  return value;
}

std::optional<std::string> which_binary(std::string_view name) {
  std::string path = augmented_path();
  LOG_DEBUG(kLog, "[path] searching PATH for '{}': {}", name, path);
  if (!name.empty() && name.find('/') == std::string_view::npos) {
    if (auto found = find_program(std::string(name), path)) {
      LOG_DEBUG(kLog, "[path] which_binary({}) → {}", name, *found);
      return found;
    }
  }
  LOG_WARN(kLog, "[path] which_binary({}) → not found", name);
  return std::nullopt;
}

std::string resolve_claude_binary() {
  // Held for the whole resolution so concurrent first callers resolve once.
  static std::mutex resolving;
  std::lock_guard lock(resolving);
  if (auto cached = cached_claude_path()) return *cached;

  std::string configured(trim_unicode_white_space(get_user_settings().claude_path.value_or("")));
  if (!configured.empty()) {
    LOG_DEBUG(kLog, "[claude_stream] using custom claude path from settings: {}", configured);
    store_claude_path(configured);
    return configured;
  }
  for (const auto& c : claude_candidates()) {
    if (is_executable_file(c)) {
      LOG_DEBUG(kLog, "[claude_stream] resolved claude binary (cached): {}", c.string());
      store_claude_path(c.string());
      return c.string();
    }
  }
  LOG_DEBUG(kLog, "[claude_stream] claude binary not found in candidates, falling back to PATH lookup");
  std::string result = which_binary("claude").value_or("claude");
  store_claude_path(result);
  return result;
}

std::string resolve_agent_binary() {
  static std::mutex resolving;
  std::lock_guard lock(resolving);
  if (auto cached = cached_codex_path()) return *cached;

  std::string configured(trim_unicode_white_space(get_user_settings().agent_binary_path.value_or("")));
  if (!configured.empty()) {
    LOG_DEBUG(kLog, "[claude_stream] using custom agent binary from settings: {}", configured);
    store_codex_path(configured);
    return configured;
  }
  if (auto bundled = bundled_agent_binary(); bundled && is_executable_file(*bundled)) {
    LOG_DEBUG(kLog, "[claude_stream] resolved bundled agent binary: {}", bundled->string());
    store_codex_path(bundled->string());
    return bundled->string();
  }
  LOG_DEBUG(kLog, "[claude_stream] no bundled agent binary, falling back to PATH lookup");
  auto found = which_binary("vq");
  if (!found) found = which_binary("codex");
  std::string result = found.value_or("vq");
  store_codex_path(result);
  return result;
}

std::vector<fs::path> agent_program_candidates() {
  auto candidates = claude_candidates();
  if (auto bundled = bundled_agent_binary()) candidates.push_back(*bundled);
  return candidates;
}

void set_codex_home(std::map<std::string, std::string>& env) {
  auto home = codex_home_dir();
  if (!home) {
    LOG_WARN(kLog, "[spawn] no Codex home to hand on: {}", home.error());
    return;
  }
  if (::mkdir(home->c_str(), 0700) != 0 && errno != EEXIST)
    LOG_WARN(kLog, "[spawn] could not create the Codex home {}: {}", home->string(), os_error_text(errno));
  env["CODEX_HOME"] = home->string();
}

}  // namespace qd
