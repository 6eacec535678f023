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
#include "storage/events.hpp"
#include "storage/runs.hpp"
#include "util/fs.hpp"
#include "util/json_simd.hpp"
#include "util/log.hpp"
#include "util/parallel.hpp"
#include "util/text.hpp"

namespace qd {

namespace {

constexpr std::string_view kModule = "storage::prompt_index";
constexpr uint64_t kManifestVersion = 3;
constexpr size_t kMaxTextBytes = 500;

// ---- The in-memory list and the build lock -----------------------------------------------------------

IndexCache<PromptEntry>& cache();

// The entries of the last build by run. A line that no longer reads would silently drop its message
// from every later search, so the runs of damaged lines are re-read from their logs: the run a line
// names in its leading "run_id" (the writer puts it first), or every run when a line names none.
struct PreviousEntries {
  std::unordered_map<std::string, std::vector<PromptEntry>> by_run;
  std::set<std::string, std::less<>> damaged_runs;
  bool damage_unattributed = false;

  bool reusable(const std::string& run_id) const { return !damage_unattributed && !damaged_runs.contains(run_id); }
};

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

PreviousEntries load_previous_entries(const fs::path& path) {
  PreviousEntries previous;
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

// What the last build wrote, kept (under the build lock) so that the next one needs neither index file
// read back while both are as it left them, and writes neither when its result is the same.
using EntryRanges = std::unordered_map<std::string_view, std::pair<size_t, size_t>>;
struct WrittenIndex {
  FileStamp index_stamp;
  FileStamp manifest_stamp;
  std::map<std::string, std::vector<u128>> manifest;
  // Shared with the in-memory list: a build whose result is the same keeps both without a copy.
  std::shared_ptr<const std::vector<PromptEntry>> entries;
  // Where each run's entries lie in `entries` (contiguous there, as runs are taken one after another);
  // none should a run be met twice.
  std::optional<EntryRanges> ranges;
};

std::optional<EntryRanges> ranges_of(const std::vector<PromptEntry>& entries) {
  EntryRanges ranges;
  for (size_t i = 0; i < entries.size();) {
    size_t j = i + 1;
    while (j < entries.size() && entries[j].run_id == entries[i].run_id) ++j;
    if (!ranges.try_emplace(entries[i].run_id, i, j).second) return std::nullopt;
    i = j;
  }
  return ranges;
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
struct PromptIndexState {
  IndexCache<PromptEntry> cache{kModule, "prompt_index"};
  std::optional<WrittenIndex> written;
  KnownRecords known_records;
};

PromptIndexState& index_state() {
  static PromptIndexState state;
  return state;
}

IndexCache<PromptEntry>& cache() { return index_state().cache; }
std::optional<WrittenIndex>& written() { return index_state().written; }
KnownRecords& known_records() { return index_state().known_records; }

Result<std::shared_ptr<const std::vector<PromptEntry>>> rebuild() {
  LOG_DEBUG(kModule, "[prompt_index] rebuilding index");
  const auto started = std::chrono::steady_clock::now();
  const fs::path runs = runs_dir();
  struct stat st {};
  if (::stat(runs.c_str(), &st) != 0) {
    LOG_DEBUG(kModule, "[prompt_index] no runs dir, returning empty");
    auto empty = std::make_shared<const std::vector<PromptEntry>>();
    cache().store_shared(empty);
    return empty;
  }
  const fs::path data = data_dir();
  const fs::path index_path = data / "prompt-index.jsonl";
  const fs::path manifest_path = data / "prompt-index-manifest.json";
  auto& last = written();
  const bool files_as_written =
      last && file_stamp(index_path) == last->index_stamp && file_stamp(manifest_path) == last->manifest_stamp;
  std::map<std::string, std::vector<u128>> manifest;
  PreviousEntries previous;
  // The last build's entries of each run, copied from where they are only when reused.
  const EntryRanges* last_ranges = nullptr;
  if (files_as_written) {
    // Taken back (and restored, or dropped with the rest) below rather than copied.
    manifest = std::move(last->manifest);
    if (last->ranges) {
      last_ranges = &*last->ranges;
    } else {
      // A run met twice is taken the general way.
      for (const auto& e : *last->entries) previous.by_run[e.run_id].push_back(e);
    }
  } else {
    manifest = load_manifest(manifest_path, 2, [](uint64_t found) {
      LOG_DEBUG(kModule, "[prompt_index] manifest version {} != {}, forcing full rescan", found, kManifestVersion);
    });
    previous = load_previous_entries(index_path);
  }

  size_t previous_count = 0;
  for (const auto& [id, list] : previous.by_run) previous_count += list.size();
  if (last_ranges) previous_count = last->entries->size();
  // First each log and each record is looked at, side by side; then the logs that changed are read,
  // side by side when there are many; then the entries are taken in folder order.
  // How a run's deletion was learnt: from the record known unchanged, from reading it, or neither
  // (the record could not be looked at or read, and is left unknown).
  enum class RecordLook { Unknown, Known, Read };
  struct Folder {
    std::string run_id;
    fs::path events;
    std::optional<FileFingerprint> fp;
    bool present = false;  // the log could be looked at
    bool reuse = false;
    bool deleted = false;
    RecordLook record = RecordLook::Unknown;
    FileStamp record_stamp;  // when the record was looked at
    std::vector<PromptEntry> fresh;
  };
  std::vector<Folder> folders;
  const OpenRunsFolder runs_folder(runs);
  const int runs_fd = runs_folder.fd();
  for (auto& run_id : list_run_folder_names(runs)) {
    // A name that is no run id has no files this index reads.
    if (!is_valid_run_id(run_id)) continue;
    Folder& f = folders.emplace_back();
    f.run_id = std::move(run_id);
  }
  // Records known from earlier builds, trusted, as the last build's entries are, only while the index
  // files are as that build left them and the runs folder is the same; otherwise all are read again.
  auto& records = known_records();
  const FileStamp runs_stamp = file_stamp_of(st);
  if (!files_as_written || records.runs != runs.native() || records.runs_stamp.dev != runs_stamp.dev ||
      records.runs_stamp.ino != runs_stamp.ino) {
    records.by_run.clear();
    records.runs = runs.native();
  }
  records.runs_stamp = runs_stamp;
  // One look at each log and each record, side by side; a record is read again only when its metadata
  // changed (a run may have been deleted since). Both are looked at before they are read, so that a
  // file changed during the read is read again next time.
  parallel_for_each_index(folders.size(), 64, 4, [&](size_t i) {
    auto& f = folders[i];
    struct stat es {};
    if (!runs_folder.stat_in_run(f.run_id, "events.jsonl", es)) return;
    f.present = true;
    if (es.st_mtim.tv_sec >= 0)
      f.fp = FileFingerprint{static_cast<u128>(es.st_mtim.tv_sec) * 1'000'000'000u + static_cast<u128>(es.st_mtim.tv_nsec),
                             static_cast<uint64_t>(es.st_size)};
    struct stat ms {};
    const bool looked = runs_folder.stat_in_run(f.run_id, "meta.json", ms);
    if (looked) {
      f.record_stamp = file_stamp_of(ms);
      if (auto it = records.by_run.find(f.run_id); it != records.by_run.end() && it->second.stamp == f.record_stamp) {
        f.deleted = it->second.deleted;
        f.record = RecordLook::Known;
        return;
      }
    }
    auto deleted = record_is_deleted(runs_fd, f.run_id);
    f.deleted = deleted.value_or(false);
    if (looked && deleted) f.record = RecordLook::Read;
  });
  std::erase_if(folders, [](const Folder& f) { return !f.present; });
  // Only the records of the runs listed now are kept; one that could not be looked at or read is read
  // again next time.
  size_t records_known = 0;
  for (const auto& f : folders) {
    if (f.record == RecordLook::Read) records.by_run.insert_or_assign(f.run_id, KnownRecord{f.record_stamp, f.deleted});
    else if (f.record == RecordLook::Unknown) records.by_run.erase(f.run_id);
    if (f.record != RecordLook::Unknown) ++records_known;
  }
  if (records.by_run.size() != records_known) {
    std::unordered_map<std::string, KnownRecord> kept;
    kept.reserve(records_known);
    for (const auto& f : folders)
      if (f.record != RecordLook::Unknown) kept.insert_or_assign(f.run_id, records.by_run.at(f.run_id));
    records.by_run = std::move(kept);
  }
  auto has_previous = [&](const std::string& run_id) {
    if (last_ranges) return last_ranges->contains(run_id);
    return previous.by_run.contains(run_id) && previous.reusable(run_id);
  };
  size_t logs_to_read = 0;
  for (auto& f : folders) {
    if (f.fp) {
      auto known = manifest.find(f.run_id);
      f.reuse = known != manifest.end() && known->second.size() == 2 && known->second[0] == f.fp->mtime_ns &&
                known->second[1] == f.fp->size && has_previous(f.run_id);
    }
    if (!f.reuse) {
      f.events = events_path(f.run_id);
      if (!f.deleted) ++logs_to_read;
    }
  }
  // Threads are worth starting for the logs only when many are read.
  parallel_for_each_index(folders.size(), logs_to_read >= 32 ? 32 : folders.size() + 1, 4, [&](size_t i) {
    auto& f = folders[i];
    if (!f.deleted && !f.reuse) f.fresh = prompt_entries_of_log(f.run_id, f.events);
  });
  // Whether the entries come out as the last build's, block by block in its order: then that list
  // is kept as it is, and nothing is copied into a new one.
  bool same_as_last = false;
  if (last_ranges) {
    const auto& before = *last->entries;
    same_as_last = true;
    size_t pos = 0;
    for (const auto& f : folders) {
      if (f.deleted) continue;
      if (f.reuse) {
        auto range = last_ranges->find(f.run_id);
        if (range == last_ranges->end() || range->second.first != pos) {
          same_as_last = false;
          break;
        }
        pos = range->second.second;
      } else {
        if (f.fresh.size() > before.size() - pos ||
            !std::equal(f.fresh.begin(), f.fresh.end(), before.begin() + static_cast<std::ptrdiff_t>(pos))) {
          same_as_last = false;
          break;
        }
        pos += f.fresh.size();
      }
    }
    same_as_last = same_as_last && pos == before.size();
  }
  std::vector<PromptEntry> entries;
  if (!same_as_last) entries.reserve(previous_count + 64);
  // The manifest's runs that are still indexed, counted: when that is all of them, none is dropped.
  size_t manifest_kept = 0;
  bool manifest_changed = false;
  for (auto& f : folders) {
    if (f.deleted) continue;
    if (f.reuse) {
      ++manifest_kept;
      if (same_as_last) continue;
      if (last_ranges) {
        const auto range = last_ranges->at(f.run_id);
        const auto& before = *last->entries;
        entries.insert(entries.end(), before.begin() + static_cast<std::ptrdiff_t>(range.first),
                       before.begin() + static_cast<std::ptrdiff_t>(range.second));
        continue;
      }
      auto& kept = previous.by_run.find(f.run_id)->second;
      entries.insert(entries.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
      continue;
    }
    LOG_DEBUG(kModule, "[prompt_index] scanning run: {}", f.run_id);
    cache().count_log_read();
    if (!same_as_last)
      entries.insert(entries.end(), std::make_move_iterator(f.fresh.begin()), std::make_move_iterator(f.fresh.end()));
    if (f.fp) {
      std::vector<u128> now{f.fp->mtime_ns, f.fp->size};
      if (auto& slot = manifest[f.run_id]; slot != now) {
        slot = std::move(now);
        manifest_changed = true;
      }
      ++manifest_kept;
    } else if (manifest.contains(f.run_id)) {
      ++manifest_kept;
    }
  }
  if (manifest.size() != manifest_kept) {
    std::set<std::string_view> seen;
    for (const auto& f : folders)
      if (!f.deleted) seen.insert(f.run_id);
    if (std::erase_if(manifest, [&](const auto& kv) { return !seen.contains(kv.first); }) > 0) manifest_changed = true;
  }

  // Files left as the last build wrote them and holding the same again are not written anew; only
  // whether they could be is checked.
  const bool index_same = files_as_written && (same_as_last || entries == *last->entries);
  std::shared_ptr<const std::vector<PromptEntry>> result =
      index_same ? last->entries : std::make_shared<const std::vector<PromptEntry>>(std::move(entries));
  const bool manifest_same = files_as_written && !manifest_changed;
  const bool unchanged = index_same && manifest_same;
  std::optional<EntryRanges> kept_ranges;
  if (!unchanged) {
    if (index_same) kept_ranges = std::move(last->ranges);
    last.reset();
  }
  std::function<std::string()> index_body;
  if (!index_same)
    index_body = [&result] {
      std::string body;
      size_t estimate = 0;
      for (const auto& e : *result) estimate += e.run_id.size() + e.ts.size() + e.text.size() + 96;
      body.reserve(estimate);
      for (size_t i = 0; i < result->size(); ++i) {
        if (i) body += '\n';
        body += prompt_entry_line((*result)[i]);
      }
      return body;
    };
  if (auto st = write_changed_index_files(data, index_path, index_body, manifest_path,
                                          manifest_same ? nullptr : &manifest);
      !st) {
    last.reset();
    return st.err();
  }
  if (unchanged) {
    last->manifest = std::move(manifest);
  } else {
    auto index_stamp = file_stamp(index_path);
    auto manifest_stamp = file_stamp(manifest_path);
    if (index_stamp && manifest_stamp)
      last = WrittenIndex{*index_stamp, *manifest_stamp, std::move(manifest), result,
                          index_same ? std::move(kept_ranges) : ranges_of(*result)};
  }
  LOG_DEBUG(kModule, "[prompt_index] index built: {} entries in {}", result->size(),
            debug_duration(std::chrono::steady_clock::now() - started));
  cache().store_shared(result);
  return result;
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
    return line.find("\"type\":\"user\"") != std::string_view::npos &&
           line.find("\"_bus\"") == std::string_view::npos;
  };
  auto take = [&](const auto& obj) {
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
    auto bus = obj.member("_bus");
    if (bus && bus->is_boolean() && bus->boolean()) {
      auto ev = obj.member("event");
      if (!ev || !ev->is_object()) return;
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
      if (auto t = string_member(obj, "ts")) ts = std::string(*t);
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
  scan_log_lines(events, wanted, [&](std::string_view line) {
    // In place with simdjson; what it refuses the nlohmann way.
    if (auto doc = simd::parse_padded(simd::thread_parser(), line)) {
      take(simd::ElementView(*doc));
      return;
    }
    auto parsed = parse_json(line);
    if (!parsed) return;
    take(simd::ValueView(*parsed));
  });
  return out;
}

Result<PromptList> load_prompt_index() {
  auto list = cache().load_shared(rebuild);
  if (!list) return list.err();
  return PromptList(std::move(*list));
}

IndexReadCounts prompt_index_read_counts() { return cache().read_counts(); }

void expire_prompt_index_cache() { cache().expire(); }

}  // namespace qd
