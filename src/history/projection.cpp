/*
 * Turns stored event lines, given one at a time in order, into a build folder of history pages,
 * content blobs, sub-agent folders and a summary. An event first settles work that a new turn or a
 * turn's end cuts short, is dropped if it repeats an earlier one, and then goes to the main
 * conversation or its sub-agent. Deltas gather in spools until the completing event publishes
 * them. A started tool gets its own page, held in memory so that its result can be filled in
 * before the page is written. Finalizing comes last, since it settles and writes whatever is still
 * open.
 */
#include "history/build_state.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/stored_line.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/sha256.hpp"

namespace qd::history {

namespace {

constexpr const char* kLog = "storage::history";
using simdjson::dom::element_type;
using simd::Element;

const std::string kMessageSpool = "assistant-message.bin";
const std::string kThinkingSpool = "assistant-thinking.bin";
const std::string kSubMessageSpool = "message.bin";
const std::string kSubThinkingSpool = "thinking.bin";

// A missing member and one of another type look the same to callers: none. The view points into
// the parser's memory, so it ends with the parsed line.
std::optional<std::string_view> str_of(Element obj, std::string_view key) {
  auto m = simd::member(obj, key);
  if (!m || m->type() != element_type::STRING) return std::nullopt;
  return std::string_view(m->get_string().value());
}

// Ids are read through this where an empty one must count as missing.
std::optional<std::string_view> nonempty_str_of(Element obj, std::string_view key) {
  auto s = str_of(obj, key);
  if (!s || s->empty()) return std::nullopt;
  return s;
}

// For values parsed while the projected event still lives in the thread's parser.
simdjson::dom::parser& value_parser() {
  // A simdjson parser reuses its memory for each document, so parsing a value with the thread's
  // main parser would invalidate the event that end_tool is still reading.
  static thread_local simdjson::dom::parser parser = simd::make_parser(kMaxJsonDepth);
  return parser;
}

std::string compact_element(Element v) {
  std::string out;
  // A long text is the common large value (a tool's output): sized once instead of grown by doubling.
  if (v.type() == element_type::STRING) {
    size_t length = v.get_string_length().value_unsafe();
    // Escapes can lengthen the text, hence an eighth more plus 16: a string of 800 bytes reserves
    // 916. Heavier escaping just makes the string grow.
    out.reserve(length + length / 8 + 16);
  }
  simd::append_canonical(out, v);
  return out;
}

// The event with "_seq" and "ts" set, as the summary lists it.
std::string tracked_copy(Element event, uint64_t seq, std::string_view ts) {
  std::string seq_text = std::to_string(seq);
  std::string ts_text;
  append_json_string(ts_text, ts);
  // Both values are already JSON text: the number stands as it is, the time stamp was quoted by
  // append_json_string.
  simd::ExtraMember extra[] = {{"_seq", seq_text}, {"ts", ts_text}};
  std::string out;
  // An event that is not an object has no place for the two members and is copied unchanged.
  if (event.type() == element_type::OBJECT) simd::append_canonical_object(out, event, extra);
  else out = compact_element(event);
  return out;
}

Status write_file(const fs::path& path, std::string_view bytes) {
  if (auto st = write_whole_file(path, bytes); !st) return errf("write {}: {}", path.string(), st.error());
  return {};
}

// Without a file queue the page is written at once. With one, a sub-agent's pages share its lane
// with its folders and manifest, while main pages use their own number as the lane. The queued
// name has to equal page_file_name, because rewrite_tool_entry opens the page by it later.
Status write_page(Conversation& conv, uint64_t page, std::string bytes) {
  if (!conv.files) return write_file(conv.pages_dir / page_file_name(page), bytes);
  return conv.files->write(conv.lane.value_or(page), fmt::format("{}/{:08}.json", conv.pages_dir.native(), page),
                           std::move(bytes), "write {}: ");
}

// Includes running and spawning, unlike ends_turn: a turn that starts also settles what the last
// one left open, but it does not clear pending prompts.
bool is_turn_state(std::string_view s) {
  return s == "idle" || s == "running" || s == "spawning" || s == "failed" || s == "stopped" || s == "completed";
}

// States after which nothing the agent asked can still be answered in that turn.
bool ends_turn(std::string_view s) { return s == "idle" || s == "failed" || s == "stopped" || s == "completed"; }

// Of these types the summary keeps the newest event that fits, stored under the type name. Every
// distinct name that starts with ralph_ therefore has a slot of its own.
bool is_state_type(std::string_view t) {
  return t == "session_init" || t == "usage_update" || t == "run_state" || t == "auth_status" ||
         t == "system_status" || t == "compact_boundary" || t == "rate_limit_event" || t == "goal_update" ||
         t == "codex_mcp_status" || t == "codex_turn_diff" || t.starts_with("ralph_");
}

bool is_interaction_type(std::string_view t) {
  return t == "permission_prompt" || t == "elicitation_prompt" || t == "hook_callback" ||
         t == "interaction_response_started" || t == "interaction_response_failed" || t == "interaction_resolved" ||
         t == "control_cancelled";
}

// The hash gives each id a fixed-length name of hex digits, whatever characters the id holds.
std::string spool_name(std::string_view prefix, std::string_view tool_use_id) {
  return fmt::format("{}-{}.bin", prefix, sha256_hex(tool_use_id));
}

// The content keys of one conversation: the main one's forms, or "sub:{parent}:…" in a sub-agent's.
struct Keys {
  const Subhistory* sub = nullptr;
  // The same tool id in two conversations must not share stored content: t1 gives tool:t1:input in
  // the main one and sub:p1:t1:input in the sub-agent of p1.
  std::string tool(std::string_view tool_use_id, std::string_view part) const {
    if (sub) return fmt::format("sub:{}:{}:{}", sub->parent_tool_use_id, tool_use_id, part);
    return fmt::format("tool:{}:{}", tool_use_id, part);
  }
};

// Gives the tool a page to itself, so that its later result rewrites one entry and no neighbours.
// The page number is fixed now, which keeps the tool's place in the history however late its
// result arrives.
Status open_tool(HistoryBuildState& state, Conversation& conv, HistoryEntry entry, bool input_missing) {
  // Copied first, because the entry is moved away by push_entry.
  std::string tool_use_id = entry.tool_use_id;
  OpenTool tool;
  if (input_missing) tool.input.emplace(conv.spools_dir / spool_name("tool-input", tool_use_id));
  if (auto st = flush_page(state, conv); !st) return st;
  if (auto st = push_entry(state, conv, std::move(entry)); !st) return st;
  // A normal tool entry moves to held_pages under the next number and is not written yet. If
  // push_entry swapped it for a placeholder, its page is written like any other.
  if (conv.page.size() == 1 && conv.page.front().kind == EntryKind::Tool) {
    conv.held_pages[++conv.page_count] = std::move(conv.page.front());
    conv.page.clear();
    conv.page_json.clear();
    conv.page_bytes = 2;
  } else if (auto st = flush_page(state, conv); !st) {
    return st;
  }
  tool.page = conv.page_count;
  // A second start of the same id takes over the slot. The older streams are dropped, while the
  // older entry keeps its own page.
  if (auto it = conv.open_tools.find(tool_use_id); it != conv.open_tools.end()) {
    if (it->second.input) (void)it->second.input->reset();
    if (it->second.output) (void)it->second.output->reset();
  }
  conv.open_tools[tool_use_id] = std::move(tool);
  return {};
}

Status start_tool(HistoryBuildState& state, Conversation& conv, const Keys& keys, Element event, uint64_t seq,
                  std::string_view ts) {
  auto tool_use_id = nonempty_str_of(event, "tool_use_id");
  if (!tool_use_id) return {};
  auto input = simd::member(event, "input");
  // An explicit null counts as no input, as the input may follow in deltas.
  bool missing = !input || input->type() == element_type::NULL_VALUE;
  auto value = json_content(state.scope, keys.tool(*tool_use_id, "input"), input ? compact_element(*input) : "null");
  if (!value) return value.err();
  HistoryEntry e;
  e.kind = EntryKind::Tool;
  e.id = e.anchor_id = e.tool_use_id = std::string(*tool_use_id);
  e.ts = std::string(ts);
  e.tool_name = std::string(str_of(event, "tool_name").value_or(""));
  e.status = "running";
  e.input = std::move(value->value);
  e.input_content = std::move(value->content);
  e.first_seq = e.last_seq = seq;
  // A restart of an id already open does not add to the map, so it passes at the limit. Beyond it
  // the tool is recorded at once as a failed entry and not opened; its later deltas and end event
  // then find no open tool and are ignored.
  if (conv.open_tools.size() >= kMaxOpenTools && !conv.open_tools.contains(e.tool_use_id)) {
    std::string reason = conv.is_sub ? fmt::format("subhistory open tool limit exceeded: {}", kMaxOpenTools)
                                     : fmt::format("history open tool limit exceeded: {}", kMaxOpenTools);
    e.status = "error";
    e.output = "{\"error\":" + [&] { std::string s; append_json_string(s, reason); return s; }() + "}";
    LOG_WARN(kLog, "[history] {}: run_id={}, tool_use_id={}, seq={}", reason, state.run_id, e.tool_use_id, seq);
    return push_entry(state, conv, std::move(e));
  }
  return open_tool(state, conv, std::move(e), missing);
}

// Deltas for a tool that is not open, or without a text under the expected key, are ignored. The
// spool is created here if the tool has none yet.
Status append_tool_stream(Conversation& conv, Element event, bool input) {
  auto tool_use_id = str_of(event, "tool_use_id");
  if (!tool_use_id) return {};
  auto it = conv.open_tools.find(std::string(*tool_use_id));
  if (it == conv.open_tools.end()) return {};
  auto text = str_of(event, input ? "partial_json" : "delta");
  if (!text) return {};
  auto& spool = input ? it->second.input : it->second.output;
  if (!spool) spool.emplace(conv.spools_dir / spool_name(input ? "tool-input" : "tool-output", *tool_use_id));
  return spool->append(*text);
}

}  // namespace

// Looks at open sub-agents; a closed one is found in closed_subhistories instead.
Subhistory* find_subhistory(HistoryBuildState& state, std::string_view parent) {
  for (auto& s : state.subhistories)
    if (s->parent_tool_use_id == parent) return s.get();
  return nullptr;
}

// Three answers: in_main true with null means the main conversation has the tool open, a pointer
// means that sub-agent has, and null with in_main false means nobody has. The main conversation is
// asked first.
Subhistory* find_tool_subhistory(HistoryBuildState& state, std::string_view tool_use_id, bool& in_main) {
  std::string key(tool_use_id);
  in_main = state.main.open_tools.contains(key);
  if (in_main) return nullptr;
  for (auto& s : state.subhistories)
    if (s->conv.open_tools.contains(key)) return s.get();
  return nullptr;
}

Result<std::unique_ptr<HistoryBuildState>> new_build_state(std::string run_id, std::string generation_id,
                                                           fs::path build_dir) {
  auto state = std::make_unique<HistoryBuildState>();
  state->run_id = std::move(run_id);
  state->generation_id = std::move(generation_id);
  state->build_dir = std::move(build_dir);
  for (const char* sub : {"pages", "blobs", "spools"})
    if (auto st = ensure_dir(state->build_dir / sub); !st) return st.err();
  // The scope keeps a pointer to the state's own file queue. The state lives on the heap, so that
  // pointer stays valid when the unique_ptr is returned.
  state->scope = ContentScope{state->run_id, state->generation_id, state->build_dir / "blobs", &state->files};
  state->main.files = &state->files;
  state->main.pages_dir = state->build_dir / "pages";
  state->main.spools_dir = state->build_dir / "spools";
  state->main.message = HistorySpool(state->main.spools_dir / kMessageSpool);
  state->main.thinking = HistorySpool(state->main.spools_dir / kThinkingSpool);
  return state;
}

// ---- Page writer ----

Status push_entry(HistoryBuildState& state, Conversation& conv, HistoryEntry entry) {
  // The entry is written to JSON before it joins the page, since its exact size decides both
  // whether it fits as an entry and whether the page has room.
  std::string json;
  json.reserve(128);
  write_history_entry(json, entry);
  // The full JSON of an entry that is too large goes to a blob, and a placeholder with a preview,
  // the byte length and the content id takes its place in the page.
  if (json.size() > kMaxEntryBytes) {
    std::string id = fmt::format("oversized-entry-{}-{}", entry.first_seq, entry.last_seq);
    std::string cid = content_id(state.scope.run_id, state.scope.generation_id, id);
    fs::path blob = blob_path(state.scope, cid);
    // The text is passed without a move: the preview and length below still read it.
    if (auto st = state.files.write(std::hash<std::string>{}(blob.native()), blob, json,
                                    "write oversized history entry: write {}: ");
        !st)
      return st;
    HistoryEntry p;
    p.kind = EntryKind::Placeholder;
    p.id = p.anchor_id = id;
    p.content.preview = std::string(preview_head(json));
    p.content.byte_length = json.size();
    p.content.truncated = true;
    p.content.content_id = cid;
    p.content.encoding = "json";
    p.first_seq = entry.first_seq;
    p.last_seq = entry.last_seq;
    LOG_WARN(kLog, "[history] entry projected as placeholder: run_id={}, first_seq={}, last_seq={}, bytes={}",
             state.run_id, entry.first_seq, entry.last_seq, json.size());
    entry = std::move(p);
    json.clear();
    write_history_entry(json, entry);
  }
  // An empty page is not flushed, so a first entry goes in without this check. After a flush
  // page_bytes is 2 and each entry adds its size plus one for a comma: entries of 100 and 50 bytes
  // give 154, while the page takes 153. The estimate thus stays on the high side.
  if (!conv.page.empty() &&
      (conv.page.size() >= kMaxPageEntries || conv.page_bytes + json.size() + 1 > kMaxPageBytes))
    if (auto st = flush_page(state, conv); !st) return st;
  conv.page_bytes += json.size() + 1;
  conv.highest_seq = std::max(conv.highest_seq, entry.last_seq);
  // Entries of sub-agents raise just their own conversation's number here; project_bus_event has
  // already raised the shared one.
  if (!conv.is_sub) state.last_seq = std::max(state.last_seq, entry.last_seq);
  conv.page.push_back(std::move(entry));
  // page and page_json grow together: the same index is the same entry, which replace_last_content
  // relies on.
  conv.page_json.push_back(std::move(json));
  ++conv.entries_accepted;
  return {};
}

Status flush_page(HistoryBuildState&, Conversation& conv) {
  // An empty page uses up no page number, so the numbers have no gaps.
  if (conv.page.empty()) return {};
  ++conv.page_count;
  std::string bytes;
  bytes.reserve(conv.page_bytes);
  bytes += '[';
  for (size_t i = 0; i < conv.page_json.size(); ++i) {
    if (i) bytes += ',';
    bytes += conv.page_json[i];
  }
  bytes += ']';
  if (bytes.size() > kMaxPageBytes) return errf("history page exceeds hard limit: {}", bytes.size());
  if (auto st = write_page(conv, conv.page_count, std::move(bytes)); !st) return st;
  conv.page.clear();
  conv.page_json.clear();
  conv.page_bytes = 2;
  return {};
}

Status rewrite_tool_entry(const fs::path& pages_dir, uint64_t page, std::string_view tool_use_id,
                          const std::function<void(HistoryEntry&)>& change) {
  // Works on a page already on disk: it is read and parsed whole, the one tool entry is changed,
  // and the page is written back.
  fs::path path = pages_dir / page_file_name(page);
  auto bytes = read_file_within(path, kMaxPageBytes, "history page exceeds hard limit");
  if (!bytes) {
    if (bytes.error() == "history page exceeds hard limit")
      return errf("history page exceeds hard limit: {}", fs::file_size(path));
    return errf("read {}: {}", path.string(), bytes.error());
  }
  auto entries = parse_history_entries(*bytes);
  if (!entries) return entries.err();
  auto it = std::find_if(entries->begin(), entries->end(), [&](const HistoryEntry& e) {
    return e.kind == EntryKind::Tool && e.tool_use_id == tool_use_id;
  });
  if (it == entries->end()) return errf("history tool page is missing tool {}", tool_use_id);
  change(*it);
  std::string out = write_history_page(*entries);
  // The change can add output to the entry, so the page is measured again before the old file is
  // touched.
  if (out.size() > kMaxPageBytes) return errf("history page exceeds hard limit: {}", out.size());
  fs::path tmp = pages_dir / fmt::format("{:08}.tmp", page);
  if (auto st = write_file(tmp, out); !st) return st;
  // The rename replaces the page in one step; if writing the temporary file fails, the old page is
  // still whole.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return errf("replace {}: {}", path.string(), os_error_text(errno));
  return {};
}

Status rewrite_tool(Conversation& conv, uint64_t page, std::string_view tool_use_id,
                    const std::function<void(HistoryEntry&)>& change) {
  // A held page is changed in memory and costs no file access; its new text reaches the disk
  // through release_held_page.
  auto held = conv.held_pages.find(page);
  if (held == conv.held_pages.end()) {
    // The page may still wait in the queue: it is read back from the disk.
    if (conv.files)
      if (auto st = conv.files->drain(); !st) return st;
    return rewrite_tool_entry(conv.pages_dir, page, tool_use_id, change);
  }
  // A held page has one entry, so a wrong id here means that the page number and the tool do not
  // belong together.
  if (held->second.kind != EntryKind::Tool || held->second.tool_use_id != tool_use_id)
    return errf("history tool page is missing tool {}", tool_use_id);
  change(held->second);
  return {};
}

Status release_held_page(Conversation& conv, uint64_t page) {
  auto held = conv.held_pages.find(page);
  // Nothing held is success, so callers can release after a rewrite whether it changed memory or a
  // file.
  if (held == conv.held_pages.end()) return {};
  std::string bytes = "[";
  write_history_entry(bytes, held->second);
  bytes += ']';
  if (bytes.size() > kMaxPageBytes) return errf("history page exceeds hard limit: {}", bytes.size());
  // Erased after the text is complete, since held->second is part of the erased node. Pages
  // released this way are handed over in the order the tools end, not by page number.
  conv.held_pages.erase(held);
  return write_page(conv, page, std::move(bytes));
}

Status replace_last_content(Conversation& conv, HistoryContent content) {
  // Works on the last entry while its page is still collecting. Once the page is flushed, or if
  // the entry is of another kind, the caller gets an error and nothing changes.
  if (conv.page.empty()) return Err{"no entry"};
  HistoryEntry& last = conv.page.back();
  if (last.kind != EntryKind::User && last.kind != EntryKind::Assistant && last.kind != EntryKind::CommandOutput)
    return Err{"no entry"};
  last.content = std::move(content);
  std::string json;
  write_history_entry(json, last);
  // The old size is taken out and the new one added, while the comma's byte stays counted: 154
  // with a last entry of 50 that grows to 80 becomes 184.
  conv.page_bytes = conv.page_bytes - conv.page_json.back().size() + json.size();
  conv.page_json.back() = std::move(json);
  return {};
}

Status push_damage_placeholder(HistoryBuildState& state, Conversation& conv, uint64_t seq, std::string_view ts,
                               std::string_view event_json, std::string_view reason) {
  LOG_WARN(kLog, "[history] event kept as placeholder: run_id={}, seq={}, reason={}", state.run_id, seq, reason);
  // The event's JSON is kept as the placeholder's content, so an event that cannot be projected
  // still shows in its place.
  std::string id = fmt::format("damaged-{}", seq);
  auto content = text_content(state.scope, id, event_json);
  if (!content) return content.err();
  HistoryEntry p;
  p.kind = EntryKind::Placeholder;
  p.id = p.anchor_id = id;
  p.ts = std::string(ts);
  p.content = std::move(*content);
  p.content.encoding = "json";
  p.first_seq = p.last_seq = seq;
  return push_entry(state, conv, std::move(p));
}

// ---- Streams and settling ----

namespace {

// The first-sequence marks go with the text; a mark left behind would date the next reply back to
// this one.
Status reset_streams(Conversation& conv) {
  if (auto st = conv.message.reset(); !st) return st;
  if (auto st = conv.thinking.reset(); !st) return st;
  conv.message_first.reset();
  conv.thinking_first.reset();
  return {};
}

uint64_t stream_first_seq(const Conversation& conv, uint64_t fallback) {
  // A reply starts with whichever stream came first: thinking from 5 and text from 8, completed at
  // 12, gives an entry from 5 to 12. Without deltas it starts at the completing event.
  if (conv.message_first && conv.thinking_first) return std::min(*conv.message_first, *conv.thinking_first);
  if (conv.message_first) return *conv.message_first;
  if (conv.thinking_first) return *conv.thinking_first;
  return fallback;
}

std::string error_object(std::string_view message) {
  std::string s = "{\"error\":";
  append_json_string(s, message);
  s += '}';
  return s;
}

Status settle_conversation(HistoryBuildState& state, Conversation& conv, const Subhistory* sub, uint64_t seq,
                           std::string_view message, bool keep_stream = false) {
  // Text that streamed in without a completing event becomes an incomplete reply. Either stream
  // alone is enough, and the other part of the entry then stays empty.
  if (!keep_stream && (conv.message.total() > 0 || conv.thinking.total() > 0)) {
    uint64_t first = stream_first_seq(conv, seq);
    std::string id = sub ? fmt::format("sub-assistant-incomplete-{}", first) : fmt::format("assistant-incomplete-{}", first);
    std::string key_base = sub ? fmt::format("sub:{}:{}", sub->id, id) : id;
    if (!sub)
      LOG_DEBUG(kLog, "[history] settle interrupted assistant: run_id={}, first_seq={}, last_seq={}", state.run_id,
                first, seq);
    HistoryEntry e;
    e.kind = EntryKind::Assistant;
    e.id = e.anchor_id = id;
    if (conv.message.total() > 0) {
      auto c = conv.message.publish(state.scope, key_base + ":text");
      if (!c) return c.err();
      e.content = std::move(*c);
    }
    if (conv.thinking.total() > 0) {
      auto c = conv.thinking.publish(state.scope, key_base + ":thinking");
      if (!c) return c.err();
      e.thinking = std::move(*c);
    }
    conv.message_first.reset();
    conv.thinking_first.reset();
    e.first_seq = first;
    e.last_seq = seq;
    if (auto st = push_entry(state, conv, std::move(e)); !st) return st;
  }
  if (!conv.open_tools.empty()) {
    if (!sub)
      LOG_DEBUG(kLog, "[history] settle interrupted tools: run_id={}, count={}, last_seq={}", state.run_id,
                conv.open_tools.size(), seq);
    // The map is moved out and emptied, so no tool counts as open while its entry is being
    // settled; a moved-from map is not guaranteed to be empty without the clear.
    auto tools = std::move(conv.open_tools);
    conv.open_tools.clear();
    for (auto& [id, tool] : tools) {
      if (tool.input) (void)tool.input->reset();
      if (tool.output) (void)tool.output->reset();
      // A number above the count refers to no page of this conversation, so there is nothing to
      // rewrite.
      if (tool.page > conv.page_count) continue;
      auto st = rewrite_tool(conv, tool.page, id, [&](HistoryEntry& e) {
        e.status = "error";
        e.output = error_object(message);
        e.last_seq = seq;
      });
      if (!st) return st;
      // The page is written after the change, so a held tool reaches the disk once, already marked
      // as failed.
      if (auto released = release_held_page(conv, tool.page); !released) return released;
    }
  }
  return {};
}

}  // namespace

Status settle_interrupted(HistoryBuildState& state, uint64_t seq, std::string_view message) {
  // The same number and message go to the main conversation and each open sub-agent. Closed ones
  // need nothing, because close_idle_subhistory requires them to have no open tools or text.
  if (auto st = settle_conversation(state, state.main, nullptr, seq, message); !st) return st;
  for (auto& sub : state.subhistories)
    if (auto st = settle_conversation(state, sub->conv, sub.get(), seq, message); !st) return st;
  return {};
}

// ---- Entries ----

namespace {

Status complete_assistant(HistoryBuildState& state, Conversation& conv, const Subhistory* sub, Element event,
                          uint64_t seq, std::string_view ts) {
  HistoryEntry e;
  e.kind = EntryKind::Assistant;
  // The renamed id set by is_repeated_event comes first and is cleared as it is used, so it names
  // one message. Next comes the event's own id, and last an id built from the sequence number,
  // such as assistant-12.
  if (!sub && state.renamed_message_id) e.id = *std::exchange(state.renamed_message_id, std::nullopt);
  else if (auto mid = str_of(event, "message_id"); mid && (sub || !mid->empty())) e.id = std::string(*mid);
  else e.id = sub ? fmt::format("sub-assistant-{}", seq) : fmt::format("assistant-{}", seq);
  e.anchor_id = e.id;
  std::string text_key = sub ? fmt::format("sub:{}:{}:text", sub->parent_tool_use_id, e.id)
                             : fmt::format("assistant:{}:text", e.id);
  std::string thinking_key = sub ? fmt::format("sub:{}:{}:thinking", sub->parent_tool_use_id, e.id)
                                 : fmt::format("assistant:{}:thinking", e.id);
  // The full text in the event wins over the collected deltas, which reset_streams then discards;
  // without it the deltas are the reply.
  if (auto text = str_of(event, "text")) {
    auto c = text_content(state.scope, text_key, *text);
    if (!c) return c.err();
    e.content = std::move(*c);
  } else {
    auto c = conv.message.publish(state.scope, text_key);
    if (!c) return c.err();
    e.content = std::move(*c);
  }
  if (conv.thinking.total() > 0) {
    auto c = conv.thinking.publish(state.scope, thinking_key);
    if (!c) return c.err();
    e.thinking = std::move(*c);
  }
  if (auto model = str_of(event, "model")) e.model = std::string(*model);
  e.first_seq = stream_first_seq(conv, seq);
  e.last_seq = seq;
  e.ts = std::string(ts);
  if (auto st = push_entry(state, conv, std::move(e)); !st) return st;
  return reset_streams(conv);
}

Status stream_delta(Conversation& conv, Element event, uint64_t seq, bool thinking) {
  auto& first = thinking ? conv.thinking_first : conv.message_first;
  // Set even when the delta has no text, so the entry still starts at the first event of the
  // reply.
  if (!first) first = seq;
  auto text = str_of(event, "text");
  if (!text) return {};
  return (thinking ? conv.thinking : conv.message).append(*text);
}

Status end_tool(HistoryBuildState& state, Conversation& conv, const Keys& keys, Element event, uint64_t seq,
                std::string_view tool_use_id) {
  auto it = conv.open_tools.find(std::string(tool_use_id));
  // A tool already settled by a turn's end, or refused at the open-tool limit, has no slot any
  // more, and its result is dropped.
  if (it == conv.open_tools.end()) return {};
  // Taken out of the map first, so the tool no longer counts as open whatever happens below.
  OpenTool tool = std::move(it->second);
  conv.open_tools.erase(it);

  std::optional<std::string> input;
  std::optional<HistoryContent> input_content;
  bool input_published = false;
  if (tool.input && tool.input->total() > 0) {
    // A stream still in memory is copied before publish, because the parse further down needs its
    // text. One that has moved to a file is not read back and is shown by its preview.
    bool in_memory = !tool.input->in_file();
    std::string text = in_memory ? tool.input->buffer() : std::string();
    auto c = tool.input->publish(state.scope, keys.tool(tool_use_id, "input-stream"));
    if (!c) return c.err();
    c->encoding = "json";
    input_published = true;
    std::optional<std::string> parsed;
    // The fragments make sense as JSON only when joined: {"a": and 1} parse together as {"a":1}.
    // If they do not parse, a truncation marker with the preview stands for the input.
    if (in_memory)
      if (auto v = simd::parse_unpadded(value_parser(), text)) parsed = compact_element(*v);
    input = parsed ? *parsed : truncation_marker(c->preview);
    if (c->truncated) input_content = std::move(*c);
  } else if (tool.input) {
    (void)tool.input->reset();
  }

  std::string output = "null";
  std::optional<HistoryContent> output_content;
  auto out_member = simd::member(event, "output");
  // Output in the event itself comes before the streamed deltas; an explicit null counts as none.
  // With neither, the output stays the JSON null.
  if (out_member && out_member->type() != element_type::NULL_VALUE) {
    auto v = json_content(state.scope, keys.tool(tool_use_id, "output"), compact_element(*out_member));
    if (!v) return v.err();
    output = std::move(v->value);
    output_content = std::move(v->content);
  } else if (tool.output) {
    auto c = tool.output->publish(state.scope, keys.tool(tool_use_id, "output-stream"));
    if (!c) return c.err();
    output.clear();
    // Streamed output is plain text, so it is quoted to become a JSON value: ok turns into "ok".
    append_json_string(output, c->preview);
    if (c->truncated) output_content = std::move(*c);
  }

  std::optional<std::string> result;
  std::optional<HistoryContent> result_content;
  if (auto r = simd::member(event, "tool_use_result"); r && r->type() != element_type::NULL_VALUE) {
    auto v = json_content(state.scope, keys.tool(tool_use_id, "result"), compact_element(*r));
    if (!v) return v.err();
    result = std::move(v->value);
    result_content = std::move(v->content);
  }
  std::string status(str_of(event, "status").value_or("success"));
  std::optional<uint64_t> duration;
  if (auto d = simd::member(event, "duration_ms")) duration = simd::as_u64(*d);
  auto name = nonempty_str_of(event, "tool_name");
  std::optional<std::string> owned_sub;
  // The link to a sub-agent is set here too, because patch_owner reaches the tool only while it is
  // open. The sub-agent's folder name is the same hash of the tool id.
  if (find_subhistory(state, tool_use_id) || state.closed_subhistories.contains(std::string(tool_use_id)))
    owned_sub = sha256_hex(tool_use_id);
  if (tool.page > conv.page_count) return {};
  auto st = rewrite_tool(conv, tool.page, tool_use_id, [&](HistoryEntry& e) {
    // Without a streamed input the entry keeps the one that start_tool gave it.
    if (input_published) {
      e.input = *input;
      e.input_content = input_content;
    }
    e.status = status;
    e.output = output;
    e.output_content = output_content;
    e.tool_use_result = result;
    e.result_content = result_content;
    e.duration_ms = duration;
    if (name) e.tool_name = std::string(*name);
    if (owned_sub) e.sub_history_id = owned_sub;
    e.last_seq = seq;
  });
  if (!st) return st;
  if (auto released = release_held_page(conv, tool.page); !released) return released;
  // A question that ended in an error can still be answered later. Its page number is kept under
  // the tool id, so track_interaction can change the status when an answer event with that id
  // arrives.
  if (!conv.is_sub && name && *name == "AskUserQuestion" && status == "error") {
    std::string id(tool_use_id);
    if (state.pending_user_inputs.size() >= kMaxPendingUserInputs && !state.pending_user_inputs.contains(id)) {
      LOG_WARN(kLog, "[history] history pending user input limit exceeded: {}: run_id={}, tool_use_id={}",
               kMaxPendingUserInputs, state.run_id, id);
      return {};
    }
    state.pending_user_inputs[id] = tool.page;
  }
  return {};
}

// For entries made from a single event, hence the same first and last number.
HistoryEntry text_entry(EntryKind kind, std::string id, std::string_view ts, HistoryContent content, uint64_t seq) {
  HistoryEntry e;
  e.kind = kind;
  e.id = e.anchor_id = std::move(id);
  e.ts = std::string(ts);
  e.content = std::move(content);
  e.first_seq = e.last_seq = seq;
  return e;
}

// ---- Sub-agents ----

bool tool_open_anywhere(HistoryBuildState& state, std::string_view tool_use_id) {
  bool in_main = false;
  return find_tool_subhistory(state, tool_use_id, in_main) || in_main;
}

Status write_sub_manifest(HistoryBuildState& state, const Subhistory& sub, const fs::path& dir) {
  // The manifest uses the sub-agent's own lane, which open_subhistory has set, and is written
  // after the flush because it records the page count.
  return state.files.write(*sub.conv.lane, dir / "manifest.json", fmt::format("{{\"pageCount\":{}}}", sub.conv.page_count),
                           "write {}: ");
}

fs::path sub_dir(const HistoryBuildState& state, std::string_view id) {
  return state.build_dir / "subhistories" / std::string(id);
}

// Writes out a sub-agent with nothing open whose owner tool has ended, so that its slot can be reused.
Result<bool> close_idle_subhistory(HistoryBuildState& state) {
  for (auto it = state.subhistories.begin(); it != state.subhistories.end(); ++it) {
    Subhistory& s = **it;
    // A sub-agent with an open tool or stream would lose it, and one whose owner still runs may
    // receive more events. The first-sequence marks are checked as well, since a delta without
    // text sets a mark but adds no bytes.
    if (!s.conv.open_tools.empty() || s.conv.message.total() > 0 || s.conv.thinking.total() > 0 ||
        s.conv.message_first || s.conv.thinking_first || tool_open_anywhere(state, s.parent_tool_use_id))
      continue;
    if (auto st = flush_page(state, s.conv); !st) return st.err();
    if (auto st = write_sub_manifest(state, s, sub_dir(state, s.id)); !st) return st.err();
    // Kept so that a later event for the same parent continues the page numbers.
    state.closed_subhistories[s.parent_tool_use_id] = s.conv.page_count;
    // The erase invalidates the iterator, so the loop ends with the one slot that was needed.
    state.subhistories.erase(it);
    return true;
  }
  return false;
}

Result<Subhistory*> open_subhistory(HistoryBuildState& state, std::string_view parent) {
  if (auto* s = find_subhistory(state, parent)) return s;
  // At the limit an idle sub-agent is written out to make room. If none is idle the result is a
  // null pointer, which is not an error: the caller keeps the event as a placeholder.
  while (state.subhistories.size() >= kMaxOpenSubhistories) {
    auto closed = close_idle_subhistory(state);
    if (!closed) return closed.err();
    if (!*closed) return static_cast<Subhistory*>(nullptr);
  }
  auto sub = std::make_unique<Subhistory>();
  sub->parent_tool_use_id = std::string(parent);
  sub->id = sha256_hex(parent);
  fs::path dir = sub_dir(state, sub->id);
  sub->conv.is_sub = true;
  sub->conv.files = &state.files;
  // One lane from the id's hash covers the folders, pages and manifest. The sub-agent's folder is
  // queued before the pages folder inside it, because a plain mkdir needs the parent to exist.
  sub->conv.lane = std::hash<std::string>{}(sub->id);
  sub->conv.pages_dir = dir / "pages";
  sub->conv.spools_dir = dir / "spools";
  // The build folder is fresh and private: plain mkdir calls made by the file queue before the pages
  // it writes there, and the spools folder only when a spool first needs a file (most sub-agents never
  // do; it then makes the missing folders itself).
  for (const fs::path* d : {&dir, &sub->conv.pages_dir})
    if (auto st = state.files.make_dir(*sub->conv.lane, *d); !st) return st.err();
  sub->conv.message = HistorySpool(sub->conv.spools_dir / kSubMessageSpool);
  sub->conv.thinking = HistorySpool(sub->conv.spools_dir / kSubThinkingSpool);
  if (auto it = state.closed_subhistories.find(sub->parent_tool_use_id); it != state.closed_subhistories.end()) {
    // A reopened sub-agent with 3 pages writes its next page as 4 and leaves the earlier files
    // alone.
    sub->conv.page_count = it->second;
    state.closed_subhistories.erase(it);
  }
  state.subhistories.push_back(std::move(sub));
  // The pointer stays valid when the vector grows, as the object belongs to a unique_ptr; closing
  // the sub-agent ends it.
  return state.subhistories.back().get();
}

// Sets the owner tool's "subHistoryId" wherever it is open, once per change of the sub-agent's pages.
Status patch_owner(HistoryBuildState& state, Subhistory& sub) {
  // Once patched, an event that completes no page leaves the count alone and so costs no rewrite.
  if (sub.patched_page_count == sub.conv.page_count) return {};
  sub.patched_page_count = sub.conv.page_count;
  auto patch = [&](HistoryEntry& e) { e.sub_history_id = sub.id; };
  // The owner may itself be a tool inside another sub-agent, so those are searched before the main
  // conversation.
  for (auto& other : state.subhistories) {
    auto it = other->conv.open_tools.find(sub.parent_tool_use_id);
    if (it == other->conv.open_tools.end() || it->second.page > other->conv.page_count) continue;
    if (auto st = rewrite_tool(other->conv, it->second.page, sub.parent_tool_use_id, patch); !st) return st;
  }
  auto it = state.main.open_tools.find(sub.parent_tool_use_id);
  if (it != state.main.open_tools.end() && it->second.page <= state.main.page_count)
    return rewrite_tool(state.main, it->second.page, sub.parent_tool_use_id, patch);
  return {};
}

Status project_into_subhistory(HistoryBuildState& state, Subhistory& sub, Element event, std::string_view type,
                               uint64_t seq, std::string_view ts) {
  Conversation& conv = sub.conv;
  Keys keys{&sub};
  // A prompt to a sub-agent is an entry but no turn: total_turns counts the messages of the main
  // conversation.
  if (type == "user_message") {
    std::string id = fmt::format("sub-user-{}", seq);
    auto c = text_content(state.scope, fmt::format("sub:{}:{}", sub.parent_tool_use_id, id),
                          str_of(event, "text").value_or(""));
    if (!c) return c.err();
    return push_entry(state, conv, text_entry(EntryKind::User, std::move(id), ts, std::move(*c), seq));
  }
  if (type == "message_delta") return stream_delta(conv, event, seq, false);
  if (type == "thinking_delta") return stream_delta(conv, event, seq, true);
  if (type == "message_complete") return complete_assistant(state, conv, &sub, event, seq, ts);
  if (type == "tool_start") return start_tool(state, conv, keys, event, seq, ts);
  if (type == "tool_input_delta") return append_tool_stream(conv, event, true);
  if (type == "tool_output_delta") return append_tool_stream(conv, event, false);
  if (type == "tool_end") return end_tool(state, conv, keys, event, seq, str_of(event, "tool_use_id").value_or(""));
  // Other types, such as state events and command output, make no entry in a sub-agent.
  return {};
}

Status project_subhistory_event(HistoryBuildState& state, std::string_view parent, Element event,
                                std::string_view type, uint64_t seq, std::string_view ts) {
  if (!state.subhistories_dir_made) {
    // Made directly and once, so it exists before the file queue creates the folders inside it.
    if (auto st = ensure_dir(state.build_dir / "subhistories"); !st) return st;
    state.subhistories_dir_made = true;
  }
  auto sub = open_subhistory(state, parent);
  if (!sub) return sub.err();
  if (!*sub)
    return push_damage_placeholder(state, state.main, seq, ts, compact_element(event),
                                   fmt::format("history subhistory limit exceeded: {}", kMaxOpenSubhistories));
  if (auto st = project_into_subhistory(state, **sub, event, type, seq, ts); !st) return st;
  // Comes after the projection, since that is what may have completed a page.
  return patch_owner(state, **sub);
}

// ---- Interactions ----

Status track_interaction(HistoryBuildState& state, Element event, std::string_view type, uint64_t seq,
                         std::string_view ts) {
  if (type == "permission_prompt" || type == "elicitation_prompt" || type == "hook_callback") {
    // Prompts wait under their request id until a resolution, a cancellation, a new user message
    // or the turn's end removes them. Of the hook callbacks, PreToolUse alone is kept.
    if (type == "hook_callback" && str_of(event, "hook_event") != std::optional<std::string_view>("PreToolUse"))
      return {};
    auto request_id = nonempty_str_of(event, "request_id");
    if (!request_id) return {};
    std::string copy = tracked_copy(event, seq, ts);
    std::string id(*request_id);
    if (copy.size() > kMaxStateEventBytes) {
      LOG_WARN(kLog, "[history] pending interaction exceeds hard limit: {}: run_id={}, request_id={}", copy.size(),
               state.run_id, id);
      return {};
    }
    // A repeated request replaces its earlier event and so passes at the limit.
    if (state.pending_interactions.size() >= kMaxPendingInteractions && !state.pending_interactions.contains(id)) {
      LOG_WARN(kLog, "[history] history pending interaction limit exceeded: {}: run_id={}, request_id={}",
               kMaxPendingInteractions, state.run_id, id);
      return {};
    }
    state.pending_interactions[id] = TrackedEvent{seq, std::move(copy)};
    return {};
  }
  auto request_id = str_of(event, "request_id");
  if (!request_id) return {};
  std::string id(*request_id);
  std::string key = fmt::format("interaction:{}", id);
  // A started or failed answer is recorded beside the pending prompt, which stays; a resolved or
  // cancelled one removes both.
  if (type == "interaction_response_started" || type == "interaction_response_failed") {
    std::string copy = tracked_copy(event, seq, ts);
    if (copy.size() > kMaxStateEventBytes)
      LOG_WARN(kLog, "[history] interaction lifecycle event exceeds hard limit: {}: run_id={}", copy.size(),
               state.run_id);
    else
      state.state_events[key] = TrackedEvent{seq, std::move(copy)};
  } else {
    state.pending_interactions.erase(id);
    state.state_events.erase(key);
  }
  // The keys are the tool ids stored by end_tool, so this applies when the request id equals the
  // id of such a question.
  auto pending = state.pending_user_inputs.find(id);
  if (pending == state.pending_user_inputs.end()) return {};
  uint64_t page = pending->second;
  std::string status = type == "interaction_response_started"  ? "response_pending"
                       : type == "interaction_response_failed" ? "response_failed"
                       : type == "interaction_resolved"        ? "success"
                                                               : "error";
  // An answer that has just started keeps its place, since a failure or a resolution can still
  // change the status again.
  if (type != "interaction_response_started") state.pending_user_inputs.erase(pending);
  return rewrite_tool(state.main, page, id, [&](HistoryEntry& e) { e.status = status; });
}

// A turn that ends, or a new one, leaves nothing of the last one waiting for an answer.
void clear_pending_interactions(HistoryBuildState& state) {
  // Answer events are removed together with their prompt. Those without a pending prompt stay.
  for (const auto& [id, _] : state.pending_interactions) state.state_events.erase(fmt::format("interaction:{}", id));
  state.pending_interactions.clear();
}

// An older RunEvent line, numbered by its "seq" (as the stored-line view read it) or after the last one.
Status project_legacy(HistoryBuildState& state, Element line, std::optional<uint64_t> line_seq) {
  std::string_view type = str_of(line, "type").value_or("");
  // A line without a number takes the next one: after 41 it becomes 42, even if the line then
  // yields no entry.
  const uint64_t seq = line_seq ? *line_seq : ++state.last_seq;
  std::string_view ts = str_of(line, "timestamp").value_or("");
  std::optional<std::string_view> text;
  if (auto payload = simd::member(line, "payload"); payload && payload->type() == element_type::OBJECT) {
    // A text member wins over message even if it is not a string; the line then gives no entry.
    if (simd::member(*payload, "text")) text = str_of(*payload, "text");
    else text = str_of(*payload, "message");
  }
  if (!text || text->empty()) return {};
  EntryKind kind;
  if (type == "user") kind = EntryKind::User;
  else if (type == "assistant") kind = EntryKind::Assistant;
  else if (type == "stdout" || type == "stderr") kind = EntryKind::CommandOutput;
  else return {};
  // With the flag set, user messages are the one kind still taken from these lines.
  if (state.output_in_bus_events && kind != EntryKind::User) return {};
  std::string id = fmt::format("legacy-{}-{}", type, seq);
  auto c = text_content(state.scope, id, *text);
  if (!c) return c.err();
  if (kind == EntryKind::User) ++state.total_turns;
  return push_entry(state, state.main, text_entry(kind, std::move(id), ts, std::move(*c), seq));
}

bool stopped_by_user(Element run_state) {
  auto flag = simd::member(run_state, "interrupted");
  return flag && flag->type() == element_type::BOOL && flag->get_bool().value_unsafe();
}

// A turn that ends (or a new prompt of the main agent) settles the tools still waiting for a result. A
// turn the user stopped keeps the mark of it: a reply still streaming is settled as an incomplete one,
// which says so already; otherwise an empty incomplete reply stands for the mark.
Status settle_before_event(HistoryBuildState& state, Element event, std::string_view type, uint64_t seq,
                           std::string_view ts, const std::optional<std::string_view>& parent) {
  if (type == "run_state") {
    std::string_view run_state = str_of(event, "state").value_or("");
    // Read before the settling, which publishes the streamed text.
    bool streaming = state.main.message.total() > 0 || state.main.thinking.total() > 0;
    if (is_turn_state(run_state))
      if (auto st = settle_interrupted(state, seq, "Turn ended before tool result"); !st) return st;
    if (ends_turn(run_state)) {
      clear_pending_interactions(state);
      // A run stopped at 20 with no reply streaming gets an entry assistant-incomplete-20 with
      // empty content.
      if (!streaming && stopped_by_user(event)) {
        auto mark = text_entry(EntryKind::Assistant, fmt::format("assistant-incomplete-{}", seq), ts, {}, seq);
        if (auto st = push_entry(state, state.main, std::move(mark)); !st) return st;
      }
    }
  } else if (type == "user_message" && !parent) {
    // A message sent while the reply streams (a Codex steer, a queued prompt) leaves the reply open: its
    // completion follows the message, as the live page shows it, and only a turn's end cuts it short.
    if (auto st = settle_conversation(state, state.main, nullptr, seq, "Turn ended before tool result", true); !st)
      return st;
    // Sub-agents do not get this exception: their unfinished text is settled as well.
    for (auto& sub : state.subhistories)
      if (auto st = settle_conversation(state, sub->conv, sub.get(), seq, "Turn ended before tool result"); !st)
        return st;
    clear_pending_interactions(state);
  }
  return {};
}

// Whether the event repeats a message or tool already projected (then omitted, its streams reset).
Result<bool> is_repeated_event(HistoryBuildState& state, Element event, std::string_view type, uint64_t seq,
                               const std::optional<std::string_view>& parent) {
  if (type != "message_complete" && type != "tool_start") return false;
  auto id = nonempty_str_of(event, type == "message_complete" ? "message_id" : "tool_use_id");
  // Without an id a repeat cannot be recognised, so the event is projected.
  if (!id) return false;
  // Drops a name that an earlier message set but did not use.
  state.renamed_message_id.reset();
  if (type == "message_complete" && !parent) {
    // Mirrors the interface's `shownMessageId`: a provider may use an id again within a run (a local
    // one restarted), and only a message of the same turn or with the same text is a copy.
    size_t text_hash = std::hash<std::string_view>{}(str_of(event, "text").value_or(""));
    auto [it, fresh] = state.main_messages.try_emplace(std::string(*id), ProjectedMessage{state.total_turns, text_hash});
    // Message m1 with a new text in a later turn, at 90, is a new message and becomes m1@90. In
    // the same turn, or with the same text, it falls through to the set below and is omitted.
    if (!fresh && it->second.turn != state.total_turns && it->second.text_hash != text_hash) {
      // Updated so that a copy of the new message is compared with it and not with the older one.
      it->second = ProjectedMessage{state.total_turns, text_hash};
      state.renamed_message_id = fmt::format("{}@{}", *id, seq);
      state.projected_messages.insert(*state.renamed_message_id);
      return false;
    }
  }
  auto& set = type == "message_complete" ? state.projected_messages : state.projected_tools;
  // insert reports whether the id is new, so the check and the record are one step. Both sets are
  // shared by the main conversation and the sub-agents.
  if (set.insert(std::string(*id)).second) return false;
  if (type == "message_complete") {
    // The repeat's deltas may have been collected again before its completion arrived; left in
    // place they would run into the next reply.
    if (!parent) {
      if (auto st = reset_streams(state.main); !st) return st.err();
    } else if (auto* sub = find_subhistory(state, *parent)) {
      if (auto st = reset_streams(sub->conv); !st) return st.err();
    }
  }
  LOG_DEBUG(kLog, "[history] duplicate event omitted: run_id={}, type={}, seq={}", state.run_id, type, seq);
  return true;
}

Status project_user_message(HistoryBuildState& state, Conversation& conv, Element event, uint64_t seq,
                            std::string_view ts) {
  std::string id = fmt::format("user-{}", seq);
  auto c = text_content(state.scope, fmt::format("user:{}", id), str_of(event, "text").value_or(""));
  if (!c) return c.err();
  HistoryEntry e = text_entry(EntryKind::User, id, ts, std::move(*c), seq);
  auto uuid = str_of(event, "uuid");
  if (uuid) e.cli_uuid = std::string(*uuid);
  // The anchor is the uuid if there is one, then the client's uuid, and otherwise the built id
  // such as user-7.
  if (uuid) e.anchor_id = std::string(*uuid);
  else if (auto client = str_of(event, "client_uuid")) e.anchor_id = std::string(*client);
  if (auto att = simd::member(event, "attachments"); att && att->type() == element_type::ARRAY) {
    const simdjson::dom::array items = att->get_array().value_unsafe();
    for (Element a : items) e.attachments.push_back(compact_element(a));
  }
  // This is also the turn number by which is_repeated_event compares messages.
  ++state.total_turns;
  return push_entry(state, conv, std::move(e));
}

// An event of the main agent's conversation, by its type.
Status project_main_event(HistoryBuildState& state, Element event, std::string_view type, uint64_t seq,
                          std::string_view ts) {
  Conversation& conv = state.main;
  Keys keys;
  if (type == "user_message") return project_user_message(state, conv, event, seq, ts);
  if (type == "message_delta") return stream_delta(conv, event, seq, false);
  if (type == "thinking_delta") return stream_delta(conv, event, seq, true);
  if (type == "message_complete") return complete_assistant(state, conv, nullptr, event, seq, ts);
  if (type == "tool_start") return start_tool(state, conv, keys, event, seq, ts);
  if (type == "tool_input_delta") return append_tool_stream(conv, event, true);
  if (type == "tool_output_delta") return append_tool_stream(conv, event, false);
  if (type == "tool_end") return end_tool(state, conv, keys, event, seq, str_of(event, "tool_use_id").value_or(""));
  if (type == "command_output") {
    std::string id = fmt::format("command-{}", seq);
    auto c = text_content(state.scope, fmt::format("command:{}", seq), str_of(event, "content").value_or(""));
    if (!c) return c.err();
    return push_entry(state, conv, text_entry(EntryKind::CommandOutput, std::move(id), ts, std::move(*c), seq));
  }
  if (is_state_type(type)) {
    std::string copy = tracked_copy(event, seq, ts);
    // An event that is too large leaves the earlier one of its type in place.
    if (copy.size() > kMaxStateEventBytes) {
      LOG_WARN(kLog, "[history] state event omitted from summary: run_id={}, type={}, bytes={}", state.run_id, type,
               copy.size());
      return {};
    }
    state.state_events[std::string(type)] = TrackedEvent{seq, std::move(copy)};
  }
  return {};
}

// A bus line's event with the line's number and time stamp ("" when it has none).
Status project_bus_event(HistoryBuildState& state, Element event, uint64_t seq, std::string_view ts) {
  auto text_of = [](const std::optional<Element>& e) -> std::optional<std::string_view> {
    if (!e || e->type() != element_type::STRING) return std::nullopt;
    return std::string_view(e->get_string().value_unsafe());
  };
  // The event's two routing members, its object walked once.
  auto [type_member, parent_member] = simd::members<2>(event, {"type", "parent_tool_use_id"});
  std::string_view type = text_of(type_member).value_or("");
  // Raised for events that make no entry too, so the summary's last number covers them as well.
  state.last_seq = std::max(state.last_seq, seq);
  auto parent = text_of(parent_member);
  if (parent && parent->empty()) parent.reset();

  // Settling comes before everything else, so that entries of the old turn stand before the new
  // event's own.
  if (auto st = settle_before_event(state, event, type, seq, ts, parent); !st) return st;
  auto repeated = is_repeated_event(state, event, type, seq, parent);
  if (!repeated) return repeated.err();
  if (*repeated) return {};

  // Prompts of sub-agents wait for the user as much as the main agent's: tracked before routing.
  if (is_interaction_type(type)) return track_interaction(state, event, type, seq, ts);

  if (parent) return project_subhistory_event(state, *parent, event, type, seq, ts);

  if (type == "tool_end") {
    std::string_view tool_use_id = str_of(event, "tool_use_id").value_or("");
    bool in_main = false;
    // An end event can arrive without its parent. The tool is then looked up among the sub-agents'
    // open tools and the event goes there; in the main conversation it would find no open tool and
    // be ignored.
    if (auto* owner = find_tool_subhistory(state, tool_use_id, in_main); owner && !in_main) {
      LOG_DEBUG(kLog, "[history] route tool_end with missing parent: run_id={}, tool_use_id={}, parent_tool_use_id={}",
                state.run_id, tool_use_id, owner->parent_tool_use_id);
      std::string owner_parent = owner->parent_tool_use_id;
      return project_subhistory_event(state, owner_parent, event, type, seq, ts);
    }
  }
  return project_main_event(state, event, type, seq, ts);
}

}  // namespace

Status project_parsed_line(HistoryBuildState& state, const StoredLine& line, const StoredEnvelope& envelope) {
  const Element value = *line.parsed;
  if (value.type() != element_type::OBJECT) {
    // A line that is no object still takes a number, which later unnumbered lines count on from.
    ++state.last_seq;
    return {};
  }
  if (!line.bus) return project_legacy(state, value, line.seq);
  // A bus line without an event is skipped and leaves the state unchanged.
  if (!envelope.event) return {};
  std::string_view ts;
  if (envelope.ts && envelope.ts->type() == element_type::STRING) ts = envelope.ts->get_string().value_unsafe();
  return project_bus_event(state, *envelope.event, line.seq.value_or(0), ts);
}

Result<HistoryManifest> finalize_history_generation(HistoryBuildState& state, uint64_t projected_length,
                                                    uint64_t mtime_ns, std::string prefix_hash) {
  // Settling may add entries, so it runs before the pages are flushed and counted.
  if (auto st = settle_interrupted(state, state.last_seq, "Session ended before tool result"); !st) return st.err();
  for (auto& sub : state.subhistories) {
    if (auto st = flush_page(state, sub->conv); !st) return st.err();
    // Written after the sub-agent's last flush, when its page count is final. Held pages are in
    // that count already.
    if (auto st = write_sub_manifest(state, *sub, sub_dir(state, sub->id)); !st) return st.err();
  }
  if (auto st = flush_page(state, state.main); !st) return st.err();
  // Pages still held after settling are written with their entry as it stands. Releasing one
  // erases it, so the loop takes the first until none is left.
  for (Conversation* conv : [&] {
         std::vector<Conversation*> all{&state.main};
         for (auto& sub : state.subhistories) all.push_back(&sub->conv);
         return all;
       }())
    while (!conv->held_pages.empty())
      if (auto st = release_held_page(*conv, conv->held_pages.begin()->first); !st) return st.err();

  std::vector<const TrackedEvent*> events;
  for (const auto& [_, e] : state.state_events) events.push_back(&e);
  size_t state_count = events.size();
  for (const auto& [_, e] : state.pending_interactions) events.push_back(&e);
  auto by_seq = [](const TrackedEvent* a, const TrackedEvent* b) { return a->seq < b->seq; };
  // The ranges are sorted apart and then together, and each sort is stable: at equal numbers a
  // state event comes before a pending prompt. State events 5 and 9 with prompts 5 and 7 give 5,
  // 5, 7, 9, the state event first.
  std::stable_sort(events.begin(), events.begin() + long(state_count), by_seq);
  std::stable_sort(events.begin() + long(state_count), events.end(), by_seq);
  std::stable_sort(events.begin(), events.end(), by_seq);

  HistorySummary summary;
  summary.run_id = state.run_id;
  summary.generation_id = state.generation_id;
  // The page and entry counts cover the main conversation; sub-agents have their page counts in
  // their own manifests.
  summary.page_count = state.main.page_count;
  summary.total_entries = state.main.entries_accepted;
  summary.total_turns = state.total_turns;
  summary.last_seq = state.last_seq;
  summary.source_size = projected_length;
  summary.source_mtime_ns = mtime_ns;
  // Without pages there is nothing to point to, so the cursor is left unset.
  if (summary.page_count) summary.latest_cursor = format_history_cursor(state.generation_id, summary.page_count);
  for (const auto* e : events) summary.state_events.push_back(e->json);
  std::string bytes = write_history_summary_json(summary);
  // Checked before the write, so a summary above the limit fails the build without leaving a file.
  if (bytes.size() > kMaxSummaryBytes) return errf("history summary exceeds hard limit: {}", bytes.size());
  if (auto st = write_file(state.build_dir / "summary.json", bytes); !st) return st.err();

  // Handed to the caller and not written here. It repeats the summary's counts and adds the hash
  // of the source prefix that the caller passed in.
  HistoryManifest m;
  m.generation_id = state.generation_id;
  m.source_size = projected_length;
  m.source_mtime_ns = mtime_ns;
  m.source_prefix_hash = std::move(prefix_hash);
  m.last_seq = state.last_seq;
  m.page_count = state.main.page_count;
  m.total_entries = state.main.entries_accepted;
  m.total_turns = state.total_turns;
  return m;
}

}  // namespace qd::history
