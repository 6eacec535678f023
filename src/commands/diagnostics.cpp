// The diagnostics report, gathered check by check; every problem becomes a value or a finding.
#include "commands/diagnostics.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/launch/binaries.hpp"
#include "agent/process/captured_run.hpp"
#include "commands/api_probes.hpp"
#include "commands/app_state.hpp"
#include "commands/blocking_calls.hpp"
#include "commands/command_table.hpp"
#include "commands/service_health.hpp"
#include "storage/cli_config.hpp"
#include "storage/codex_config.hpp"
#include "storage/dirs.hpp"
#include "storage/settings.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

namespace fs = std::filesystem;

// Builds one JSON report on how the command-line agents are installed, logged in and configured.
// Six coroutine checks (CLI, version tags, login, two catalogues, Codex login) run side by side;
// once all have answered, the configuration files, instruction files, lock folder and sandboxes
// are examined one after another. The application command and the browser method both build the
// system sources and pass them to run_diagnostics_with, so they share one report body. The file
// checks append their findings to vectors owned by the caller, and a file that does not exist adds
// none.
constexpr const char* kLog = "commands::diagnostics";
// This limit and the next one pass through scaled() in within(), so the real wait can differ from
// the number written here.
constexpr std::chrono::seconds kLoginCheckLimit{12};
constexpr std::chrono::seconds kCatalogueCheckLimit{10};

// One environment variable and the values accepted for it; both bounds are inclusive.
struct EnvRange {
  const char* name;
  uint64_t lowest;
  uint64_t highest;
};
constexpr EnvRange kEnvRanges[] = {
    {"BASH_MAX_OUTPUT_LENGTH", 1, 1000000},
    {"TASK_MAX_OUTPUT_LENGTH", 1, 1000000},
    {"CLAUDE_CODE_MAX_OUTPUT_TOKENS", 1, 128000},
};

// Linux file names may hold arbitrary bytes, so a path is turned into valid UTF-8 before it enters
// a finding or the report.
std::string display(const fs::path& p) { return lossy_utf8(p.string()); }

// The file's text: none when it does not exist, an error text when it cannot be read as UTF-8.
std::optional<Result<std::string>> read_utf8(const fs::path& path) {
  // With the error code overload a failed lookup does not throw. A status that cannot be
  // determined, such as a path below a folder that may not be searched, also counts as not
  // existing and gives none.
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (!fs::exists(status)) return std::nullopt;
  // A directory can be opened for reading on Linux and fails only at the read, so it is caught
  // here to give a clear error text.
  if (fs::is_directory(status)) return Result<std::string>(Err{"Is a directory (os error 21)"});
  std::ifstream in(path, std::ios::binary);
  if (!in) return Result<std::string>(Err{std::string(std::strerror(errno))});
  std::ostringstream buffer;
  // An empty file sets the failbit on buffer because nothing was inserted, but str() still gives
  // "", so an empty file comes back as empty text and not as an error.
  buffer << in.rdbuf();
  std::string text = buffer.str();
  if (!is_valid_utf8(text)) return Result<std::string>(Err{"stream did not contain valid UTF-8"});
  return Result<std::string>(std::move(text));
}

