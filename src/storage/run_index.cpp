#include "storage/run_index.hpp"

#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/dirs.hpp"
#include "storage/reconcile.hpp"
#include "storage/events.hpp"
#include "storage/index_build.hpp"
#include "storage/stored_line.hpp"
#include "util/fs.hpp"
#include "util/json_simd.hpp"
#include "util/log.hpp"
#include "util/parallel.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace qd {

namespace {

static_assert(kScanPaddingBytes >= simdjson::SIMDJSON_PADDING, "scanned lines are parsed in place");

constexpr std::string_view kModule = "storage::run_index";
constexpr std::string_view kUsageModule = "storage::events";

// ---- Reading event members by the index's number rules ----------------------------------------------

// A count: a JSON integer from 0 to 2^64 - 1; anything else counts as missing.
std::optional<uint64_t> count_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

// A cost: any JSON number; anything else counts as 0.
double cost_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  return it->get<double>();
}

const std::string* text_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The same rules over a view of an event read either way (see util/json_simd.hpp).
template <class V>
std::optional<uint64_t> count_member(const V& obj, const char* key) {
  auto m = obj.member(key);
  return m ? m->unsigned_value() : std::nullopt;
}

template <class V>
double cost_member(const V& obj, const char* key) {
  auto m = obj.member(key);
  if (!m || !m->is_number()) return 0;
  return m->number();
}

template <class V>
std::optional<bool> flag_member(const V& obj, const char* key) {
  auto m = obj.member(key);
  if (!m || !m->is_boolean()) return std::nullopt;
  return m->boolean();
}

