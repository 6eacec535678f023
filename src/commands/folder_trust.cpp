/*
 * Records the user's yes or no about the agent configuration in a run's folder, and words the two
 * replies for a start that still lacks that answer. The window's handler and the browser's decode
 * the same arguments and meet in `cmd::answer_folder_trust`, which loads the run, turns remote
 * ones away and writes the answer on the blocking pool.
 */
#include "commands/folder_trust.hpp"

#include "agent/session/session_launch.hpp"
#include "commands/app_state.hpp"
#include "commands/blocking_calls.hpp"
#include "commands/command_table.hpp"
#include "storage/runs.hpp"
#include "util/log.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::folder_trust";

}  // namespace

Json folder_trust_reply(const FolderTrustCheck& check) { return Json{{"folderTrust", folder_trust_json(check)}}; }

std::string folder_trust_needed_error(const FolderTrustCheck& check) {
  // Any agent but "codex" is titled "Claude"; the CLI to run is named by the raw agent string.
  return fmt::format(
      "The folder {} has its own {} configuration, which runs only in a folder you trusted: answer in the chat "
      "(\"Trust this folder\", or \"Start without it\"), or run the {} CLI there once and accept its trust question",
      check.folder, check.agent == "codex" ? "Codex" : "Claude", check.agent);
}

namespace cmd {

Task<Status> answer_folder_trust(Runtime& rt, AnswerFolderTrustArgs args) {
  // Folder and agent come from the stored run; the caller supplies only its id and the answer.
  auto meta = co_await load_run(rt, args.run_id);
  if (!meta) co_return errf("Run {} not found", args.run_id);
  // Checked before the job, which would otherwise record the host's path in this machine's trust
  // records.
  if (meta->remote_host_name || meta->remote_host_snapshot)
    co_return Err{"A remote run's folder is on its host: its trust is answered there, by the CLI"};
  LOG_DEBUG(kLog, "[folder_trust] answer for run_id={}: trust={}", args.run_id, args.trust);
  // Captures `meta` and `args` by reference, so the job must be awaited here, while this
  // coroutine's frame keeps them alive.
  auto job = [&] {
    auto records = agent_trust_records();
    if (!records) return Status(records.err());
    return record_folder_trust(meta->agent, meta->cwd, args.trust, *records);
  };
  co_return co_await run_blocking(rt, std::move(job));
}

}  // namespace cmd

namespace {

Task<Result<OJson>> answer_folder_trust_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<AnswerFolderTrustArgs>(args);
  if (!a) co_return a.err();
  auto answered = co_await cmd::answer_folder_trust(state.runtime, std::move(*a));
  if (!answered) co_return answered.err();
  // Success carries no data: the window gets null.
  co_return OJson(nullptr);
}

// A signed-in browser is the user at a distance: it answers for a folder like the window does.
Task<Result<Json>> answer_folder_trust_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<AnswerFolderTrustArgs>(params);
  if (!a) co_return a.err();
  auto answered = co_await cmd::answer_folder_trust(*app.context.runtime, std::move(*a));
  co_return true_or_error(answered);
}

constexpr CommandSpec kFolderTrustCommands[] = {
    task_command<AnswerFolderTrustArgs>("answer_folder_trust", answer_folder_trust_command, answer_folder_trust_method),
};

}  // namespace

// The span views a static array, so it stays valid after the call.
std::span<const CommandSpec> folder_trust_commands() { return kFolderTrustCommands; }

}  // namespace qd
