#include "storage/prompt_index.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <set>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/dirs.hpp"
#include "storage/reconcile.hpp"
#include "storage/events.hpp"
#include "storage/index_build.hpp"
#include "storage/runs.hpp"
#include "storage/stored_line.hpp"
#include "util/fs.hpp"
#include "util/json_simd.hpp"
#include "util/log.hpp"
#include "util/parallel.hpp"
#include "util/text.hpp"

namespace qd {

namespace {

constexpr std::string_view kModule = "storage::prompt_index";
constexpr size_t kMaxTextBytes = 500;

// ---- The index over the runs folder ------------------------------------------------------------------

IndexCache<PromptEntry>& cache();

// The entries of the last build by run. A line that no longer reads would silently drop its message
// from every later search, so the runs of damaged lines are re-read from their logs: the run a line
// names in its leading "run_id" (the writer puts it first), or every run when a line names none.
std::optional<std::string> run_id_of_damaged_line(std::string_view line) {
  constexpr std::string_view kStart = R"({"run_id":")";
  if (!line.starts_with(kStart)) return std::nullopt;
  line.remove_prefix(kStart.size());
  auto end = line.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  auto id = line.substr(0, end);
  // An id written with escapes is no id of a run folder this index lists.
  if (id.find('\\') != std::string_view::npos || !is_valid_run_id(id)) return std::nullopt;
  return std::string(id);
}

// Whether the run's record says it was soft-deleted; a missing or unusable record does not, and none
// when it could not be read (so that it is read again next time). The record is found from the runs
// folder (`runs_fd`, or -1 for none) rather than from the root.
std::optional<bool> record_is_deleted(int runs_fd, const std::string& run_id) {
  cache().count_record_read();
  auto text = runs_fd >= 0 ? read_file_at(runs_fd, run_id + "/meta.json") : read_file(run_dir(run_id) / "meta.json");
  if (!text) return std::nullopt;
  // Most records were never deleted; only a text that could name the key (plainly or escaped) needs the
  // full reader.
  if (text->find("deleted_at") == std::string::npos && text->find("\\u") == std::string::npos) return false;
  auto meta = parse_run_meta(*text);
  return meta && meta->deleted_at.has_value();
}

// What each run's record said about soft deletion when last read, kept (under the build lock) while
// the record's metadata stays the same: soft deletion rewrites the record, which changes its size,
// times or (written anew and renamed into place) its inode.
struct KnownRecord {
  FileStamp stamp;
  bool deleted = false;
};
struct KnownRecords {
  std::string runs;
  FileStamp runs_stamp;
  std::unordered_map<std::string, KnownRecord> by_run;
};

// Everything the process keeps of the prompt index: the in-memory list with its build lock, what the
// last build wrote, and the soft-deletion state of the records it read.
struct PromptIndexState : IndexBuildState<PromptEntry> {
  PromptIndexState() : IndexBuildState<PromptEntry>(kModule, "prompt_index") {}
  KnownRecords known_records;
};

// The messages of every run whose record is not soft-deleted; a run's log is looked at for the
// manifest, its record for deletion.
struct PromptIndex {
  using Entry = PromptEntry;
  // How a run's deletion was learnt: from the record known unchanged, from reading it, or neither
  // (the record could not be looked at or read, and is left unknown).
  enum class RecordLook { Unknown, Known, Read };
  struct Look {
    bool deleted = false;
    RecordLook record = RecordLook::Unknown;
    FileStamp record_stamp;  // when the record was looked at
  };
  using Folder = IndexFolder<PromptEntry, Look>;
  static constexpr std::string_view module = kModule;
  static constexpr std::string_view name = "prompt_index";
  static constexpr std::string_view index_file = "prompt-index.jsonl";
  static constexpr std::string_view manifest_file = "prompt-index-manifest.json";
  static constexpr size_t manifest_width = 2;
  static constexpr uint64_t manifest_version = kIndexManifestVersion;

  static PromptIndexState& state() {
    static PromptIndexState state;
    return state;
  }

  static PreviousIndexEntries<PromptEntry> load_previous(const fs::path& path) {
    PreviousIndexEntries<PromptEntry> previous;
    auto text = read_file(path);
    if (!text) return previous;
    for_each_trimmed_line(*text, [&](std::string_view line) {
      auto entry = prompt_entry_from_line(line);
      if (entry) {
        previous.by_run[entry->run_id].push_back(std::move(*entry));
        return;
      }
      auto run_id = run_id_of_damaged_line(line);
      LOG_DEBUG(kModule, "[prompt_index] damaged index line ({}), re-reading {}", entry.error(),
                run_id ? "run " + *run_id : std::string("every run"));
      if (run_id) previous.damaged_runs.insert(std::move(*run_id));
      else previous.damage_unattributed = true;
    });
    return previous;
  }

