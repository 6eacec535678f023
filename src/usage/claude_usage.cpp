// The Claude tool's usage: the files' results merged into one snapshot, their disk cache (its text,
// reading and atomic writing), the tool's own `stats-cache.json`, the overview of a period and the
// scanner that keeps the snapshot. Reading one transcript is in claude_transcript.cpp.
#include "usage/claude_usage.hpp"
#include "usage/claude_usage_detail.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iterator>
#include <vector>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pricing/prices.hpp"
#include "usage/usage_files.hpp"
#include "util/file_extension.hpp"
#include "util/float_text.hpp"
#include "util/fs.hpp"
#include "util/json_simd.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "pricing::claude_usage";
constexpr auto kSnapshotLifetime = std::chrono::seconds(120);
constexpr size_t kBreakdownDays = 30;

using claude_usage_detail::add_counts;

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.string()); }

// Reads the transcripts of `jobs` into their slots, up to `readers` at once.
void read_transcripts(const std::vector<std::pair<const std::filesystem::path*, ClaudeFileData*>>& jobs,
                      unsigned readers) {
  read_in_parallel(jobs.size(), readers, [&](size_t i) { *jobs[i].second = scan_claude_transcript(*jobs[i].first); });
}

void append_key_hex(std::string& out, uint64_t key) {
  constexpr char kDigits[] = "0123456789abcdef";
  char text[16];
  for (int i = 15; i >= 0; --i, key >>= 4) text[i] = kDigits[key & 0xf];
  out.append(text, 16);
}

void append_u64(std::string& out, uint64_t n) {
  char text[24];
  auto end = std::to_chars(text, text + sizeof text, n).ptr;
  out.append(text, static_cast<size_t>(end - text));
}

void append_token_counts(std::string& out, const ClaudeTokenCounts& t) {
  for (auto [key, n] : {std::pair{"{\"input\":", t.input}, std::pair{",\"output\":", t.output},
                        std::pair{",\"cache_read\":", t.cache_read}, std::pair{",\"cache_create\":", t.cache_create}}) {
    out += key;
    append_u64(out, n);
  }
  out += ",\"cost_usd\":";
  append_float(out, t.cost_usd);
  out += t.has_unpriced_usage ? ",\"has_unpriced_usage\":true}" : ",\"has_unpriced_usage\":false}";
}

std::optional<uint64_t> parse_key_hex(std::string_view hex) {
  if (hex.size() != 16) return std::nullopt;
  uint64_t key = 0;
  for (char c : hex) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    key = key << 4 | static_cast<uint64_t>(digit);
  }
  return key;
}

// ---- Disk cache reading ----------------------------------------------------------------------------------


std::optional<ClaudeTokenCounts> read_token_counts(const Json& v) {
  if (!is_cache_record(v)) return std::nullopt;
  ClaudeTokenCounts t;
  for (auto [key, field] : {std::pair{"input", &t.input}, std::pair{"output", &t.output},
                            std::pair{"cache_read", &t.cache_read}, std::pair{"cache_create", &t.cache_create}}) {
    auto it = v.find(key);
    if (it == v.end() || !read_cache_u64(*it, *field)) return std::nullopt;
  }
  if (auto it = v.find("cost_usd"); it != v.end()) {
    if (!it->is_number()) return std::nullopt;
    t.cost_usd = it->get<double>();
  }
  if (auto it = v.find("has_unpriced_usage"); it != v.end()) {
    if (!it->is_boolean()) return std::nullopt;
    t.has_unpriced_usage = it->get<bool>();
  }
  return t;
}

std::optional<ClaudeFileData> read_file_data(const Json& v) {
  if (!is_cache_record(v)) return std::nullopt;
  auto tokens = v.find("daily_tokens");
  auto messages = v.find("daily_messages");
  if (tokens == v.end() || messages == v.end() || !is_cache_record(*tokens) || !is_cache_record(*messages)) return std::nullopt;
  ClaudeFileData data;
  for (const auto& [date, models] : tokens->items()) {
    if (!is_cache_record(models)) return std::nullopt;
    auto& day = data.daily_tokens[date];
    for (const auto& [model, counts] : models.items()) {
      auto t = read_token_counts(counts);
      if (!t) return std::nullopt;
      day[model] = *t;
    }
  }
  for (const auto& [date, count] : messages->items()) {
    uint64_t n = 0;
    if (!read_cache_u64(count, n) || n > UINT32_MAX) return std::nullopt;
    data.daily_messages[date] = static_cast<uint32_t>(n);
  }
  // The keys of cross-transcript counting came after the first files of this version: an entry without
  // them is read again rather than refused.
  auto keys = v.find("message_keys");
  data.has_message_keys = keys != v.end();
  if (!data.has_message_keys) return data;
  if (!keys->is_string()) return std::nullopt;
  const auto& hex = keys->get_ref<const std::string&>();
  if (hex.size() % 16 != 0) return std::nullopt;
  for (size_t at = 0; at < hex.size(); at += 16) {
    auto key = parse_key_hex(std::string_view(hex).substr(at, 16));
    if (!key || (!data.message_keys.empty() && *key <= data.message_keys.back())) return std::nullopt;
    data.message_keys.push_back(*key);
  }
  auto details = v.find("messages");
  if (details == v.end()) return data;
  if (!details->is_array()) return std::nullopt;
  for (const auto& m : *details) {
    if (!m.is_array() || m.size() != 4 || !m[0].is_string() || !m[1].is_string() || !m[2].is_string()) return std::nullopt;
    auto key = parse_key_hex(m[0].get_ref<const std::string&>());
    auto counts = read_token_counts(m[3]);
    if (!key || !counts || (!data.messages.empty() && *key <= data.messages.back().key)) return std::nullopt;
    data.messages.push_back({*key, m[1].get<std::string>(), m[2].get<std::string>(), *counts});
  }
  return data;
}

}  // namespace

