// Importing a Claude transcript as a run and syncing what the CLI appended later: the translation of
// its lines into stored events, the turn usage, and the resume memory kept beside the run. Discovery
// reads transcripts in claude_discovery.cpp.
#include "import/claude_sessions.hpp"
#include "import/claude_sessions_detail.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_map>

#include <dirent.h>
#include <fcntl.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/claude/claude_protocol.hpp"
#include "agent/claude/claude_state.hpp"
#include "agent/session/bus_event_validation.hpp"
#include "import/codex_sessions.hpp"
#include "pricing/prices.hpp"
#include "storage/dirs.hpp"
#include "storage/events.hpp"
#include "storage/run_index.hpp"
#include "storage/workspace/memory_files.hpp"
#include "util/file_extension.hpp"
#include "util/fs.hpp"
#include "util/json_simd.hpp"
#include "util/log.hpp"
#include "util/parallel.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "storage::cli_sessions";

using Clock = std::chrono::steady_clock;

}  // namespace

namespace claude_sessions_detail {

// Parses one line as read from a transcript; none for blank lines, lines that are not JSON, and lines
// that are not valid UTF-8 (those are logged: one bad byte costs its line, never the transcript).
std::optional<Json> parse_transcript_line(std::string_view line, const fs::path& file) {
  if (trim(line).empty()) return std::nullopt;
  if (!is_valid_utf8(line)) {
    LOG_WARN(kLog, "[cli_sessions] skipped a line with invalid UTF-8 in {}", lossy_utf8(file.string()));
    return std::nullopt;
  }
  auto parsed = simd::parse_json(line);  // the same value as parse_json gives, sooner
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace claude_sessions_detail

namespace {

using claude_sessions_detail::contains;
using claude_sessions_detail::text_at;
using claude_sessions_detail::parse_transcript_line;

std::string line_key_of(std::string_view raw, const Json& line, uint64_t offset) {
  if (const std::string* uuid = text_at(line, "uuid")) return *uuid;
  const std::string* ts = text_at(line, "timestamp");
  const std::string* type = text_at(line, "type");
  return fmt::format("v1:{}:{}:{}", ts ? *ts : std::to_string(offset), type ? *type : "unknown",
                     short_hash(trim(raw)));
}

// What an import takes from all lines for the run's record: first and last time, the first real prompt,
// an error result, and the model of an "init" record.
struct PreScan {
  std::optional<std::string> first_ts;
  std::optional<std::string> last_ts;
  bool failed = false;
  std::string prompt;
  bool prompt_found = false;
  std::optional<std::string> model;
  // The model of the first reply: a transcript holds no "init" record of the CLI's start (that goes to
  // its output only), and its replies name the model that wrote them.
  std::optional<std::string> reply_model;
};

template <class View>
void note_pre_scan(const View& line, PreScan& out) {
  if (!line.is_object()) return;
  if (auto ts = simd::view_text(line, "timestamp")) {
    if (!out.first_ts) out.first_ts = std::string(*ts);
    out.last_ts = std::string(*ts);
  }
  std::string_view type = simd::view_text(line, "type").value_or("");
  if (type == "result") {
    auto sub = simd::view_text(line, "subtype");
    if (sub && sub->starts_with("error")) out.failed = true;
  } else if (type == "user" && !out.prompt_found) {
    auto message = line.member("message");
    auto content = message ? claude_sessions_detail::content_text(*message) : simd::view_text(line, "content");
    if (content && is_real_user_prompt(*content) && !without_attachment_note(*content).empty()) {
      out.prompt = truncate_preview(without_attachment_note(*content));
      out.prompt_found = true;
    }
  } else if (!out.model && type == "system" && simd::view_text(line, "subtype") == "init") {
    if (auto model = simd::view_text(line, "model")) out.model = std::string(*model);
  } else if (!out.model && type == "progress") {
    auto data = line.member("data");
    if (data && simd::view_text(*data, "type") == "init")
      if (auto model = simd::view_text(*data, "model")) out.model = std::string(*model);
  } else if (!out.reply_model && type == "assistant") {
    auto message = line.member("message");
    auto model = message ? simd::view_text(*message, "model") : std::nullopt;
    // The CLI's own notes ("<synthetic>") come from no model.
    if (model && !model->empty() && !model->starts_with('<')) out.reply_model = std::string(*model);
  }
}

// The state of one normalising pass over one transcript.
struct ClaudePass {
  std::string run_id;
  // The translator's memory between lines, kept with the resume memory so a sync goes on from it.
  ClaudeProtocolState parser;
  std::shared_ptr<EventWriter> writer;
  uint32_t turn = 0;
  bool turn_has_cli_usage = false;
  std::optional<Json> last_usage;
  std::optional<std::string> last_usage_time;
  std::optional<std::string> last_model;
  // The model of the first reply this pass read (the CLI's own notes, "<synthetic>", come from none):
  // what a run imported before its record named one learns at a sync.
  std::optional<std::string> reply_model;
  bool after_command_line = false;
  std::map<uint64_t, StoredTurnUsage> known_usage_turns;
  // Set when the usage synthesised last is the remainder of a turn stored before (see synthesize_turn_usage).
  std::optional<std::string> usage_update_key;
  std::map<std::string, uint64_t> skipped_subtypes;
  uint64_t events_imported = 0;
  uint64_t events_skipped = 0;
  uint64_t events_logged = 0;
  bool usage_incomplete = false;
  // `usage_incomplete` as reading the lines alone decides it, without the usage stored before: what a
  // sync that reads the transcript up to its watermark starts from.
  bool lines_usage_incomplete = false;
  // An import's reading of the lines for its run record; none for a sync.
  PreScan* scan = nullptr;
  // What the run's log held when a sync began, and whether the current turn's prompt was among it: the
  // run's own live session then recorded the turn, and the pass stores none of it.
  LoggedEvents logged;
  bool turn_logged = false;
  // The events of the run this program ran on the session, and whether the current turn is one of its
  // turns: that run counts the turn's usage, so the import stores the turn without it.
  LoggedEvents own_run;
  bool turn_own = false;

  StoreCounters counters() { return {&skipped_subtypes, &events_imported, &events_skipped, &events_logged}; }
};

ClaudePass make_pass(const std::string& run_id, std::shared_ptr<EventWriter> writer) {
  ClaudePass pass;
  pass.run_id = run_id;
  pass.writer = std::move(writer);
  return pass;
}

void clear_turn_usage(ClaudePass& s) {
  s.last_usage.reset();
  s.last_usage_time.reset();
  s.turn_has_cli_usage = false;
  s.last_model.reset();
}

std::optional<uint64_t> unsigned_member(const Json& obj, std::string_view key) {
  const Json* v = json_member(obj, key);
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  return v->get<uint64_t>();
}

std::optional<BusEvent> synthesize_turn_usage(ClaudePass& s) {
  s.usage_update_key.reset();
  if (s.turn_has_cli_usage || s.turn_logged || s.turn_own) return std::nullopt;
  auto known = s.known_usage_turns.find(s.turn);
  if (known != s.known_usage_turns.end() && !s.last_usage) {
    LOG_DEBUG(kLog, "[cli_sessions] usage skip (known): turn={}", s.turn);
    return std::nullopt;
  }
  if (!s.last_usage) {
    s.usage_incomplete = true;
    LOG_DEBUG(kLog, "[cli_sessions] usage incomplete: turn={}", s.turn);
    return std::nullopt;
  }
  bus::UsageUpdate u;
  u.run_id = s.run_id;
  uint64_t prompt_tokens = 0;
  if (s.last_usage->is_object()) {
    u.input_tokens = unsigned_member(*s.last_usage, "input_tokens").value_or(0);
    u.output_tokens = unsigned_member(*s.last_usage, "output_tokens").value_or(0);
    u.cache_read_tokens = unsigned_member(*s.last_usage, "cache_read_input_tokens");
    u.cache_write_tokens = unsigned_member(*s.last_usage, "cache_creation_input_tokens");
    prompt_tokens = u.input_tokens + u.cache_read_tokens.value_or(0) + u.cache_write_tokens.value_or(0);
  }
  std::optional<SystemTime> at;
  if (s.last_usage_time) at = parse_rfc3339(*s.last_usage_time);
  PriceContext price;
  price.prompt_tokens = prompt_tokens;
  price.timestamp = at;
  std::optional<double> cost = estimate_cost_usd(s.last_model.value_or("unknown"), u.input_tokens, u.output_tokens,
                                                 u.cache_read_tokens.value_or(0), u.cache_write_tokens.value_or(0), price);
  if (known != s.known_usage_turns.end()) {
    // The CLI went on with a turn whose usage was stored before: store what it adds, so the run's
    // per-turn sums come to the turn's usage now. Usage that shrank cannot be taken back and stays.
    const StoredTurnUsage& old = known->second;
    uint64_t cr = u.cache_read_tokens.value_or(0), cw = u.cache_write_tokens.value_or(0);
    bool grew = u.input_tokens >= old.input && u.output_tokens >= old.output && cr >= old.cache_read &&
                cw >= old.cache_write;
    bool same = u.input_tokens == old.input && u.output_tokens == old.output && cr == old.cache_read &&
                cw == old.cache_write;
    if (same || !grew) {
      LOG_DEBUG(kLog, "[cli_sessions] usage skip (known): turn={}", s.turn);
      return std::nullopt;
    }
    std::string totals = fmt::format("{}:{}:{}:{}", u.input_tokens, u.output_tokens, cr, cw);
    s.usage_update_key = fmt::format("v1:usage-update:{}:{}", s.turn, short_hash(totals));
    u.input_tokens -= old.input;
    u.output_tokens -= old.output;
    if (u.cache_read_tokens) u.cache_read_tokens = cr - old.cache_read;
    if (u.cache_write_tokens) u.cache_write_tokens = cw - old.cache_write;
    if (cost) cost = std::max(0.0, *cost - old.cost);
    StoredTurnUsage now{old.input + u.input_tokens, old.output + u.output_tokens, cr, cw, old.cost + cost.value_or(0)};
    known->second = now;
  } else {
    // What the run's log holds for this turn from now on, for the pass that goes on with it.
    s.known_usage_turns[s.turn] = {u.input_tokens, u.output_tokens, u.cache_read_tokens.value_or(0),
                                   u.cache_write_tokens.value_or(0), cost.value_or(0)};
  }
  LOG_DEBUG(kLog, "[cli_sessions] usage synthesized: turn={}, cost={:.6f}", s.turn, cost.value_or(0));
  u.total_cost_usd = cost.value_or(0);
  u.cost_available = cost.has_value();
  u.turn_index = s.turn;
  return BusEvent(std::move(u));
}

// Stores a turn's usage under its own key when it is the remainder of a stored turn, else as part of
// the line (or the finalising step) that closed the turn.
Status store_usage(ClaudePass& s, BusEvent usage, const std::string& line_key, std::string_view ts,
                   ImportIndexWriter& index, const std::unordered_set<std::string>* existing_keys) {
  std::vector<BusEvent> events{std::move(usage)};
  return store_line_events(*s.writer, s.run_id, events, s.usage_update_key.value_or(line_key), ts, index,
                           existing_keys, s.counters(), std::nullopt);
}

const Json& message_of(const Json& v) {
  auto it = v.find("message");
  return it != v.end() ? *it : v;
}

constexpr std::string_view kSavedFilesNote = "\n\n[Attached files saved at:\n";

// The name the user gave a file this program saved as "{millis}-{6 characters}-{name}".
std::string sent_file_name(std::string_view saved) {
  std::string_view name = saved.substr(saved.rfind('/') + 1);
  size_t dash = name.find('-');
  if (dash != std::string_view::npos && dash > 0 &&
      std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dash), [](char c) { return c >= '0' && c <= '9'; }) &&
      name.size() > dash + 8 && name[dash + 7] == '-')
    return std::string(name.substr(dash + 8));
  return std::string(name);
}

// Whether `path` names a file in a run's attachments folder, where this program saves what it sends.
bool is_saved_attachment(const std::string& path) {
  const fs::path p = fs::path(path).lexically_normal();
  if (!p.is_absolute() || p.parent_path().filename() != "attachments") return false;
  return p.parent_path().parent_path().parent_path() == runs_dir().lexically_normal();
}

// The media type of a saved file, by its extension: the types this program sends inline; empty for others.
std::string media_type_of(std::string_view name) {
  std::string ext(file_extension(name));
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "pdf") return "application/pdf";
  return {};
}