template <class V>
std::optional<std::string_view> text_member(const V& obj, const char* key) {
  auto m = obj.member(key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->str();
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

bool is_codex_record(const Json& meta) {
  if (!meta.is_object()) return false;
  const std::string* agent = text_member(meta, "agent");
  return agent && *agent == "codex";
}

// The cost and token accounting shared by the index and the usage totals. Per-turn events are summed;
// running totals are split into segments wherever the total drops below 90 % of the previous one
// (a restarted session), and each segment contributes its maximum.
struct UsageAccounting {
  bool per_turn = false;
  bool codex = false;
  double completed = 0;
  double segment_max = 0;
  double previous = 0;
  bool cost_available = true;
  uint64_t input = 0;
  uint64_t output = 0;
  uint64_t cache_read = 0;
  uint64_t cache_write = 0;

  template <class V>
  void apply(const V& ev, bool with_cache_tokens) {
    const double c = cost_member(ev, "total_cost_usd");
    auto available = flag_member(ev, "cost_available");
    // Codex reports no cost at all on some paths; a zero there means "unknown", not "free".
    bool ok = available ? *available : (codex ? c > 0 : true);
    cost_available = cost_available && ok;
    struct Count {
      const char* key;
      uint64_t* value;
    };
    const Count counts[] = {{"input_tokens", &input},
                            {"output_tokens", &output},
                            {"cache_read_tokens", &cache_read},
                            {"cache_write_tokens", &cache_write}};
    const size_t used = with_cache_tokens ? 4 : 2;
    // Claude reports each turn's tokens even where its cost is the session's running total; only the
    // Codex app server reports running token totals.
    if (per_turn || !codex) {
      for (size_t i = 0; i < used; ++i)
        *counts[i].value = saturating_add(*counts[i].value, count_member(ev, counts[i].key).value_or(0));
    }
    if (per_turn) {
      completed += c;
      return;
    }
    if (previous > 0 && c < 0.9 * previous) {
      completed += segment_max;
      segment_max = std::max(c, 0.0);
    } else {
      segment_max = std::max(segment_max, c);
    }
    previous = c;
    if (!codex) return;
    for (size_t i = 0; i < used; ++i)
      if (auto v = count_member(ev, counts[i].key)) *counts[i].value = *v;
  }

  double cost() const { return per_turn ? completed : completed + segment_max; }
};

// Logs of imported runs continued before the syncs learnt to pass over what the live session had logged
// hold such a turn twice: the live session's, then the sync's copy with a usage of its own. The copy
// begins with the same prompt uuid, or, where the sync stored no prompt (a message sent with attachments
// the CLI keeps as blocks), with a reply under a message id logged before (the translator gives each
// reply an id of its own). The copy, from there to the next prompt, is not counted again: neither as a
// turn nor its usage nor its tool calls. A provider may also use an id again for another reply (a local
// one restarted): as in the conversation, a reply under a known id is a copy only when it comes in the
// same turn as the one logged before it or has the same text.
class RepeatedTurns {
 public:
  // At a user message: whether it repeats a prompt logged before, which makes its turn a copy.
  bool user_message(std::optional<std::string_view> uuid) {
    ++turn_;
    in_copy_ = uuid && !uuid->empty() && !prompts_.emplace(*uuid).second;
    return in_copy_;
  }
  // At an assistant message: a copy of one logged before makes the rest of its turn a copy.
  void message(std::optional<std::string_view> id, std::string_view text) {
    if (!id || id->empty()) return;
    Seen now{std::hash<std::string_view>{}(text), turn_};
    auto [it, fresh] = messages_.try_emplace(std::string(*id), now);
    if (fresh) return;
    if (it->second.turn == turn_ || it->second.text_hash == now.text_hash) in_copy_ = true;
    it->second = now;
  }
  bool in_copy() const { return in_copy_; }

 private:
  struct Seen {
    size_t text_hash = 0;
    uint64_t turn = 0;
  };
  std::set<std::string, std::less<>> prompts_;
  std::map<std::string, Seen, std::less<>> messages_;
  uint64_t turn_ = 0;
  bool in_copy_ = false;
};

// Counts the user's turns: a slash command counts once the model answers it, so a command the CLI
// answers itself ("/cost", "/context") is no turn.
class TurnCounter {
 public:
  void user_message(std::string_view text, bool copy) {
    answered_by_model_pending_ = false;
    if (copy) return;
    if (trim(text).starts_with('/'))
      answered_by_model_pending_ = true;
    else
      ++count_;
  }
  void model_output() {
    if (!answered_by_model_pending_) return;
    answered_by_model_pending_ = false;
    ++count_;
  }
  uint64_t count() const { return count_; }

 private:
  uint64_t count_ = 0;
  bool answered_by_model_pending_ = false;
};

// The time the run's turns took, from the stored states that begin and end each: the duration of a run
// whose agent reports none (the Codex app server), where the span of its record would count the hours
// its session stayed open between turns. The turns an import stored have no states: each is timed from
// its prompt to its last reply (not to the usage stored with the next prompt's time), unless states of
// the run's own session time it.
class TurnTimes {
 public:
  explicit TurnTimes(bool imported = false) : imported_(imported) {}

  void state(std::string_view state, std::optional<std::string_view> ts) {
    if (state == "spawning" || !ts) return;
    if (state == "running") {
      if (!started_) {
        close_prompted_turn();
        started_ = parse_rfc3339(*ts);
      }
      timed_by_states_ = true;
      return;
    }
    if (!started_) return;
    add(started_, parse_rfc3339(*ts));
    started_.reset();
  }
  void prompt(std::optional<std::string_view> ts) {
    if (!imported_) return;
    close_prompted_turn();
    prompted_ = ts ? parse_rfc3339(*ts) : std::nullopt;
    timed_by_states_ = started_.has_value();
  }
  void reply(std::optional<std::string_view> ts) {
    if (imported_ && prompted_ && ts) replied_ = parse_rfc3339(*ts);
  }
  uint64_t total_ms() {
    close_prompted_turn();
    return total_ms_;
  }

 private:
  void add(const std::optional<SystemTime>& from, const std::optional<SystemTime>& to) {
    if (!from || !to || *to <= *from) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*to - *from).count();
    total_ms_ = saturating_add(total_ms_, static_cast<uint64_t>(ms));
  }
  void close_prompted_turn() {
    if (!timed_by_states_) add(prompted_, replied_);
    prompted_.reset();
    replied_.reset();
  }

  bool imported_ = false;
  std::optional<SystemTime> started_;
  std::optional<SystemTime> prompted_;
  std::optional<SystemTime> replied_;
  bool timed_by_states_ = false;
  uint64_t total_ms_ = 0;
};

bool never_started_record(const Json& meta) {
  if (!meta.is_object()) return false;
  const std::string* error = text_member(meta, "error_message");
  return error && *error == kNeverStartedError;
}

bool is_import_record(const Json& meta) {
  if (!meta.is_object()) return false;
  const std::string* source = text_member(meta, "source");
  return source && *source == "cli_import";
}

// ---- The index over the runs folder ------------------------------------------------------------------

std::vector<u128> fingerprint_numbers(const FileFingerprint& events, const FileFingerprint& meta) {
  return {events.mtime_ns, events.size, meta.mtime_ns, meta.size};
}

std::optional<FileFingerprint> fingerprint_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  u128 ns = static_cast<u128>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<u128>(st.st_mtim.tv_nsec);
  return FileFingerprint{ns, static_cast<uint64_t>(st.st_size)};
}