  // Records known from earlier builds, trusted, as the last build's entries are, only while the index
  // files are as that build left them and the runs folder is the same; otherwise all are read again.
  void begin_looks(bool files_as_written, const fs::path& runs, const struct stat& runs_st) {
    auto& records = state().known_records;
    const FileStamp runs_stamp = file_stamp_of(runs_st);
    if (!files_as_written || records.runs != runs.native() || records.runs_stamp.dev != runs_stamp.dev ||
        records.runs_stamp.ino != runs_stamp.ino) {
      records.by_run.clear();
      records.runs = runs.native();
    }
    records.runs_stamp = runs_stamp;
  }

  // A record is read again only when its metadata changed (a run may have been deleted since).
  void look(const OpenRunsFolder& runs_folder, Folder& f) {
    const auto& records = state().known_records;
    struct stat es {};
    if (!runs_folder.stat_in_run(f.run_id, "events.jsonl", es)) return;
    f.present = true;
    if (es.st_mtim.tv_sec >= 0)
      f.fp = std::vector<u128>{
          static_cast<u128>(es.st_mtim.tv_sec) * 1'000'000'000u + static_cast<u128>(es.st_mtim.tv_nsec),
          static_cast<u128>(static_cast<uint64_t>(es.st_size))};
    struct stat ms {};
    const bool looked = runs_folder.stat_in_run(f.run_id, "meta.json", ms);
    if (looked) {
      f.look.record_stamp = file_stamp_of(ms);
      if (auto it = records.by_run.find(f.run_id);
          it != records.by_run.end() && it->second.stamp == f.look.record_stamp) {
        f.look.deleted = it->second.deleted;
        f.look.record = RecordLook::Known;
        return;
      }
    }
    auto deleted = record_is_deleted(runs_folder.fd(), f.run_id);
    f.look.deleted = deleted.value_or(false);
    if (looked && deleted) f.look.record = RecordLook::Read;
  }

  // Only the records of the runs listed now are kept; one that could not be looked at or read is read
  // again next time.
  void end_looks(const std::vector<Folder>& folders) {
    auto& records = state().known_records;
    size_t records_known = 0;
    for (const auto& f : folders) {
      if (f.look.record == RecordLook::Read)
        records.by_run.insert_or_assign(f.run_id, KnownRecord{f.look.record_stamp, f.look.deleted});
      else if (f.look.record == RecordLook::Unknown)
        records.by_run.erase(f.run_id);
      if (f.look.record != RecordLook::Unknown) ++records_known;
    }
    if (records.by_run.size() != records_known) {
      std::unordered_map<std::string, KnownRecord> kept;
      kept.reserve(records_known);
      for (const auto& f : folders)
        if (f.look.record != RecordLook::Unknown) kept.insert_or_assign(f.run_id, records.by_run.at(f.run_id));
      records.by_run = std::move(kept);
    }
  }

  bool indexed(const Folder& f) const { return !f.look.deleted; }

  std::optional<std::vector<PromptEntry>> read(const Folder& f) {
    return prompt_entries_of_log(f.run_id, events_path(f.run_id));
  }

  static void append_line(std::string& body, const PromptEntry& e) { body += prompt_entry_line(e); }
  static size_t body_bytes(const std::vector<PromptEntry>& entries) {
    size_t estimate = 0;
    for (const auto& e : entries) estimate += e.run_id.size() + e.ts.size() + e.text.size() + 96;
    return estimate;
  }
  static size_t reserve(size_t previous_count, size_t) { return previous_count + 64; }
};

IndexCache<PromptEntry>& cache() { return PromptIndex::state().cache; }

Result<std::shared_ptr<const std::vector<PromptEntry>>> rebuild() {
  PromptIndex index;
  return rebuild_index(index);
}

}  // namespace

// ---- Entries ---------------------------------------------------------------------------------------------

std::string prompt_entry_line(const PromptEntry& e) {
  std::string out;
  out.reserve(e.run_id.size() + e.ts.size() + e.text.size() + 80);
  out += "{\"run_id\":";
  append_json_string(out, e.run_id);
  out += ",\"seq\":";
  out += std::to_string(e.seq);
  out += ",\"ts\":";
  append_json_string(out, e.ts);
  out += ",\"text\":";
  append_json_string(out, e.text);
  if (e.event_id) {
    out += ",\"event_id\":";
    append_json_string(out, *e.event_id);
  }
  out += '}';
  return out;
}