// A prompt kept as a list of blocks with files (see claude_user_prompt). The files this program saved are
// named by its note, with their sizes on disk; files the CLI alone holds (an image pasted in a terminal)
// by their kind, with the size of their bytes.
std::optional<UserPrompt> prompt_with_files(const Json& message) {
  auto content = message.find("content");
  if (content == message.end() || !content->is_array()) return std::nullopt;
  UserPrompt prompt;
  std::vector<const Json*> inline_files;
  bool any_text = false;
  for (const auto& block : *content) {
    const std::string* type = text_at(block, "type");
    if (!type) continue;
    if (*type == "tool_result") return std::nullopt;
    if (*type == "image" || *type == "document") inline_files.push_back(&block);
    if (*type != "text") continue;
    if (const std::string* text = text_at(block, "text")) {
      if (any_text) prompt.text += '\n';
      prompt.text += *text;
      any_text = true;
    }
  }
  size_t note = prompt.text.find(kSavedFilesNote);
  if (inline_files.empty() && note == std::string::npos) return std::nullopt;
  if (note != std::string::npos) {
    std::string_view list = std::string_view(prompt.text).substr(note + kSavedFilesNote.size());
    for (size_t at = 0; list.substr(at).starts_with("- ");) {
      size_t end = list.find('\n', at);
      std::string path(list.substr(at + 2, end == std::string_view::npos ? std::string_view::npos : end - at - 2));
      std::string name = sent_file_name(path);
      bus::AttachmentMeta file{.name = name, .mime_type = media_type_of(name)};
      // Only a file this program saved is named by its place: the page shows it from there.
      if (is_saved_attachment(path)) {
        std::error_code ec;
        auto size = fs::file_size(path, ec);
        file.size = ec ? 0 : size;
        file.path = path;
      }
      prompt.attachments.push_back(std::move(file));
      if (end == std::string_view::npos) break;
      at = end + 1;
    }
    prompt.text = std::string(without_attachment_note(prompt.text));
  }
  if (prompt.attachments.empty()) {
    for (const Json* block : inline_files) {
      std::string media_type, data;
      if (auto source = block->find("source"); source != block->end() && source->is_object()) {
        media_type = json_string_or(*source, "media_type", "");
        data = json_string_or(*source, "data", "");
      }
      const bool image = json_string_or(*block, "type", "") == "image";
      std::string name = image ? "image" : "document";
      if (auto slash = media_type.find('/'); slash != std::string::npos) name += "." + media_type.substr(slash + 1);
      prompt.attachments.push_back(
          bus::AttachmentMeta{.name = std::move(name), .mime_type = std::move(media_type), .size = data.size() / 4 * 3});
    }
  }
  return prompt;
}