// One entry per run that has a log and a readable, not deleted record. A run enters the manifest only
// with such a record, and soft deletion rewrites the record; so an unchanged fingerprint of both files
// needs neither to be opened again.
struct RunIndex {
  using Entry = RunIndexEntry;
  struct Look {};
  static constexpr std::string_view module = kModule;
  static constexpr std::string_view name = "run_index";
  static constexpr std::string_view index_file = "run-index.jsonl";
  static constexpr std::string_view manifest_file = "run-index-manifest.json";
  static constexpr size_t manifest_width = 4;
  static constexpr uint64_t manifest_version = kRunIndexManifestVersion;

  static IndexBuildState<RunIndexEntry>& state() {
    static IndexBuildState<RunIndexEntry> state{kModule, "run_index"};
    return state;
  }

  // A run named twice keeps its later line.
  static PreviousIndexEntries<RunIndexEntry> load_previous(const fs::path& path) {
    PreviousIndexEntries<RunIndexEntry> previous;
    auto text = read_file(path);
    if (!text) return previous;
    for_each_trimmed_line(*text, [&](std::string_view line) {
      auto entry = run_index_entry_from_line(line);
      if (!entry) return;
      auto id = entry->run_id;
      auto& list = previous.by_run[std::move(id)];
      list.clear();
      list.push_back(std::move(*entry));
    });
    return previous;
  }

  void begin_looks(bool, const fs::path&, const struct stat&) {}

  void look(const OpenRunsFolder& runs_folder, IndexFolder<RunIndexEntry, Look>& f) {
    struct stat es {};
    struct stat ms {};
    if (!runs_folder.stat_in_run(f.run_id, "events.jsonl", es) || !runs_folder.stat_in_run(f.run_id, "meta.json", ms))
      return;
    f.present = true;
    auto events_fp = fingerprint_of(es);
    auto meta_fp = fingerprint_of(ms);
    if (events_fp && meta_fp) f.fp = fingerprint_numbers(*events_fp, *meta_fp);
  }

  void end_looks(const std::vector<IndexFolder<RunIndexEntry, Look>>&) {}

  bool indexed(const IndexFolder<RunIndexEntry, Look>&) const { return true; }

  bool changed(std::string_view run_id) const { return changed_ids.find(run_id) != changed_ids.end(); }
  std::set<std::string, std::less<>> changed_ids;

  std::optional<std::vector<RunIndexEntry>> read(const IndexFolder<RunIndexEntry, Look>& f) {
    state().cache.count_record_read();
    auto meta_text = read_file(run_dir(f.run_id) / "meta.json");
    if (!meta_text || !is_valid_utf8(*meta_text)) return std::nullopt;
    auto parsed_meta = simd::parse_json(*meta_text);
    if (!parsed_meta) return std::nullopt;
    const Json& meta = *parsed_meta;
    if (meta.is_object() && text_member(meta, "deleted_at")) return std::nullopt;
    std::vector<RunIndexEntry> out;
    out.push_back(build_run_index_entry(f.run_id, events_path(f.run_id), meta));
    return out;
  }

  static void append_line(std::string& body, const RunIndexEntry& e) { body += dump_compact(run_index_entry_to_json(e)); }
  static size_t body_bytes(const std::vector<RunIndexEntry>&) { return 0; }
  static size_t reserve(size_t, size_t folders) { return folders; }
};

IndexCache<RunIndexEntry>& run_cache() { return RunIndex::state().cache; }

