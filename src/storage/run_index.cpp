#include "storage/run_index.hpp"

#include <limits>
#include <set>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/dirs.hpp"
#include "storage/events.hpp"
#include "util/fs.hpp"
#include "util/json_simd.hpp"
#include "util/log.hpp"
#include "util/parallel.hpp"
#include "util/time.hpp"

namespace qd {

namespace {

static_assert(kScanPaddingBytes >= simdjson::SIMDJSON_PADDING, "scanned lines are parsed in place");

constexpr std::string_view kModule = "storage::run_index";
constexpr std::string_view kUsageModule = "storage::events";
constexpr uint64_t kManifestVersion = 3;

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

std::optional<bool> flag_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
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
    if (per_turn) {
      completed += c;
      for (size_t i = 0; i < used; ++i)
        *counts[i].value = saturating_add(*counts[i].value, count_member(ev, counts[i].key).value_or(0));
      return;
    }
    if (previous > 0 && c < 0.9 * previous) {
      completed += segment_max;
      segment_max = std::max(c, 0.0);
    } else {
      segment_max = std::max(segment_max, c);
    }
    previous = c;
    for (size_t i = 0; i < used; ++i)
      if (auto v = count_member(ev, counts[i].key)) *counts[i].value = *v;
  }

  double cost() const { return per_turn ? completed : completed + segment_max; }
};

// ---- The in-memory list and the build lock -----------------------------------------------------------

IndexCache<RunIndexEntry>& cache();

std::unordered_map<std::string, RunIndexEntry> load_previous_entries(const fs::path& path) {
  std::unordered_map<std::string, RunIndexEntry> by_run;
  auto text = read_file(path);
  if (!text) return by_run;
  for_each_trimmed_line(*text, [&](std::string_view line) {
    auto entry = run_index_entry_from_line(line);
    if (!entry) return;
    auto id = entry->run_id;
    by_run.insert_or_assign(std::move(id), std::move(*entry));
  });
  return by_run;
}

std::vector<u128> fingerprint_numbers(const FileFingerprint& events, const FileFingerprint& meta) {
  return {events.mtime_ns, events.size, meta.mtime_ns, meta.size};
}

std::optional<FileFingerprint> fingerprint_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  u128 ns = static_cast<u128>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<u128>(st.st_mtim.tv_nsec);
  return FileFingerprint{ns, static_cast<uint64_t>(st.st_size)};
}

// What the last build wrote, kept (under the build lock) so that the next one needs neither index file
// read back while both are as it left them, and writes neither when its result is the same.
struct WrittenIndex {
  FileStamp index_stamp;
  FileStamp manifest_stamp;
  std::map<std::string, std::vector<u128>> manifest;
  // Shared with the in-memory list: a build whose result is the same keeps both without a copy.
  std::shared_ptr<const std::vector<RunIndexEntry>> entries;
};

// Everything the process keeps of the run index: the in-memory list with its build lock, and what the
// last build wrote.
struct RunIndexState {
  IndexCache<RunIndexEntry> cache{kModule, "run_index"};
  std::optional<WrittenIndex> written;
};

RunIndexState& index_state() {
  static RunIndexState state;
  return state;
}

IndexCache<RunIndexEntry>& cache() { return index_state().cache; }
std::optional<WrittenIndex>& written() { return index_state().written; }