// The parser's events of one rewritten line, those failing the check dropped.
std::vector<BusEvent> translate_line(ClaudePass& s, const Json& rewritten, std::string_view dropped_log) {
  std::vector<BusEvent> out;
  for (auto& ev : parse_claude_event(s.run_id, rewritten, s.parser)) {
    if (std::holds_alternative<bus::UsageUpdate>(ev)) s.turn_has_cli_usage = true;
    if (auto warning = validate_bus_event(ev)) {
      LOG_DEBUG(kLog, "[cli_sessions] invalid event dropped{}: {}.{}: {}", dropped_log, warning->category,
                warning->field, warning->message);
      continue;
    }
    out.push_back(std::move(ev));
  }
  return out;
}

void note_assistant_usage(ClaudePass& s, const Json& rewritten, const std::string& ts) {
  auto msg = rewritten.find("message");
  if (msg == rewritten.end() || !msg->is_object()) return;
  if (auto usage = msg->find("usage"); usage != msg->end()) {
    s.last_usage = *usage;
    s.last_usage_time = ts.empty() ? std::nullopt : std::optional<std::string>(ts);
  }
  if (const std::string* model = json_string_member(*msg, "model")) {
    s.last_model = *model;
    if (!s.reply_model && !model->empty() && !model->starts_with('<')) s.reply_model = *model;
  }
}

bool is_command_line(const Json& rewritten) {
  const Json& msg = message_of(rewritten);
  const std::string* content = text_at(msg, "content");
  return content && contains(*content, "<command-name>");
}