// The runs changed since the last rebuild took them.
struct ChangedRuns {
  std::mutex mutex;
  std::set<std::string, std::less<>> ids;
  std::atomic<uint64_t> taken{0};  // raised, under `mutex`, before a rebuild takes `ids`
};
ChangedRuns& changed_runs() {
  static ChangedRuns changed;
  return changed;
}

Result<std::shared_ptr<const std::vector<RunIndexEntry>>> rebuild_runs() {
  RunIndex index;
  auto& changed = changed_runs();
  {
    std::lock_guard lock(changed.mutex);
    changed.taken.fetch_add(1);
    index.changed_ids.swap(changed.ids);
  }
  auto built = rebuild_index(index);
  std::lock_guard lock(changed.mutex);
  if (!built) {
    // Read again by the next rebuild.
    changed.ids.merge(index.changed_ids);
  } else if (!changed.ids.empty()) {
    // A run changed while this list was built: it is behind already. (A change after this check
    // expires the list itself.)
    run_cache().expire();
  }
  return built;
}

}  // namespace

// ---- Entries ---------------------------------------------------------------------------------------------

OJson run_index_entry_to_json(const RunIndexEntry& e) {
  OJson v = OJson::object();
  v["run_id"] = e.run_id;
  v["cwd"] = e.cwd;
  v["agent"] = e.agent;
  v["model"] = text_or_null(e.model);
  v["status"] = run_status_text(e.status);
  v["started_at"] = e.started_at;
  v["ended_at"] = text_or_null(e.ended_at);
  v["name"] = text_or_null(e.name);
  v["prompt_preview"] = e.prompt_preview;
  v["tools_used"] = e.tools_used;
  v["tool_call_count"] = e.tool_call_count;
  v["files_touched"] = e.files_touched;
  v["total_cost_usd"] = e.total_cost_usd;
  v["cost_available"] = e.cost_available;
  v["input_tokens"] = e.input_tokens;
  v["output_tokens"] = e.output_tokens;
  v["duration_ms"] = e.duration_ms;
  v["num_turns"] = e.num_turns;
  v["error_summary"] = text_or_null(e.error_summary);
  v["has_errors"] = e.has_errors;
  v["permission_denied_count"] = e.permission_denied_count;
  return v;
}

Result<RunIndexEntry> run_index_entry_from_line(std::string_view line) {
  auto doc = parse_json_record(line);
  if (!doc) return doc.err();
  auto r = RecordReader::open(*doc, "RunIndexEntry");
  if (!r) return r.err();
  RunIndexEntry e;
  std::string status;
  for (auto st : {r->require("run_id", e.run_id), r->require("cwd", e.cwd), r->require("agent", e.agent),
                  r->optional("model", e.model), r->require("status", status), r->require("started_at", e.started_at),
                  r->optional("ended_at", e.ended_at), r->optional("name", e.name),
                  r->require("prompt_preview", e.prompt_preview), r->require("tools_used", e.tools_used),
                  r->require("tool_call_count", e.tool_call_count), r->require("files_touched", e.files_touched),
                  r->require("total_cost_usd", e.total_cost_usd), r->defaulted("cost_available", e.cost_available),
                  r->require("input_tokens", e.input_tokens), r->require("output_tokens", e.output_tokens),
                  r->require("duration_ms", e.duration_ms), r->require("num_turns", e.num_turns),
                  r->optional("error_summary", e.error_summary), r->require("has_errors", e.has_errors),
                  r->require("permission_denied_count", e.permission_denied_count)})
    if (!st) return st.err();
  auto parsed = parse_run_status(status);
  if (!parsed) return errf("unknown variant `{}` for key `status`", status);
  e.status = *parsed;
  return e;
}

bool uses_per_turn_usage(const Json& meta) {
  if (!meta.is_object()) return false;
  const std::string* source = text_member(meta, "source");
  if (source && *source == "cli_import") return true;
  if (!is_codex_record(meta)) return false;
  const std::string* path = text_member(meta, "execution_path");
  // A Codex run recorded without an execution path predates the choice and ran one process per message.
  if (!path) return true;
  return *path == "pipe_exec";
}

