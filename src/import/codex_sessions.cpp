// Discovery of the Codex CLI's rollouts: their first records read (in parallel), the summaries of the
// threads with the scan cache on disk and what this process remembers of its latest discovery. Import
// and sync of a thread are in codex_rollout_import.cpp.
#include "import/codex_sessions.hpp"
#include "import/codex_sessions_detail.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include <sys/stat.h>

#include "storage/codex_config.hpp"
#include "storage/dirs.hpp"
#include "storage/events.hpp"
#include "storage/run_index.hpp"
#include "util/file_extension.hpp"
#include "util/fs.hpp"
#include "util/json_simd.hpp"
#include "util/log.hpp"
#include "util/parallel.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "storage::codex_sessions";
constexpr size_t kFirstRecordLines = 5;
constexpr size_t kFirstUserMessageWindow = 100;
constexpr uint32_t kCacheVersion = 1;
constexpr const char* kCacheFile = "codex-summary-scan-cache.json";

using Clock = std::chrono::steady_clock;

}  // namespace

namespace codex_sessions_detail {

std::optional<Json> parse_rollout_line(std::string_view raw) {
  if (trim(raw).empty() || !is_valid_utf8(raw)) return std::nullopt;
  auto parsed = simd::parse_json(raw);  // the same value as parse_json gives, sooner
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

const Json* payload_of(const Json& line) {
  auto it = line.find("payload");
  return it != line.end() && it->is_object() ? &*it : nullptr;
}

// The user's prompt of an "event_msg" payload, in either form.
std::optional<std::string> user_prompt_of(const Json& payload) {
  std::string kind = json_string_or(payload, "type", "");
  if (kind == "user_message") return json_opt_string(payload, "message");
  if (kind == "item_completed") return completed_item_text(simd::ValueView(payload), "UserMessage");
  return std::nullopt;
}

std::vector<RolloutItem> read_metas(const std::vector<SessionFileCandidate>& files) {
  std::vector<std::optional<RolloutSessionMeta>> metas(files.size());
  parallel_for_each_index(files.size(), [&](size_t i) {
    if (auto m = read_rollout_session_meta(files[i].path)) metas[i] = std::move(*m);
  });
  std::vector<RolloutItem> items;
  for (size_t i = 0; i < files.size(); ++i)
    if (metas[i]) items.push_back({files[i], std::move(*metas[i])});
  return items;
}

}  // namespace codex_sessions_detail

namespace {

using codex_sessions_detail::completed_item_text;
using codex_sessions_detail::joined_texts;
using codex_sessions_detail::parse_rollout_line;
using codex_sessions_detail::payload_of;
using codex_sessions_detail::read_metas;
using codex_sessions_detail::RolloutItem;
using codex_sessions_detail::user_prompt_of;

// --- The summary scan cache ---

std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, std::pair<std::pair<uint64_t, uint64_t>, SummaryFileScan>> load_cache(const fs::path& path) {
  std::map<std::string, std::pair<std::pair<uint64_t, uint64_t>, SummaryFileScan>> out;
  auto text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return out;
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_object() || json_u64_member(*parsed, "version") != kCacheVersion) return out;
  auto manifest = parsed->find("manifest");
  if (manifest == parsed->end() || !manifest->is_object()) return out;
  for (auto it = manifest->begin(); it != manifest->end(); ++it) {
    const Json& e = it.value();
    if (!e.is_object()) continue;
    auto mtime = json_u64_member(e, "mtime_ns");
    auto size = json_u64_member(e, "size");
    auto data = e.find("data");
    if (!mtime || !size || data == e.end() || !data->is_object()) continue;
    SummaryFileScan s;
    s.task_complete_count = static_cast<uint32_t>(json_u64_member(*data, "task_complete_count").value_or(0));
    s.last_ts = json_opt_string(*data, "last_ts");
    s.first_user_message = json_opt_string(*data, "first_user_message");
    s.last_model = json_opt_string(*data, "last_model");
    out[it.key()] = {{*mtime, *size}, std::move(s)};
  }
  return out;
}

OJson opt_text(const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); }

