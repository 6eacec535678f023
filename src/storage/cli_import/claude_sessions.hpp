#pragma once
// The Claude CLI's own transcripts (`~/.claude/projects/<folder>/<session>.jsonl`): discovery, import as
// a run and the later sync of what the CLI appended. The stream-JSON translation, the event check and
// the prices live above this layer and are handed in as `ClaudeImportHooks`.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "storage/cli_import/import_common.hpp"
#include "util/time.hpp"

namespace qd {

class EventWriter;

// One pass's translator: `translate` turns one stream-JSON value into bus events and keeps the parser's
// memory between lines; `save` gives that memory as a value that `make_translator` takes back.
struct ClaudeTranslator {
  std::function<std::vector<BusEvent>(const Json&)> translate;
  std::function<Json()> save;
  // True when lines of `type` translate to nothing but a Raw event of the whole line, which is never
  // stored: the line then need not be translated, and the type is noted as translating it would.
  std::function<bool(std::string_view type)> note_untranslated;
};

struct ClaudeImportHooks {
  // A fresh translator without `saved`, else one that goes on from that memory; none when `saved` is
  // not a memory `save` wrote.
  std::function<std::optional<ClaudeTranslator>(const std::string& run_id, const Json* saved)> make_translator;
  // "category.field: message" for an event to drop, none to keep it.
  std::function<std::optional<std::string>(const BusEvent&)> validate;
  // Cost of one turn's usage; none when the model has no price.
  std::function<std::optional<double>(std::string_view model, uint64_t input, uint64_t output, uint64_t cache_read,
                                      uint64_t cache_write, uint64_t prompt_tokens, std::optional<SystemTime> at)>
      price;
};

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
bool is_user_prompt(const Json& value);

// Checks that the transcript lies inside the projects folder and is a ".jsonl" file; its canonical path.
Result<std::filesystem::path> validate_claude_transcript_path(const std::filesystem::path& path);

Result<ImportResult> import_claude_session(const std::string& session_id, const std::string& cwd,
                                           std::shared_ptr<EventWriter> writer, const ClaudeImportHooks& hooks);
Result<SyncResult> sync_claude_session(const std::string& run_id, std::shared_ptr<EventWriter> writer,
                                       const ClaudeImportHooks& hooks);

}  // namespace qd
