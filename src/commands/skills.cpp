// The skill, slash-command, agent-file and role commands of both agents, with their browser rows.
#include "commands/skills.hpp"

#include "commands/arg_source.hpp"
#include "commands/blocking_calls.hpp"
#include "commands/command_table.hpp"
#include "commands/files.hpp"
#include "commands/plugins.hpp"
#include "extensions/agent_definitions.hpp"
#include "extensions/codex_skills.hpp"
#include "extensions/skills.hpp"
#include "storage/boundary/expanded_text.hpp"

namespace qd {

namespace {

// The file bodies with the replies both sides share; an absent working folder is the empty text.
Result<OJson> skill_reply(Result<SkillInfo> skill) {
  // An error passes through unchanged; only a found or created skill is turned into JSON.
  if (!skill) return skill.err();
  return skill_info_json(*skill);
}
// The text becomes a JSON string, so an empty file gives "" and not null. The browser handlers
// rely on that difference to tell a read from a finished write.
Result<OJson> text_reply(Result<std::string> text) {
  if (!text) return text.err();
  return OJson(std::move(*text));
}

// The commands' argument records; an absent working folder is the empty text.
struct SkillsCwdArgs {
  std::optional<std::string> cwd;
  template <class V>
  void visit(V& v) {
    v.text("cwd", cwd, PathRole::Project);
  }
};
// Shared by `create_skill` and `create_codex_skill`, which differ only in the function that writes
// the skill.
struct CreateSkillArgs {
  std::string name, description, content, scope;
  std::optional<std::string> cwd;
  template <class V>
  void visit(V& v) {
    v.text("name", name);
    v.text("description", description);
    v.text("content", content);
    v.text("scope", scope);
    v.text("cwd", cwd, PathRole::Project);
  }
};
// A browser's absent switch is on; one that is no boolean is refused as missing.
struct ToggleCodexSkillArgs {
  std::string skill_path;
  bool enabled = true;
  std::optional<std::string> cwd;
  template <class V>
  void visit(V& v) {
    v.text("skill_path", skill_path, PathRole::ReadFile);
    v.flag("enabled", enabled, {.browser_default = true});
    v.text("cwd", cwd, PathRole::Project);
  }
};
// An agent file: read and delete name it, create and update also carry its content.
struct AgentFileArgs {
  // `content` is declared here but not visited, so it stays empty for read and delete. Create and
  // update fill it through the derived record below.
  std::string scope, file_name, content;
  std::optional<std::string> cwd;
  template <class V>
  void visit(V& v) {
    v.text("scope", scope);
    v.text("file_name", file_name, PathRole::Name);
    v.text("cwd", cwd, PathRole::Project);
  }
};
// Adds no fields, only a `visit` that hides the base one and also reads `content`. It can
// therefore be cut down to `AgentFileArgs` without losing anything; a field added here would be
// lost in the agent handlers, which do exactly that.
struct AgentFileContentArgs : AgentFileArgs {
  template <class V>
  void visit(V& v) {
    v.text("scope", scope);
    v.text("file_name", file_name, PathRole::Name);
    v.text("content", content);
    v.text("cwd", cwd, PathRole::Project);
  }
};

Task<Result<OJson>> list_standalone_skills_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<SkillsCwdArgs>(args);
  if (!a) co_return a.err();
  // The closure owns its copy of the folder, so it doesn't depend on the argument record. It is a
  // named local moved into the call, not a temporary inside the `co_await`, which g++ 12
  // mishandles when the captures own memory (see `cmd::update_user_settings`). The other handlers
  // here follow the same pattern.
  auto work = [cwd = a->cwd.value_or("")]() -> Result<OJson> { return skill_infos_json(list_standalone_skills(cwd)); };
  co_return co_await desktop_blocking(state, std::move(work));
}

Task<Result<OJson>> list_project_commands_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<SkillsCwdArgs>(args);
  if (!a) co_return a.err();
  // Unlike the skill lists, this result needs no conversion: it is returned as it comes.
  auto work = [cwd = a->cwd.value_or("")]() -> Result<OJson> { return list_project_commands(cwd); };
  co_return co_await desktop_blocking(state, std::move(work));
}

// The desktop and browser handlers both create through this function, so the two sides can't drift
// apart in which store they write to or how the reply looks.
template <bool Codex>
Result<OJson> create_skill_reply(const CreateSkillArgs& a) {
  const std::string cwd = a.cwd.value_or("");
  if constexpr (Codex) return skill_reply(create_codex_skill(a.name, a.description, a.content, a.scope, cwd));
  else return skill_reply(create_skill(a.name, a.description, a.content, a.scope, cwd));
}