Status normalize_claude_line(ClaudePass& s, std::string_view raw, const Json& line, uint64_t offset,
                             ImportIndexWriter& index, const std::unordered_set<std::string>* existing_keys) {
  std::string line_key = line_key_of(raw, line, offset);
  auto rewritten = rewrite_transcript_line(line);
  if (!rewritten) {
    LOG_TRACE(kLog, "[cli_sessions] normalize: skipped (queue-op/file-history)");
    return {};
  }
  std::string ts;
  if (const std::string* t = text_at(line, "timestamp")) {
    ts = *t;
  } else if (const std::string* t2 = text_at(*rewritten, "timestamp")) {
    ts = *t2;
  }
  std::vector<BusEvent> events;
  std::string type = json_string_or(*rewritten, "type", "");
  if (type == "assistant") note_assistant_usage(s, *rewritten, ts);
  if (type == "user") {
    s.after_command_line = false;
    auto prompt = claude_user_prompt(*rewritten);
    auto uuid = json_opt_string(*rewritten, "uuid");
    const bool logged = uuid && s.logged.holds_user_message(*uuid);
    // A message the live session logged begins the turn it recorded, whatever the CLI kept of it.
    if (prompt || logged) {
      if (s.turn > 0 && !s.turn_has_cli_usage && !s.last_usage) s.lines_usage_incomplete = true;
      if (s.turn > 0) {
        if (auto usage = synthesize_turn_usage(s)) {
          if (s.usage_update_key) {
            if (auto st = store_usage(s, std::move(*usage), line_key, ts, index, existing_keys); !st) return st;
          } else {
            events.push_back(std::move(*usage));
          }
        }
      }
      ++s.turn;
      clear_turn_usage(s);
      s.turn_logged = logged;
      s.turn_own = uuid && s.own_run.holds_user_message(*uuid);
      if (prompt) {
        bus::UserMessage um;
        um.run_id = s.run_id;
        um.text = std::move(prompt->text);
        um.attachments = std::move(prompt->attachments);
        um.uuid = uuid;
        events.push_back(std::move(um));
      }
      if (prompt && logged) {
        // The prompt is in the log without an index line: the live session recorded the turn, unless a
        // pass stored the prompt and stopped before its line (it is then adopted, and the turn goes on).
        // The rest of the line is stored below; it shares no event type with these two, so every event
        // keeps its key.
        const uint64_t before = s.events_logged;
        if (auto st = store_line_events(*s.writer, s.run_id, events, line_key, ts, index, existing_keys, s.counters(),
                                        std::nullopt, {}, &s.logged);
            !st)
          return st;
        events.clear();
        s.turn_logged = s.events_logged > before;
        if (s.turn_logged) LOG_DEBUG(kLog, "[cli_sessions] turn {} was recorded live: not stored again", s.turn);
      }
    } else if (is_command_line(*rewritten)) {
      s.after_command_line = true;
    }
  }
  // The translator reads every line, stored or not, so that it goes on from the same state.
  auto translated = translate_line(s, *rewritten, "");
  if (!s.turn_logged)
    for (auto& ev : translated)
      if (!s.turn_own || !std::holds_alternative<bus::UsageUpdate>(ev)) events.push_back(std::move(ev));
  auto filter = [&s](const BusEvent& ev) -> std::optional<std::string> {
    const auto* out = std::get_if<bus::CommandOutput>(&ev);
    if (!out) return std::nullopt;
    if (s.after_command_line || contains(out->content, "## Context Usage") || contains(out->content, "## Session Cost"))
      return std::string("command_output_filtered");
    return std::nullopt;
  };
  return store_line_events(*s.writer, s.run_id, events, line_key, ts, index, existing_keys, s.counters(), std::nullopt,
                           filter, &s.logged);
}

Status finalize_import(ClaudePass& s, const std::string& last_ts, ImportIndexWriter& index,
                       const std::unordered_set<std::string>* existing_keys) {
  if (s.turn == 0) return {};
  auto usage = synthesize_turn_usage(s);
  if (!usage) return {};
  return store_usage(s, std::move(*usage), fmt::format("v1:finalize:{}", s.turn), last_ts, index, existing_keys);
}

// Lines nested deeper than this take the reader that builds a value (which refuses some of them).
constexpr size_t kFastPathDepth = 256;

// False for a line whose reading stores nothing and changes nothing but counts: no type (or one the
// import passes over), or a type the translator turns only into a Raw event, which is counted as skipped.
bool needs_translation(ClaudePass& s, const simd::ElementView& line) {
  if (!line.is_object()) return false;
  auto type = simd::view_text(line, "type");
  if (!type || type->empty() || *type == "queue-operation" || *type == "file-history-snapshot") return false;
  if (*type == "progress" || !note_untranslated_claude_type(*type, s.parser)) return true;
  ++s.events_skipped;
  ++s.skipped_subtypes["raw"];
  return false;
}

// Normalises the transcript's complete lines from byte `from` on, then the last turn's usage; returns
// where the complete lines end. Keys in `existing_keys` are not stored again.
Result<uint64_t> normalize_transcript(ClaudePass& s, const fs::path& path, uint64_t from,
                                      const std::unordered_set<std::string>* existing_keys) {
  ImportIndexWriter index;
  if (auto opened = index.open(s.run_id, existing_keys != nullptr); !opened) return opened.err();
  std::string last_ts;
  Status failure;
  // Most lines of a transcript are the CLI's bookkeeping, which stores nothing: they are read through
  // simdjson only, and a value is built for the lines that are translated. Lines nested deep, and the
  // rare texts simdjson does not read exactly, take the reader that gives the value.
  simdjson::dom::parser parser = simd::make_parser(kFastPathDepth);
  auto read = read_complete_lines(path, from, [&](std::string_view raw, uint64_t offset) {
    if (auto element = simd::parse_unpadded(parser, raw)) {
      simd::ElementView view(*element);
      if (s.scan) note_pre_scan(view, *s.scan);
      if (auto ts = simd::view_text(view, "timestamp")) last_ts = *ts;
      if (!needs_translation(s, view)) return true;
      failure = normalize_claude_line(s, raw, simd::to_json(*element), offset, index, existing_keys);
      return failure.ok();
    }
    auto line = parse_transcript_line(raw, path);
    if (!line) return true;
    if (s.scan) note_pre_scan(simd::ValueView(*line), *s.scan);
    if (const std::string* ts = text_at(*line, "timestamp")) last_ts = *ts;
    failure = normalize_claude_line(s, raw, *line, offset, index, existing_keys);
    return failure.ok();
  });
  if (!read) return read.err();
  if (!failure) return failure.err();
  if (auto fin = finalize_import(s, last_ts, index, existing_keys); !fin) return fin.err();
  if (auto flushed = index.flush(); !flushed) return flushed.err();
  return *read;
}