// Missing, unreadable and invalid files all give none, so a caller cannot tell them apart. Use
// read_config_json_checked where the reason has to be reported.
std::optional<Json> read_json_file_opt(const fs::path& path) {
  auto text = read_utf8(path);
  if (!text || !*text) return std::nullopt;
  auto parsed = parse_json(**text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Checks syntax alone and keeps nothing of the parsed value. An unreadable file is a warning,
// broken JSON an error, and a missing file adds nothing.
void read_config_json_checked(const fs::path& path, const std::string& scope, std::vector<ConfigIssue>& issues) {
  auto text = read_utf8(path);
  if (!text) return;
  if (!*text) {
    issues.push_back({scope, display(path), "warning", "Cannot read file: " + text->error()});
    return;
  }
  // A file holding just white space counts as having no settings; without this line it would go on
  // to the JSON parser.
  if (trim_unicode_white_space(**text).empty()) return;
  auto parsed = parse_json(**text);
  if (!parsed) issues.push_back({scope, display(path), "error", "Invalid JSON: " + parsed.error()});
}

// Stops at the first problem that concerns the whole file, then gives one warning for each
// unsuitable entry. Unlike the settings check, it hands a blank file to the parser.
void check_keybindings(const fs::path& path, std::vector<ConfigIssue>& issues) {
  auto text = read_utf8(path);
  if (!text) return;
  if (!*text) {
    issues.push_back({"user", display(path), "warning", "Cannot read file: " + text->error()});
    return;
  }
  auto parsed = parse_json(**text);
  if (!parsed) {
    issues.push_back({"user", display(path), "error", "Invalid JSON: " + parsed.error()});
    return;
  }
  if (!parsed->is_object()) {
    issues.push_back({"user", display(path), "error", "Top-level value must be an object"});
    return;
  }
  for (const auto& [key, value] : parsed->items()) {
    // Nested values are not descended into: {"a": "x", "b": null, "c": 5} gives a single warning,
    // for "c".
    if (value.is_string() || value.is_null()) continue;
    issues.push_back({"user", display(path), "warning",
                      fmt::format("Key \"{}\" — value should be string or null (best-effort)", key)});
  }
}

// Checks the shape of each server entry without starting or contacting the server. A wrong
// container ends the check, while a wrong entry is reported and the loop goes on, so one call can
// add several findings.
void validate_mcp_servers(const Json& value, const std::string& scope, const fs::path& path,
                          std::vector<ConfigIssue>& issues) {
  auto add = [&](std::string message) { issues.push_back({scope, display(path), "error", std::move(message)}); };
  if (!value.is_object()) {
    add("mcpServers must be an object");
    return;
  }
  for (const auto& [name, entry] : value.items()) {
    if (!entry.is_object()) {
      add(fmt::format("\"{}\" — entry must be an object", name));
      continue;
    }
    // An entry without a type is taken as stdio, so {"url": "..."} alone is reported as missing
    // "command". Types other than stdio, http and sse get no field check.
    std::string type = json_opt_string(entry, "type").value_or("stdio");
    if (type == "stdio" && !json_string_member(entry, "command"))
      add(fmt::format("\"{}\" — missing \"command\" field (type=stdio)", name));
    if ((type == "http" || type == "sse") && !json_string_member(entry, "url"))
      add(fmt::format("\"{}\" — missing \"url\" field (type={})", name, type));
  }
}

// A file that is absent or not an object, or one without the member, is no finding here: having no
// servers configured is normal.
void check_mcp_member(const std::optional<Json>& file, const std::string& scope, const fs::path& path,
                      std::vector<ConfigIssue>& issues) {
  if (!file || !file->is_object()) return;
  auto servers = file->find("mcpServers");
  if (servers != file->end()) validate_mcp_servers(*servers, scope, path, issues);
}

// A decimal u64: an optional "+", then digits only.
std::optional<uint64_t> parse_u64(std::string_view text) {
  // At most one plus is dropped, since from_chars accepts none itself: "+5" gives 5, while "++5"
  // and "-5" give none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end test refuses trailing text such as "12k", and the error code refuses values above the
  // 64-bit range, so neither is cut down to a number that looks valid.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps the order of the findings; an empty list becomes an empty array, not null.
OJson issues_json(const std::vector<ConfigIssue>& issues) {
  OJson out = OJson::array();
  for (const auto& i : issues) {
    OJson item = OJson::object();
    item["scope"] = i.scope;
    item["file"] = i.file;
    item["severity"] = i.severity;
    item["message"] = i.message;
    out.push_back(std::move(item));
  }
  return out;
}

// Lists the candidates that can be read, in the order given. Missing, unreadable and non-UTF-8
// files are left out, so an empty array means no usable instruction file.
OJson instruction_files(const std::vector<fs::path>& candidates) {
  OJson out = OJson::array();
  for (const auto& path : candidates) {
    auto text = read_utf8(path);
    if (!text || !*text) continue;
    uint64_t chars = 0;
    for (unsigned char c : **text)
      if ((c & 0xC0) != 0x80) ++chars;
    OJson file = OJson::object();
    file["path"] = display(path);
    file["size_chars"] = chars;
    out.push_back(std::move(file));
  }
  return out;
}

OJson opt_json(const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); }

// The task's result, or none when `limit` passes first (the task is then cancelled).
template <class T>
Task<std::optional<T>> within(Task<T> task, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, scaled(limit));
  // as_tuple delivers the timer's error code as a value, so cancelling the timer when the task
  // wins raises no exception.
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto race = std::move(task) || std::move(expiry);
  // The race returns after the loser has finished too, so the limit holds only for a task that
  // responds to cancellation. Index 0 is the task's result, index 1 the timer's.
  auto winner = co_await std::move(race);
  if (winner.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(winner));
}

// What cli_part hands back; the defaults stand when a check gives no result.
struct CliPart {
  AgentCliCheck check;
  bool ripgrep = false;
};

// Takes its arguments by value because a coroutine's body runs later than the call, and the copies
// live in its frame. The CLI check finishes before rg is started.
Task<CliPart> cli_part(std::string program, ToolSearch tools) {
  CliPart part;
  std::string agent = "claude";
  auto check = co_await check_agent_cli_with(std::move(agent), std::move(program), tools);
  if (check) part.check = std::move(*check);
  ChildSpec rg;
  rg.program = "rg";
  rg.args = {"--version"};
  rg.env = tools.env();
  // The output is dropped because the success of the run is all that is used.
  rg.stdout_mode = OutputMode::Null;
  rg.stderr_mode = OutputMode::Null;
  auto run = co_await run_captured(std::move(rg), kVersionQueryLimit, "rg version limit");
  part.ripgrep = run.succeeded();
  co_return part;
}

// The function pointer must be set, as it is called without a test. Only the login query has a
// time limit here; the key and settings lookups follow it.
Task<OJson> auth_part(Task<ClaudeLogin> (*claude_login)()) {
  auto login_check = claude_login();
  auto login = co_await within(std::move(login_check), kLoginCheckLimit);
  if (!login) {
    LOG_WARN(kLog, "[diagnostics] oauth check timed out");
    // A login check that ran out of time is reported like the default ClaudeLogin, so the rest of
    // the authentication part is still filled in.
    login = ClaudeLogin{};
  }
  auto key = find_cli_api_key(load_cli_config());
  UserSettings settings = get_user_settings();
  bool app_credentials = settings.anthropic_api_key.has_value() || !settings.platform_credentials.empty();
  LOG_DEBUG(kLog, "[diagnostics] auth: oauth={}, api_key={}, app_creds={}", login->logged_in, key.has_value(),
            app_credentials);
  OJson out = OJson::object();
  out["has_oauth"] = login->logged_in;
  out["oauth_account"] = opt_json(login->account);
  out["has_api_key"] = key.has_value();
  // The key itself stays out of the report and the log: just a hint made from it and its source
  // are passed on.
  out["api_key_hint"] = key ? OJson(api_key_hint(key->first)) : OJson(nullptr);
  out["api_key_source"] = key ? OJson(key->second) : OJson(nullptr);
  out["app_has_credentials"] = app_credentials;
  out["app_platform_name"] = opt_json(settings.active_platform_id);
  co_return out;
}

// Three outcomes: true or false is the catalogue's own answer, null means the limit passed first.
// The function is held by value so that whatever it captures lives as long as the running check.
Task<OJson> catalogue_part(Runtime& rt, std::function<Task<bool>(Runtime&)> check, const char* timeout_warning) {
  auto health_check = check(rt);
  auto available = co_await within(std::move(health_check), kCatalogueCheckLimit);
  if (!available) {
    LOG_WARN(kLog, "{}", timeout_warning);
    co_return OJson(nullptr);
  }
  co_return OJson(*available);
}

// Owns its copy of the address while the request runs; no time limit is added at this level.
Task<CliDistInfo> tags_part(Runtime& rt, std::string registry_base) {
  auto info = co_await fetch_cli_dist_tags_with(rt, std::move(registry_base));
  co_return info;
}

// Arguments that cannot be read return their error before any check starts.
Task<Result<OJson>> run_diagnostics_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<RunDiagnosticsArgs>(args);
  if (!a) co_return a.err();
  auto sources = system_diagnostics_sources(state.caches);
  auto report = co_await run_diagnostics_with(state.runtime, std::move(a->cwd), std::move(sources));
  co_return report;
}

}  // namespace