namespace {

// The keyed messages of every transcript counted in one open-addressing table. The keys are 64-bit
// hashes already; a multiply spreads them over the table. Sorting every key of a large tree to find the
// repeated ones, and a binary search per message after that, took milliseconds at the end of a scan.
class KeyTally {
 public:
  explicit KeyTally(const std::map<std::string, ClaudeFileData>& per_file) {
    size_t count = 0;
    for (const auto& [_, data] : per_file) count += data.message_keys.size();
    unsigned bits = 4;
    while ((size_t{1} << bits) < 2 * count) ++bits;
    shift_ = 64 - bits;
    slots_.resize(size_t{1} << bits);
    // Keys are unique inside one transcript, so a repeat is another transcript's copy.
    for (const auto& [_, data] : per_file)
      for (uint64_t key : data.message_keys) {
        Slot& slot = slots_[index_of(key)];
        if (slot.copies == 0) slot.key = key;
        if (++slot.copies == 2) shared_.push_back(key);
      }
    std::sort(shared_.begin(), shared_.end());
  }

  bool shared(uint64_t key) const { return slots_[index_of(key)].copies > 1; }
  // The keys found in more than one transcript, sorted.
  std::vector<uint64_t>& sorted_shared() { return shared_; }

 private:
  struct Slot {
    uint64_t key = 0;
    uint32_t copies = 0;  // 0: empty
  };
  // The slot that holds `key`, or the empty one where it would go.
  size_t index_of(uint64_t key) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = (key * 0x9e3779b97f4a7c15ull) >> shift_;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.copies == 0 || slot.key == key) return i;
    }
  }
  std::vector<Slot> slots_;
  unsigned shift_ = 60;
  std::vector<uint64_t> shared_;
};

}  // namespace

std::vector<uint64_t> shared_claude_message_keys(const std::map<std::string, ClaudeFileData>& per_file) {
  return std::move(KeyTally(per_file).sorted_shared());
}

namespace {

// A (date, model) pair, hashed for the merge's running sums: the texts stay in the files' results.
struct DayModel {
  std::string_view date;
  std::string_view model;
  bool operator==(const DayModel&) const = default;
};
struct DayModelHash {
  size_t operator()(const DayModel& k) const {
    std::hash<std::string_view> h;
    return h(k.date) * 0x9e3779b97f4a7c15ull ^ h(k.model);
  }
};

}  // namespace

void merge_claude_file_data(const std::map<std::string, ClaudeFileData>& per_file, ClaudeUsageSnapshot& into,
                            const std::vector<uint64_t>* shared_keys) {
  // On one thread, in path order, so the sums of the costs come out the same on every machine: a day
  // and model is one hashed lookup per file, where a lookup in the nested maps of text keys per file
  // cost more than calling in the readers saved.
  std::unordered_map<DayModel, ClaudeTokenCounts, DayModelHash> tokens;
  std::unordered_map<std::string_view, ClaudeDayActivity> activity;
  tokens.reserve(1024);
  activity.reserve(256);
  for (const auto& [_, data] : per_file) {
    for (const auto& [date, models] : data.daily_tokens)
      for (const auto& [model, t] : models) add_counts(tokens[DayModel{date, model}], t);
    for (const auto& [date, n] : data.daily_messages) {
      auto& a = activity[date];
      a.messages += n;
      a.sessions += 1;
    }
  }
  for (const auto& [k, t] : tokens) add_counts(into.tokens_by_day[std::string(k.date)][std::string(k.model)], t);
  for (const auto& [date, a] : activity) {
    auto& sum = into.scan_activity[std::string(date)];
    sum.messages += a.messages;
    sum.sessions += a.sessions;
  }
  const auto shared = shared_keys ? *shared_keys : shared_claude_message_keys(per_file);
  if (shared.empty()) return;
  // Paths come in byte order, so the first copy on the earliest date wins.
  std::unordered_map<uint64_t, const ClaudeKeyedMessage*> winners;
  std::vector<const ClaudeKeyedMessage*> losers;
  for (const auto& [_, data] : per_file) {
    for (const auto& m : data.messages) {
      if (!std::binary_search(shared.begin(), shared.end(), m.key)) continue;
      auto [it, inserted] = winners.try_emplace(m.key, &m);
      if (inserted) continue;
      if (m.date < it->second->date) std::swap(it->second, losers.emplace_back(&m));
      else losers.push_back(&m);
    }
  }
  for (const auto* m : losers) {
    auto day = into.tokens_by_day.find(m->date);
    if (day == into.tokens_by_day.end()) continue;
    auto model = day->second.find(m->model);
    if (model == day->second.end()) continue;
    auto& t = model->second;
    t.input -= std::min(t.input, m->counts.input);
    t.output -= std::min(t.output, m->counts.output);
    t.cache_read -= std::min(t.cache_read, m->counts.cache_read);
    t.cache_create -= std::min(t.cache_create, m->counts.cache_create);
    t.cost_usd -= m->counts.cost_usd;
    bool emptied = t.input == 0 && t.output == 0 && t.cache_read == 0 && t.cache_create == 0;
    if (emptied) t.cost_usd = 0;
    // A row that only the copy made goes with it; a zero-usage message keeps its row.
    if (emptied && (m->counts.input | m->counts.output | m->counts.cache_read | m->counts.cache_create) != 0) {
      day->second.erase(model);
      if (day->second.empty()) into.tokens_by_day.erase(day);
    }
    auto activity = into.scan_activity.find(m->date);
    if (activity != into.scan_activity.end() && activity->second.messages > 0) --activity->second.messages;
  }
}

