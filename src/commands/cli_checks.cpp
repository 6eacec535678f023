// The checks of the agents' own command-line tools: installed or not, their version, the Codex login and
// health report, and the ways to install a missing tool that can work here.
#include "commands/cli_checks.hpp"

#include <charconv>
#include <filesystem>

#include "agent/launch/binaries.hpp"
#include "agent/process/captured_run.hpp"
#include "commands/blocking_calls.hpp"
#include "commands/command_table.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::diagnostics";
constexpr const char* kNativeInstallCommand = "curl -fsSL https://claude.ai/install.sh | bash";
// The install list's "Requires Node.js 18+" texts are written out separately and have to change
// together with this number.
constexpr int kMinimumNodeMajor = 18;

// Invalid bytes are replaced before trimming, because the trimming looks for Unicode white space
// and needs valid text.
std::string trimmed_text(std::string_view raw) { return std::string(trim_unicode_white_space(lossy_utf8(raw))); }

// The environment is set for every spec made here, which is why callers may dereference `spec.env`
// at once. Its PATH is the one the tool was searched on, so helpers the tool starts are found in
// the same folders.
ChildSpec tool_spec(const ToolSearch& tools, std::string program, std::vector<std::string> args) {
  ChildSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.env = tools.env();
  return spec;
}

std::string opt_text(const std::optional<std::string>& v) { return v ? fmt::format("Some({})", debug_text(*v)) : "None"; }

// One entry of the install list. The reason is written only for a method that is unavailable,
// while the note appears whenever one is given, available or not.
OJson install_method(std::string_view id, std::string_view name, std::string_view command, bool available,
                     std::string_view reason, std::optional<std::string_view> note) {
  OJson m = OJson::object();
  m["id"] = id;
  m["name"] = name;
  m["command"] = command;
  m["available"] = available;
  if (!available) m["unavailable_reason"] = reason;
  if (note) m["note"] = *note;
  return m;
}

Task<Result<OJson>> check_agent_cli_command(AppState&, const CommandArgs& args) {
  auto a = read_args<CheckAgentCliArgs>(args);
  if (!a) co_return a.err();
  auto check = co_await cmd::check_agent_cli(std::move(a->agent));
  co_return check;
}

Task<Result<OJson>> check_codex_auth_command(AppState&, const CommandArgs&) {
  auto status = co_await cmd::check_codex_auth();
  co_return status;
}

Task<Result<OJson>> run_codex_doctor_command(AppState&, const CommandArgs&) {
  auto report = co_await cmd::run_codex_doctor();
  if (!report) co_return report.err();
  // The report is a Json and the reply an OJson, so it is handed over in its compact text form.
  co_return raw_json(dump_compact(*report));
}

Task<Result<OJson>> detect_install_methods_command(AppState&, const CommandArgs& args) {
  auto a = read_args<InstallMethodsArgs>(args);
  if (!a) co_return a.err();
  auto methods = co_await cmd::detect_install_methods(std::move(a->agent));
  co_return methods;
}

}  // namespace

// Looks only in this object's own `path`, not in the PATH of the running process; an empty result
// means the program was not found.
std::optional<std::string> ToolSearch::which(std::string_view name) const {
  return find_program(std::string(name), path);
}

EnvMap ToolSearch::env() const {
  EnvMap env = current_environment();
  env["PATH"] = path;
  return env;
}

ToolSearch system_tool_search() { return ToolSearch{augmented_path()}; }

// An unknown path or version is left out of the reply instead of being written as null.
OJson to_json(const AgentCliCheck& check) {
  OJson out = OJson::object();
  out["agent"] = check.agent;
  out["found"] = check.found;
  if (check.path) out["path"] = *check.path;
  if (check.version) out["version"] = *check.version;
  return out;
}

// Cuts the product name some tools add in brackets: "2.1.0 (Claude Code)\n" becomes "2.1.0".
// Output without " (" is kept whole apart from the white space around it.
std::string version_from_output(std::string_view output) {
  std::string text = trimmed_text(output);
  auto paren = text.find(" (");
  if (paren != std::string::npos) text.resize(paren);
  return text;
}

