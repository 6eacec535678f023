/*
 * Turns agent and user settings into the options of one CLI launch. build_adapter_settings merges
 * the layers into a single AdapterSettings, which later steps may adjust: one drops the model in
 * favour of the provider's, another keeps a Codex thread on its own provider. build_flag_args then
 * writes the flags from the result. The two Codex functions map a permission mode to an approval
 * policy and a sandbox, and compare against the names that normalize_permission_mode returns, so
 * the mode has to be normalized first.
 */
#include "agent/launch/adapter.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "agent/launch/cli_args.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "agent::adapter";

// Escapes quotes and backslashes for the log, so a"b is shown as "a\"b".
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string show(const std::optional<std::string>& v) { return v ? fmt::format("Some({})", debug_quoted(*v)) : "None"; }
std::string show(const std::optional<double>& v) {
  return v ? fmt::format("Some({})", format_float(*v)) : "None";
}
std::string show(const std::optional<uint32_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Treats an empty string like an unset value, so a blank field falls through to the next source.
bool non_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace

// Several spellings map to one CLI mode, for example "auto_read" and "delegate" to "acceptEdits",
// and "auto_all" to "bypassPermissions". An unknown mode is logged and kept unchanged, which
// leaves the decision to the CLI.
std::string normalize_permission_mode(std::string_view mode) {
  if (mode == "ask" || mode == "default") return "default";
  if (mode == "auto") return "auto";
  if (mode == "plan") return "plan";
  if (mode == "dontAsk" || mode == "dont_ask") return "dontAsk";
  if (mode == "acceptEdits" || mode == "auto_read" || mode == "delegate") return "acceptEdits";
  if (mode == "bypassPermissions" || mode == "auto_all") return "bypassPermissions";
  LOG_WARN(kLog, "[adapter] unknown permission_mode '{}', passing through to CLI", mode);
  return std::string(mode);
}

AdapterSettings build_adapter_settings(const AgentSettings& agent, const UserSettings& user,
                                       const std::optional<std::string>& run_model) {
  AdapterSettings s;
  // The run's model goes first, then the agent's, then the user's default. An empty run model is
  // passed over, but an agent model that is set, even to an empty string, ends the search;
  // build_flag_args then writes no --model.
  if (non_empty(run_model))
    s.model = run_model;
  else if (agent.model)
    s.model = agent.model;
  else
    s.model = user.default_model;

  // An explicit agent mode outranks the agent's plan_mode, which outranks the user's mode. With
  // none of them the field is left as it was.
  if (non_empty(agent.permission_mode))
    s.permission_mode = normalize_permission_mode(*agent.permission_mode);
  else if (agent.plan_mode.value_or(false))
    s.permission_mode = "plan";
  else if (!user.permission_mode.empty())
    s.permission_mode = normalize_permission_mode(user.permission_mode);

  // The agent's list replaces the user's, it is not added to it: an agent with {"Read"} and a user
  // with {"Edit"} gives just {"Read"}.
  s.allowed_tools = !agent.allowed_tools.empty() ? agent.allowed_tools : user.allowed_tools;
  // What counts is whether a budget is set, not its size, so an agent budget of 0 still overrides
  // the user's.
  s.max_budget_usd = agent.max_budget_usd ? agent.max_budget_usd : user.max_budget_usd;
  s.fallback_model = agent.fallback_model ? agent.fallback_model : user.fallback_model;
  s.disallowed_tools = agent.disallowed_tools.value_or(std::vector<std::string>{});
  s.add_dirs = agent.add_dirs.value_or(std::vector<std::string>{});
  s.betas = agent.betas.value_or(std::vector<std::string>{});
  s.system_prompt = agent.system_prompt;
  s.append_system_prompt = agent.append_system_prompt;
  s.tool_set = agent.tool_set;
  s.cli_debug = agent.cli_debug;
  s.max_turns = agent.max_turns;
  s.effort = agent.effort;
  s.agents_json = agent.agents_json;
  if (agent.json_schema) {
    // A schema that cannot be written out, for example because a string in it is not valid UTF-8,
    // is dropped, and the launch goes on without it.
    try {
      s.json_schema = dump_compact(*agent.json_schema);
    } catch (const std::exception&) {
      s.json_schema.reset();
    }
  }
  s.include_partial_messages = agent.include_partial_messages.value_or(true);
  s.no_session_persistence = agent.no_session_persistence.value_or(false);
  s.ephemeral = agent.ephemeral.value_or(false);
  s.ignore_user_config = agent.ignore_user_config.value_or(false);
  s.ignore_rules = agent.ignore_rules.value_or(false);
  s.web_search = agent.web_search.value_or(false);
  if (non_empty(agent.profile)) s.profile = agent.profile;
  // The user's provider applies to the "codex" agent only; for other agents codex_provider is not
  // filled in here.
  if (agent.agent == "codex" && user.codex_provider) s.codex_provider = clone_codex_provider(*user.codex_provider);

  // Only a warning: both prompts stay in the settings, and build_flag_args makes the choice.
  if (s.system_prompt && s.append_system_prompt)
    LOG_WARN(kLog, "[adapter] both system_prompt and append_system_prompt are set; system_prompt takes priority");

  LOG_DEBUG(kLog,
            "[adapter] build_adapter_settings: model={}, perm={}, allowed={}, disallowed={}, budget={}, fallback={}, "
            "sys_prompt={}chars, append_sys={}chars, tool_set={}, add_dirs={}, json_schema={}, partial={}, debug={}, "
            "no_persist={}, max_turns={}, effort={}, betas={}, agents_json={}, codex_flags={{ephemeral={}, "
            "profile={}, ignore_user_config={}, ignore_rules={}, web_search={}}}",
            show(s.model), show(s.permission_mode), s.allowed_tools.size(), s.disallowed_tools.size(),
            show(s.max_budget_usd), show(s.fallback_model), s.system_prompt ? s.system_prompt->size() : 0,
            s.append_system_prompt ? s.append_system_prompt->size() : 0, show(s.tool_set), s.add_dirs.size(),
            s.json_schema.has_value(), s.include_partial_messages, show(s.cli_debug), s.no_session_persistence,
            show(s.max_turns), show(s.effort), s.betas.size(), s.agents_json.has_value(), s.ephemeral,
            show(s.profile), s.ignore_user_config, s.ignore_rules, s.web_search);
  return s;
}

// Runs after build_adapter_settings. It needs a non-empty platform model list and no model named
// by the run or the agent, so what it clears is at most the user's default. That default, passed
// as --model, would otherwise win over the ANTHROPIC_MODEL variable.
void clear_model_for_default_provider(AdapterSettings& settings, const std::optional<std::string>& run_model,
                                      const std::optional<std::string>& agent_model,
                                      const std::optional<std::vector<std::string>>& platform_models) {
  if (!platform_models || platform_models->empty()) return;
  if (non_empty(run_model) || non_empty(agent_model)) return;
  LOG_DEBUG(kLog,
            "[adapter] provider has default_model, clearing --model flag (was {}) to let ANTHROPIC_MODEL env var "
            "take effect",
            show(settings.model));
  settings.model.reset();
}

// Returns false for a tool that must not be allowed in advance, since entering or leaving plan
// mode is approved each time.
bool filter_per_use_tools(std::string_view tool) {
  if (tool == "ExitPlanMode" || tool == "EnterPlanMode") {
    LOG_WARN(kLog, "[adapter] filtered '{}' from --allowedTools (requires per-use approval)", tool);
    return false;
  }
  return true;
}

// Fixed notation keeps exponents off the command line: 5.0 gives "5" and 1e-7 gives "0.0000001".
// The buffer holds the longest finite double, which takes fewer than 400 characters in this form.
std::string format_budget(double value) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (r.ec != std::errc()) return format_float(value);
  return std::string(buf, r.ptr);
}