namespace {

// One entry of `per_file`, its value's text in two parts: the head (all but the shared messages), which a
// reader writes as soon as it has read the transcript, and the tail, once the scan knows which messages
// other transcripts share.
void append_file_head(std::string& out, const ClaudeFileData& data) {
  out += "{\"daily_tokens\":{";
  bool first_day = true;
  for (const auto& [date, models] : data.daily_tokens) {
    if (!first_day) out += ',';
    first_day = false;
    append_json_string(out, date);
    out += ":{";
    bool first_model = true;
    for (const auto& [model, t] : models) {
      if (!first_model) out += ',';
      first_model = false;
      append_json_string(out, model);
      out += ':';
      append_token_counts(out, t);
    }
    out += '}';
  }
  out += "},\"daily_messages\":{";
  bool first_msg = true;
  for (const auto& [date, n] : data.daily_messages) {
    if (!first_msg) out += ',';
    first_msg = false;
    append_json_string(out, date);
    out += ':';
    append_u64(out, n);
  }
  out += "},\"message_keys\":\"";
  for (uint64_t key : data.message_keys) append_key_hex(out, key);
  out += '"';
}

void append_file_tail(std::string& out, const ClaudeFileData& data) {
  if (!data.messages.empty()) {
    out += ",\"messages\":[";
    bool first_message = true;
    for (const auto& m : data.messages) {
      if (!first_message) out += ',';
      first_message = false;
      out += "[\"";
      append_key_hex(out, m.key);
      out += "\",";
      append_json_string(out, m.date);
      out += ',';
      append_json_string(out, m.model);
      out += ',';
      append_token_counts(out, m.counts);
      out += ']';
    }
    out += ']';
  }
  out += '}';
}

void append_file_data(std::string& out, const ClaudeFileData& data) {
  append_file_head(out, data);
  append_file_tail(out, data);
}

// On the reader that read `data`: its cache text's head, written at once at about its size.
void write_head_text(const ClaudeFileData& data, claude_usage_detail::SetAside& aside) {
  auto& text = aside.head_text;
  size_t cells = 0;
  for (const auto& [_, models] : data.daily_tokens) cells += models.size();
  text.reserve(64 + 17 * data.message_keys.size() + 160 * cells + 24 * data.daily_messages.size());
  append_file_head(text, data);
}

// At the end of the scan: the messages of `data` another transcript shares, back in their full form.
void take_shared_messages(ClaudeFileData& data, const claude_usage_detail::SetAside& aside, const KeyTally& tally) {
  for (const auto& m : aside.messages)
    if (tally.shared(m.key)) data.messages.push_back({m.key, aside.dates[m.date], aside.models[m.model], m.counts});
}

}  // namespace

