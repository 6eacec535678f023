#include "usage/codex_usage.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <iterator>
#include <set>

#include <simdjson.h>
#include <sys/stat.h>

#include "pricing/prices.hpp"
#include "usage/usage_files.hpp"
#include "util/file_extension.hpp"
#include "util/fs.hpp"
#include "util/json_simd.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "pricing::codex_usage";
constexpr char kKeySeparator = '\x1f';
constexpr std::string_view kRolloutPrefix = "rollout-";

using simd::Element;

std::optional<std::string_view> text_of(const std::optional<Element>& v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(*v);
}

std::optional<std::string_view> text_member(Element obj, std::string_view key) { return text_of(simd::member(obj, key)); }

uint64_t count_of(const std::optional<Element>& v) {
  if (!v) return 0;
  return simd::as_u64(*v).value_or(0);
}

struct TurnUsage {
  uint64_t input = 0;
  uint64_t cached = 0;
  uint64_t output = 0;
  uint64_t reasoning = 0;
  bool operator==(const TurnUsage&) const = default;
};

// One walk over the object for all four counts.
TurnUsage turn_usage_of(std::optional<Element> usage) {
  if (!usage || !usage->is_object()) return {};
  auto [input, cached, output, reasoning] =
      simd::members<4>(*usage, {"input_tokens", "cached_input_tokens", "output_tokens", "reasoning_output_tokens"});
  return {count_of(input), count_of(cached), count_of(output), count_of(reasoning)};
}

// The CLI repeats a turn's token_count event (a rate-limit update re-sends the same figures), so the
// running thread total decides what is new: the difference to the last total seen in the file. A total
// that went down started over (a new thread in the same file) and counts whole.
TurnUsage new_usage(const TurnUsage& total, std::optional<TurnUsage>& last_total) {
  TurnUsage delta = total;
  if (last_total && total.input >= last_total->input && total.cached >= last_total->cached &&
      total.output >= last_total->output && total.reasoning >= last_total->reasoning) {
    delta = {total.input - last_total->input, total.cached - last_total->cached, total.output - last_total->output,
             total.reasoning - last_total->reasoning};
  }
  last_total = total;
  return delta;
}


std::optional<CodexFileData> read_codex_file_data(const Json& v) {
  if (!is_cache_record(v)) return std::nullopt;
  auto daily = v.find("daily");
  auto dates = v.find("dates");
  if (daily == v.end() || dates == v.end() || !is_cache_record(*daily) || !dates->is_array()) return std::nullopt;
  CodexFileData data;
  for (const auto& [date, keys] : daily->items()) {
    if (!is_cache_record(keys)) return std::nullopt;
    for (const auto& [key, counts] : keys.items()) {
      if (!is_cache_record(counts)) return std::nullopt;
      CodexTokenCounts t;
      for (auto [name, field] : {std::pair{"input", &t.input}, std::pair{"output", &t.output},
                                 std::pair{"cache_read", &t.cache_read}}) {
        auto it = counts.find(name);
        if (it == counts.end() || !read_cache_u64(*it, *field)) return std::nullopt;
      }
      data.daily[date][key] = t;
    }
  }
  for (const auto& d : *dates) {
    if (!d.is_string()) return std::nullopt;
    data.dates.push_back(d.get<std::string>());
  }
  return data;
}

}  // namespace