// An unset variable or one that is not UTF-8 is skipped. A variable set to an empty string does
// not parse and is reported as not an integer.
std::vector<ConfigIssue> check_env_ranges() {
  std::vector<ConfigIssue> issues;
  for (const auto& range : kEnvRanges) {
    const char* raw = std::getenv(range.name);
    if (!raw || !is_valid_utf8(raw)) continue;
    auto value = parse_u64(raw);
    if (!value) {
      issues.push_back({"env", range.name, "warning", fmt::format("{}={} — not a valid integer", range.name, raw)});
      continue;
    }
    // For CLAUDE_CODE_MAX_OUTPUT_TOKENS, 128000 passes while 0 and 128001 are reported.
    if (*value < range.lowest || *value > range.highest)
      issues.push_back({"env", range.name, "warning",
                        fmt::format("{}={} (valid range: {}–{})", range.name, *value, range.lowest, range.highest)});
  }
  return issues;
}

// Without cwd, the project and local scopes are left out and the user files and environment are
// still checked.
ConfigFindings check_agent_configs(const fs::path& home, const fs::path& claude_home,
                                   const std::optional<std::string>& cwd) {
  ConfigFindings found;
  read_config_json_checked(claude_home / "settings.json", "user", found.settings);
  if (cwd) read_config_json_checked(fs::path(*cwd) / ".claude" / "settings.json", "project", found.settings);
  check_keybindings(claude_home / "keybindings.json", found.keybindings);

  fs::path global = home / ".claude.json";
  auto global_json = read_json_file_opt(global);
  if (global_json && global_json->is_object()) {
    check_mcp_member(global_json, "user", global, found.mcp);
    auto projects = global_json->find("projects");
    if (cwd && projects != global_json->end() && projects->is_object()) {
      // The project is found by its exact text as a key, so a cwd written differently, for
      // instance with a trailing slash, does not match. Its findings name the global file, where
      // the entry stands.
      auto project = projects->find(*cwd);
      if (project != projects->end()) check_mcp_member(*project, "local", global, found.mcp);
    }
  }
  // This second read looks at the servers; read_config_json_checked above has already reported a
  // syntax error in the same file.
  check_mcp_member(read_json_file_opt(claude_home / "settings.json"), "user", claude_home / "settings.json", found.mcp);
  if (cwd) {
    fs::path project_mcp = fs::path(*cwd) / ".mcp.json";
    check_mcp_member(read_json_file_opt(project_mcp), "project", project_mcp, found.mcp);
  }
  found.env = check_env_ranges();
  return found;
}

