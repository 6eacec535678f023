// The skill, slash-command, agent-file and role commands of both agents, with their browser rows.
#include "commands/skills.hpp"

#include "commands/blocking_calls.hpp"
#include "commands/plugins.hpp"
#include "extensions/agent_definitions.hpp"
#include "extensions/codex_skills.hpp"
#include "extensions/skills.hpp"

namespace qd {

namespace {

// The file bodies with the replies both sides share; an absent working folder is the empty text.
Result<OJson> skill_reply(Result<SkillInfo> skill) {
  if (!skill) return skill.err();
  return skill_info_json(*skill);
}
Result<OJson> text_reply(Result<std::string> text) {
  if (!text) return text.err();
  return OJson(std::move(*text));
}

// The arguments of an agent file command; the two sides name the file differently.
struct FileArgs {
  std::string scope, name, content, cwd;
};

Result<FileArgs> desktop_agent_args(const CommandArgs& args, bool with_content) {
  FileArgs out;
  auto scope = args.text("scope");
  if (!scope) return scope.err();
  auto name = args.text("fileName");
  if (!name) return name.err();
  if (with_content) {
    auto content = args.text("content");
    if (!content) return content.err();
    out.content = std::move(*content);
  }
  auto cwd = args.opt_text("cwd");
  if (!cwd) return cwd.err();
  out.scope = std::move(*scope);
  out.name = std::move(*name);
  out.cwd = cwd->value_or("");
  return out;
}

Result<FileArgs> browser_agent_args(const WsParams& params, bool with_content) {
  FileArgs out;
  auto scope = params.str("scope");
  if (!scope) return scope.err();
  auto name = params.str("file_name");
  if (!name) return name.err();
  if (with_content) {
    auto content = params.str("content");
    if (!content) return content.err();
    out.content = std::move(*content);
  }
  out.scope = std::move(*scope);
  out.name = std::move(*name);
  out.cwd = params.opt_str("cwd").value_or("");
  return out;
}

Task<Result<OJson>> list_standalone_skills_cmd(AppState& state, const CommandArgs& args) {
  auto cwd = args.opt_text("cwd");
  if (!cwd) co_return cwd.err();
  auto work = [cwd = cwd->value_or("")]() -> Result<OJson> { return skill_infos_json(list_standalone_skills(cwd)); };
  co_return co_await desktop_blocking(state, std::move(work));
}

Task<Result<OJson>> list_project_commands_cmd(AppState& state, const CommandArgs& args) {
  auto cwd = args.opt_text("cwd");
  if (!cwd) co_return cwd.err();
  auto work = [cwd = cwd->value_or("")]() -> Result<OJson> { return list_project_commands(cwd); };
  co_return co_await desktop_blocking(state, std::move(work));
}

struct CreateSkillArgs {
  std::string name, description, content, scope, cwd;
};
Result<CreateSkillArgs> create_skill_args(const CommandArgs& args) {
  CreateSkillArgs out;
  auto name = args.text("name");
  if (!name) return name.err();
  auto description = args.text("description");
  if (!description) return description.err();
  auto content = args.text("content");
  if (!content) return content.err();
  auto scope = args.text("scope");
  if (!scope) return scope.err();
  auto cwd = args.opt_text("cwd");
  if (!cwd) return cwd.err();
  return CreateSkillArgs{std::move(*name), std::move(*description), std::move(*content), std::move(*scope),
                         cwd->value_or("")};
}
Result<CreateSkillArgs> create_skill_args(const WsParams& params) {
  auto name = params.str("name");
  if (!name) return name.err();
  auto description = params.str("description");
  if (!description) return description.err();
  auto content = params.str("content");
  if (!content) return content.err();
  auto scope = params.str("scope");
  if (!scope) return scope.err();
  return CreateSkillArgs{std::move(*name), std::move(*description), std::move(*content), std::move(*scope),
                         params.opt_str("cwd").value_or("")};
}

template <bool Codex>
Result<OJson> create_skill_reply(const CreateSkillArgs& a) {
  if constexpr (Codex) return skill_reply(create_codex_skill(a.name, a.description, a.content, a.scope, a.cwd));
  else return skill_reply(create_skill(a.name, a.description, a.content, a.scope, a.cwd));
}

template <bool Codex>
Task<Result<OJson>> create_skill_cmd(AppState& state, const CommandArgs& args) {
  auto a = create_skill_args(args);
  if (!a) co_return a.err();
  auto work = [a = std::move(*a)] { return create_skill_reply<Codex>(a); };
  co_return co_await desktop_blocking(state, std::move(work));
}

Task<Result<OJson>> update_skill_cmd(AppState& state, const CommandArgs& args) {
  auto path = args.path("path");
  if (!path) co_return path.err();
  auto content = args.text("content");
  if (!content) co_return content.err();
  auto cwd = args.opt_text("cwd");
  if (!cwd) co_return cwd.err();
  auto work = [path = std::move(*path), content = std::move(*content), cwd = cwd->value_or("")] {
    return null_or_error(update_skill(path, content, cwd));
  };
  co_return co_await desktop_blocking(state, std::move(work));
}

// `delete_skill`, `delete_codex_skill` and `get_skill_content`: a path and an optional working folder.
enum class PathVerb { DeleteSkill, DeleteCodexSkill, SkillContent };
template <PathVerb Verb>
Result<OJson> path_reply(const std::string& path, const std::string& cwd) {
  if constexpr (Verb == PathVerb::DeleteSkill) return null_or_error(delete_skill(path, cwd));
  else if constexpr (Verb == PathVerb::DeleteCodexSkill) return null_or_error(delete_codex_skill(path, cwd));
  else return text_reply(get_skill_content(path, cwd));
}

template <PathVerb Verb>
Task<Result<OJson>> path_cmd(AppState& state, const CommandArgs& args) {
  auto path = args.path("path");
  if (!path) co_return path.err();
  auto cwd = args.opt_text("cwd");
  if (!cwd) co_return cwd.err();
  auto work = [path = std::move(*path), cwd = cwd->value_or("")] { return path_reply<Verb>(path, cwd); };
  co_return co_await desktop_blocking(state, std::move(work));
}

Task<Result<OJson>> list_codex_skills_cmd(AppState& state, const CommandArgs& args) {
  auto cwd = args.opt_text("cwd");
  if (!cwd) co_return cwd.err();
  auto work = [cwd = cwd->value_or("")]() -> Result<OJson> { return skill_infos_json(list_codex_skills(cwd)); };
  co_return co_await desktop_blocking(state, std::move(work));
}

Task<Result<OJson>> toggle_codex_skill_cmd(AppState& state, const CommandArgs& args) {
  auto path = args.path("skillPath");
  if (!path) co_return path.err();
  auto enabled = args.boolean("enabled");
  if (!enabled) co_return enabled.err();
  auto cwd = args.opt_text("cwd");
  if (!cwd) co_return cwd.err();
  auto work = [path = std::move(*path), enabled = *enabled, cwd = cwd->value_or("")] {
    return null_or_error(toggle_codex_skill(path, enabled, cwd));
  };
  co_return co_await desktop_blocking(state, std::move(work));
}

// The agent file commands by verb.
enum class AgentVerb { Read, Create, Update, Delete };
template <AgentVerb Verb>
Result<OJson> agent_reply(const FileArgs& a) {
  if constexpr (Verb == AgentVerb::Read) return text_reply(read_agent_file(a.scope, a.name, a.cwd));
  else if constexpr (Verb == AgentVerb::Create) return null_or_error(create_agent_file(a.scope, a.name, a.content, a.cwd));
  else if constexpr (Verb == AgentVerb::Update) return null_or_error(update_agent_file(a.scope, a.name, a.content, a.cwd));
  else return null_or_error(delete_agent_file(a.scope, a.name, a.cwd));
}

template <AgentVerb Verb>
Task<Result<OJson>> agent_cmd(AppState& state, const CommandArgs& args) {
  auto a = desktop_agent_args(args, Verb == AgentVerb::Create || Verb == AgentVerb::Update);
  if (!a) co_return a.err();
  auto work = [a = std::move(*a)] { return agent_reply<Verb>(a); };
  co_return co_await desktop_blocking(state, std::move(work));
}

Task<Result<OJson>> list_agents_cmd(AppState& state, const CommandArgs& args) {
  auto cwd = args.opt_text("cwd");
  if (!cwd) co_return cwd.err();
  auto listed = co_await cmd::list_agents(state.runtime, cwd->value_or(""));
  co_return listed;
}

Task<Result<OJson>> list_codex_agents_cmd(AppState& state, const CommandArgs&) {
  auto work = []() -> Result<OJson> { return agent_infos_json(list_codex_agents()); };
  co_return co_await desktop_blocking(state, std::move(work));
}

constexpr CommandSpec kCommands[] = {
    {"list_standalone_skills", nullptr, list_standalone_skills_cmd},
    {"list_project_commands", nullptr, list_project_commands_cmd},
    {"get_skill_content", nullptr, path_cmd<PathVerb::SkillContent>},
    {"create_skill", nullptr, create_skill_cmd<false>},
    {"update_skill", nullptr, update_skill_cmd},
    {"delete_skill", nullptr, path_cmd<PathVerb::DeleteSkill>},
    {"list_codex_skills", nullptr, list_codex_skills_cmd},
    {"create_codex_skill", nullptr, create_skill_cmd<true>},
    {"delete_codex_skill", nullptr, path_cmd<PathVerb::DeleteCodexSkill>},
    {"toggle_codex_skill", nullptr, toggle_codex_skill_cmd},
    {"list_agents", nullptr, list_agents_cmd},
    {"list_codex_agents", nullptr, list_codex_agents_cmd},
    {"read_agent_file", nullptr, agent_cmd<AgentVerb::Read>},
    {"create_agent_file", nullptr, agent_cmd<AgentVerb::Create>},
    {"update_agent_file", nullptr, agent_cmd<AgentVerb::Update>},
    {"delete_agent_file", nullptr, agent_cmd<AgentVerb::Delete>},
};

// The browser's rows: snake_case keys, the same bodies.
Task<Result<Json>> list_standalone_skills_method(const WsParams& params, WebAppState& app) {
  auto work = [cwd = params.opt_str("cwd").value_or("")] {
    return to_browser(skill_infos_json(list_standalone_skills(cwd)));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> list_project_commands_method(const WsParams& params, WebAppState& app) {
  auto work = [cwd = params.opt_str("cwd").value_or("")] { return to_browser(list_project_commands(cwd)); };
  co_return co_await browser_blocking(app, std::move(work));
}

template <bool Codex>
Task<Result<Json>> create_skill_method(const WsParams& params, WebAppState& app) {
  auto a = create_skill_args(params);
  if (!a) co_return a.err();
  auto work = [a = std::move(*a)] { return to_browser(create_skill_reply<Codex>(a)); };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> update_skill_method(const WsParams& params, WebAppState& app) {
  auto path = params.path("path");
  if (!path) co_return path.err();
  auto content = params.str("content");
  if (!content) co_return content.err();
  auto work = [path = std::move(*path), content = std::move(*content), cwd = params.opt_str("cwd").value_or("")] {
    return true_or_error(update_skill(path, content, cwd));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

template <PathVerb Verb>
Task<Result<Json>> path_method(const WsParams& params, WebAppState& app) {
  auto path = params.path("path");
  if (!path) co_return path.err();
  auto work = [path = std::move(*path), cwd = params.opt_str("cwd").value_or("")]() -> Result<Json> {
    auto reply = path_reply<Verb>(path, cwd);
    if (reply && reply->is_null()) return Json(true);
    return to_browser(std::move(reply));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> list_codex_skills_method(const WsParams& params, WebAppState& app) {
  auto work = [cwd = params.opt_str("cwd").value_or("")] { return to_browser(skill_infos_json(list_codex_skills(cwd))); };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> toggle_codex_skill_method(const WsParams& params, WebAppState& app) {
  auto path = params.path("skill_path");
  if (!path) co_return path.err();
  // A missing switch counts as on; anything but a boolean is refused, so "false" never switches on.
  auto enabled = params.opt_bool("enabled");
  if (!enabled) co_return enabled.err();
  auto work = [path = std::move(*path), enabled = enabled->value_or(true), cwd = params.opt_str("cwd").value_or("")] {
    return true_or_error(toggle_codex_skill(path, enabled, cwd));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

template <AgentVerb Verb>
Task<Result<Json>> agent_method(const WsParams& params, WebAppState& app) {
  auto a = browser_agent_args(params, Verb == AgentVerb::Create || Verb == AgentVerb::Update);
  if (!a) co_return a.err();
  auto work = [a = std::move(*a)]() -> Result<Json> {
    auto reply = agent_reply<Verb>(a);
    if (reply && reply->is_null()) return Json(true);
    return to_browser(std::move(reply));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> list_agents_method(const WsParams& params, WebAppState& app) {
  auto listed = co_await cmd::list_agents(*app.context.runtime, params.opt_str("cwd").value_or(""));
  co_return to_browser(std::move(listed));
}

Task<Result<Json>> list_codex_agents_method(const WsParams&, WebAppState& app) {
  auto work = [] { return to_browser(agent_infos_json(list_codex_agents())); };
  co_return co_await browser_blocking(app, std::move(work));
}

constexpr WsMethod kMethods[] = {
    {"list_standalone_skills", list_standalone_skills_method},
    {"list_project_commands", list_project_commands_method},
    {"get_skill_content", path_method<PathVerb::SkillContent>},
    {"create_skill", create_skill_method<false>},
    {"update_skill", update_skill_method},
    {"delete_skill", path_method<PathVerb::DeleteSkill>},
    {"list_codex_skills", list_codex_skills_method},
    {"create_codex_skill", create_skill_method<true>},
    {"delete_codex_skill", path_method<PathVerb::DeleteCodexSkill>},
    {"toggle_codex_skill", toggle_codex_skill_method},
    {"list_agents", list_agents_method},
    {"list_codex_agents", list_codex_agents_method},
    {"read_agent_file", agent_method<AgentVerb::Read>},
    {"create_agent_file", agent_method<AgentVerb::Create>},
    {"update_agent_file", agent_method<AgentVerb::Update>},
    {"delete_agent_file", agent_method<AgentVerb::Delete>},
};

}  // namespace

namespace cmd {

Task<Result<OJson>> list_agents(Runtime& rt, std::string cwd) {
  auto installed = co_await list_installed_plugins();
  auto work = [cwd = std::move(cwd), installed = std::move(installed)]() -> Result<OJson> {
    return agent_infos_json(list_claude_agents(cwd, installed));
  };
  co_return co_await blocking_method_task<Result<OJson>>(rt, kBlockingFailure, std::move(work));
}

}  // namespace cmd

std::span<const CommandSpec> skills_commands() { return kCommands; }
std::span<const WsMethod> skill_web_methods() { return kMethods; }

}  // namespace qd
