/*
 * Projects one event line that was spilled to a file because of its size. The scanned metadata
 * gives a reduced line, which takes the ordinary projection and creates or updates the entry; the
 * large text or values are then extracted into spools, published, and put into that entry. Other
 * event types, and lines whose metadata or large fields cannot be extracted, become a placeholder
 * entry with the spill itself as its content. When a call succeeds, the spill path is gone, either
 * renamed into a blob or unlinked.
 */
#include "history/oversized.hpp"

#include <cerrno>

#include <unistd.h>

#include "history/build_state.hpp"
#include "storage/stored_line.hpp"
#include "util/log.hpp"

namespace qd::history {

namespace {
constexpr const char* kLog = "storage::history";
}  // namespace

// ---- Projection of a spilled line ----

namespace {

// Three states: neither member set means that the event lacks the field; `value` alone is the
// complete compact JSON; both set means that `value` is a truncation marker and `content` refers
// to the published whole.
struct OversizedValue {
  std::optional<std::string> value;
  std::optional<HistoryContent> content;
};

Result<OversizedValue> publish_oversized_value(HistoryBuildState& state, std::string_view key,
                                               std::optional<HistorySpool> spool) {
  if (!spool) return OversizedValue{};
  // A value that stayed in memory is small enough to parse, and is stored inline as compact JSON.
  if (!spool->in_file()) {
    auto v = parse_json(spool->buffer());
    if (!v) return errf("parse extracted oversized JSON value: {}", v.error());
    return OversizedValue{dump_compact(*v), std::nullopt};
  }
  auto c = spool->publish(state.scope, key);
  if (!c) return c.err();
  c->encoding = "json";
  // Built first, because the next line moves the content away and its preview with it.
  std::string marker = truncation_marker(c->preview);
  return OversizedValue{std::move(marker), std::move(*c)};
}

// A file that is already gone counts as removed.
Status remove_scratch_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err{os_error_text(errno)};
  return {};
}

// Dumps the reduced line and parses it again, so that it enters the projection in the form that
// lines read from the store have.
Status project_reduced(HistoryBuildState& state, const Json& line) {
  std::string text = dump_compact(line);
  StoredEnvelope envelope;
  StoredLine reduced = parse_stored_line(text, false, envelope);
  if (!reduced.parsed) return Err{"invalid reduced oversized event"};
  return project_parsed_line(state, reduced, envelope);
}

Status placeholder_route(HistoryBuildState& state, const fs::path& spill, uint64_t length, uint64_t line_no,
                         uint64_t seq, std::string_view ts) {
  std::string key = fmt::format("oversized-line-{}", line_no);
  std::string id = content_id(state.scope.run_id, state.scope.generation_id, key);
  fs::path blob = blob_path(state.scope, id);
  // Moves the spill without copying it, which requires both paths to be on one file system. The
  // preview has to be taken from the blob, as the spill path no longer exists after this.
  if (::rename(spill.c_str(), blob.c_str()) != 0) return errf("publish history content: {}", os_error_text(errno));
  auto preview = file_preview(blob, length);
  if (!preview) return preview.err();
  HistoryEntry p;
  p.kind = EntryKind::Placeholder;
  p.id = p.anchor_id = key;
  p.ts = std::string(ts);
  p.content = HistoryContent{std::move(*preview), length, true, id, "json"};
  p.first_seq = p.last_seq = seq;
  // Goes to the main conversation even when the event names a parent tool.
  return push_entry(state, state.main, std::move(p));
}

// Null when the parent has no subhistory, so callers must check.
Conversation* conversation_of(HistoryBuildState& state, const std::optional<std::string>& parent) {
  if (!parent) return &state.main;
  auto* sub = find_subhistory(state, *parent);
  return sub ? &sub->conv : nullptr;
}

// An oversized line while it is projected: what its scanned metadata says, and the two ways it ends.
struct OversizedEvent {
  // This and `spill` are references, so the struct must not outlive the call that created it.
  HistoryBuildState& state;
  const fs::path& spill;
  uint64_t length = 0;
  uint64_t line_no = 0;
  fs::path spools;
  Json event;
  Json line;
  uint64_t seq = 0;
  std::string ts;
  std::string type;
  std::optional<std::string> parent;