// Missing programs are listed in the order tried, so with just socat absent the list is ["socat"].
// An empty list is what the report turns into sandbox_available.
SandboxCheck check_sandboxes(const ToolSearch& tools) {
  SandboxCheck out;
  for (const char* program : {"bwrap", "socat"})
    if (!tools.which(program)) out.claude_missing.emplace_back(program);
  // Asking for the ABI version creates nothing; an error means the kernel has no Landlock (or it is off).
  out.codex_landlock = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) > 0;
  return out;
}

DiagnosticsSources system_diagnostics_sources(std::shared_ptr<CommandCaches> caches) {
  DiagnosticsSources sources;
  sources.claude_program = resolve_claude_binary();
  sources.codex_program = resolve_agent_binary();
  sources.tools = system_tool_search();
  sources.registry_base = kPackageRegistryBaseUrl;
  sources.claude_login = claude_auth_status;
  // Each lambda holds a share of the caches, which keeps the object behind *caches alive for as
  // long as the source function exists.
  sources.community_health = [caches](Runtime& rt) { return community_catalogue_available(rt, *caches); };
  sources.mcp_health = [caches](Runtime& rt) { return mcp_registry_available(rt, *caches); };
  return sources;
}

// The login function and both health functions in sources must be set, and rt must outlive the
// call.
Task<OJson> run_diagnostics_with(Runtime& rt, std::string cwd, DiagnosticsSources sources) {
  std::error_code ec;
  // Blank text is ruled out first; the error code overload then turns a failed lookup into false
  // instead of an exception.
  bool usable = !trim_unicode_white_space(cwd).empty() && fs::is_directory(cwd, ec);
  LOG_DEBUG(kLog, "[diagnostics] run_diagnostics: cwd={}, has_valid_cwd={}", cwd, usable);

  using namespace asio::experimental::awaitable_operators;
  // These calls only create the coroutines; their bodies start when the combined one is awaited
  // below.
  auto cli = cli_part(sources.claude_program, sources.tools);
  auto tags = tags_part(rt, sources.registry_base);
  auto auth = auth_part(sources.claude_login);
  auto community = catalogue_part(rt, sources.community_health, "[diagnostics] community health check timed out");
  auto mcp = catalogue_part(rt, sources.mcp_health, "[diagnostics] mcp registry health check timed out");
  auto codex = check_codex_auth_with(sources.codex_program, sources.tools);
  // With this operator an exception from one part cancels the others and leaves this function, so
  // each part should turn its expected failures into values.
  auto all = std::move(cli) && std::move(tags) && std::move(auth) && std::move(community) && std::move(mcp) &&
             std::move(codex);
  // The names must follow the order of the operands above, since the results are bound by
  // position.
  auto [cli_result, tag_info, auth_json, community_json, mcp_json, codex_json] = co_await std::move(all);

  fs::path home = home_dir().value_or(fs::path());
  fs::path claude_home = home / ".claude";
  fs::path codex_home;
  if (auto found = codex_home_dir())
    codex_home = *found;
  else
    codex_home = choose_data_dir(home, ".da-deva", ".vq-code");
  // An unusable folder becomes none, which switches off the project checks; the report still
  // repeats the cwd it was given and sets skipped_project_scope.
  std::optional<std::string> project = usable ? std::optional<std::string>(cwd) : std::nullopt;
  ConfigFindings findings = check_agent_configs(home, claude_home, project);

  std::vector<fs::path> claude_md = {claude_home / "CLAUDE.md"};
  std::vector<fs::path> agents_md = {codex_home / "AGENTS.md"};
  if (usable) {
    claude_md.insert(claude_md.end(), {fs::path(cwd) / "CLAUDE.md", fs::path(cwd) / ".claude" / "CLAUDE.md"});
    agents_md.insert(agents_md.end(), {fs::path(cwd) / "AGENTS.md", fs::path(cwd) / ".codex" / "AGENTS.md"});
  }
  OJson claude_files = instruction_files(claude_md);
  OJson agents_files = instruction_files(agents_md);

  OJson locks = OJson::array();
  // The constructor sets ec afresh. A missing locks folder gives an empty array, and an error
  // midway ends the loop with the names gathered so far.
  for (fs::directory_iterator it(claude_home / "locks", ec), end; !ec && it != end; it.increment(ec))
    locks.push_back(lossy_utf8(it->path().filename().string()));

  const AgentCliCheck& check = cli_result.check;
  LOG_DEBUG(kLog, "[diagnostics] cli check: found={}, version={}", check.found, check.version.value_or("None"));
  // These values have to be read before auth_json is moved into the report further down.
  LOG_DEBUG(kLog, "[diagnostics] auth check: oauth={}, api_key={}", dump_compact(auth_json["has_oauth"]),
            dump_compact(auth_json["has_api_key"]));
  LOG_DEBUG(kLog,
            "[diagnostics] config validation: settings_issues={}, mcp_issues={}, keybinding_issues={}, env_issues={}",
            findings.settings.size(), findings.mcp.size(), findings.keybindings.size(), findings.env.size());

  OJson report = OJson::object();
  OJson cli_json = OJson::object();
  cli_json["found"] = check.found;
  cli_json["version"] = opt_json(check.version);
  cli_json["path"] = opt_json(check.path);
  cli_json["latest"] = opt_json(tag_info.latest);
  cli_json["stable"] = opt_json(tag_info.stable);
  cli_json["auto_update_channel"] = opt_json(tag_info.auto_update_channel);
  cli_json["ripgrep_available"] = cli_result.ripgrep;
  report["cli"] = std::move(cli_json);
  report["auth"] = std::move(auth_json);
  OJson project_json = OJson::object();
  project_json["cwd"] = cwd;
  // Emptiness is taken before the array is moved on the next line; the same holds for the
  // AGENTS.md pair.
  project_json["has_claude_md"] = !claude_files.empty();
  project_json["claude_md_files"] = std::move(claude_files);
  project_json["has_agents_md"] = !agents_files.empty();
  project_json["agents_md_files"] = std::move(agents_files);
  project_json["skipped_project_scope"] = !usable;
  report["project"] = std::move(project_json);
  OJson configs = OJson::object();
  configs["settings_issues"] = issues_json(findings.settings);
  configs["keybinding_issues"] = issues_json(findings.keybindings);
  configs["mcp_issues"] = issues_json(findings.mcp);
  configs["env_var_issues"] = issues_json(findings.env);
  report["configs"] = std::move(configs);
  OJson services = OJson::object();
  services["community_registry"] = std::move(community_json);
  services["mcp_registry"] = std::move(mcp_json);
  report["services"] = std::move(services);
  OJson system = OJson::object();
  SandboxCheck sandbox = check_sandboxes(sources.tools);
  system["sandbox_available"] = sandbox.claude_missing.empty();
  system["sandbox_missing"] = sandbox.claude_missing;
  system["codex_sandbox"] = sandbox.codex_landlock;
  system["lock_files"] = std::move(locks);
  report["system"] = std::move(system);
  report["codex"] = std::move(codex_json);
  co_return report;
}

namespace {

// The browser's way in: the same steps as run_diagnostics_command, with the report passed through
// browser_value at the end.
Task<Result<Json>> run_diagnostics_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<RunDiagnosticsArgs>(params);
  if (!a) co_return a.err();
  auto sources = system_diagnostics_sources(app.context.caches);
  auto report = co_await run_diagnostics_with(*app.context.runtime, std::move(a->cwd), std::move(sources));
  co_return browser_value(report);
}

}  // namespace

std::span<const CommandSpec> diagnostics_commands() {
  // The table is static because the returned span merely points at it and has to stay valid after
  // the function returns.
  static const CommandSpec table[] = {
      task_command<RunDiagnosticsArgs>("run_diagnostics", run_diagnostics_command, run_diagnostics_method),
  };
  return table;
}

}  // namespace qd