template <bool Codex>
Task<Result<OJson>> create_skill_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<CreateSkillArgs>(args);
  if (!a) co_return a.err();
  // The `a` on the right is the outer read result; inside the closure `a` is the plain record
  // moved out of it, so the outer one must not be used after this line.
  auto work = [a = std::move(*a)] { return create_skill_reply<Codex>(a); };
  co_return co_await desktop_blocking(state, std::move(work));
}

Task<Result<OJson>> update_skill_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<WriteTextFileArgs>(args);
  if (!a) co_return a.err();
  auto work = [req = std::move(*a)] {
    // Success is reported as JSON null here, whereas the browser handler for the same update
    // answers true.
    return null_or_error(update_skill(req.path, req.content, req.cwd.value_or("")));
  };
  co_return co_await desktop_blocking(state, std::move(work));
}

// `delete_skill`, `delete_codex_skill` and `get_skill_content`: a path and an optional working folder.
enum class PathVerb { DeleteSkill, DeleteCodexSkill, SkillContent };
// The record a verb reads: the content is read, the deletes change the file.
template <PathVerb Verb>
using SkillFileArgs =
    FileAtArgs<Verb == PathVerb::SkillContent ? PathRole::ReadFile : PathRole::WriteFile, PathRole::Project>;
// Deletes reply null on success and the read replies with a string. `path_method` uses this to
// choose its browser reply, so a new verb that returns null as real data would be reported there
// as true.
template <PathVerb Verb>
Result<OJson> path_reply(const std::string& path, const std::string& cwd) {
  if constexpr (Verb == PathVerb::DeleteSkill) return null_or_error(delete_skill(path, cwd));
  else if constexpr (Verb == PathVerb::DeleteCodexSkill) return null_or_error(delete_codex_skill(path, cwd));
  else return text_reply(get_skill_content(path, cwd));
}

// One body serves the three verbs. The verb is a template argument, so it fixes both the record
// that is read, with its path role, and the call made by `path_reply`.
template <PathVerb Verb>
Task<Result<OJson>> path_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<SkillFileArgs<Verb>>(args);
  if (!a) co_return a.err();
  auto work = [path = std::move(a->path), cwd = a->cwd.value_or("")] { return path_reply<Verb>(path, cwd); };
  co_return co_await desktop_blocking(state, std::move(work));
}

Task<Result<OJson>> list_codex_skills_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<SkillsCwdArgs>(args);
  if (!a) co_return a.err();
  auto work = [cwd = a->cwd.value_or("")]() -> Result<OJson> { return skill_infos_json(list_codex_skills(cwd)); };
  co_return co_await desktop_blocking(state, std::move(work));
}

Task<Result<OJson>> toggle_codex_skill_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<ToggleCodexSkillArgs>(args);
  if (!a) co_return a.err();
  // `enabled` is the wanted state, not a request to flip the current one, so sending the same
  // value twice asks for the same result.
  auto work = [path = std::move(a->skill_path), enabled = a->enabled, cwd = a->cwd.value_or("")] {
    return null_or_error(toggle_codex_skill(path, enabled, cwd));
  };
  co_return co_await desktop_blocking(state, std::move(work));
}

// The agent file commands by verb.
enum class AgentVerb { Read, Create, Update, Delete };
// Takes the base record for every verb; `content` is used only by create and update, the two verbs
// whose record reads it.
template <AgentVerb Verb>
Result<OJson> agent_reply(const AgentFileArgs& a) {
  const std::string cwd = a.cwd.value_or("");
  const std::string& name = a.file_name;
  if constexpr (Verb == AgentVerb::Read) return text_reply(read_agent_file(a.scope, name, cwd));
  else if constexpr (Verb == AgentVerb::Create) return null_or_error(create_agent_file(a.scope, name, a.content, cwd));
  else if constexpr (Verb == AgentVerb::Update) return null_or_error(update_agent_file(a.scope, name, a.content, cwd));
  else return null_or_error(delete_agent_file(a.scope, name, cwd));
}

// The record an agent file verb reads.
template <AgentVerb Verb>
using AgentVerbArgs =
    std::conditional_t<Verb == AgentVerb::Create || Verb == AgentVerb::Update, AgentFileContentArgs, AgentFileArgs>;

template <AgentVerb Verb>
Task<Result<OJson>> agent_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<AgentVerbArgs<Verb>>(args);
  if (!a) co_return a.err();
  // Create and update read the derived record, and this moves out its base part, which holds all
  // the fields. The closure then has the same capture type for the four verbs, the one
  // `agent_reply` expects.
  auto work = [req = AgentFileArgs(std::move(*a))] { return agent_reply<Verb>(req); };
  co_return co_await desktop_blocking(state, std::move(work));
}