namespace {

// The entry's fields that the run's meta.json gives.
void take_meta_fields(RunIndexEntry& e, const Json& meta) {
  if (!meta.is_object()) return;
  if (auto* v = text_member(meta, "cwd")) e.cwd = *v;
  if (auto* v = text_member(meta, "agent")) e.agent = *v;
  if (auto* v = text_member(meta, "model")) e.model = *v;
  if (auto* v = text_member(meta, "status"))
    if (auto s = parse_run_status(*v)) e.status = *s;
  if (auto* v = text_member(meta, "started_at")) e.started_at = *v;
  if (auto* v = text_member(meta, "ended_at")) e.ended_at = *v;
  if (auto* v = text_member(meta, "name")) e.name = *v;
  if (auto* v = text_member(meta, "prompt")) e.prompt_preview = shorten_utf8(*v, 100, "...");
}

// What the run's log adds to its entry, event by event.
struct RunLogTally {
  explicit RunLogTally(RunIndexEntry& entry) : e(entry) {}

  RunIndexEntry& e;
  UsageAccounting usage;
  std::set<std::string> tools;
  std::set<std::string> files;
  TurnCounter user_turns;
  uint64_t last_turns = 0;
  uint64_t duration_sum = 0;
  RepeatedTurns repeated;
  TurnTimes turn_times{false};
  // The record says the run never started (a fork never written to, failed by a restart).
  bool never_started = false;
  bool imported = false;
  // The model the agent named at its start, for a run started on the agent's default model.
  std::optional<std::string> served_model;
  // A turn began after the last error: the error stays only if that turn fails too.
  bool turn_after_error = false;

  // A bus line's event, or a line of another kind taken as one.
  template <class V>
  void apply(const V& obj, bool bus) {
    if (!obj.is_object()) return;
    V ev = obj;
    std::optional<std::string_view> ts = bus ? text_member(obj, "ts") : std::nullopt;
    if (bus) {
      auto inner = stored_event(obj);
      if (!inner) return;
      ev = *inner;
    }
    std::string_view type = text_member(ev, "type").value_or(std::string_view{});
    if (type == "user_message") {
      bool copy = repeated.user_message(text_member(ev, "uuid"));
      user_turns.user_message(text_member(ev, "text").value_or(std::string_view{}), copy);
      if (!copy) turn_times.prompt(ts);
      // A turn an import or a sync stored has no states of its own: its prompt begins it.
      if (e.error_summary) turn_after_error = true;
      return;
    }
    if (type == "message_complete") {
      user_turns.model_output();
      repeated.message(text_member(ev, "message_id"), text_member(ev, "text").value_or(std::string_view{}));
      if (!repeated.in_copy()) turn_times.reply(ts);
      // A reply to the turn after the error made it good (a failed turn's own state comes after it).
      if (turn_after_error && !repeated.in_copy()) {
        e.error_summary.reset();
        turn_after_error = false;
      }
      return;
    }
    if (repeated.in_copy() && (type == "usage_update" || type == "tool_start")) return;
    if (type == "tool_start") {
      user_turns.model_output();
      if (auto name = text_member(ev, "tool_name")) tools.emplace(*name);
      if (e.tool_call_count < std::numeric_limits<uint32_t>::max()) ++e.tool_call_count;
      auto input = ev.member("input");
      if (input && input->is_object())
        if (auto path = text_member(*input, "file_path")) files.emplace(*path);
    } else if (type == "tool_end") {
      auto result = ev.member("tool_use_result");
      if (result && result->is_object())
        if (auto path = text_member(*result, "filePath")) files.emplace(*path);
    } else if (type == "files_persisted") {
      auto list = ev.member("files");
      if (list && list->is_array())
        list->each([&](const V& f) {
          if (f.is_object())
            if (auto name = text_member(f, "filename")) files.emplace(*name);
        });
    } else if (type == "run_state") {
      std::string_view state = text_member(ev, "state").value_or(std::string_view{});
      turn_times.state(state, ts);
      if (auto error = text_member(ev, "error")) {
        e.has_errors = true;
        e.error_summary = shorten_utf8(*error, 200, "...");
        turn_after_error = false;
      } else if (state == "running") {
        turn_after_error = e.error_summary.has_value();
      } else if (turn_after_error && state != "spawning") {
        // The row tells how the run stands: a failed turn that later turns made good is no longer its error.
        e.error_summary.reset();
        turn_after_error = false;
      }
    } else if (type == "session_init") {
      if (auto model = text_member(ev, "model"); model && !model->empty()) served_model = std::string(*model);
    } else if (type == "permission_denied") {
      if (e.permission_denied_count < std::numeric_limits<uint32_t>::max()) ++e.permission_denied_count;
    } else if (type == "usage_update") {
      usage.apply(ev, false);
      if (auto turns = count_member(ev, "num_turns")) last_turns = *turns;
      duration_sum = saturating_add(duration_sum, count_member(ev, "duration_ms").value_or(0));
    }
  }