namespace {

// The place of the entry under `key` in the text last written, when it kept one.
const ClaudeCacheTextPlace* kept_place(const ClaudeDiskCache& cache, const std::string& key) {
  if (cache.written_places.empty()) return nullptr;
  auto it = cache.written_places.find(key);
  if (it == cache.written_places.end()) return nullptr;
  const auto& kept = it->second;
  return kept.length != 0 && kept.offset + kept.length <= cache.written_text.size() ? &kept : nullptr;
}

// The cache file's text; `places`, when given, gets each entry's place in it, in the order of `per_file`.
// `texts`, when given, holds the entries' texts written beforehand in that order (empty: not written).
std::string cache_text_of(const ClaudeDiskCache& cache, std::vector<ClaudeCacheTextPlace>* places,
                          const std::vector<std::string>* texts) {
  std::string out;
  size_t size = 64;
  size_t i = 0;
  for (const auto& [path, data] : cache.per_file) {
    size_t written = texts && i < texts->size() ? (*texts)[i].size() : 0;
    const auto* kept = written != 0 ? nullptr : kept_place(cache, path);
    size += 2 * path.size() + 48 + (written != 0 ? written : kept ? kept->length : 1024);
    ++i;
  }
  // Near the size of the whole text, so it is not copied over and over as it grows.
  out.reserve(size);
  out += "{\"version\":";
  append_u64(out, cache.version);
  out += ",\"manifest\":{";
  bool first = true;
  for (const auto& [path, stamp] : cache.manifest) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, path);
    out += ":[";
    append_u64(out, stamp.first);
    out += ',';
    append_u64(out, stamp.second);
    out += ']';
  }
  out += "},\"per_file\":{";
  first = true;
  i = 0;
  for (const auto& [path, data] : cache.per_file) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, path);
    out += ':';
    size_t at = out.size();
    const std::string* written = texts && i < texts->size() && !(*texts)[i].empty() ? &(*texts)[i] : nullptr;
    ++i;
    if (written) {
      out += *written;
    } else if (const auto* kept = kept_place(cache, path)) {
      out.append(cache.written_text, kept->offset, kept->length);
    } else {
      append_file_data(out, data);
    }
    if (places) places->push_back({at, out.size() - at});
  }
  out += "}}";
  return out;
}

}  // namespace

std::string serialize_claude_disk_cache(const ClaudeDiskCache& cache) { return cache_text_of(cache, nullptr, nullptr); }

const std::string& serialize_and_keep_claude_disk_cache(ClaudeDiskCache& cache, const std::vector<std::string>* texts) {
  std::vector<ClaudeCacheTextPlace> places;
  places.reserve(cache.per_file.size());
  std::string text = cache_text_of(cache, &places, texts);
  size_t i = 0;
  cache.written_places.clear();
  cache.written_places.reserve(cache.per_file.size());
  for (const auto& [key, _] : cache.per_file) cache.written_places.emplace(key, places[i++]);
  cache.written_text = std::move(text);
  return cache.written_text;
}

std::optional<ClaudeDiskCache> parse_claude_disk_cache(std::string_view text, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<ClaudeDiskCache> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  auto parsed = parse_json_record(text);
  if (!parsed) return fail(parsed.error());
  const Json& v = *parsed;
  if (!is_cache_record(v)) return fail("not a cache object");
  auto version = v.find("version");
  auto manifest = v.find("manifest");
  auto per_file = v.find("per_file");
  if (version == v.end() || manifest == v.end() || per_file == v.end()) return fail("missing field");
  uint64_t ver = 0;
  if (!read_cache_u64(*version, ver) || ver > UINT32_MAX) return fail("invalid version");
  if (!is_cache_record(*manifest) || !is_cache_record(*per_file)) return fail("invalid type");
  ClaudeDiskCache cache;
  cache.version = static_cast<uint32_t>(ver);
  for (const auto& [path, stamp] : manifest->items()) {
    if (!stamp.is_array() || stamp.size() != 2) return fail(fmt::format("invalid manifest entry for {}", path));
    ClaudeFileStamp s;
    if (!read_cache_u64(stamp[0], s.first) || !read_cache_u64(stamp[1], s.second))
      return fail(fmt::format("invalid manifest entry for {}", path));
    cache.manifest[path] = s;
  }
  for (const auto& [path, data] : per_file->items()) {
    auto d = read_file_data(data);
    if (!d) return fail(fmt::format("invalid file data for {}", path));
    cache.per_file[path] = std::move(*d);
  }
  return cache;
}

std::optional<ClaudeDiskCache> load_claude_usage_disk_cache(const std::filesystem::path& cache_path) {
  auto text = read_file(cache_path);
  if (!text || !is_valid_utf8(*text)) {
    LOG_DEBUG(kLog, "[claude_usage] no disk cache at {}", path_text(cache_path));
    return std::nullopt;
  }
  std::string error;
  auto cache = parse_claude_disk_cache(*text, &error);
  if (!cache) {
    LOG_DEBUG(kLog, "[claude_usage] disk cache parse error: {}", error);
    return std::nullopt;
  }
  if (cache->version != kClaudeUsageCacheVersion) {
    LOG_DEBUG(kLog, "[claude_usage] disk cache version mismatch: {} != {}", cache->version, kClaudeUsageCacheVersion);
    return std::nullopt;
  }
  LOG_DEBUG(kLog, "[claude_usage] loaded disk cache: {} files", cache->manifest.size());
  return cache;
}

namespace {

bool write_claude_cache_text(const std::filesystem::path& cache_path, const std::string& text, size_t files) {
  (void)ensure_dir(cache_path.parent_path());
  AtomicWriteOptions options;
  options.mode = 0600;
  // The cache is rebuilt from the transcripts whenever it is unreadable, so a crash may cost a rescan.
  options.sync = false;
  if (auto failure = write_file_replacing(cache_path, unique_tmp_path(cache_path), text, options)) {
    if (failure->step == AtomicWriteError::Step::Rename) {
      LOG_ERROR(kLog, "[claude_usage] failed to rename disk cache: {}", failure->text);
    } else {
      LOG_ERROR(kLog, "[claude_usage] failed to write disk cache tmp: {}", failure->text);
    }
    return false;
  }
  LOG_DEBUG(kLog, "[claude_usage] wrote disk cache: {} files, {} bytes", files, text.size());
  return true;
}

}  // namespace