// Reads the major version from `node --version` and compares it with the minimum: "v18.19.0\n" is
// reduced to "18" and passes, "v16.20.2" to "16" and does not. Empty or unreadable text counts as
// not good enough.
bool node_version_text_ok(std::string_view output) {
  std::string text = trimmed_text(output);
  // `v` only points into `text`, so `text` must stay unchanged while it is being cut down.
  std::string_view v = text;
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  v = v.substr(0, v.find('.'));
  // std::from_chars takes no plus sign, so one is removed by hand.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return false;
  uint32_t major = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), major);
  // The number must fill the whole part before the first dot: "18x" is refused, and so is a value
  // too large for 32 bits.
  if (ec != std::errc{} || end != v.data() + v.size()) return false;
  return major >= kMinimumNodeMajor;
}

// Finds the agent's executable and asks for its version. An unknown agent is an error, while a
// known one that is not installed is a normal result with `found` false.
Task<Result<AgentCliCheck>> check_agent_cli_with(std::string agent, std::string resolved, ToolSearch tools) {
  if (agent != "claude" && agent != "codex") co_return errf("Unknown agent: {}", agent);
  LOG_DEBUG(kLog, "[diagnostics] check_agent_cli: agent={}, resolved={}", agent, resolved);
  AgentCliCheck check;
  check.agent = agent;
  // A resolved value with a slash or backslash is taken as a path and only tested for existence; a
  // bare name such as "codex" is searched on the tools' path.
  if (resolved.find_first_of("/\\") != std::string::npos) {
    // With the error code, a path that cannot be examined reads as missing instead of throwing.
    std::error_code ec;
    if (std::filesystem::exists(resolved, ec)) check.path = resolved;
  } else {
    check.path = tools.which(resolved);
  }
  check.found = check.path.has_value();
  if (check.found) {
    std::vector<std::string> version_args = {"--version"};
    auto spec = tool_spec(tools, *check.path, std::move(version_args));
    if (check.agent == "codex") set_codex_home(*spec.env);
    auto run = co_await run_captured(std::move(spec), kVersionQueryLimit, "version query limit");
    // The version is extra information: when the query fails or takes too long it stays unset, and
    // the tool still counts as found.
    if (run.succeeded()) check.version = version_from_output(run.out);
    if (run.timed_out)
      LOG_DEBUG(kLog, "[diagnostics] check_agent_cli: '{} --version' timed out ({}s)", *check.path,
                kVersionQueryLimit.count());
  }
  LOG_DEBUG(kLog, "[diagnostics] check_agent_cli result: agent={}, found={}, path={}", check.agent, check.found,
            opt_text(check.path));
  co_return check;
}