CodexFileData scan_codex_rollout(const std::filesystem::path& path) {
  CodexFileData data;
  std::set<std::string> dates;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<TurnUsage> last_total;
  // The key of the provider and model in force, made when either changes rather than per event.
  std::string key;
  bool key_stale = true;
  bool valid = true;
  auto& parser = simd::thread_parser();
  // Only three kinds of record count; the others (messages, tool output) are most of the bytes and are
  // not parsed. The whole file must be UTF-8 all the same.
  for_each_marked_line(path, "[codex_usage]", {"\"token_count\"", "\"session_meta\"", "\"turn_context\""},
                       [&](const MarkedLine& line) {
    if (!valid) return;
    if (!line.ascii && !simdjson::validate_utf8(line.text.data(), line.text.size())) {
      valid = false;
      return;
    }
    if (line.found == 0) return;
    auto parsed = simd::parse_padded(parser, line.text);
    if (!parsed || !parsed->is_object()) return;
    // The members a line may need, in one walk over it.
    auto [type_member, payload, timestamp_member] = simd::members<3>(*parsed, {"type", "payload", "timestamp"});
    auto type = text_of(type_member);
    if (!type) return;
    if (*type == "session_meta") {
      std::optional<std::string_view> p;
      if (payload && payload->is_object()) p = text_member(*payload, "model_provider");
      provider = p ? std::optional<std::string>(std::string(*p)) : std::nullopt;
      key_stale = true;
      return;
    }
    if (*type == "turn_context") {
      if (payload && payload->is_object())
        if (auto m = text_member(*payload, "model")) {
          model = std::string(*m);
          key_stale = true;
        }
      return;
    }
    if (*type != "event_msg" || !payload || !payload->is_object()) return;
    auto [event_type, info] = simd::members<2>(*payload, {"type", "info"});
    if (text_of(event_type) != std::optional<std::string_view>("token_count")) return;
    if (!info || !info->is_object()) return;
    auto [total, last] = simd::members<2>(*info, {"total_token_usage", "last_token_usage"});
    TurnUsage usage = total && total->is_object() ? new_usage(turn_usage_of(total), last_total) : turn_usage_of(last);
    if (usage.input == 0 && usage.output == 0 && usage.reasoning == 0) return;
    auto timestamp = text_of(timestamp_member);
    if (!timestamp || timestamp->size() < 10) return;
    // Ten bytes that end inside a character name no date.
    if (timestamp->size() > 10 && (static_cast<unsigned char>((*timestamp)[10]) & 0xC0) == 0x80) return;
    std::string date(timestamp->substr(0, 10));
    if (key_stale) {
      key = !provider ? std::string() : *provider == "openai" ? std::string("codex") : *provider;
      key += kKeySeparator;
      key += model.value_or("codex-unknown");
      key_stale = false;
    }
    auto& t = data.daily[date][key];
    t.input += usage.input;
    // Reasoning tokens are part of the output count, not added to it; a record that reports only
    // reasoning still counts them as output.
    t.output += std::max(usage.output, usage.reasoning);
    t.cache_read += usage.cached;
    if (dates.empty() || *dates.rbegin() != date) dates.insert(std::move(date));
  });
  if (!valid) return {};
  data.dates.assign(dates.begin(), dates.end());
  return data;
}

std::string serialize_codex_disk_cache(const CodexDiskCache& cache) {
  std::string out = fmt::format("{{\"version\":{},\"manifest\":{{", cache.version);
  bool first = true;
  for (const auto& [path, f] : cache.manifest) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, path);
    fmt::format_to(std::back_inserter(out), ":{{\"mtime_ns\":{},\"size\":{},\"data\":{{\"daily\":{{", f.mtime_ns, f.size);
    bool first_day = true;
    for (const auto& [date, keys] : f.data.daily) {
      if (!first_day) out += ',';
      first_day = false;
      append_json_string(out, date);
      out += ":{";
      bool first_key = true;
      for (const auto& [key, t] : keys) {
        if (!first_key) out += ',';
        first_key = false;
        append_json_string(out, key);
        fmt::format_to(std::back_inserter(out), ":{{\"input\":{},\"output\":{},\"cache_read\":{}}}", t.input, t.output, t.cache_read);
      }
      out += '}';
    }
    out += "},\"dates\":[";
    bool first_date = true;
    for (const auto& d : f.data.dates) {
      if (!first_date) out += ',';
      first_date = false;
      append_json_string(out, d);
    }
    out += "]}}";
  }
  out += "}}";
  return out;
}

