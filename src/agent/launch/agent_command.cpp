#include "agent/launch/agent_command.hpp"

#include <algorithm>

#include "agent/launch/binaries.hpp"
#include "agent/launch/cli_args.hpp"
#include "agent/launch/credentials.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "agent::spawn";

std::string debug_opt(const std::optional<std::string>& v) { return v ? "Some(" + debug_text(*v) + ")" : "None"; }

// A Claude model name is never handed to the Codex-protocol CLI.
bool is_claude_model_name(std::string_view model) {
  std::string lower = ascii_lowercase(model);
  for (std::string_view family : {"claude", "opus", "sonnet", "haiku"})
    if (lower.find(family) != std::string::npos) return true;
  return false;
}

std::vector<std::string> codex_args(const AdapterSettings& s, const std::string& prompt,
                                    const std::optional<std::string>& resume_thread,
                                    const std::vector<std::string>& image_paths) {
  std::vector<std::string> args;
  const bool read_only = s.permission_mode && *s.permission_mode == "plan";
  if (s.web_search) args.emplace_back("--search");
  args.emplace_back("exec");
  if (resume_thread) args.emplace_back("resume");
  args.emplace_back("--json");
  args.emplace_back("--skip-git-repo-check");
  bool provider_model = false;
  if (s.codex_provider) {
    for (auto& a : codex_provider_overrides(*s.codex_provider)) args.push_back(std::move(a));
    if (!s.codex_provider->model.empty()) {
      append_option(args, "--model", s.codex_provider->model);
      provider_model = true;
    }
  }
  if (s.codex_thread_provider) args.push_back(codex_model_provider_override(*s.codex_thread_provider));
  if (s.ephemeral) args.emplace_back("--ephemeral");
  if (s.ignore_user_config) args.emplace_back("--ignore-user-config");
  if (s.ignore_rules) args.emplace_back("--ignore-rules");
  if (s.profile) {
    if (resume_thread) {
      LOG_DEBUG(kLog, "[spawn] skipping --profile on codex resume (not supported by exec resume)");
    } else {
      append_option(args, "--profile", *s.profile);
    }
  }
  if (s.effort && !s.effort->empty()) append_codex_text_override(args, "model_reasoning_effort", *s.effort);
  if (!provider_model && s.model && !s.model->empty() && !is_claude_model_name(*s.model))
    append_option(args, "--model", *s.model);
  if (read_only) {
    if (resume_thread) {
      LOG_DEBUG(kLog, "[spawn] skipping --sandbox read-only on codex resume (not supported by exec resume)");
    } else {
      args.emplace_back("--sandbox");
      args.emplace_back("read-only");
    }
  }
  if (s.permission_mode && (*s.permission_mode == "dontAsk" || *s.permission_mode == "bypassPermissions"))
    args.emplace_back("--dangerously-bypass-approvals-and-sandbox");
  if (!resume_thread && !read_only) {
    for (const auto& dir : s.add_dirs) append_option(args, "--add-dir", dir);
  } else if (!s.add_dirs.empty()) {
    LOG_DEBUG(kLog, "[spawn] skipping --add-dir (resume={}, read_only={})", resume_thread.has_value(), read_only);
  }
  for (const auto& image : image_paths) append_option(args, "--image", image);
  // The thread id (read from a stored or imported rollout) is positional text like the prompt.
  if (resume_thread && !prompt.empty())
    append_positionals(args, {*resume_thread, prompt});
  else if (resume_thread)
    append_positionals(args, {*resume_thread});
  else if (!prompt.empty())
    append_positionals(args, {prompt});
  return args;
}

}  // namespace

std::string unsupported_agent_error(std::string_view agent) {
  return fmt::format("Unsupported agent: {}. Supported: claude, codex", agent);
}

bool is_supported_agent(std::string_view agent) { return agent == "claude" || agent == "codex"; }

Result<AgentCommand> build_agent_command(std::string_view agent, const AdapterSettings& settings,
                                         const std::string& prompt, const std::optional<std::string>& resume_thread,
                                         const std::vector<std::string>& image_paths) {
  LOG_DEBUG(kLog,
            "[spawn] build_agent_command: agent={}, print={}, model={}, perm={}, allowed={}, disallowed={}, resume={}",
            agent, true, debug_opt(settings.model), debug_opt(settings.permission_mode),
            debug_list(settings.allowed_tools), debug_list(settings.disallowed_tools), debug_opt(resume_thread));
  AgentCommand command;
  if (agent == "claude") {
    command.args.emplace_back("--print");
    for (auto& flag : build_flag_args(settings, true)) command.args.push_back(std::move(flag));
    if (!prompt.empty()) append_positionals(command.args, {prompt});
    command.program = resolve_claude_binary();
    LOG_DEBUG(kLog, "[spawn] claude command: {} {}", command.program, fmt::join(command.args, " "));
    return command;
  }
  if (agent == "codex") {
    command.args = codex_args(settings, prompt, resume_thread, image_paths);
    command.program = resolve_agent_binary();
    LOG_DEBUG(kLog, "[spawn] codex command: {} {}", command.program, fmt::join(command.args, " "));
    return command;
  }
  return Err{unsupported_agent_error(agent)};
}

std::optional<std::string> model_argument(const std::vector<std::string>& args) {
  return option_value(args, "--model");
}

namespace {

// A "--config" value as Codex reads it: TOML, a bare word taken as the text itself.
std::string override_text(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    return std::string(value.substr(1, value.size() - 2));
  return std::string(value);
}

std::optional<std::string> nonempty_text(const Json& obj, std::string_view key) {
  const std::string* text = obj.is_object() ? json_string_member(obj, key) : nullptr;
  if (!text || trim(*text).empty()) return std::nullopt;
  return *text;
}

}  // namespace

std::optional<std::string> codex_exec_model(const std::vector<std::string>& args, const Json& user_config,
                                            const Json& project_config) {
  if (auto model = model_argument(args)) return model;
  for (std::string_view setting : option_values(args, "--config")) {
    if (setting.starts_with("model=")) return override_text(setting.substr(6));
    if (setting.starts_with("profile=")) return std::nullopt;
  }
  for (const auto& arg : args) {
    if (arg == "--") break;
    if (arg == "--ignore-user-config") return std::nullopt;
  }
  std::optional<std::string> profile = option_value(args, "--profile");
  if (!user_config.is_object()) return std::nullopt;
  if (project_config.is_object() && (project_config.contains("model") || project_config.contains("profile") ||
                                     project_config.contains("profiles")))
    return std::nullopt;
  if (!profile) profile = nonempty_text(user_config, "profile");
  if (profile) {
    const Json* profiles = json_member(user_config, "profiles");
    const Json* chosen = profiles && profiles->is_object() ? json_member(*profiles, *profile) : nullptr;
    // A profile that is not there makes Codex refuse to start.
    if (!chosen) return std::nullopt;
    if (auto model = nonempty_text(*chosen, "model")) return model;
  }
  return nonempty_text(user_config, "model");
}

}  // namespace qd