std::vector<std::string> build_flag_args(const AdapterSettings& s, bool with_json_schema) {
  std::vector<std::string> args;
  auto add = [&](std::string_view flag, std::string_view value) { append_option(args, flag, value); };
  if (non_empty(s.model)) add("--model", *s.model);
  std::vector<std::string> allowed;
  for (const auto& t : s.allowed_tools)
    if (filter_per_use_tools(t)) allowed.push_back(t);
  // Tested after the filter: {"Read","ExitPlanMode","Edit"} gives "Read,Edit", while a list with
  // only plan mode tools writes no flag instead of an empty one.
  if (!allowed.empty()) add("--allowedTools", join(allowed, ","));
  if (!s.disallowed_tools.empty()) add("--disallowed-tools", join(s.disallowed_tools, ","));
  if (s.permission_mode) add("--permission-mode", *s.permission_mode);
  // At most one prompt flag is written. A system prompt that is set wins even when it is empty.
  if (s.system_prompt)
    add("--system-prompt", *s.system_prompt);
  else if (s.append_system_prompt)
    add("--append-system-prompt", *s.append_system_prompt);
  if (s.tool_set) add("--tools", *s.tool_set);
  // The flag is repeated for each directory, unlike the tool lists and betas, which are joined
  // with commas.
  for (const auto& dir : s.add_dirs) add("--add-dir", dir);
  if (s.cli_debug) {
    // A debug setting that is present but empty means the bare flag; a non-empty one is passed as
    // its value.
    if (s.cli_debug->empty())
      args.emplace_back("--debug");
    else
      add("--debug", *s.cli_debug);
  }
  if (s.no_session_persistence) args.emplace_back("--no-session-persistence");
  if (s.max_budget_usd) add("--max-budget-usd", format_budget(*s.max_budget_usd));
  if (s.fallback_model) add("--fallback-model", *s.fallback_model);
  if (s.max_turns) add("--max-turns", std::to_string(*s.max_turns));
  if (non_empty(s.effort)) add("--effort", *s.effort);
  if (!s.betas.empty()) add("--betas", join(s.betas, ","));
  if (non_empty(s.agents_json)) add("--agents", *s.agents_json);
  // The schema is written only when the caller asks for it, even if the settings hold one.
  if (with_json_schema && s.json_schema) add("--json-schema", *s.json_schema);
  if (s.user_settings_only) add("--setting-sources", "user");
  return args;
}