std::optional<CodexDiskCache> parse_codex_disk_cache(std::string_view text) {
  auto parsed = parse_json_record(text);
  if (!parsed || !is_cache_record(*parsed)) return std::nullopt;
  const Json& v = *parsed;
  auto version = v.find("version");
  auto manifest = v.find("manifest");
  uint64_t ver = 0;
  if (version == v.end() || manifest == v.end() || !read_cache_u64(*version, ver) || ver != kCodexUsageCacheVersion ||
      !is_cache_record(*manifest))
    return std::nullopt;
  CodexDiskCache cache;
  for (const auto& [path, entry] : manifest->items()) {
    if (!is_cache_record(entry)) return std::nullopt;
    CodexCachedFile f;
    auto mtime = entry.find("mtime_ns");
    auto size = entry.find("size");
    auto data = entry.find("data");
    if (mtime == entry.end() || size == entry.end() || data == entry.end() || !read_cache_u64(*mtime, f.mtime_ns) ||
        !read_cache_u64(*size, f.size))
      return std::nullopt;
    auto d = read_codex_file_data(*data);
    if (!d) return std::nullopt;
    f.data = std::move(*d);
    cache.manifest[path] = std::move(f);
  }
  return cache;
}

namespace {

// Walks the rollouts, reading each one that changed as soon as the walk finds it; the cache's entries
// of rollouts the walk did not find are dropped. Gives the entries found, in the walk's order.
std::vector<CodexCachedFile*> walk_rollouts(const std::filesystem::path& codex_home, CodexDiskCache& cache,
                                            unsigned readers, size_t& files_read) {
  std::vector<CodexCachedFile*> entries;
  entries.reserve(cache.manifest.size() + 64);
  walk_and_read_usage_files(
      codex_home / "sessions", [](std::string_view) { return true; },
      [](std::string_view name) {
        if (file_extension(name) != "jsonl") return false;
        return name.substr(0, name.size() - 6).starts_with(kRolloutPrefix);
      },
      readers,
      [&](UsageFileEntry&& entry) -> FileJob {
        const std::string& key = entry.key();
        auto [slot, added] = cache.manifest.try_emplace(key);
        auto* cached = &slot->second;
        // Two paths can only have one text when invalid bytes were replaced (U+FFFD in it, then); the
        // first one stands for both.
        if (!added && key.find("\xEF\xBF\xBD") != std::string::npos &&
            std::find(entries.begin(), entries.end(), cached) != entries.end())
          return {};
        entries.push_back(cached);
        if (!added && cached->mtime_ns == entry.mtime_ns && cached->size == entry.size) return {};
        cached->mtime_ns = entry.mtime_ns;
        cached->size = entry.size;
        ++files_read;
        return [path = std::move(entry.path), cached] { cached->data = scan_codex_rollout(path); };
      });
  LOG_DEBUG(kLog, "[codex_usage] {} rollout files", entries.size());
  if (entries.size() != cache.manifest.size()) {
    std::vector<const CodexCachedFile*> found(entries.begin(), entries.end());
    std::sort(found.begin(), found.end());
    std::erase_if(cache.manifest,
                  [&](const auto& e) { return !std::binary_search(found.begin(), found.end(), &e.second); });
  }
  return entries;
}

// The tokens of every rollout summed by day and model key, with the days they were active.
struct CodexTotals {
  std::map<std::string, std::map<std::string, CodexTokenCounts>> by_day;
  std::set<std::string> active;
  std::vector<std::string> last_dates;  // per rollout, its newest counted date
};

CodexTotals sum_rollouts(const std::vector<CodexCachedFile*>& entries) {
  CodexTotals totals;
  for (const auto* entry : entries) {
    for (const auto& [date, keys] : entry->data.daily) {
      for (const auto& [key, t] : keys) {
        auto& sum = totals.by_day[date][key];
        sum.input += t.input;
        sum.output += t.output;
        sum.cache_read += t.cache_read;
      }
    }
    totals.active.insert(entry->data.dates.begin(), entry->data.dates.end());
    if (!entry->data.dates.empty())
      totals.last_dates.push_back(*std::max_element(entry->data.dates.begin(), entry->data.dates.end()));
  }
  return totals;
}

// The overview's days, models and totals from the days at or after `cutoff`, priced.
void fill_codex_overview(UsageOverview& out, const CodexTotals& totals, const std::optional<std::string>& cutoff,
                         CalendarDate today) {
  std::map<std::string, ModelUsageRow> models;
  for (const auto& [date, keys] : totals.by_day) {
    if (cutoff && date < *cutoff) continue;
    DailyUsage day;
    day.date = date;
    for (const auto& [key, t] : keys) {
      auto sep = key.find(kKeySeparator);
      std::string model = sep == std::string::npos ? key : key.substr(sep + 1);
      std::string provider = sep == std::string::npos || sep == 0 ? "codex-unknown-provider" : key.substr(0, sep);
      PriceContext ctx;
      ctx.provider = provider;
      // The input count holds the cache reads: priced at the input rate they would be paid twice.
      auto cost = estimate_cost_usd(model, t.input > t.cache_read ? t.input - t.cache_read : 0, t.output, t.cache_read,
                                    0, ctx);
      auto& row = models[model];
      row.model = model;
      row.input_tokens += t.input;
      row.output_tokens += t.output;
      row.cache_read_tokens += t.cache_read;
      // The cache reads are a part of the input.
      row.total_tokens += t.input + t.output;
      row.cost_usd += cost.value_or(0);
      if (!cost) row.cost_complete = false;
      day.input_tokens += t.input;
      day.output_tokens += t.output;
      day.cost_usd += cost.value_or(0);
      if (!cost) day.cost_complete = false;
    }
    out.total_cost_usd += day.cost_usd;
    out.total_tokens += day.input_tokens + day.output_tokens;
    if (!day.cost_complete) out.cost_complete = false;
    out.daily.push_back(std::move(day));
  }
  for (auto& [_, row] : models) out.by_model.push_back(std::move(row));
  finish_model_rows(out.by_model, out.total_cost_usd);
  std::vector<DailyUsage> all_days;
  for (const auto& d : totals.active) all_days.push_back(DailyUsage{.date = d, .runs = 1});
  // Sessions, as on the Claude side: the rollouts with usage inside the window.
  size_t sessions = std::count_if(totals.last_dates.begin(), totals.last_dates.end(),
                                  [&](const std::string& d) { return !cutoff || d >= *cutoff; });
  out.total_runs = static_cast<uint32_t>(std::min<size_t>(sessions, UINT32_MAX));
  out.avg_cost_per_run = out.total_runs > 0 ? out.total_cost_usd / out.total_runs : 0;
  apply_streaks(out, compute_usage_streaks(all_days, today));
}

}  // namespace

