#pragma once
// Agent definition files of the Claude tool (Markdown with a YAML front matter, the user's and the
// project's `.claude/agents`, and those enabled plugins bring) listed, read, created, replaced and
// deleted; and the Codex tool's agent roles (built in, configured, role files, plugin agents), listed
// read-only. Writes reach only a file directly inside the real `agents` folder of the chosen scope.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// What a front matter may say (`AgentFrontmatter`); every key optional.
struct AgentFrontmatter {
  std::optional<std::string> name, description, model;
  std::optional<std::vector<std::string>> tools, disallowed_tools, skills;
  std::optional<std::string> permission_mode, memory, isolation;
  std::optional<uint32_t> max_turns;
  std::optional<bool> background;
};
// The YAML between the markers, read strictly: all or nothing, with the reader's message on failure.
Result<AgentFrontmatter> parse_agent_frontmatter(std::string_view yaml);
// The YAML of a file's front matter: after a leading "---" (white space before it allowed) up to the
// first "\n---"; none without either.
std::optional<std::string_view> agent_frontmatter_yaml(std::string_view text);

// One listed agent (`AgentInfo`).
struct AgentInfo {
  std::string file_name;
  std::string name;
  std::string description;
  std::string source;
  std::string scope;
  AgentFrontmatter fields;
  bool readonly = false;
  std::optional<std::string> raw_content;
  std::optional<std::string> agent;
};
OJson agent_info_json(const AgentInfo& agent);
OJson agent_infos_json(const std::vector<AgentInfo>& agents);

// Every `.md` file of `folder` as an agent, in listing order; nothing for a missing folder.
std::vector<AgentInfo> scan_agents_dir(const std::filesystem::path& folder, const std::string& source,
                                       const std::string& scope, bool readonly);

// The name of an existing file: one trailing ".md" dropped; not empty, no "..", "/" or "\".
Result<std::string> validate_agent_file_name(std::string_view name);
// The names create accepts, and so the only ones update and delete accept: [a-z0-9][a-z0-9-]{0,63}.
Status validate_new_agent_name(std::string_view name);
// The agent's file in the `agents` folder of the scope; the folder must really lie inside the home or
// the project folder (no link leading out), and is created on request.
Result<std::filesystem::path> agent_file_path(const std::string& scope, const std::string& name,
                                              const std::string& cwd, bool create);

// The Claude tool's agents: user, project (when `cwd` is not empty) and those of the enabled plugins in
// `installed` (the tool's plugin list; an error there only leaves the plugin agents out).
std::vector<AgentInfo> list_claude_agents(const std::string& cwd, const Result<OJson>& installed);
std::vector<AgentInfo> discover_plugin_agents(const OJson& installed);
Result<std::string> read_agent_file(const std::string& scope, const std::string& file_name, const std::string& cwd);
Status create_agent_file(const std::string& scope, const std::string& file_name, const std::string& content,
                         const std::string& cwd);
Status update_agent_file(const std::string& scope, const std::string& file_name, const std::string& content,
                         const std::string& cwd);
Status delete_agent_file(const std::string& scope, const std::string& file_name, const std::string& cwd);

// The Codex tool's roles: built in, `[agents]` of `config.toml`, role files, agents of its plugins.
std::vector<AgentInfo> list_codex_agents();

}  // namespace qd