bool save_claude_usage_disk_cache(const std::filesystem::path& cache_path, const ClaudeDiskCache& cache) {
  return write_claude_cache_text(cache_path, serialize_claude_disk_cache(cache), cache.manifest.size());
}

bool save_and_keep_claude_usage_disk_cache(const std::filesystem::path& cache_path, ClaudeDiskCache& cache,
                                           const std::vector<std::string>* texts) {
  return write_claude_cache_text(cache_path, serialize_and_keep_claude_disk_cache(cache, texts), cache.manifest.size());
}

ClaudeStatsCache read_claude_stats_cache(const std::filesystem::path& claude_dir) {
  ClaudeStatsCache out;
  auto path = claude_dir / "stats-cache.json";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return out;
  auto text = read_file(path);
  if (text && !is_valid_utf8(*text)) text = Err{"stream did not contain valid UTF-8"};
  if (!text) {
    LOG_ERROR(kLog, "[claude_usage] failed to read stats-cache.json: {}", text.error());
    return out;
  }
  auto fail = [&](std::string_view why) {
    LOG_ERROR(kLog, "[claude_usage] failed to parse stats-cache.json: {}", why);
    return ClaudeStatsCache{};
  };
  auto parsed = parse_json_record(*text);
  if (!parsed) return fail(parsed.error());
  const Json& v = *parsed;
  if (!is_cache_record(v)) return fail("expected an object");
  auto read_u32 = [](const Json& obj, const char* key, uint32_t& into) {
    auto it = obj.find(key);
    if (it == obj.end()) return true;
    uint64_t n = 0;
    if (!read_cache_u64(*it, n) || n > UINT32_MAX) return false;
    into = static_cast<uint32_t>(n);
    return true;
  };
  if (!read_u32(v, "totalSessions", out.total_sessions)) return fail("invalid totalSessions");
  if (auto daily = v.find("dailyActivity"); daily != v.end()) {
    if (!daily->is_array()) return fail("invalid dailyActivity");
    for (const auto& entry : *daily) {
      if (!is_cache_record(entry)) return fail("invalid dailyActivity entry");
      auto date = entry.find("date");
      if (date == entry.end() || !date->is_string()) return fail("missing field `date`");
      ClaudeDayActivity a;
      if (!read_u32(entry, "messageCount", a.messages) || !read_u32(entry, "sessionCount", a.sessions) ||
          !read_u32(entry, "toolCallCount", a.tool_calls))
        return fail("invalid dailyActivity entry");
      out.activity[date->get<std::string>()] = a;
    }
  }
  return out;
}

// The CLI writes the messages it makes up itself (a stop, an API error shown as a reply) under the model
// "<synthetic>" with no tokens: no model ran, so they are no row of the overview and leave its cost complete.
namespace {
bool is_placeholder_usage(std::string_view model, const ClaudeTokenCounts& t) {
  return model == "<synthetic>" && t.input == 0 && t.output == 0 && t.cache_read == 0 && t.cache_create == 0;
}
}  // namespace