void warm_up_claude_line(ClaudePass& s, const Json& line) {
  auto rewritten = rewrite_transcript_line(line);
  if (!rewritten) return;
  std::string type = json_string_or(*rewritten, "type", "");
  if (type == "assistant") {
    std::string ts = json_string_or(line, "timestamp", "");
    note_assistant_usage(s, *rewritten, ts);
  } else if (type == "user") {
    s.after_command_line = false;
    // The lines before the watermark were all read: no event of theirs waits for its index line.
    auto uuid = json_opt_string(*rewritten, "uuid");
    const bool logged = uuid && s.logged.holds_user_message(*uuid);
    if (is_user_prompt(*rewritten) || logged) {
      if (s.turn > 0 && !s.turn_has_cli_usage && !s.last_usage) s.usage_incomplete = s.lines_usage_incomplete = true;
      ++s.turn;
      clear_turn_usage(s);
      s.turn_logged = logged;
      s.turn_own = uuid && s.own_run.holds_user_message(*uuid);
    } else if (is_command_line(*rewritten)) {
      s.after_command_line = true;
    }
  }
  (void)translate_line(s, *rewritten, " (v2)");
}

// ---- where a sync goes on ---------------------------------------------------------------------------
// A sync needs the pass's memory as reading every line before the watermark leaves it. The memory is
// kept beside the run at the end of each pass, with the watermark it belongs to and a hash of the bytes
// before it, so that a sync starts reading at the watermark; a memory that does not match (a pass that
// failed before its watermark was saved, a transcript rewritten) is not used, and the lines are read.
// With the memory go the ends of the run's import index and log and the usage the log held for the
// memory's turn: lines after the watermark can only repeat what was stored after that point (a pass that
// stored events and stopped before its memory was kept), so a sync reads the index and the log from
// there on, not whole.

constexpr uint64_t kResumeCheckBytes = 4096;

fs::path resume_state_path(std::string_view run_id) { return run_dir(run_id) / "cli-import-state.json"; }

// The hash of the transcript's bytes just before `offset`; none when they cannot be read.
std::optional<std::string> bytes_before_hash(const fs::path& path, uint64_t offset) {
  const uint64_t start = offset > kResumeCheckBytes ? offset - kResumeCheckBytes : 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes(static_cast<size_t>(offset - start), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != bytes.size()) return std::nullopt;
  return short_hash(bytes);
}