// False when the cache could not be written.
bool save_cache(const fs::path& path, const std::vector<RolloutItem>& items, const std::vector<SummaryFileScan>& sums) {
  OJson manifest = OJson::object();
  for (size_t i = 0; i < items.size(); ++i) {
    OJson data = OJson::object();
    data["task_complete_count"] = sums[i].task_complete_count;
    data["last_ts"] = opt_text(sums[i].last_ts);
    data["first_user_message"] = opt_text(sums[i].first_user_message);
    data["last_model"] = opt_text(sums[i].last_model);
    OJson entry = OJson::object();
    entry["mtime_ns"] = items[i].file.mtime_ns;
    entry["size"] = items[i].file.size;
    entry["data"] = std::move(data);
    manifest[lossy_utf8(items[i].file.path.string())] = std::move(entry);
  }
  OJson top = OJson::object();
  top["version"] = kCacheVersion;
  top["manifest"] = std::move(manifest);
  if (!ensure_dir(path.parent_path())) return false;
  // Two discoveries at once must not interleave their writes: one lock, a unique temporary name, 0600.
  std::lock_guard lock(cache_mutex());
  AtomicWriteOptions options;
  options.mode = 0600;
  if (auto failed = write_file_replacing(path, unique_tmp_path(path), dump_compact(top), options)) {
    LOG_DEBUG(kLog, "[codex_sessions] summary cache not written: {}", failed->text);
    return false;
  }
  return true;
}

// --- What this process knows of the rollouts of its latest discovery ---
// The first record and the summary of a rollout whose time and size did not change are taken from
// memory, so a discovery that finds nothing new costs a listing of the folders and one stat per rollout.
// The cache file on disk is rewritten only when it would change, or when it is not the file this process
// wrote last (removed, replaced, or written by another process).

struct RememberedRollout {
  uint64_t mtime_ns = 0;
  uint64_t size = 0;
  RolloutSessionMeta meta;
  SummaryFileScan summary;
};

struct FileStamp {
  uint64_t device = 0, inode = 0, mtime_ns = 0, size = 0;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec),
                   static_cast<uint64_t>(st.st_size)};
}

struct DiscoveryMemory {
  std::mutex mutex;
  fs::path cache_path;  // the data folder's cache the memory belongs to
  std::map<std::string, RememberedRollout> rollouts;
  std::optional<FileStamp> cache_written;
};

DiscoveryMemory& discovery_memory() {
  static DiscoveryMemory memory;
  return memory;
}

// The rollout items of `files` (first record from memory, else read) and each one's remembered summary.
std::pair<std::vector<RolloutItem>, std::vector<std::optional<SummaryFileScan>>> read_metas_remembered(
    const std::vector<SessionFileCandidate>& files, const fs::path& cache_path) {
  std::vector<std::optional<RolloutSessionMeta>> metas(files.size());
  std::vector<std::optional<SummaryFileScan>> sums(files.size());
  {
    auto& memory = discovery_memory();
    std::lock_guard lock(memory.mutex);
    if (memory.cache_path == cache_path) {
      for (size_t i = 0; i < files.size(); ++i) {
        auto it = memory.rollouts.find(lossy_utf8(files[i].path.string()));
        if (it == memory.rollouts.end() || it->second.mtime_ns != files[i].mtime_ns || it->second.size != files[i].size)
          continue;
        metas[i] = it->second.meta;
        sums[i] = it->second.summary;
      }
    }
  }
  // Threads only for the files to read: starting them costs more than a stat pass over them all.
  std::vector<size_t> to_read;
  for (size_t i = 0; i < files.size(); ++i)
    if (!metas[i]) to_read.push_back(i);
  parallel_for_each_index(to_read.size(), [&](size_t k) {
    if (auto m = read_rollout_session_meta(files[to_read[k]].path)) metas[to_read[k]] = std::move(*m);
  });
  std::vector<RolloutItem> items;
  std::vector<std::optional<SummaryFileScan>> item_sums;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!metas[i]) continue;
    items.push_back({files[i], std::move(*metas[i])});
    item_sums.push_back(std::move(sums[i]));
  }
  return {std::move(items), std::move(item_sums)};
}

size_t remembered_count(const fs::path& cache_path) {
  auto& memory = discovery_memory();
  std::lock_guard lock(memory.mutex);
  return memory.cache_path == cache_path ? memory.rollouts.size() : 0;
}

bool cache_file_is_ours(const fs::path& cache_path) {
  auto& memory = discovery_memory();
  auto now = stamp_of(cache_path);
  std::lock_guard lock(memory.mutex);
  return memory.cache_path == cache_path && now && memory.cache_written == now;
}

// `cache_current`: the cache file now holds exactly these rollouts.
void remember_rollouts(const fs::path& cache_path, const std::vector<RolloutItem>& items,
                       const std::vector<SummaryFileScan>& sums, bool cache_current) {
  auto& memory = discovery_memory();
  auto written = cache_current ? stamp_of(cache_path) : std::nullopt;
  std::lock_guard lock(memory.mutex);
  memory.cache_path = cache_path;
  memory.rollouts.clear();
  for (size_t i = 0; i < items.size(); ++i)
    memory.rollouts[lossy_utf8(items[i].file.path.string())] = {items[i].file.mtime_ns, items[i].file.size,
                                                                 items[i].meta, sums[i]};
  memory.cache_written = written;
}