Task<Result<OJson>> list_agents_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<SkillsCwdArgs>(args);
  if (!a) co_return a.err();
  auto cwd = a->cwd.value_or("");
  // No closure is needed here: the shared coroutine waits for the plugin list first and then does
  // its own blocking work.
  auto listed = co_await cmd::list_agents(state.runtime, std::move(cwd));
  co_return listed;
}

// The arguments are ignored, since this list takes no working folder; its table row accordingly
// names no record.
Task<Result<OJson>> list_codex_agents_cmd(AppState& state, const CommandArgs&) {
  auto work = []() -> Result<OJson> { return agent_infos_json(list_codex_agents()); };
  co_return co_await desktop_blocking(state, std::move(work));
}


// The browser's rows: snake_case keys, the same bodies.
Task<Result<Json>> list_standalone_skills_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<SkillsCwdArgs>(params);
  if (!a) co_return a.err();
  // `to_browser` converts the same reply the desktop gets, so a change to the reply's shape shows
  // on both sides.
  auto work = [cwd = a->cwd.value_or("")] { return to_browser(skill_infos_json(list_standalone_skills(cwd))); };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> list_project_commands_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<SkillsCwdArgs>(params);
  if (!a) co_return a.err();
  auto work = [cwd = a->cwd.value_or("")] { return to_browser(list_project_commands(cwd)); };
  co_return co_await browser_blocking(app, std::move(work));
}