  // A failure passes straight through and leaves the spill and last_seq as they are. The maximum
  // keeps last_seq from going back: an event with seq 7 after 9 leaves it at 9.
  Status done(Status st) {
    if (!st) return st;
    if (auto rm = remove_scratch_file(spill); !rm) return rm;
    state.last_seq = std::max(state.last_seq, seq);
    LOG_WARN(kLog, "[history] oversized event projected semantically: run_id={}, line={}, type={}, bytes={}",
             state.run_id, line_no, type, length);
    return {};
  }

  // Ends the line with a placeholder rather than an error, so that the build goes on. Call it only
  // before project_reduced, or the line would have both its own entry and a placeholder.
  Status damaged(std::string reason) {
    LOG_WARN(kLog, "[history] oversized event passed over: run_id={}, line={}, reason={}", state.run_id, line_no, reason);
    return placeholder_route(state, spill, length, line_no, seq, ts);
  }
};

// A message or command output: its text spooled and published into the entry its reduced line made.
Status project_oversized_text(OversizedEvent& o) {
  std::string field = o.type == "command_output" ? "content" : "text";
  fs::path spool_path = o.spools / fmt::format("oversized-text-{}.bin", o.line_no);
  // Has three outcomes: an error, no such field, or the spooled text. The first two are settled
  // before anything is projected.
  auto text = extract_oversized_event_string(o.spill, field, spool_path);
  if (!text) return o.damaged(text.error());
  if (!*text) return o.damaged(fmt::format("oversized {} is missing {}", o.type, field));
  // Creates the entry without its large text. The replacement below acts on the last entry of the
  // conversation, so nothing may be pushed between the two steps.
  if (auto st = project_reduced(o.state, o.line); !st) return st;
  auto content = (*text)->publish(o.state.scope, fmt::format("oversized:{}:{}:text", o.type, o.seq));
  if (!content) return content.err();
  Conversation* conv = conversation_of(o.state, o.parent);
  if (!conv || !replace_last_content(*conv, std::move(*content))) {
    LOG_WARN(kLog, "[history] oversized {} did not create its semantic entry: run_id={}, line={}", o.type,
             o.state.run_id, o.line_no);
    return remove_scratch_file(o.spill);
  }
  return o.done({});
}

// A tool's start or end: its input, output and result spooled, and published into the tool's entry.
Status project_oversized_tool(OversizedEvent& o) {
  HistoryBuildState& state = o.state;
  const fs::path& spill = o.spill;
  const fs::path& spools = o.spools;
  const std::string& type = o.type;
  const uint64_t line_no = o.line_no;
  std::string tool_use_id = json_string_or(o.event, "tool_use_id", "");
  // Without the id the entry could not be found again after the projection.
  if (tool_use_id.empty()) return o.damaged(fmt::format("oversized {} is missing tool_use_id", type));
  std::optional<HistorySpool> input, output, result;
  if (type == "tool_start") {
    auto v = extract_oversized_event_value(spill, "input", spools / fmt::format("oversized-tool-input-{}.bin", line_no));
    if (!v) return o.damaged(v.error());
    input = std::move(*v);
  } else {
    auto out = extract_oversized_event_value(spill, "output", spools / fmt::format("oversized-tool-output-{}.bin", line_no));
    if (!out) return o.damaged(out.error());
    output = std::move(*out);
    auto r = extract_oversized_event_value(spill, "tool_use_result",
                                           spools / fmt::format("oversized-tool-result-{}.bin", line_no));
    if (!r) return o.damaged(r.error());
    result = std::move(*r);
  }
  // Where the tool's entry is: found before a tool_end closes it, after a tool_start opens it.
  Conversation* owner = nullptr;
  // A copy of the page number, so it stays usable once a tool_end has closed the tool and its
  // open_tools record is gone.
  std::optional<uint64_t> page;
  auto locate = [&] {
    bool in_main = false;
    Subhistory* sub = find_tool_subhistory(state, tool_use_id, in_main);
    owner = in_main ? &state.main : sub ? &sub->conv : nullptr;
    // at() throws when the id is absent, so this relies on the owner still having the tool open.
    if (owner) page = owner->open_tools.at(tool_use_id).page;
  };
  if (type == "tool_end") locate();
  if (auto st = project_reduced(state, o.line); !st) return st;
  if (type == "tool_start") locate();
  if (!owner || !page) {
    LOG_WARN(kLog, "[history] oversized {} has no matching tool entry: run_id={}, line={}", type, state.run_id, line_no);
    // With no entry to hold them, the spooled values are discarded along with the spill.
    if (input) (void)input->reset();
    if (output) (void)output->reset();
    if (result) (void)result->reset();
    return remove_scratch_file(spill);
  }
  // All three values are published before the entry is touched, so a failure here leaves it as the
  // reduced line made it. A spool that was never filled gives an empty value.
  auto in = publish_oversized_value(state, fmt::format("oversized:input:{}:{}", tool_use_id, line_no), std::move(input));
  if (!in) return in.err();
  auto out = publish_oversized_value(state, fmt::format("oversized:output:{}:{}", tool_use_id, line_no), std::move(output));
  if (!out) return out.err();
  auto res = publish_oversized_value(state, fmt::format("oversized:result:{}:{}", tool_use_id, line_no), std::move(result));
  if (!res) return res.err();
  bool start = type == "tool_start";
  // Replaces only the fields the event carried; the others keep what the projection gave them.
  // Text and content are assigned together, so an inline value also clears any content reference.
  auto st = rewrite_tool(*owner, *page, tool_use_id, [&](HistoryEntry& e) {
    if (start) {
      if (in->value) {
        e.input = *in->value;
        e.input_content = in->content;
      }
      return;
    }
    if (out->value) {
      e.output = *out->value;
      e.output_content = out->content;
    }
    if (res->value) {
      e.tool_use_result = *res->value;
      e.result_content = res->content;
    }
  });
  return o.done(st);
}

}  // namespace