std::optional<CliSessionSummary> build_codex_thread_summary(const std::string& thread_id,
                                                            std::vector<std::pair<RolloutItem, SummaryFileScan>> rollouts,
                                                            std::string_view cwd, const ImportedSessionIndex& index) {
  std::stable_sort(rollouts.begin(), rollouts.end(),
                   [](const auto& a, const auto& b) { return a.first.file.mtime_ns < b.first.file.mtime_ns; });
  const RolloutItem& newest = rollouts.back().first;
  const RolloutItem& oldest = rollouts.front().first;
  if (!cwd.empty() && cwd != "/" && newest.meta.cwd != cwd) return std::nullopt;
  CliSessionSummary s;
  s.agent = "codex";
  s.session_id = thread_id;
  s.cwd = newest.meta.cwd;
  std::optional<std::string> last, prompt, model;
  uint64_t count = 0;
  for (const auto& [item, sum] : rollouts) {
    count += sum.task_complete_count;
    if (sum.last_ts) last = sum.last_ts;
    // A summary kept from before the note was left out still holds it.
    if (!prompt && sum.first_user_message) prompt = std::string(without_attachment_note(*sum.first_user_message));
    if (sum.last_model) model = sum.last_model;
    s.file_size = s.file_size + item.file.size < s.file_size ? UINT64_MAX : s.file_size + item.file.size;
    s.rollout_paths.push_back(lossy_utf8(item.file.path.string()));
  }
  s.message_count = static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
  s.first_prompt = prompt.value_or("");
  s.started_at = oldest.meta.timestamp;
  s.last_activity_at = last.value_or(oldest.meta.timestamp);
  // The provider ("openai") names no model: without a recorded model the field stays empty.
  s.model = model;
  s.cli_version = newest.meta.cli_version;
  s.file_path = lossy_utf8(newest.file.path.string());
  if (auto it = index.find(imported_index_key("codex", thread_id, "")); it != index.end()) {
    s.already_imported = true;
    s.existing_run_id = it->second;
  }
  return s;
}

}  // namespace

std::optional<fs::path> codex_sessions_dir() {
  auto home = codex_home_dir();
  if (!home) return std::nullopt;
  return *home / "sessions";
}

std::vector<SessionFileCandidate> collect_rollout_files(const fs::path& sessions) {
  std::vector<SessionFileCandidate> out;
  auto subdirs = [](const fs::path& dir) {
    std::vector<fs::path> dirs;
    for_each_dir_entry(dir, [&](const DirEntry& e) {
      fs::path p = dir / std::string(e.name);
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dirs.push_back(std::move(p));
    });
    return dirs;
  };
  for (const auto& year : subdirs(sessions))
    for (const auto& month : subdirs(year))
      for (const auto& day : subdirs(month))
        for_each_dir_entry(day, [&](const DirEntry& e) {
          if (file_extension(e.name) != "jsonl" || e.name.rfind("rollout-", 0) != 0) return;
          fs::path p = day / std::string(e.name);
          struct stat st {};
          if (::stat(p.c_str(), &st) != 0) return;
          SessionFileCandidate c;
          c.size = static_cast<uint64_t>(st.st_size);
          c.mtime_ns = st.st_mtim.tv_sec < 0 ? 0
                                             : static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull +
                                                   static_cast<uint64_t>(st.st_mtim.tv_nsec);
          c.path = std::move(p);
          out.push_back(std::move(c));
        });
  return out;
}

Result<RolloutSessionMeta> read_rollout_session_meta(const fs::path& path) {
  std::optional<std::string> first;
  size_t n = 0;
  auto read = read_complete_lines(path, 0, [&](std::string_view raw, uint64_t) {
    if (!trim(raw).empty()) {
      first = std::string(raw);
      return false;
    }
    return ++n < kFirstRecordLines;
  });
  if (!read) return read.err();
  if (!first) return Err{"empty rollout file"};
  auto parsed = parse_json(*first);
  if (!parsed) return errf("parse first line: {}", parsed.error());
  const Json& line = *parsed;
  const Json* type = line.is_object() ? json_member(line, "type") : nullptr;
  if (!type || !type->is_string() || type->get<std::string>() != "session_meta")
    return errf("expected session_meta as first record, got {}", type ? "Some(" + dump_compact(*type) + ")" : "None");
  const Json* payload = json_member(line, "payload");
  if (!payload) return Err{"session_meta missing payload"};
  if (!payload->is_object() || !json_string_member(*payload, "id")) return Err{"session_meta missing id"};
  RolloutSessionMeta m;
  m.id = *json_string_member(*payload, "id");
  m.timestamp = json_string_or(*payload, "timestamp", json_string_or(line, "timestamp", ""));
  m.cwd = json_string_or(*payload, "cwd", "");
  m.cli_version = json_opt_string(*payload, "cli_version");
  m.model_provider = json_opt_string(*payload, "model_provider");
  return m;
}

