#pragma once
// The command line of one agent process that answers exactly one message (one process per message):
// the Claude CLI in print mode, or the Codex-protocol CLI in its exec mode, resuming the run's thread.
#include <optional>
#include <string>
#include <vector>

#include "agent/launch/adapter.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// The program to start and its arguments.
struct AgentCommand {
  std::string program;
  std::vector<std::string> args;
};

// The text of the refusal of any agent but the two supported ones.
std::string unsupported_agent_error(std::string_view agent);
bool is_supported_agent(std::string_view agent);

// The command line for `prompt`. Every value is joined to its option (cli_args.hpp), and the prompt
// (after a Codex resume thread's id) comes last, after "--", so that no message, setting or stored id
// (one beginning with "-" included) is ever read as an option, nor taken as the value of a flag
// before it. Fails with "Unsupported agent: {}. Supported: claude, codex". Resolves the program
// (blocking, cached).
Result<AgentCommand> build_agent_command(std::string_view agent, const AdapterSettings& settings,
                                         const std::string& prompt, const std::optional<std::string>& resume_thread,
                                         const std::vector<std::string>& image_paths);

// The value of the first "--model=" among the options (never from the prompt after "--").
std::optional<std::string> model_argument(const std::vector<std::string>& args);

// The model a Codex exec command line runs on: its "--model" or "--config=model=" option, else the
// model of the profile it or the user's configuration (`user_config`, config.toml as JSON) selects,
// else the configuration's `model`. None when that cannot be told for sure: no model named anywhere,
// the user's configuration ignored or unreadable (`user_config` null), a profile chosen by
// "--config", or project layers (`project_config`) that choose a model or profile of their own (Codex
// reads them for trusted projects only).
std::optional<std::string> codex_exec_model(const std::vector<std::string>& args, const Json& user_config,
                                            const Json& project_config);

}  // namespace qd