Result<UsageOverview> CodexUsageScanner::scan(std::optional<uint32_t> days) {
  std::lock_guard guard(lock_);
  last_files_read_ = 0;
  UsageOverview out;
  out.scan_mode = "codex";
  auto home = env_.codex_home();
  if (!home) return out;
  auto cache_path = env_.cache_path();
  CodexDiskCache old;
  if (written_ && written_stamp_ && file_stamp(cache_path) == written_stamp_) {
    old = std::move(*written_);
  } else if (auto text = read_file(cache_path); text && is_valid_utf8(*text)) {
    if (auto parsed = parse_codex_disk_cache(*text)) old = std::move(*parsed);
  }
  written_.reset();
  written_stamp_.reset();
  // Brought up to date in place: a rollout that did not change costs its stat and a lookup.
  CodexDiskCache cache = std::move(old);
  const std::vector<CodexCachedFile*> entries = walk_rollouts(*home, cache, env_.readers, last_files_read_);
  const CodexTotals totals = sum_rollouts(entries);
  (void)ensure_dir(cache_path.parent_path());
  AtomicWriteOptions options;
  options.mode = 0600;
  options.sync = false;  // rebuilt from the rollouts whenever it is unreadable
  if (auto failure = write_file_replacing(cache_path, unique_tmp_path(cache_path), serialize_codex_disk_cache(cache), options)) {
    LOG_DEBUG(kLog, "[codex_usage] cache not written: {}", failure->text);
  } else if ((written_stamp_ = file_stamp(cache_path))) {
    written_ = std::move(cache);
  }

  auto today = env_.today();
  std::optional<std::string> cutoff;
  if (days) {
    if (auto start = window_start(*days, today)) cutoff = format_calendar_date(*start);
  }
  fill_codex_overview(out, totals, cutoff, today);
  return out;
}

}  // namespace qd
