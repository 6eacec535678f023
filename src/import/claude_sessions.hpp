#pragma once
// The Claude CLI's own transcripts (`~/.claude/projects/<folder>/<session>.jsonl`): discovery, import as
// a run and the later sync of what the CLI appended, through the stream-JSON translator, the event check
// and the prices.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "import/import_common.hpp"
#include "storage/bus_event.hpp"
#include "util/time.hpp"

namespace qd {

class EventWriter;

// ~/.claude/projects; none without a home folder.
std::optional<std::filesystem::path> claude_projects_dir();
// False for command output, slash-command lines and finished task notifications.
bool is_real_user_prompt(std::string_view text);

// What the raw bytes of a transcript line say, as discovery counts and sorts lines: a "type" of "user"
// or "assistant" written anywhere (a message), a "type" of "progress" or "system" or none written at
// all (a line that may carry an "init"), and a subagent's "parentToolUseID" or "parent_tool_use_id".
struct TranscriptLineMarks {
  bool message = false;
  bool maybe_init = false;
  bool subagent = false;
};
TranscriptLineMarks mark_transcript_line(std::string_view line);

// Sessions of the Claude CLI for `cwd` (empty or "/" for all); `agent` "codex" is the Codex side.
Result<CliSessionDiscovery> discover_sessions(std::string_view agent, std::string_view cwd);
std::optional<CliSessionSummary> scan_claude_session_file(const SessionFileCandidate& file, std::string_view cwd,
                                                          const ImportedSessionIndex& index);

// A transcript line rewritten into the stream-JSON shape; none for lines that are no conversation.
std::optional<Json> rewrite_transcript_line(const Json& line);

// What a user line that is a prompt shows: its text, and the files sent with it.
struct UserPrompt {
  std::string text;
  std::vector<bus::AttachmentMeta> attachments;
};
// The prompt of a (rewritten) user line: a text, or a list of blocks that carries files (images,
// documents, or the note on where this program saved the files it sent), whose text blocks make its text
// (the note left out) and whose files its attachments. None for lines that are no prompt: meta lines,
// command lines and their output, finished task notifications, tool results, a list of text alone
// (the CLI's "[Request interrupted by user]").
std::optional<UserPrompt> claude_user_prompt(const Json& value);
bool is_user_prompt(const Json& value);

// Checks that the transcript lies inside the projects folder and is a ".jsonl" file; its canonical path.
Result<std::filesystem::path> validate_claude_transcript_path(const std::filesystem::path& path);

Result<ImportResult> import_claude_session(const std::string& session_id, const std::string& cwd,
                                           std::shared_ptr<EventWriter> writer);
Result<SyncResult> sync_claude_session(const std::string& run_id, std::shared_ptr<EventWriter> writer);

}  // namespace qd