Task<OJson> check_codex_auth_with(std::string resolved, ToolSearch tools) {
  LOG_DEBUG(kLog, "[diagnostics] check_codex_auth: starting");
  std::string agent = "codex";
  auto check = co_await check_agent_cli_with(std::move(agent), std::move(resolved), tools);
  // All five fields get their values for "not installed" before the first return, so each way out
  // of this function replies with the same fields.
  OJson out = OJson::object();
  out["installed"] = false;
  out["version"] = nullptr;
  out["logged_in"] = false;
  out["auth_method"] = nullptr;
  out["status_text"] = nullptr;
  if (!check || !check->found) {
    LOG_DEBUG(kLog, "[diagnostics] check_codex_auth: codex not installed");
    co_return out;
  }
  LOG_DEBUG(kLog, "[diagnostics] check_codex_auth: binary found at {}, version={}", check->path.value_or(""),
            opt_text(check->version));
  out["installed"] = true;
  if (check->version) out["version"] = *check->version;
  std::vector<std::string> status_args = {"login", "status"};
  auto spec = tool_spec(tools, check->path.value_or("codex"), std::move(status_args));
  set_codex_home(*spec.env);
  auto run = co_await run_captured(std::move(spec), kCodexLoginStatusLimit, "codex login status limit");
  // A timeout leaves `logged_in` false and says why in `status_text`, so the interface can tell it
  // from a plain logged-out answer.
  if (run.timed_out) {
    LOG_DEBUG(kLog, "[diagnostics] check_codex_auth: 'codex login status' timed out (12s)");
    out["status_text"] = "timed out (12s)";
    co_return out;
  }
  if (!run.started()) {
    LOG_DEBUG(kLog, "[diagnostics] check_codex_auth: failed to execute 'codex login status': {}",
              run.spawn_error->text);
    out["status_text"] = "exec error: " + run.spawn_error->text;
    co_return out;
  }
  std::string stdout_text = trimmed_text(run.out);
  std::string stderr_text = trimmed_text(run.err);
  // The exit code alone decides whether the user is logged in; the printed text serves only to
  // name the method.
  bool logged_in = run.status.success();
  LOG_DEBUG(kLog, "[diagnostics] check_codex_auth: exit_code={}, logged_in={}, stdout={}, stderr={}",
            run.status.code_text(), logged_in, stdout_text, stderr_text);
  out["logged_in"] = logged_in;
  if (!logged_in) {
    LOG_DEBUG(kLog, "[diagnostics] check_codex_auth: not logged in (exit_code={})", run.status.code_text());
  } else {
    // The search is case-sensitive and tries ChatGPT first: "Logged in using ChatGPT" gives
    // "chatgpt". A successful login whose text has neither phrase stays "unknown".
    std::string method = "unknown";
    if (stdout_text.find("ChatGPT") != std::string::npos)
      method = "chatgpt";
    else if (stdout_text.find("API key") != std::string::npos)
      method = "api_key";
    LOG_DEBUG(kLog, "[diagnostics] check_codex_auth: parsed auth_method={}", method);
    out["auth_method"] = method;
  }
  LOG_DEBUG(kLog, "[diagnostics] check_codex_auth result: installed=true, logged_in={}, auth_method={}", logged_in,
            logged_in ? dump_compact(out["auth_method"]) : "None");
  out["status_text"] = stdout_text;
  co_return out;
}

// Unlike the login check, this one reports a missing tool as an error, because without the tool
// there is no report to return.
Task<Result<Json>> run_codex_doctor_with(std::string resolved, ToolSearch tools) {
  LOG_DEBUG(kLog, "[diagnostics] run_codex_doctor: starting");
  std::string agent = "codex";
  auto check = co_await check_agent_cli_with(std::move(agent), std::move(resolved), tools);
  if (!check) co_return check.err();
  if (!check->found) co_return Err{"Codex CLI not installed"};
  std::vector<std::string> doctor_args = {"doctor", "--json", "--no-color"};
  auto spec = tool_spec(tools, check->path.value_or("codex"), std::move(doctor_args));
  set_codex_home(*spec.env);
  auto run = co_await run_captured(std::move(spec), kCodexDoctorLimit, "codex doctor limit");
  if (!run.started()) co_return errf("failed to run codex doctor: {}", run.spawn_error->text);
  if (run.timed_out) co_return Err{"codex doctor timed out (25s)"};
  // The exit code is not consulted: a doctor that ends with a failure code but prints valid JSON
  // still delivers its report. Only output that does not parse is an error, and it then carries
  // the tool's error output.
  auto parsed = parse_json(trimmed_text(run.out));
  if (!parsed) {
    LOG_WARN(kLog, "[diagnostics] run_codex_doctor: non-JSON output: {}", parsed.error());
    co_return errf("codex doctor produced no JSON ({}). stderr: {}", parsed.error(), trimmed_text(run.err));
  }
  co_return std::move(*parsed);
}

Task<bool> node_version_ok(ToolSearch tools) {
  // npm is looked for first because the install command runs it; without it there is no need to
  // start node.
  if (!tools.which("npm")) co_return false;
  std::vector<std::string> node_args = {"--version"};
  auto spec = tool_spec(tools, "node", std::move(node_args));
  spec.stderr_mode = OutputMode::Null;
  auto run = co_await run_captured(std::move(spec), kVersionQueryLimit, "node version limit");
  // A node that does not answer within the limit counts as not usable.
  if (!run.succeeded()) co_return false;
  co_return node_version_text_ok(run.out);
}