UsageOverview build_claude_usage_overview(const ClaudeUsageSnapshot& snap, std::optional<uint32_t> days,
                                          CalendarDate today) {
  std::optional<CalendarDate> start;
  if (days) start = window_start(*days, today);
  std::set<std::string> dates;
  for (const auto& [d, _] : snap.tokens_by_day) dates.insert(d);
  for (const auto& [d, _] : snap.stats_activity) dates.insert(d);

  UsageOverview out;
  std::map<std::string, ClaudeTokenCounts> models;
  uint64_t sessions_sum = 0;
  for (const auto& date : dates) {
    if (start) {
      auto parsed = parse_calendar_date(date);
      if (parsed && std::chrono::sys_days(*parsed) < std::chrono::sys_days(*start)) continue;
    }
    DailyUsage row;
    row.date = date;
    if (auto it = snap.tokens_by_day.find(date); it != snap.tokens_by_day.end()) {
      for (const auto& [model, t] : it->second) {
        if (is_placeholder_usage(model, t)) continue;
        add_counts(models[model], t);
        row.input_tokens += t.input;
        row.output_tokens += t.output;
        row.cost_usd += t.cost_usd;
        if (t.has_unpriced_usage) row.cost_complete = false;
      }
    }
    ClaudeDayActivity a;
    if (auto it = snap.stats_activity.find(date); it != snap.stats_activity.end()) {
      a = it->second;
    } else if (auto s = snap.scan_activity.find(date); s != snap.scan_activity.end()) {
      a = {s->second.messages, s->second.sessions, 0};
    }
    row.runs = a.sessions;
    row.message_count = a.messages;
    row.session_count = a.sessions;
    if (a.tool_calls != 0) row.tool_call_count = a.tool_calls;
    sessions_sum += a.sessions;
    out.daily.push_back(std::move(row));
  }
  size_t first_breakdown = out.daily.size() > kBreakdownDays ? out.daily.size() - kBreakdownDays : 0;
  for (size_t i = first_breakdown; i < out.daily.size(); ++i) {
    auto it = snap.tokens_by_day.find(out.daily[i].date);
    if (it == snap.tokens_by_day.end()) continue;
    std::map<std::string, ModelDayTokens> breakdown;
    for (const auto& [model, t] : it->second) {
      if (!is_placeholder_usage(model, t)) breakdown[model] = {t.input, t.output, t.cache_read, t.cache_create};
    }
    out.daily[i].model_breakdown = std::move(breakdown);
  }
  for (const auto& [model, t] : models) {
    ModelUsageRow row;
    row.model = model;
    row.input_tokens = t.input;
    row.output_tokens = t.output;
    row.cache_read_tokens = t.cache_read;
    row.cache_write_tokens = t.cache_create;
    row.total_tokens = t.input + t.output + t.cache_read + t.cache_create;
    row.cost_usd = t.cost_usd;
    row.cost_complete = !t.has_unpriced_usage;
    out.total_cost_usd += t.cost_usd;
    out.total_tokens += t.input + t.output;
    if (t.has_unpriced_usage) out.cost_complete = false;
    out.by_model.push_back(std::move(row));
  }
  finish_model_rows(out.by_model, out.total_cost_usd);
  uint64_t runs = days ? sessions_sum : snap.total_sessions;
  out.total_runs = static_cast<uint32_t>(std::min<uint64_t>(runs, UINT32_MAX));
  out.avg_cost_per_run = out.total_runs > 0 ? out.total_cost_usd / out.total_runs : 0;
  LOG_DEBUG(kLog, "[claude_usage] overview: days={}, ${:.2f}, {} sessions, {} models, {} daily",
            days ? std::to_string(*days) : std::string("None"), out.total_cost_usd, out.total_runs,
            out.by_model.size(), out.daily.size());
  apply_streaks(out, compute_usage_streaks(out.daily, today));
  return out;
}