Result<PromptEntry> prompt_entry_from_line(std::string_view line) {
  // The index is read whole at every rebuild, so its lines go through the fast reader; a key given
  // twice still refuses the line, as the record rules want.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(line.data(), line.size(), true).get(doc)) return Err{"not valid JSON"};
  simdjson::dom::object obj;
  if (doc.get_object().get(obj)) return Err{"not an object"};
  static constexpr std::string_view keys[] = {"run_id", "seq", "ts", "text", "event_id"};
  bool seen[5] = {};
  PromptEntry e;
  for (auto field : obj) {
    size_t k = 0;
    while (k < 5 && keys[k] != field.key) ++k;
    if (k == 5) continue;
    if (seen[k]) return errf("duplicate field `{}`", keys[k]);
    seen[k] = true;
    std::string_view text;
    bool bad = false;
    switch (k) {
      case 1: bad = field.value.get_uint64().get(e.seq) != simdjson::SUCCESS; break;
      case 4:
        if (field.value.is_null()) break;
        bad = field.value.get_string().get(text) != simdjson::SUCCESS;
        if (!bad) e.event_id = std::string(text);
        break;
      default:
        bad = field.value.get_string().get(text) != simdjson::SUCCESS;
        if (!bad) (k == 0 ? e.run_id : k == 2 ? e.ts : e.text) = std::string(text);
    }
    if (bad) return errf("invalid value for key `{}`", keys[k]);
  }
  for (size_t k = 0; k < 4; ++k)
    if (!seen[k]) return errf("missing field `{}`", keys[k]);
  return e;
}

std::vector<PromptEntry> prompt_entries_of_log(std::string_view run_id, const fs::path& events) {
  std::vector<PromptEntry> out;
  auto wanted = [](std::string_view line) {
    if (contains_quoted(line, {"user_message", "message_complete"})) return true;
    return line.find("\"type\":\"user\"") != std::string_view::npos && !mentions_stored_bus_key(line);
  };
  auto take = [&](const auto& obj, bool bus) {
    using V = std::decay_t<decltype(obj)>;
    if (!obj.is_object()) return;
    auto string_member = [](const V& o, std::string_view key) -> std::optional<std::string_view> {
      auto m = o.member(key);
      if (!m || !m->is_string()) return std::nullopt;
      return m->str();
    };
    std::optional<std::string_view> text;
    std::string ts;
    std::optional<std::string> event_id;
    if (bus) {
      auto ev = stored_event(obj);
      if (!ev) return;
      auto type = string_member(*ev, "type");
      if (!type) return;
      if (*type == "user_message") {
        if (auto id = string_member(*ev, "uuid")) event_id = std::string(*id);
      } else if (*type == "message_complete") {
        // A sub-agent's message is part of a tool call, not of the conversation.
        if (string_member(*ev, "parent_tool_use_id")) return;
        if (auto id = string_member(*ev, "message_id")) event_id = std::string(*id);
      } else {
        return;
      }
      text = string_member(*ev, "text");
      if (auto t = string_member(obj, kStoredTsKey)) ts = std::string(*t);
    } else {
      auto type = string_member(obj, "type");
      if (!type || *type != "user") return;
      auto payload = obj.member("payload");
      if (!payload || !payload->is_object()) return;
      text = string_member(*payload, "text");
      if (auto t = string_member(obj, "timestamp")) ts = std::string(*t);
    }
    if (!text || text->empty()) return;
    out.push_back(PromptEntry{std::string(run_id), out.size() + 1, std::move(ts),
                              shorten_utf8(*text, kMaxTextBytes, "\u2026"), std::move(event_id)});
  };
  // Each wanted line parsed whole, in place with simdjson (what it refuses the nlohmann way).
  scan_log_lines(events, wanted, [&](std::string_view line) {
    const StoredLine stored = parse_stored_line(line, true);
    visit_parsed_line(stored, [&](const auto& obj) { take(obj, stored.bus); });
  });
  return out;
}

Result<PromptList> load_prompt_index() {
  await_run_reconciliation();
  auto list = cache().load_shared(rebuild);
  if (!list) return list.err();
  return PromptList(std::move(*list));
}

IndexReadCounts prompt_index_read_counts() { return cache().read_counts(); }

void expire_prompt_index_cache() { cache().expire(); }

}  // namespace qd