uint64_t size_or_zero(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Where the run's import index and log ended when a pass kept its memory, and the usage the log then
// held for the turn the pass ended in.
struct KeptLogEnds {
  uint64_t index_size = 0;
  uint64_t log_size = 0;
  std::optional<StoredTurnUsage> turn_usage;
};

Json usage_value(const StoredTurnUsage& u) {
  return Json{{"input", u.input},
              {"output", u.output},
              {"cache_read", u.cache_read},
              {"cache_write", u.cache_write},
              {"cost", u.cost}};
}

// False when `v` is not a usage `usage_value` wrote.
bool usage_from_value(const Json& v, StoredTurnUsage& u) {
  if (!v.is_object()) return false;
  for (const char* key : {"input", "output", "cache_read", "cache_write"})
    if (!v.contains(key) || !v[key].is_number_unsigned()) return false;
  if (!v.contains("cost") || !v["cost"].is_number()) return false;
  u = {v["input"].get<uint64_t>(), v["output"].get<uint64_t>(), v["cache_read"].get<uint64_t>(),
       v["cache_write"].get<uint64_t>(), v["cost"].get<double>()};
  return true;
}

// Saves the pass's memory at `offset`, once its index lines are flushed; a failure is logged, and the
// next sync reads the lines.
void save_resume_state(const ClaudePass& s, const fs::path& path, uint64_t offset) {
  auto before = bytes_before_hash(path, offset);
  const auto target = resume_state_path(s.run_id);
  if (!before) {
    std::error_code ec;
    fs::remove(target, ec);
    return;
  }
  auto turn_usage = s.known_usage_turns.find(s.turn);
  Json state{{"offset", offset},
             {"before", *before},
             {"index_size", size_or_zero(import_index_path(s.run_id))},
             {"log_size", size_or_zero(events_path(s.run_id))},
             {"turn_usage", turn_usage == s.known_usage_turns.end() ? Json(nullptr) : usage_value(turn_usage->second)},
             {"turn", s.turn},
             {"turn_has_cli_usage", s.turn_has_cli_usage},
             {"last_usage", s.last_usage ? *s.last_usage : Json(nullptr)},
             {"last_usage_time", s.last_usage_time ? Json(*s.last_usage_time) : Json(nullptr)},
             {"last_model", s.last_model ? Json(*s.last_model) : Json(nullptr)},
             {"after_command_line", s.after_command_line},
             {"turn_logged", s.turn_logged},
             {"turn_own", s.turn_own},
             {"usage_incomplete", s.lines_usage_incomplete},
             {"translator", claude_state_to_json(s.parser)}};
  AtomicWriteOptions options;
  options.mode = 0600;
  if (auto failure = write_file_replacing(target, unique_tmp_path(target), dump_compact(state), options)) {
    LOG_WARN(kLog, "[cli_sessions] could not keep the import state of run {}: {}", s.run_id, failure->text);
    std::error_code ec;
    fs::remove(target, ec);
  }
}

std::optional<std::string> optional_text_member(const Json& v, const char* key, bool& ok) {
  auto it = v.find(key);
  if (it == v.end() || !(it->is_null() || it->is_string())) ok = false;
  if (!ok || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

// Gives `s` the memory kept for `offset`; false (and `s` unchanged) when there is none that matches.
// `ends` gets the log ends kept with it, when there are any.
bool resume_at(ClaudePass& s, const fs::path& path, uint64_t offset, std::optional<KeptLogEnds>& ends) {
  auto text = read_file_no_follow(resume_state_path(s.run_id));
  if (!text) return false;
  auto state = parse_json(*text);
  if (!state || !state->is_object()) return false;
  const Json& v = *state;
  auto number = [&](const char* key) { return v.contains(key) && v[key].is_number_unsigned(); };
  auto flag = [&](const char* key) { return v.contains(key) && v[key].is_boolean(); };
  if (!number("offset") || v["offset"].get<uint64_t>() != offset || !number("turn") || !flag("turn_has_cli_usage") ||
      !flag("after_command_line") || !flag("usage_incomplete") || !v.contains("last_usage") ||
      !v.contains("translator") || !v.contains("before") || !v["before"].is_string())
    return false;
  bool ok = true;
  auto usage_time = optional_text_member(v, "last_usage_time", ok);
  auto model = optional_text_member(v, "last_model", ok);
  if (!ok || bytes_before_hash(path, offset) != v["before"].get<std::string>()) return false;
  auto parser = claude_state_from_json(v["translator"]);
  if (!parser) return false;
  s.parser = std::move(*parser);
  s.turn = v["turn"].get<uint32_t>();
  s.turn_has_cli_usage = v["turn_has_cli_usage"].get<bool>();
  if (!v["last_usage"].is_null()) s.last_usage = v["last_usage"];
  s.last_usage_time = std::move(usage_time);
  s.last_model = std::move(model);
  s.after_command_line = v["after_command_line"].get<bool>();
  // Kept only by passes that know of turns recorded live; before them no turn was.
  s.turn_logged = flag("turn_logged") && v["turn_logged"].get<bool>();
  s.turn_own = flag("turn_own") && v["turn_own"].get<bool>();
  s.usage_incomplete = s.lines_usage_incomplete = v["usage_incomplete"].get<bool>();
  ends.reset();
  if (number("index_size") && number("log_size") && v.contains("turn_usage")) {
    KeptLogEnds kept{v["index_size"].get<uint64_t>(), v["log_size"].get<uint64_t>(), std::nullopt};
    StoredTurnUsage u;
    if (v["turn_usage"].is_null() || usage_from_value(v["turn_usage"], u)) {
      if (!v["turn_usage"].is_null()) kept.turn_usage = u;
      ends = kept;
    }
  }
  return true;
}

// The keys a sync must not store again, the usage stored per turn and the events logged with an
// identity. From the kept log ends, what was stored after them and the kept turn's usage; without them,
// or when the index or the log is shorter than they say (rewritten since), both files read whole.
std::unordered_set<std::string> load_sync_dedup(ClaudePass& s, const std::optional<KeptLogEnds>& ends) {
  if (ends && ends->index_size <= size_or_zero(import_index_path(s.run_id)) &&
      ends->log_size <= size_or_zero(events_path(s.run_id))) {
    s.known_usage_turns = load_known_usage_turns(s.run_id, ends->log_size);
    s.logged = load_logged_events(s.run_id, ends->log_size, ends->index_size);
    if (ends->turn_usage) add_stored_usage(s.known_usage_turns[s.turn], *ends->turn_usage);
    auto keys = load_import_keys(s.run_id, ends->index_size);
    LOG_DEBUG(kLog, "[cli_sessions] sync: {} keys stored since the kept state", keys.size());
    return keys;
  }
  s.known_usage_turns = load_known_usage_turns(s.run_id);
  s.logged = load_logged_events(s.run_id);
  auto keys = load_import_keys(s.run_id);
  LOG_DEBUG(kLog, "[cli_sessions] sync: loaded {} existing keys for dedup", keys.size());
  return keys;
}

// Where a session's transcript is: the working folder's project folder first, else any project folder.
Result<fs::path> locate_transcript(const std::string& session_id, const std::string& cwd) {
  auto projects = claude_projects_dir();
  if (!projects) return Err{"cannot determine home dir"};
  std::string name = session_id + ".jsonl";
  std::error_code ec;
  fs::path direct = *projects / claude_project_dir_name(cwd) / name;
  struct stat st {};
  if (::stat(direct.c_str(), &st) == 0) return direct;
  std::optional<fs::path> found;
  for_each_dir_entry(*projects, [&](const DirEntry& e) {
    if (found) return;
    fs::path candidate = *projects / std::string(e.name) / name;
    if (::stat(candidate.c_str(), &st) == 0) found = candidate;
  });
  if (!found) return errf("CLI session file not found: {}", name);
  return *found;
}

void save_watermark_meta(RunMeta& meta, const ImportWatermark& w, bool usage_incomplete) {
  meta.cli_import_watermark = w;
  meta.cli_usage_incomplete = usage_incomplete ? std::optional<bool>(true) : std::nullopt;
}

Status update_claude_watermark(const std::string& run_id, const ImportWatermark& w, bool usage_incomplete,
                               const std::optional<std::string>& reply_model) {
  auto guard = RunMetaLock::lock(run_meta_lock(run_id));
  if (!guard) return errf("meta lock: {}", guard.error());
  auto meta = get_run(run_id);
  if (!meta) return errf("Run {} not found", run_id);
  save_watermark_meta(*meta, w, usage_incomplete);
  if (!meta->model && reply_model) meta->model = reply_model;
  return save_meta(*meta);
}

SyncResult sync_result_of(const ClaudePass& s, const ImportWatermark& w) {
  SyncResult r;
  r.new_events = s.events_imported;
  r.new_watermark = w;
  r.usage_incomplete = s.usage_incomplete;
  return r;
}

Result<SyncResult> reconcile_claude_session(const std::string& run_id, const fs::path& path,
                                            std::shared_ptr<EventWriter> writer) {
  auto t0 = Clock::now();
  LOG_DEBUG(kLog, "[cli_sessions] reconcile: run_id={}", run_id);
  auto keys = load_import_keys(run_id);
  LOG_DEBUG(kLog, "[cli_sessions] reconcile: loaded {} existing keys", keys.size());
  auto s = make_pass(run_id, std::move(writer));
  s.known_usage_turns = load_known_usage_turns(run_id);
  s.logged = load_logged_events(run_id);
  if (auto meta = get_run(run_id); meta && meta->session_id)
    s.own_run = load_own_run_events("claude", *meta->session_id, run_id);
  auto read = normalize_transcript(s, path, 0, &keys);
  if (!read) return read.err();
  uint64_t size = 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errf("stat: {}", os_error_text(errno));
  size = static_cast<uint64_t>(st.st_size);
  ImportWatermark w{*read, mtime_ns_of_path(path), size, std::nullopt};
  save_resume_state(s, path, *read);
  if (auto saved = update_claude_watermark(run_id, w, s.usage_incomplete, s.reply_model); !saved) return saved.err();
  LOG_DEBUG(kLog, "[cli_sessions] reconcile: done in {}, new_events={}", elapsed_text(t0), s.events_imported);
  return sync_result_of(s, w);
}


}  // namespace

std::optional<fs::path> claude_projects_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".claude" / "projects";
}

bool is_real_user_prompt(std::string_view text) {
  if (text.rfind("<local-command-stdout>", 0) == 0) return false;
  if (contains(text, "<command-name>")) return false;
  if (contains(text, "<task-notification>") && contains(text, "</task-notification>")) return false;
  return true;
}

std::optional<UserPrompt> claude_user_prompt(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  if (auto meta = value.find("isMeta"); meta != value.end() && meta->is_boolean() && meta->get<bool>())
    return std::nullopt;
  const Json& message = message_of(value);
  UserPrompt prompt;
  if (const std::string* text = text_at(message, "content")) {
    prompt.text = *text;
  } else if (auto with_files = prompt_with_files(message)) {
    prompt = std::move(*with_files);
  } else {
    return std::nullopt;
  }
  const std::string& text = prompt.text;
  if (text.rfind("<local-command-stdout>", 0) == 0 || contains(text, "<local-command-caveat>") ||
      contains(text, "<command-name>"))
    return std::nullopt;
  if (contains(text, "<task-notification>") && contains(text, "</task-notification>")) return std::nullopt;
  return prompt;
}

bool is_user_prompt(const Json& value) { return claude_user_prompt(value).has_value(); }

std::optional<Json> rewrite_transcript_line(const Json& line) {
  if (!line.is_object()) return std::nullopt;
  const std::string* type = text_at(line, "type");
  if (!type) return std::nullopt;
  if (*type == "queue-operation" || *type == "file-history-snapshot") return std::nullopt;
  if (*type == "user" || *type == "system" || *type == "result" || *type == "assistant") {
    Json out = line;
    for (auto [from, to] : {std::pair{"parentToolUseID", "parent_tool_use_id"}, std::pair{"sessionId", "session_id"},
                            std::pair{"toolUseResult", "tool_use_result"}}) {
      auto it = out.find(from);
      if (it == out.end()) continue;
      Json v = std::move(*it);
      out.erase(from);
      out[to] = std::move(v);
    }
    return out;
  }
  if (*type != "progress") return line;
  auto data_it = line.find("data");
  if (data_it == line.end()) return std::nullopt;
  const Json& data = *data_it;
  static constexpr std::pair<const char*, const char*> kDataKeys[] = {
      {"hookEvent", "hook_event"}, {"hookId", "hook_id"},     {"hookName", "hook_name"}, {"outcome", "outcome"},
      {"stdout", "stdout"},        {"stderr", "stderr"},       {"exitCode", "exit_code"}, {"command", "command"},
      {"output", "output"},        {"exitStatus", "exit_status"}};
  Json out = Json::object();
  out["type"] = "system";
  if (const std::string* sub = text_at(data, "type")) out["subtype"] = *sub;
  if (data.is_object()) {
    for (auto [from, to] : kDataKeys)
      if (auto it = data.find(from); it != data.end()) out[to] = *it;
    for (auto it = data.begin(); it != data.end(); ++it) {
      if (it.key() == "type") continue;
      bool tabled = std::any_of(std::begin(kDataKeys), std::end(kDataKeys),
                                [&](const auto& p) { return it.key() == p.first; });
      if (!tabled) out[it.key()] = it.value();
    }
  }
  for (auto [from, to] : {std::pair{"toolUseID", "hook_id"}, std::pair{"parentToolUseID", "parent_tool_use_id"},
                          std::pair{"sessionId", "session_id"}}) {
    if (out.contains(to)) continue;
    if (auto it = line.find(from); it != line.end()) out[to] = *it;
  }
  for (const char* key : {"uuid", "timestamp"})
    if (auto it = line.find(key); it != line.end()) out[key] = *it;
  return out;
}


Result<fs::path> validate_claude_transcript_path(const fs::path& path) {
  return validate_session_file(path, claude_projects_dir(), "~/.claude/projects/");
}

Result<ImportResult> import_claude_session(const std::string& session_id, const std::string& cwd,
                                           std::shared_ptr<EventWriter> writer) {
  LOG_DEBUG(kLog, "[cli_sessions] import: session_id={}, cwd={}", session_id, cwd);
  auto t0 = Clock::now();
  auto session_lock = lock_import_key(imported_index_key("claude", session_id, cwd));
  auto existing = rebuild_imported_index();
  if (auto it = existing.find(imported_index_key("claude", session_id, cwd)); it != existing.end())
    return errf("session already imported as run {}", it->second);
  auto located = locate_transcript(session_id, cwd);
  if (!located) return located.err();
  auto path = validate_claude_transcript_path(*located);
  if (!path) return path.err();
  if (path->stem().string() != session_id)
    return errf("file stem {} doesn't match session_id {}", lossy_utf8(path->stem().string()), session_id);
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return errf("stat: {}", os_error_text(errno));
  uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t mtime = mtime_ns_of_path(*path);

  RunMeta meta;
  meta.id = uuid_v4();
  if (auto made = ensure_dir(run_dir(meta.id)); !made) return errf("ensure_dir: {}", made.error());
  meta.cwd = cwd;
  meta.agent = "claude";
  meta.auth_mode = "cli";
  meta.session_id = session_id;
  meta.source = RunSource::CliImport;
  meta.cli_session_path = lossy_utf8(path->string());
  meta.execution_path = ExecutionPath::SessionActor;
  meta.conversation_ref = ConversationRef{ConversationRef::Kind::ClaudeSession, session_id};

  auto s = make_pass(meta.id, std::move(writer));
  s.own_run = load_own_run_events("claude", session_id);
  PreScan scan;
  s.scan = &scan;
  auto pass = normalize_transcript(s, *path, 0, nullptr);
  if (!pass) {
    LOG_ERROR(kLog, "[cli_sessions] import failed, cleaning up run_dir: {}", pass.error());
    remove_run_folder(meta.id);
    return pass.err();
  }
  meta.prompt = scan.prompt;
  meta.status = scan.failed ? RunStatus::Failed : RunStatus::Stopped;
  meta.started_at = scan.first_ts.value_or(now_rfc3339());
  meta.ended_at = scan.last_ts;
  meta.model = scan.model ? scan.model : scan.reply_model;
  save_resume_state(s, *path, *pass);
  // The watermark stops at the last complete line: a line the CLI is still writing is read by the next sync.
  save_watermark_meta(meta, ImportWatermark{*pass, mtime, size, std::nullopt}, s.usage_incomplete);
  if (auto saved = save_meta(meta); !saved) {
    remove_run_folder(meta.id);
    return saved.err();
  }
  LOG_DEBUG(kLog, "[cli_sessions] import: done in {}, events_imported={}, events_skipped={}, usage_incomplete={}",
            elapsed_text(t0), s.events_imported, s.events_skipped, s.usage_incomplete);
  invalidate_imported_index();
  // The new run is searchable at once, not when the listing's cache ages out.
  expire_run_index_cache();
  return ImportResult{meta.id, session_id, s.events_imported, s.events_skipped, s.usage_incomplete,
                      std::move(s.skipped_subtypes)};
}

Result<SyncResult> sync_claude_session(const std::string& run_id, std::shared_ptr<EventWriter> writer) {
  LOG_DEBUG(kLog, "[cli_sessions] sync: run_id={}", run_id);
  auto t0 = Clock::now();
  auto run_lock = lock_import_key(std::string("sync:") + run_id);
  auto meta = get_run(run_id);
  if (!meta) return errf("run {} not found", run_id);
  if (!meta->cli_import_watermark) return Err{"no cli_import_watermark in RunMeta"};
  if (!meta->cli_session_path) return Err{"no cli_session_path in RunMeta"};
  auto path = validate_claude_transcript_path(*meta->cli_session_path);
  if (!path) return path.err();
  if (meta->session_id && path->stem().string() != *meta->session_id)
    return errf("file stem {} doesn't match session_id {}", lossy_utf8(path->stem().string()), *meta->session_id);
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return errf("stat: {}", os_error_text(errno));
  uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t mtime = mtime_ns_of_path(*path);
  const ImportWatermark& old = *meta->cli_import_watermark;
  if (size < old.offset || mtime < old.mtime_ns) {
    struct stat ist {};
    if (::stat(import_index_path(run_id).c_str(), &ist) == 0) {
      LOG_DEBUG(kLog, "[cli_sessions] sync: reconcile mode (file identity mismatch)");
      return reconcile_claude_session(run_id, *path, std::move(writer));
    }
    LOG_DEBUG(kLog, "[cli_sessions] sync: cannot reconcile (no import-index, file mismatch)");
    return Err{"reconcile_index_missing"};
  }
  LOG_DEBUG(kLog, "[cli_sessions] sync: append mode, offset={}, file_size={}", old.offset, size);
  if (old.offset == size) {
    SyncResult r;
    r.usage_incomplete = meta->cli_usage_incomplete.value_or(false);
    r.new_watermark = ImportWatermark{old.offset, mtime, size, old.last_uuid};
    return r;
  }
  auto s = make_pass(run_id, std::move(writer));
  if (meta->session_id) s.own_run = load_own_run_events("claude", *meta->session_id, run_id);
  std::optional<KeptLogEnds> ends;
  const bool resumed = resume_at(s, *path, old.offset, ends);
  // Before the warm-up, which asks of each turn whether it was recorded live.
  auto keys = load_sync_dedup(s, ends);
  if (resumed) {
    LOG_DEBUG(kLog, "[cli_sessions] sync: resumed at the watermark, turn_counter={}", s.turn);
  } else {
    size_t warm_lines = 0;
    auto warm = read_complete_lines(*path, 0, [&](std::string_view raw, uint64_t offset) {
      if (offset >= old.offset) return false;
      if (auto line = parse_transcript_line(raw, *path)) {
        warm_up_claude_line(s, *line);
        ++warm_lines;
      }
      return true;
    });
    if (!warm) return warm.err();
    LOG_DEBUG(kLog, "[cli_sessions] sync: warmup done, {} lines, turn_counter={}", warm_lines, s.turn);
  }
  auto tail = normalize_transcript(s, *path, old.offset, &keys);
  if (!tail) return tail.err();
  ImportWatermark w{*tail, mtime, size, std::nullopt};
  save_resume_state(s, *path, *tail);
  if (auto saved = update_claude_watermark(run_id, w, s.usage_incomplete, s.reply_model); !saved) return saved.err();
  LOG_DEBUG(kLog, "[cli_sessions] sync: done in {}, new_events={}", elapsed_text(t0), s.events_imported);
  return sync_result_of(s, w);
}

}  // namespace qd