Result<std::vector<RunIndexEntry>> rebuild() {
  LOG_DEBUG(kModule, "[run_index] rebuilding index");
  const auto started = std::chrono::steady_clock::now();
  const fs::path runs = runs_dir();
  struct stat st {};
  if (::stat(runs.c_str(), &st) != 0) {
    LOG_DEBUG(kModule, "[run_index] no runs dir, returning empty");
    cache().store({});
    return std::vector<RunIndexEntry>{};
  }
  const fs::path data = data_dir();
  const fs::path index_path = data / "run-index.jsonl";
  const fs::path manifest_path = data / "run-index-manifest.json";
  auto& last = written();
  const bool files_as_written =
      last && file_stamp(index_path) == last->index_stamp && file_stamp(manifest_path) == last->manifest_stamp;
  std::map<std::string, std::vector<u128>> manifest;
  std::unordered_map<std::string, RunIndexEntry> loaded;
  std::unordered_map<std::string_view, const RunIndexEntry*> previous;
  if (files_as_written) {
    // Taken back (and restored, or dropped with the rest) below rather than copied.
    manifest = std::move(last->manifest);
    for (const auto& e : *last->entries) previous[e.run_id] = &e;
  } else {
    manifest = load_manifest(manifest_path, 4, [](uint64_t found) {
      LOG_DEBUG(kModule, "[run_index] manifest version {} != {}, forcing full rescan", found, kManifestVersion);
    });
    loaded = load_previous_entries(index_path);
    for (const auto& [id, e] : loaded) previous[id] = &e;
  }

  // First each folder is looked at, side by side; then the runs that changed are read, side by side
  // when there are many; then the entries are taken in folder order.
  struct Folder {
    std::string run_id;
    fs::path events;
    std::optional<FileFingerprint> events_fp, meta_fp;
    bool present = false;  // both files could be looked at
    const RunIndexEntry* unchanged = nullptr;
    std::optional<RunIndexEntry> scanned;  // read: none when the record is unreadable or deleted
  };
  std::vector<Folder> folders;
  // Each run's files are looked at from the runs folder held open rather than from the root.
  const OpenRunsFolder runs_folder(runs);
  for (auto& run_id : list_run_folder_names(runs)) {
    // A name that is no run id has no files this index reads.
    if (!is_valid_run_id(run_id)) continue;
    Folder& f = folders.emplace_back();
    f.run_id = std::move(run_id);
  }
  // One look at each file, side by side: its fingerprint is taken before reading, so that a file
  // changed during the read is read again next time.
  parallel_for_each_index(folders.size(), 64, 4, [&](size_t i) {
    auto& f = folders[i];
    struct stat es {};
    struct stat ms {};
    if (!runs_folder.stat_in_run(f.run_id, "events.jsonl", es) || !runs_folder.stat_in_run(f.run_id, "meta.json", ms))
      return;
    f.present = true;
    f.events_fp = fingerprint_of(es);
    f.meta_fp = fingerprint_of(ms);
  });
  std::erase_if(folders, [](const Folder& f) { return !f.present; });
  for (auto& f : folders) {
    auto known = manifest.find(f.run_id);
    auto prev = previous.find(f.run_id);
    // A run enters the manifest only with a readable, not deleted record, and soft deletion rewrites
    // the record; so an unchanged fingerprint needs neither file to be opened again.
    if (f.events_fp && f.meta_fp && known != manifest.end() &&
        known->second == fingerprint_numbers(*f.events_fp, *f.meta_fp) && prev != previous.end()) {
      f.unchanged = prev->second;
      previous.erase(prev);
    }
    if (!f.unchanged) f.events = events_path(f.run_id);
  }
  std::vector<size_t> changed;
  for (size_t i = 0; i < folders.size(); ++i)
    if (!folders[i].unchanged) changed.push_back(i);
  parallel_for_each_index(changed.size(), 32, 4, [&](size_t k) {
    auto& f = folders[changed[k]];
    cache().count_record_read();
    auto meta_text = read_file(run_dir(f.run_id) / "meta.json");
    if (!meta_text || !is_valid_utf8(*meta_text)) return;
    auto parsed_meta = simd::parse_json(*meta_text);
    if (!parsed_meta) return;
    const Json& meta = *parsed_meta;
    if (meta.is_object() && text_member(meta, "deleted_at")) return;
    f.scanned = build_run_index_entry(f.run_id, f.events, meta);
  });
  // Whether the entries come out as the last build's, one by one in its order: then that list is kept
  // as it is, and nothing is copied into a new one.
  bool same_as_last = false;
  if (files_as_written) {
    const auto& before = *last->entries;
    same_as_last = true;
    size_t pos = 0;
    for (const auto& f : folders) {
      if (f.unchanged) {
        same_as_last = f.unchanged == before.data() + pos;
      } else if (f.scanned) {
        same_as_last = pos < before.size() && *f.scanned == before[pos];
      } else {
        continue;
      }
      if (!same_as_last) break;
      ++pos;
    }
    same_as_last = same_as_last && pos == before.size();
  }
  std::vector<RunIndexEntry> entries;
  if (!same_as_last) entries.reserve(folders.size());
  std::set<std::string> seen;
  bool manifest_changed = false;
  for (auto& f : folders) {
    if (f.unchanged) {
      seen.insert(f.run_id);
      if (!same_as_last) entries.push_back(*f.unchanged);
      continue;
    }
    if (!f.scanned) continue;
    seen.insert(f.run_id);
    LOG_DEBUG(kModule, "[run_index] scanning run: {}", f.run_id);
    cache().count_log_read();
    if (!same_as_last) entries.push_back(std::move(*f.scanned));
    if (f.events_fp && f.meta_fp) {
      auto now = fingerprint_numbers(*f.events_fp, *f.meta_fp);
      if (auto& slot = manifest[f.run_id]; slot != now) {
        slot = std::move(now);
        manifest_changed = true;
      }
    }
  }
  if (std::erase_if(manifest, [&](const auto& kv) { return !seen.count(kv.first); }) > 0) manifest_changed = true;

  // Files left as the last build wrote them and holding the same again are not written anew; only
  // whether they could be is checked.
  const bool index_same = same_as_last;
  std::shared_ptr<const std::vector<RunIndexEntry>> result =
      index_same ? last->entries : std::make_shared<const std::vector<RunIndexEntry>>(std::move(entries));
  const bool manifest_same = files_as_written && !manifest_changed;
  const bool unchanged = index_same && manifest_same;
  if (!unchanged) last.reset();
  std::function<std::string()> index_body;
  if (!index_same)
    index_body = [&result] {
      std::string body;
      for (size_t i = 0; i < result->size(); ++i) {
        if (i) body += '\n';
        body += dump_compact(run_index_entry_to_json((*result)[i]));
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
    if (index_stamp && manifest_stamp) last = WrittenIndex{*index_stamp, *manifest_stamp, std::move(manifest), result};
  }
  LOG_DEBUG(kModule, "[run_index] index built: {} entries in {}", result->size(),
            debug_duration(std::chrono::steady_clock::now() - started));
  cache().store_shared(result);
  return *result;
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

RunIndexEntry build_run_index_entry(std::string_view run_id, const fs::path& events, const Json& meta) {
  RunIndexEntry e;
  e.run_id = std::string(run_id);
  if (meta.is_object()) {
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

  UsageAccounting usage;
  usage.per_turn = uses_per_turn_usage(meta);
  usage.codex = is_codex_record(meta);
  std::set<std::string> tools;
  std::set<std::string> files;
  uint64_t user_messages = 0;
  uint64_t last_turns = 0;
  uint64_t duration_sum = 0;

  auto apply = [&](const auto& obj) {
    using V = std::decay_t<decltype(obj)>;
    if (!obj.is_object()) return;
    V ev = obj;
    if (flag_member(obj, "_bus").value_or(false)) {
      auto inner = obj.member("event");
      if (!inner || !inner->is_object()) return;
      ev = *inner;
    }
    std::string_view type = text_member(ev, "type").value_or(std::string_view{});
    if (type == "tool_start") {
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
      if (auto error = text_member(ev, "error")) {
        e.has_errors = true;
        e.error_summary = shorten_utf8(*error, 200, "...");
      }
    } else if (type == "permission_denied") {
      if (e.permission_denied_count < std::numeric_limits<uint32_t>::max()) ++e.permission_denied_count;
    } else if (type == "user_message") {
      ++user_messages;
    } else if (type == "usage_update") {
      usage.apply(ev, false);
      if (auto turns = count_member(ev, "num_turns")) last_turns = *turns;
      duration_sum = saturating_add(duration_sum, count_member(ev, "duration_ms").value_or(0));
    }
  };

  auto wanted = [](std::string_view line) {
    return contains_quoted(line, {"tool_start", "tool_end", "files_persisted", "usage_update", "run_state",
                                  "permission_denied", "user_message"});
  };
  scan_log_lines(events, wanted, [&](std::string_view line) {
    // In place with simdjson; what it refuses, and numbers it cannot tell apart, the nlohmann way.
    if (auto doc = simd::parse_padded(simd::thread_parser(), line); doc && !simd::has_negative_zero(line)) {
      apply(simd::ElementView(*doc));
      return;
    }
    auto parsed = parse_json(line);
    if (!parsed) return;
    apply(simd::ValueView(*parsed));
  });

  e.total_cost_usd = usage.cost();
  e.cost_available = usage.cost_available;
  e.input_tokens = usage.input;
  e.output_tokens = usage.output;
  e.num_turns = last_turns != 0 ? last_turns : user_messages;
  if (duration_sum != 0) {
    e.duration_ms = duration_sum;
  } else if (!e.started_at.empty() && e.ended_at && !e.ended_at->empty()) {
    auto from = parse_rfc3339(e.started_at);
    auto to = parse_rfc3339(*e.ended_at);
    if (from && to && *to > *from)
      e.duration_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*to - *from).count());
  }
  e.tools_used.assign(tools.begin(), tools.end());
  e.files_touched.assign(files.begin(), files.end());
  return e;
}

Result<std::vector<RunIndexEntry>> load_run_index() { return cache().load(rebuild); }

std::optional<RunUsage> extract_run_usage(std::string_view run_id) {
  auto dir = checked_run_dir(run_id);
  if (!dir) return std::nullopt;
  const fs::path events = *dir / "events.jsonl";
  struct stat st {};
  if (::stat(events.c_str(), &st) != 0) return std::nullopt;

  UsageAccounting usage;
  if (auto meta_text = read_file(*dir / "meta.json"); meta_text && is_valid_utf8(*meta_text)) {
    if (auto meta = parse_json(*meta_text)) {
      usage.per_turn = uses_per_turn_usage(*meta);
      usage.codex = is_codex_record(*meta);
    }
  }
  auto text = read_file(events);
  if (!text) return std::nullopt;

  RunUsage out;
  bool any = false;
  for_each_trimmed_line(*text, [&](std::string_view line) {
    if (!contains_quoted(line, {"usage_update"}) || !is_valid_utf8(line)) return;
    auto parsed = parse_json(line);
    if (!parsed || !parsed->is_object() || !flag_member(*parsed, "_bus").value_or(false)) return;
    const Json& obj = *parsed;
    auto it = obj.find("event");
    if (it == obj.end() || !it->is_object()) return;
    const Json& ev = *it;
    const std::string* type = text_member(ev, "type");
    if (!type || *type != "usage_update") return;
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

IndexReadCounts run_index_read_counts() { return cache().read_counts(); }

void expire_run_index_cache() { cache().expire(); }

}  // namespace qd