std::string codex_approval_policy(const std::optional<std::string>& mode) {
  if (mode && (*mode == "dontAsk" || *mode == "bypassPermissions")) return "never";
  return "on-request";
}

// Together with codex_approval_policy: "plan" gives "read-only" with "on-request",
// "bypassPermissions" and "dontAsk" give "danger-full-access" with "never", and the rest, an unset
// mode included, gives "workspace-write" with "on-request".
std::string codex_sandbox_mode(const std::optional<std::string>& mode) {
  if (mode && (*mode == "bypassPermissions" || *mode == "dontAsk")) return "danger-full-access";
  if (mode && *mode == "plan") return "read-only";
  return "workspace-write";
}

void keep_codex_thread_provider(AdapterSettings& settings, const std::optional<std::string>& thread_provider) {
  if (!thread_provider || thread_provider->empty()) return;
  // The id goes into a "--config" value: anything beyond a plain identifier is not a provider the CLI wrote.
  auto plain = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; };
  // "my-provider.v2" passes, while an id with a space, a quote or an equals sign is ignored and
  // the settings stay as they were.
  if (!std::all_of(thread_provider->begin(), thread_provider->end(), plain)) {
    LOG_WARN(kLog, "[adapter] ignoring the codex thread's provider id '{}'", *thread_provider);
    return;
  }
  // With the same id the managed provider is kept, along with the rest of its configuration.
  if (settings.codex_provider && settings.codex_provider->id == *thread_provider) return;
  LOG_DEBUG(kLog, "[adapter] codex thread continues with its own provider {} (managed: {})", *thread_provider,
            settings.codex_provider ? settings.codex_provider->id : std::string("none"));
  // The managed provider is removed as the thread's id is set, so the two do not both name a
  // provider for one launch.
  settings.codex_provider.reset();
  settings.codex_thread_provider = *thread_provider;
}

}  // namespace qd