namespace {

// A transcript read in this scan, until the walk is over: then it takes its place in the cache.
struct FreshTranscript {
  std::string key;
  ClaudeFileStamp stamp;
  ClaudeFileData* stored = nullptr;
  ClaudeFileData data;
  claude_usage_detail::SetAside aside;
  ClaudeFileData* placed = nullptr;  // its entry in the cache
};

// What the walk of the transcripts found, against the stored cache.
struct TranscriptWalk {
  // The entries the walk found: what is not among them is gone.
  std::vector<const ClaudeFileData*> seen;
  // The entries read in this scan: they hold every message.
  std::vector<const ClaudeFileData*> read_now;
  // The transcripts the walk read, in key order once they took their places.
  std::vector<FreshTranscript*> fresh_in_order;
  // The path of an entry whose key is not its path (invalid bytes replaced), for a read after the walk.
  std::map<std::string, std::string> lossy_paths;
  size_t clean = 0;
  size_t dirty = 0;
};

// Walks the transcripts, reading each one that is not clean as soon as the walk finds it; the stored
// entries of clean ones are only marked seen.
std::deque<FreshTranscript> walk_transcripts(const std::filesystem::path& projects, ClaudeDiskCache& cache,
                                             unsigned readers, TranscriptWalk& walk) {
  walk.seen.reserve(cache.per_file.size() + 64);
  // The stored entries by key, for the walk's lookups: the listers hand over their files one folder at a
  // time under one lock, and a lookup in the path-ordered maps (long keys that share their start, a cache
  // miss a level) held that lock long enough to keep eight listers waiting on it.
  struct Stored {
    ClaudeFileData* data;
    const ClaudeFileStamp* stamp;  // none when the manifest lacks the entry
  };
  std::unordered_map<std::string_view, Stored> stored_entries;
  stored_entries.reserve(cache.per_file.size());
  for (auto& [key, data] : cache.per_file) {
    auto m = cache.manifest.find(key);
    stored_entries.emplace(key, Stored{&data, m == cache.manifest.end() ? nullptr : &m->second});
  }
  std::deque<FreshTranscript> fresh;
  std::set<std::string> replaced_keys;  // keys with U+FFFD met so far: the first such path stands for all
  walk_and_read_usage_files(
      projects, [](std::string_view name) { return name != "memory"; },
      [](std::string_view name) { return file_extension(name) == "jsonl"; }, readers,
      [&](UsageFileEntry&& entry) -> FileJob {
        const std::string& key = entry.key();
        ClaudeFileStamp stamp{entry.mtime_ns, entry.size};
        // Two paths can only have one text when invalid bytes were replaced (U+FFFD in it, then); the
        // first one stands for both.
        if (key.find("\xEF\xBF\xBD") != std::string::npos && !replaced_keys.insert(key).second) return {};
        if (!entry.lossy_key.empty()) walk.lossy_paths.emplace(key, entry.path);
        auto known = stored_entries.find(key);
        ClaudeFileData* stored_data = known == stored_entries.end() ? nullptr : known->second.data;
        if (stored_data && known->second.stamp && *known->second.stamp == stamp && stored_data->has_message_keys) {
          ++walk.clean;
          walk.seen.push_back(stored_data);
          return {};
        }
        ++walk.dirty;
        FreshTranscript& f = fresh.emplace_back();
        f.key = key;
        f.stamp = stamp;
        f.stored = stored_data;
        return [path = std::move(entry.path), &f] {
          f.data = claude_usage_detail::scan_claude_transcript_set_aside(path, f.aside);
          write_head_text(f.data, f.aside);
        };
      });
  return fresh;
}

// The transcripts read take their places, in key order so that each new entry goes in next to the one
// before it; then what the walk did not find is dropped. `fresh` stays, with what the readers set aside.
void place_fresh_transcripts(ClaudeDiskCache& cache, std::deque<FreshTranscript>& fresh, TranscriptWalk& walk) {
  auto& fresh_in_order = walk.fresh_in_order;
  fresh_in_order.reserve(fresh.size());
  for (auto& f : fresh) fresh_in_order.push_back(&f);
  std::sort(fresh_in_order.begin(), fresh_in_order.end(),
            [](const FreshTranscript* a, const FreshTranscript* b) { return a->key < b->key; });
  walk.read_now.reserve(fresh.size());
  auto entry_hint = cache.per_file.begin();
  auto stamp_hint = cache.manifest.begin();
  for (FreshTranscript* f : fresh_in_order) {
    ClaudeFileData* slot = f->stored;
    if (slot) {
      *slot = std::move(f->data);
    } else {
      entry_hint = cache.per_file.try_emplace(entry_hint, f->key, std::move(f->data));
      slot = &entry_hint->second;
      ++entry_hint;
    }
    stamp_hint = cache.manifest.insert_or_assign(stamp_hint, f->key, f->stamp);
    ++stamp_hint;
    cache.written_places.erase(f->key);
    f->placed = slot;
    walk.seen.push_back(slot);
    walk.read_now.push_back(slot);
  }
  auto& seen = walk.seen;
  if (seen.size() != cache.per_file.size()) {
    std::sort(seen.begin(), seen.end());
    std::erase_if(cache.per_file,
                  [&](const auto& entry) { return !std::binary_search(seen.begin(), seen.end(), &entry.second); });
  }
  if (cache.manifest.size() != cache.per_file.size())
    std::erase_if(cache.manifest, [&](const auto& entry) { return !cache.per_file.contains(entry.first); });
}

// A message another transcript shares needs its details in both; a clean file kept none of them
// while it shared nothing, so it is read once more.
void reread_for_shared_messages(ClaudeDiskCache& cache, const KeyTally& tally, TranscriptWalk& walk,
                                unsigned readers) {
  std::vector<std::filesystem::path> reread_paths;
  std::vector<ClaudeFileData*> reread_slots;
  auto& read_now = walk.read_now;
  std::sort(read_now.begin(), read_now.end());
  for (auto& [key, data] : cache.per_file) {
    if (std::binary_search(read_now.begin(), read_now.end(), &data)) continue;
    bool complete = true;
    for (uint64_t k : data.message_keys) {
      if (!tally.shared(k)) continue;
      auto it = std::lower_bound(data.messages.begin(), data.messages.end(), k,
                                 [](const ClaudeKeyedMessage& m, uint64_t want) { return m.key < want; });
      if (it == data.messages.end() || it->key != k) {
        complete = false;
        break;
      }
    }
    if (complete) continue;
    auto lossy = walk.lossy_paths.find(key);
    reread_paths.emplace_back(lossy == walk.lossy_paths.end() ? key : lossy->second);
    reread_slots.push_back(&data);
    cache.written_places.erase(key);
  }
  std::vector<std::pair<const std::filesystem::path*, ClaudeFileData*>> to_read;
  for (size_t i = 0; i < reread_paths.size(); ++i) to_read.emplace_back(&reread_paths[i], reread_slots[i]);
  read_transcripts(to_read, readers);
}

// Each entry keeps the details of its shared messages only, and its text for the cache file is
// finished here: the readers wrote the heads of the transcripts they read, so what is left is a few
// messages and copies, on this thread (calling in the readers again cost more than it saved).
std::vector<std::string> finish_entry_texts(ClaudeDiskCache& cache, const KeyTally& tally,
                                            const std::vector<FreshTranscript*>& fresh_in_order) {
  std::vector<std::string> texts(cache.per_file.size());
  size_t entry_index = 0;
  // Both in key order: the next fresh transcript is the next entry read in this scan.
  auto fresh = fresh_in_order.begin();
  for (auto& [key, data] : cache.per_file) {
    auto& text = texts[entry_index++];
    while (fresh != fresh_in_order.end() && (*fresh)->key < key) ++fresh;
    if (fresh != fresh_in_order.end() && (*fresh)->placed == &data) {
      auto& aside = (*fresh++)->aside;
      take_shared_messages(data, aside, tally);
      text = std::move(aside.head_text);
      aside = {};
      append_file_tail(text, data);
      continue;
    }
    size_t erased = std::erase_if(data.messages, [&](const ClaudeKeyedMessage& m) { return !tally.shared(m.key); });
    if (erased != 0) {
      data.messages.shrink_to_fit();
      cache.written_places.erase(key);
    }
    if (kept_place(cache, key)) continue;
    append_file_data(text, data);
  }
  return texts;
}

}  // namespace