std::optional<std::string> imported_thread_provider(const RunMeta& meta) {
  if (!meta.codex_imported_rollouts || meta.codex_imported_rollouts->empty()) return std::nullopt;
  auto first = read_rollout_session_meta(meta.codex_imported_rollouts->front().path);
  if (!first) {
    LOG_DEBUG(kLog, "[codex_sessions] no provider for run {}: {}", meta.id, first.error());
    return std::nullopt;
  }
  return first->model_provider;
}

SummaryFileScan summarize_codex_rollout(const fs::path& path) {
  SummaryFileScan s;
  size_t records = 0;
  (void)read_complete_lines(path, 0, [&](std::string_view raw, uint64_t) {
    auto line = parse_rollout_line(raw);
    if (!line) return true;
    ++records;
    if (!line->is_object()) return true;
    if (auto ts = json_opt_string(*line, "timestamp")) s.last_ts = ts;
    std::string type = json_string_or(*line, "type", "");
    const Json* payload = payload_of(*line);
    if (!payload) return true;
    if (type == "turn_context") {
      if (auto m = json_opt_string(*payload, "model")) s.last_model = m;
    } else if (type == "event_msg") {
      std::string kind = json_string_or(*payload, "type", "");
      if (kind == "task_complete" && s.task_complete_count < UINT32_MAX) ++s.task_complete_count;
      if (!s.first_user_message && records <= kFirstUserMessageWindow)
        if (auto m = user_prompt_of(*payload)) s.first_user_message = truncate_preview(without_attachment_note(*m));
    }
    return true;
  });
  return s;
}

CliSessionDiscovery discover_codex_sessions(std::string_view cwd) {
  CliSessionDiscovery reply;
  auto sessions = codex_sessions_dir();
  if (!sessions) return reply;
  auto index = load_imported_index();
  auto t0 = Clock::now();
  struct stat st {};
  if (::stat(sessions->c_str(), &st) != 0) return reply;
  auto files = collect_rollout_files(*sessions);
  size_t found = files.size();
  reply.truncated = keep_newest_candidates(files);
  LOG_DEBUG(kLog, "[codex_sessions] discover: {} candidate files (total={}, truncated={})", files.size(), found,
            reply.truncated);
  fs::path cache_path = data_dir() / kCacheFile;
  auto [items, remembered] = read_metas_remembered(files, cache_path);
  std::vector<SummaryFileScan> sums(items.size());
  std::vector<size_t> unknown;
  for (size_t i = 0; i < items.size(); ++i) {
    if (remembered[i]) {
      sums[i] = *remembered[i];
    } else {
      unknown.push_back(i);
    }
  }
  bool all_remembered = unknown.empty() && remembered_count(cache_path) == items.size();
  if (!unknown.empty()) {
    auto old = load_cache(cache_path);
    std::vector<size_t> to_scan;
    for (size_t i : unknown) {
      auto it = old.find(lossy_utf8(items[i].file.path.string()));
      if (it != old.end() && it->second.first == std::pair{items[i].file.mtime_ns, items[i].file.size}) {
        sums[i] = it->second.second;
      } else {
        to_scan.push_back(i);
      }
    }
    parallel_for_each_index(to_scan.size(),
                            [&](size_t k) { sums[to_scan[k]] = summarize_codex_rollout(items[to_scan[k]].file.path); });
  }
  // The cache on disk already says this when this process wrote it last with the same rollouts.
  bool cache_current = all_remembered && cache_file_is_ours(cache_path);
  bool written = !cache_current && save_cache(cache_path, items, sums);
  remember_rollouts(cache_path, items, sums, cache_current || written);
  std::map<std::string, std::vector<std::pair<RolloutItem, SummaryFileScan>>> threads;
  std::vector<std::string> order;
  for (size_t i = 0; i < items.size(); ++i) {
    auto& list = threads[items[i].meta.id];
    if (list.empty()) order.push_back(items[i].meta.id);
    list.emplace_back(items[i], sums[i]);
  }
  for (const auto& id : order)
    if (auto s = build_codex_thread_summary(id, threads[id], cwd, index)) reply.sessions.push_back(std::move(*s));
  std::stable_sort(reply.sessions.begin(), reply.sessions.end(),
                   [](const auto& a, const auto& b) { return a.last_activity_at > b.last_activity_at; });
  reply.total = reply.truncated ? found : reply.sessions.size();
  LOG_DEBUG(kLog, "[codex_sessions] discover: {} threads in {}", reply.sessions.size(), elapsed_text(t0));
  return reply;
}

Result<fs::path> validate_codex_rollout_path(const fs::path& path) {
  return validate_session_file(path, codex_sessions_dir(), "~/.codex/sessions/");
}


}  // namespace qd