template <bool Codex>
Task<Result<Json>> create_skill_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<CreateSkillArgs>(params);
  if (!a) co_return a.err();
  auto work = [a = std::move(*a)]() -> Result<Json> {
    // The text as it will be written, the Codex tool's with its values escaped.
    const std::string text = Codex ? codex_skill_file_text(a.name, a.description, a.content)
                                   : skill_file_text(a.name, a.description, a.content);
    // The check must come before the write, so that a refused skill leaves nothing on disk. It
    // sees the whole file text, name and description included, and not just `content`. The earlier
    // text is empty because the skill is new.
    if (auto refused = check_browser_expanded_text(text, "", fmt::format("the skill {}", a.name)); !refused)
      return refused.err();
    return to_browser(create_skill_reply<Codex>(a));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> update_skill_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<WriteTextFileArgs>(params);
  if (!a) co_return a.err();
  auto work = [req = std::move(*a)]() -> Result<Json> {
    const std::string cwd = req.cwd.value_or("");
    // The current text is read so that the check gets both the old and the new version. If the
    // read fails, empty text stands in, as for a new skill, and the request goes on:
    // `update_skill` then gives its own error or success.
    auto before = get_skill_content(req.path, cwd);
    if (auto refused = check_browser_expanded_text(req.content, before ? *before : "", req.path); !refused)
      return refused.err();
    return true_or_error(update_skill(req.path, req.content, cwd));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

template <PathVerb Verb>
Task<Result<Json>> path_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<SkillFileArgs<Verb>>(params);
  if (!a) co_return a.err();
  auto work = [path = std::move(a->path), cwd = a->cwd.value_or("")]() -> Result<Json> {
    auto reply = path_reply<Verb>(path, cwd);
    // A successful delete gives null, which the browser receives as true; skill text "abc" is no
    // null and goes on as that string. An error fails the first test, so the reply isn't
    // dereferenced, and `to_browser` passes the error on.
    if (reply && reply->is_null()) return Json(true);
    return to_browser(std::move(reply));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> list_codex_skills_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<SkillsCwdArgs>(params);
  if (!a) co_return a.err();
  auto work = [cwd = a->cwd.value_or("")] { return to_browser(skill_infos_json(list_codex_skills(cwd))); };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> toggle_codex_skill_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<ToggleCodexSkillArgs>(params);
  if (!a) co_return a.err();
  auto work = [path = std::move(a->skill_path), enabled = a->enabled, cwd = a->cwd.value_or("")] {
    // The desktop handler makes the same call but answers null on success, not true.
    return true_or_error(toggle_codex_skill(path, enabled, cwd));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

template <AgentVerb Verb>
Task<Result<Json>> agent_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<AgentVerbArgs<Verb>>(params);
  if (!a) co_return a.err();
  auto work = [req = AgentFileArgs(std::move(*a))]() -> Result<Json> {
    // Only the verbs that write text are checked; read and delete go straight to the reply.
    if constexpr (Verb == AgentVerb::Create || Verb == AgentVerb::Update) {
      const std::string cwd = req.cwd.value_or("");
      // Create has no earlier text, so it uses an empty one without touching the disk. Update
      // reads the present file, and a failed read also counts as empty, leaving `agent_reply` to
      // report the problem.
      auto before = Verb == AgentVerb::Update ? read_agent_file(req.scope, req.file_name, cwd) : Result<std::string>("");
      if (auto refused = check_browser_expanded_text(req.content, before ? *before : "",
                                                    fmt::format("the agent {}", req.file_name));
          !refused)
        return refused.err();
    }
    auto reply = agent_reply<Verb>(req);
    // Same mapping as in `path_method`: create, update and delete end in null and become true,
    // while a read returns its text, even when that is empty.
    if (reply && reply->is_null()) return Json(true);
    return to_browser(std::move(reply));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> list_agents_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<SkillsCwdArgs>(params);
  if (!a) co_return a.err();
  auto cwd = a->cwd.value_or("");
  // Not wrapped in `browser_blocking`, because `cmd::list_agents` already moves the scan to the
  // blocking pool. Its error, if any, is carried through the conversion below.
  auto listed = co_await cmd::list_agents(*app.context.runtime, std::move(cwd));
  co_return to_browser(std::move(listed));
}

Task<Result<Json>> list_codex_agents_method(const WsParams&, WebAppState& app) {
  auto work = [] { return to_browser(agent_infos_json(list_codex_agents())); };
  co_return co_await browser_blocking(app, std::move(work));
}

// Each row ties a command name to its desktop handler and its browser handler, in that order. The
// record named in a row is the one both handlers read, and for the templates the same verb or
// Codex flag has to appear in each place: nothing in the types stops a row from pairing a delete
// with a read.
constexpr CommandSpec kCommands[] = {
    task_command<SkillsCwdArgs>("list_standalone_skills", list_standalone_skills_cmd, list_standalone_skills_method),
    task_command<SkillsCwdArgs>("list_project_commands", list_project_commands_cmd, list_project_commands_method),
    task_command<SkillFileArgs<PathVerb::SkillContent>>("get_skill_content", path_cmd<PathVerb::SkillContent>, path_method<PathVerb::SkillContent>),
    task_command<CreateSkillArgs>("create_skill", create_skill_cmd<false>, create_skill_method<false>),
    task_command<WriteTextFileArgs>("update_skill", update_skill_cmd, update_skill_method),
    task_command<SkillFileArgs<PathVerb::DeleteSkill>>("delete_skill", path_cmd<PathVerb::DeleteSkill>, path_method<PathVerb::DeleteSkill>),
    task_command<SkillsCwdArgs>("list_codex_skills", list_codex_skills_cmd, list_codex_skills_method),
    task_command<CreateSkillArgs>("create_codex_skill", create_skill_cmd<true>, create_skill_method<true>),
    task_command<SkillFileArgs<PathVerb::DeleteCodexSkill>>("delete_codex_skill", path_cmd<PathVerb::DeleteCodexSkill>, path_method<PathVerb::DeleteCodexSkill>),
    task_command<ToggleCodexSkillArgs>("toggle_codex_skill", toggle_codex_skill_cmd, toggle_codex_skill_method),
    task_command<SkillsCwdArgs>("list_agents", list_agents_cmd, list_agents_method),
    task_command("list_codex_agents", list_codex_agents_cmd, list_codex_agents_method),
    task_command<AgentFileArgs>("read_agent_file", agent_cmd<AgentVerb::Read>, agent_method<AgentVerb::Read>),
    task_command<AgentFileContentArgs>("create_agent_file", agent_cmd<AgentVerb::Create>, agent_method<AgentVerb::Create>),
    task_command<AgentFileContentArgs>("update_agent_file", agent_cmd<AgentVerb::Update>, agent_method<AgentVerb::Update>),
    task_command<AgentFileArgs>("delete_agent_file", agent_cmd<AgentVerb::Delete>, agent_method<AgentVerb::Delete>),
};

}  // namespace

namespace cmd {

// The installed plugins are fetched first because the scan takes them as input and, running as
// plain blocking work, can't await them itself. Both values are moved into the closure, so it
// doesn't rely on this coroutine's locals.
Task<Result<OJson>> list_agents(Runtime& rt, std::string cwd) {
  auto installed = co_await list_installed_plugins();
  auto work = [cwd = std::move(cwd), installed = std::move(installed)]() -> Result<OJson> {
    return agent_infos_json(list_claude_agents(cwd, installed));
  };
  co_return co_await blocking_method_task<Result<OJson>>(rt, kBlockingFailure, std::move(work));
}

}  // namespace cmd

// The span points into a table with static storage, so callers may keep it for the life of the
// program.
std::span<const CommandSpec> skills_commands() { return kCommands; }

}  // namespace qd