  void finish() {
    e.total_cost_usd = usage.cost();
    e.cost_available = usage.cost_available;
    e.input_tokens = usage.input;
    e.output_tokens = usage.output;
    // A turn is a message of the user's; the CLI's own count is of its model calls within one turn.
    e.num_turns = user_turns.count() != 0 ? user_turns.count() : last_turns;
    if (!e.model && served_model) e.model = std::move(served_model);
    // The record's span stands in only for a run of this program's own that started: an import's is the
    // CLI session's life, and a run that never started (a fork never written to) ends when a restart
    // found it.
    if (duration_sum != 0) {
      e.duration_ms = duration_sum;
    } else if (uint64_t timed = turn_times.total_ms(); timed != 0) {
      e.duration_ms = timed;
    } else if (!never_started && !imported && !e.started_at.empty() && e.ended_at && !e.ended_at->empty()) {
      auto from = parse_rfc3339(e.started_at);
      auto to = parse_rfc3339(*e.ended_at);
      if (from && to && *to > *from)
        e.duration_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*to - *from).count());
    }
    e.tools_used.assign(tools.begin(), tools.end());
    e.files_touched.assign(files.begin(), files.end());
  }
};

}  // namespace

RunIndexEntry build_run_index_entry(std::string_view run_id, const fs::path& events, const Json& meta) {
  RunIndexEntry e;
  e.run_id = std::string(run_id);
  take_meta_fields(e, meta);
  RunLogTally tally(e);
  tally.usage.per_turn = uses_per_turn_usage(meta);
  tally.usage.codex = is_codex_record(meta);
  tally.imported = is_import_record(meta);
  tally.never_started = never_started_record(meta);
  tally.turn_times = TurnTimes(tally.imported);
  auto wanted = [](std::string_view line) {
    return contains_quoted(line, {"tool_start", "tool_end", "files_persisted", "usage_update", "run_state",
                                  "permission_denied", "user_message", "message_complete", "session_init"});
  };
  scan_log_lines(events, wanted, [&](std::string_view line) {
    // In place with simdjson; what it refuses, and numbers it cannot tell apart, the nlohmann way.
    const StoredLine stored = parse_stored_line_for_view(line, true);
    visit_parsed_line(stored, [&](const auto& obj) { tally.apply(obj, stored.bus); });
  });
  tally.finish();
  return e;
}

Result<std::vector<RunIndexEntry>> load_run_index() {
  await_run_reconciliation();
  auto list = run_cache().load_shared(rebuild_runs);
  if (!list) return list.err();
  return **list;
}