// Lists the ways to install an agent, including those that cannot work here, with the reason. Any
// agent name other than "codex" gets the Claude entries, and only these include the native
// installer.
Task<OJson> detect_install_methods_with(std::string agent, ToolSearch tools) {
  LOG_DEBUG(kLog, "[onboarding] detect_install_methods: agent={}", agent);
  OJson methods = OJson::array();
  bool codex = agent == "codex";
  bool brew = tools.which("brew").has_value();
  methods.push_back(install_method("brew", "Homebrew", codex ? "brew install codex" : "brew install claude-code",
                                   brew, "Homebrew not installed", std::nullopt));
  // Awaited once and used by either branch, since both npm packages are offered under the same
  // Node.js condition.
  bool node = co_await node_version_ok(tools);
  if (codex) {
    methods.push_back(install_method("npm", "npm (Node.js)", "npm install -g @openai/codex", node,
                                     "Requires Node.js 18+", std::nullopt));
  } else {
    methods.push_back(install_method("npm", "npm (Node.js)", "npm install -g @anthropic-ai/claude-code", node,
                                     "Requires Node.js 18+", "Deprecated — use native installer instead"));
    bool curl = tools.which("curl").has_value();
    methods.push_back(install_method("native", "Native Install (curl)", kNativeInstallCommand, curl,
                                     "curl not found", std::nullopt));
  }
  // These pairs, such as "brew=true", are for the log line only; the reply is `methods` itself.
  std::vector<std::string> items;
  for (const auto& m : methods)
    items.push_back(fmt::format("{}={}", m["id"].get<std::string>(), m["available"].get<bool>()));
  LOG_DEBUG(kLog, "[onboarding] install methods ({}): {}", agent, debug_list(items));
  co_return methods;
}

namespace cmd {

Task<Result<OJson>> check_agent_cli(std::string agent) {
  // An unknown agent leaves this empty, which does no harm: check_agent_cli_with refuses the name
  // before it looks at the path.
  std::string resolved;
  if (agent == "claude") resolved = resolve_claude_binary();
  if (agent == "codex") resolved = resolve_agent_binary();
  auto check = co_await check_agent_cli_with(std::move(agent), std::move(resolved), system_tool_search());
  if (!check) co_return check.err();
  co_return to_json(*check);
}

Task<OJson> check_codex_auth() {
  auto status = co_await check_codex_auth_with(resolve_agent_binary(), system_tool_search());
  co_return status;
}

Task<Result<Json>> run_codex_doctor() {
  auto report = co_await run_codex_doctor_with(resolve_agent_binary(), system_tool_search());
  co_return report;
}

Task<OJson> detect_install_methods(std::string agent) {
  auto methods = co_await detect_install_methods_with(std::move(agent), system_tool_search());
  co_return methods;
}

}  // namespace cmd

namespace {

Task<Result<Json>> check_agent_cli_method(const WsParams& params, WebAppState&) {
  auto a = read_args<CheckAgentCliArgs>(params);
  if (!a) co_return a.err();
  auto check = co_await cmd::check_agent_cli(std::move(a->agent));
  if (!check) co_return check.err();
  // The browsers' side replies with Json, so the ordered record made for the web view is converted
  // here.
  co_return browser_value(*check);
}

Task<Result<Json>> check_codex_auth_method(const WsParams&, WebAppState&) {
  auto status = co_await cmd::check_codex_auth();
  co_return browser_value(status);
}

Task<Result<Json>> detect_install_methods_method(const WsParams& params, WebAppState&) {
  auto a = read_args<InstallMethodsArgs>(params);
  if (!a) co_return a.err();
  auto methods = co_await cmd::detect_install_methods(std::move(a->agent));
  co_return browser_value(methods);
}

}  // namespace

std::span<const CommandSpec> cli_checks_commands() {
  // The table is static because the returned span only points at it and is used after this
  // function has ended. run_codex_doctor is given no browser method, unlike the other three
  // commands.
  static const CommandSpec table[] = {
      task_command<CheckAgentCliArgs>("check_agent_cli", check_agent_cli_command, check_agent_cli_method),
      task_command("check_codex_auth", check_codex_auth_command, check_codex_auth_method),
      task_command("run_codex_doctor", run_codex_doctor_command),
      task_command<InstallMethodsArgs>("detect_install_methods", detect_install_methods_command, detect_install_methods_method),
  };
  return table;
}

}  // namespace qd