Status project_oversized_line(HistoryBuildState& state, const fs::path& spill, uint64_t length, uint64_t line_no) {
  auto meta = scan_oversized_event_metadata(spill);
  if (!meta) {
    // A line the scanner cannot read is kept whole rather than ending every build of the run.
    LOG_WARN(kLog, "[history] oversized line kept as placeholder: run_id={}, line={}, error={}", state.run_id, line_no,
             meta.error());
    // Neither seq nor time could be read, so the placeholder takes the last known seq and an empty
    // time.
    return placeholder_route(state, spill, length, line_no, state.last_seq, "");
  }
  Json event = *meta;
  uint64_t seq = json_u64_member(event, kStoredSeqKey).value_or(state.last_seq);
  std::string ts = json_string_or(event, kStoredTsKey, "");
  std::string type = json_string_or(event, "type", "");
  std::optional<std::string> parent = json_opt_string(event, "parent_tool_use_id");
  // An empty parent id means the main conversation, the same as none.
  if (parent && parent->empty()) parent.reset();
  // These two belong to the envelope around the event, so they move from the event to the line
  // built below.
  event.erase(kStoredSeqKey);
  event.erase(kStoredTsKey);
  event["run_id"] = state.run_id;
  // The line as a parsed stored line reads, for the projection shared with lines small enough to parse.
  Json line = {{kStoredBusKey, true}, {kStoredSeqKey, seq}, {kStoredTsKey, ts}, {kStoredEventKey, event}};
  // The initialisers follow the order of the struct's members. `event` and `line` are moved from
  // here, so later code has to read them through `o`.
  OversizedEvent o{state, spill, length, line_no, state.build_dir / "spools", std::move(event), std::move(line),
                   seq,   ts,    type,   parent};

  // A repeat of something already projected goes through the reduced projection alone, without its
  // large fields. If the projection adds no entry for a repeat, replacing the last content would
  // change an unrelated one.
  if ((type == "message_complete" && state.projected_messages.contains(json_string_or(o.event, "message_id", ""))) ||
      (type == "tool_start" && state.projected_tools.contains(json_string_or(o.event, "tool_use_id", "")))) {
    if (auto st = project_reduced(state, o.line); !st) return st;
    return remove_scratch_file(spill);
  }
  if (type == "user_message" || type == "command_output" || type == "message_complete") return project_oversized_text(o);
  if (type == "tool_start" || type == "tool_end") return project_oversized_tool(o);

  // The rename has already used up the spill, so unlike done() there is nothing left to unlink
  // here.
  if (auto st = placeholder_route(state, spill, length, line_no, seq, ts); !st) return st;
  state.last_seq = std::max(state.last_seq, seq);
  LOG_WARN(kLog, "[history] oversized event projected semantically: run_id={}, line={}, type={}, bytes={}",
           state.run_id, line_no, type, length);
  return {};
}

}  // namespace qd::history