std::optional<RunUsage> extract_run_usage(std::string_view run_id) {
  auto dir = checked_run_dir(run_id);
  if (!dir) return std::nullopt;
  const fs::path events = *dir / "events.jsonl";
  struct stat st {};
  if (::stat(events.c_str(), &st) != 0) return std::nullopt;

  UsageAccounting usage;
  bool imported = false;
  if (auto meta_text = read_file(*dir / "meta.json"); meta_text && is_valid_utf8(*meta_text)) {
    if (auto meta = parse_json(*meta_text)) {
      usage.per_turn = uses_per_turn_usage(*meta);
      usage.codex = is_codex_record(*meta);
      imported = is_import_record(*meta);
    }
  }
  auto text = read_file(events);
  if (!text) return std::nullopt;

  RunUsage out;
  bool any = false;
  TurnCounter user_turns;
  RepeatedTurns repeated;
  TurnTimes turn_times(imported);
  for_each_trimmed_line(*text, [&](std::string_view line) {
    if (!contains_quoted(line, {"usage_update", "user_message", "message_complete", "run_state"}) || !is_valid_utf8(line))
      return;
    StoredLine stored = parse_stored_value(line);
    if (!stored.bus) return;
    const Json* event = stored_event(*stored.value);
    if (!event) return;
    const Json& ev = *event;
    const std::string* type = text_member(ev, "type");
    if (type && *type == "run_state") {
      const std::string* state = text_member(ev, "state");
      const std::string* ts = text_member(*stored.value, "ts");
      turn_times.state(state ? std::string_view(*state) : std::string_view{},
                       ts ? std::optional<std::string_view>(*ts) : std::nullopt);
      return;
    }
    const std::string* ts = text_member(*stored.value, "ts");
    const std::optional<std::string_view> at = ts ? std::optional<std::string_view>(*ts) : std::nullopt;
    if (type && *type == "user_message") {
      const std::string* uuid = text_member(ev, "uuid");
      bool copy = repeated.user_message(uuid ? std::optional<std::string_view>(*uuid) : std::nullopt);
      const std::string* text = text_member(ev, "text");
      user_turns.user_message(text ? std::string_view(*text) : std::string_view{}, copy);
      if (!copy) turn_times.prompt(at);
      return;
    }
    if (type && *type == "message_complete") {
      user_turns.model_output();
      const std::string* id = text_member(ev, "message_id");
      const std::string* text = text_member(ev, "text");
      repeated.message(id ? std::optional<std::string_view>(*id) : std::nullopt, text ? std::string_view(*text) : std::string_view{});
      if (!repeated.in_copy()) turn_times.reply(at);
      return;
    }
    if (!type || *type != "usage_update" || repeated.in_copy()) return;
    any = true;
    usage.apply(simd::ValueView(ev), true);
    if (auto turns = count_member(ev, "num_turns")) {
      out.num_turns = *turns;
    } else if (auto index = count_member(ev, "turn_index"); index && *index > out.num_turns) {
      out.num_turns = *index;
    }
    out.duration_ms = saturating_add(out.duration_ms, count_member(ev, "duration_ms").value_or(0));
    auto models = ev.find("model_usage");
    if (models != ev.end() && models->is_object()) {
      out.model_usage.clear();
      for (auto m = models->begin(); m != models->end(); ++m) {
        ModelUsageTotals totals;
        if (m->is_object()) {
          totals.input_tokens = count_member(*m, "input_tokens").value_or(0);
          totals.output_tokens = count_member(*m, "output_tokens").value_or(0);
          totals.cache_read_tokens = count_member(*m, "cache_read_tokens").value_or(0);
          totals.cache_write_tokens = count_member(*m, "cache_write_tokens").value_or(0);
          totals.cost_usd = cost_member(*m, "cost_usd");
        }
        out.model_usage[m.key()] = totals;
      }
    }
  });
  if (!any) return std::nullopt;
  if (user_turns.count() != 0) out.num_turns = user_turns.count();
  if (out.duration_ms == 0) out.duration_ms = turn_times.total_ms();
  out.total_cost_usd = usage.cost();
  out.input_tokens = usage.input;
  out.output_tokens = usage.output;
  out.cache_read_tokens = usage.cache_read;
  out.cache_write_tokens = usage.cache_write;
  out.cost_complete = usage.cost_available;
  LOG_DEBUG(kUsageModule, "[storage/events] extract_run_usage: run_id={}, cost={:.6f}, tokens={}+{}, turns={}, models={}",
            run_id, out.total_cost_usd, out.input_tokens, out.output_tokens, out.num_turns, out.model_usage.size());
  return out;
}

IndexReadCounts run_index_read_counts() { return run_cache().read_counts(); }

void expire_run_index_cache() { run_cache().expire(); }

uint64_t run_index_marks_taken() { return changed_runs().taken.load(); }

void mark_run_index_stale(std::string_view run_id) {
  auto& changed = changed_runs();
  {
    std::lock_guard lock(changed.mutex);
    if (changed.ids.find(run_id) == changed.ids.end()) changed.ids.emplace(run_id);
  }
  run_cache().expire();
}

}  // namespace qd