Result<UsageOverview> ClaudeUsageScanner::scan(std::optional<uint32_t> days) {
  std::lock_guard compute(compute_);
  auto home = env_.home();
  if (!home) return Err{"Could not determine home directory"};
  auto claude_dir = *home / ".claude";
  {
    std::lock_guard lock(cache_lock_);
    if (snapshot_) {
      auto age = std::chrono::duration_cast<std::chrono::seconds>(env_.monotonic_now() - snapshot_->taken_at);
      if (age < kSnapshotLifetime) {
        LOG_DEBUG(kLog, "[claude_usage] memory cache hit (age {}s)", age.count());
        auto overview = build_claude_usage_overview(*snapshot_, days, env_.today());
        overview.scan_mode = "memory";
        return overview;
      }
    }
  }
  auto started = std::chrono::steady_clock::now();
  auto projects = claude_dir / "projects";
  struct stat st {};
  if (::stat(projects.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    LOG_DEBUG(kLog, "[claude_usage] no projects directory at {}", path_text(projects));
  auto cache_path = env_.cache_path();
  auto stored = load_disk_cache(cache_path);
  const bool stored_found = stored.has_value();
  // The stored cache is brought up to date in place: a transcript that did not change costs its stat
  // and a lookup, and nothing of its entry is copied or rebuilt.
  ClaudeDiskCache cache = stored_found ? std::move(*stored) : ClaudeDiskCache{};
  stored.reset();
  TranscriptWalk walk;
  auto fresh = walk_transcripts(projects, cache, env_.readers, walk);
  place_fresh_transcripts(cache, fresh, walk);
  std::string mode = !stored_found ? "full" : walk.dirty > 0 ? "incremental" : "disk";
  LOG_DEBUG(kLog, "[claude_usage] scan_mode={}, {} clean, {} dirty, {} total files", mode, walk.clean, walk.dirty,
            walk.seen.size());

  KeyTally tally(cache.per_file);
  const auto& shared = tally.sorted_shared();
  reread_for_shared_messages(cache, tally, walk, env_.readers);
  std::vector<std::string> texts = finish_entry_texts(cache, tally, walk.fresh_in_order);
  fresh.clear();

  ClaudeUsageSnapshot snap;
  merge_claude_file_data(cache.per_file, snap, &shared);
  if (save_and_keep_claude_usage_disk_cache(cache_path, cache, &texts)) {
    auto stamp = file_stamp(cache_path);
    std::lock_guard lock(cache_lock_);
    written_stamp_ = stamp;
    if (stamp) written_ = std::move(cache);
  }
  auto stats = read_claude_stats_cache(claude_dir);
  snap.stats_activity = std::move(stats.activity);
  snap.total_sessions = stats.total_sessions;
  LOG_DEBUG(kLog, "[claude_usage] done in {:.2f}s ({}): {} days token, {} days activity, {} sessions",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), mode,
            snap.tokens_by_day.size(), snap.stats_activity.size(), snap.total_sessions);
  snap.taken_at = env_.monotonic_now();
  auto overview = build_claude_usage_overview(snap, days, env_.today());
  overview.scan_mode = mode;
  std::lock_guard lock(cache_lock_);
  snapshot_ = std::move(snap);
  return overview;
}

std::optional<ClaudeDiskCache> ClaudeUsageScanner::load_disk_cache(const std::filesystem::path& cache_path) {
  std::unique_lock lock(cache_lock_);
  if (written_ && written_stamp_ && file_stamp(cache_path) == written_stamp_) {
    LOG_DEBUG(kLog, "[claude_usage] disk cache unchanged since this process wrote it: {} files", written_->manifest.size());
    auto cache = std::move(written_);
    written_.reset();
    return cache;
  }
  written_.reset();
  lock.unlock();
  return load_claude_usage_disk_cache(cache_path);
}

void ClaudeUsageScanner::clear() {
  {
    std::lock_guard lock(cache_lock_);
    written_.reset();
    written_stamp_.reset();
    snapshot_.reset();
    LOG_DEBUG(kLog, "[claude_usage] in-memory cache cleared");
  }
  auto path = env_.cache_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  if (::unlink(path.c_str()) != 0) {
    LOG_ERROR(kLog, "[claude_usage] failed to remove disk cache: {}", os_error_text(errno));
    return;
  }
  LOG_DEBUG(kLog, "[claude_usage] disk cache deleted: {}", path_text(path));
}

}  // namespace qd
