#include "storage/prompt_index.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <simdjson.h>
#include <unicode/utf8.h>

#include "storage/dirs.hpp"
#include "storage/events.hpp"
#include "storage/runs.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace qd {

namespace {

constexpr std::string_view kModule = "storage::prompt_index";
constexpr uint64_t kManifestVersion = 3;
constexpr size_t kMaxTextBytes = 500;
constexpr auto kCacheLifetime = std::chrono::seconds(120);

// Integers too wide for 64 bits travel through the parsed value as a marked text of their digits.
constexpr std::string_view kWideMarker{"\0\x02wide:", 7};

class WideSax {
 public:
  bool null() { return value(Json(nullptr)); }
  bool boolean(bool v) { return value(Json(v)); }
  bool number_integer(int64_t v) { return value(Json(v)); }
  bool number_unsigned(uint64_t v) { return value(Json(v)); }
  bool number_float(double v, const std::string& lexeme) {
    bool digits = !lexeme.empty() && lexeme.find_first_not_of("0123456789") == std::string::npos;
    if (digits) return value(Json(std::string(kWideMarker) + lexeme));
    return value(Json(v));
  }
  bool string(std::string& v) { return value(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return value(Json(nullptr)); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (stack_.size() == 1 && !top_keys_.insert(k).second) {
      error_ = fmt::format("duplicate key `{}`", k);
      return false;
    }
    stack_.back().key = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  Json root;
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* node;
    std::string key;
  };
  Json* insert(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& f = stack_.back();
    if (f.node->is_object()) {
      Json& slot = (*f.node)[f.key];
      slot = std::move(v);
      return &slot;
    }
    f.node->push_back(std::move(v));
    return &f.node->back();
  }
  bool value(Json v) {
    insert(std::move(v));
    return true;
  }
  bool open(Json v) {
    stack_.push_back({insert(std::move(v)), {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Frame> stack_;
  std::set<std::string> top_keys_;
  std::string error_;
};

// The system writer's string form (short escapes, other control characters as \u00xx, invalid UTF-8 as
// U+FFFD), written straight into the line instead of through a JSON value.
void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  const auto n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    auto c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    if (c >= 0x80) {
      int32_t start = i;
      UChar32 cp;
      U8_NEXT(s.data(), i, n, cp);
      if (cp < 0) {
        out += "\xEF\xBF\xBD";
        i = start + 1;
      } else {
        out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::optional<uint64_t> json_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

const std::string* text_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool is_bus_line(const Json& obj) {
  auto it = obj.find("_bus");
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// ---- The in-memory list and the build lock -----------------------------------------------------------

struct Cache {
  std::mutex mutex;
  std::optional<std::vector<PromptEntry>> list;
  std::chrono::steady_clock::time_point stored_at;
};

Cache& cache() {
  static Cache c;
  return c;
}

std::mutex& build_lock() {
  static std::mutex m;
  return m;
}

std::atomic<uint64_t> g_logs_read{0};
std::atomic<uint64_t> g_records_read{0};

// A list stored less than 120 whole seconds ago, copied; the caller holds the cache mutex.
std::optional<std::vector<PromptEntry>> fresh_copy(const Cache& c) {
  if (!c.list) return std::nullopt;
  auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - c.stored_at);
  if (age >= kCacheLifetime) return std::nullopt;
  return *c.list;
}

void store(std::vector<PromptEntry> list) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  c.list = std::move(list);
  c.stored_at = std::chrono::steady_clock::now();
}

std::unordered_map<std::string, std::vector<PromptEntry>> load_previous_entries(const fs::path& path) {
  std::unordered_map<std::string, std::vector<PromptEntry>> by_run;
  auto text = read_file(path);
  if (!text) return by_run;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty()) continue;
    auto entry = prompt_entry_from_line(line);
    if (!entry) continue;
    by_run[entry->run_id].push_back(std::move(*entry));
  }
  return by_run;
}

// Whether the run's record says it was soft-deleted; a missing or unusable record does not.
bool record_is_deleted(const fs::path& meta_path) {
  g_records_read.fetch_add(1, std::memory_order_relaxed);
  auto text = read_file(meta_path);
  if (!text) return false;
  // Most records were never deleted; only a text that could name the key (plainly or escaped) needs
  // the full reader.
  if (text->find("deleted_at") == std::string::npos && text->find("\\u") == std::string::npos) return false;
  auto meta = parse_run_meta(*text);
  return meta && meta->deleted_at.has_value();
}

Result<std::vector<PromptEntry>> rebuild() {
  LOG_DEBUG(kModule, "[prompt_index] rebuilding index");
  const auto started = std::chrono::steady_clock::now();
  const fs::path runs = runs_dir();
  struct stat st {};
  if (::stat(runs.c_str(), &st) != 0) {
    LOG_DEBUG(kModule, "[prompt_index] no runs dir, returning empty");
    store({});
    return std::vector<PromptEntry>{};
  }
  const fs::path data = data_dir();
  const fs::path index_path = data / "prompt-index.jsonl";
  const fs::path manifest_path = data / "prompt-index-manifest.json";
  auto manifest = load_manifest(manifest_path, 2, [](uint64_t found) {
    LOG_DEBUG(kModule, "[prompt_index] manifest version {} != {}, forcing full rescan", found, kManifestVersion);
  });
  auto previous = load_previous_entries(index_path);

  size_t previous_count = 0;
  for (const auto& [id, list] : previous) previous_count += list.size();
  std::vector<PromptEntry> entries;
  entries.reserve(previous_count + 64);
  std::set<std::string> seen;
  for (const auto& run_id : list_run_folder_names(runs)) {
    const fs::path events = events_path(run_id);
    struct stat es {};
    if (::stat(events.c_str(), &es) != 0) continue;
    if (record_is_deleted(run_dir(run_id) / "meta.json")) continue;
    seen.insert(run_id);
    auto fp = file_fingerprint(events);
    auto known = manifest.find(run_id);
    auto prev = previous.find(run_id);
    if (fp && known != manifest.end() && known->second == std::vector<u128>{fp->mtime_ns, fp->size} &&
        prev != previous.end()) {
      entries.insert(entries.end(), std::make_move_iterator(prev->second.begin()),
                     std::make_move_iterator(prev->second.end()));
      continue;
    }
    LOG_DEBUG(kModule, "[prompt_index] scanning run: {}", run_id);
    g_logs_read.fetch_add(1, std::memory_order_relaxed);
    auto fresh = prompt_entries_of_log(run_id, events);
    entries.insert(entries.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    if (fp) manifest[run_id] = {fp->mtime_ns, fp->size};
  }
  std::erase_if(manifest, [&](const auto& kv) { return !seen.count(kv.first); });

  std::string body;
  size_t estimate = 0;
  for (const auto& e : entries) estimate += e.run_id.size() + e.ts.size() + e.text.size() + 96;
  body.reserve(estimate);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) body += '\n';
    body += prompt_entry_line(entries[i]);
  }
  if (auto st2 = ensure_dir(data); !st2) return st2.err();
  if (auto st2 = write_file_atomic(index_path, body); !st2) return st2.err();
  if (auto st2 = write_file_atomic(manifest_path, manifest_text(manifest)); !st2) return st2.err();
  LOG_DEBUG(kModule, "[prompt_index] index built: {} entries in {}", entries.size(),
            debug_duration(std::chrono::steady_clock::now() - started));
  store(entries);
  return entries;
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
  scan_log_lines(events, wanted, [&](std::string_view line) {
    Json obj = Json::parse(line, nullptr, false);
    if (obj.is_discarded() || !obj.is_object()) return;
    const std::string* text = nullptr;
    std::string ts;
    std::optional<std::string> event_id;
    if (is_bus_line(obj)) {
      auto ev = obj.find("event");
      if (ev == obj.end() || !ev->is_object()) return;
      const std::string* type = text_member(*ev, "type");
      if (!type) return;
      if (*type == "user_message") {
        if (auto* id = text_member(*ev, "uuid")) event_id = *id;
      } else if (*type == "message_complete") {
        // A sub-agent's message is part of a tool call, not of the conversation.
        if (text_member(*ev, "parent_tool_use_id")) return;
        if (auto* id = text_member(*ev, "message_id")) event_id = *id;
      } else {
        return;
      }
      text = text_member(*ev, "text");
      if (auto* t = text_member(obj, "ts")) ts = *t;
    } else {
      const std::string* type = text_member(obj, "type");
      if (!type || *type != "user") return;
      auto payload = obj.find("payload");
      if (payload == obj.end() || !payload->is_object()) return;
      text = text_member(*payload, "text");
      if (auto* t = text_member(obj, "timestamp")) ts = *t;
    }
    if (!text || text->empty()) return;
    out.push_back(PromptEntry{std::string(run_id), out.size() + 1, std::move(ts),
                              shorten_utf8(*text, kMaxTextBytes, "\u2026"), std::move(event_id)});
  });
  return out;
}

Result<std::vector<PromptEntry>> load_prompt_index() {
  auto& c = cache();
  {
    std::lock_guard lock(c.mutex);
    if (auto hit = fresh_copy(c)) {
      LOG_DEBUG(kModule, "[prompt_index] cache hit ({} entries)", hit->size());
      return std::move(*hit);
    }
  }
  std::lock_guard building(build_lock());
  {
    // Whoever held the build lock before us may have just stored a fresh list.
    std::lock_guard lock(c.mutex);
    if (auto hit = fresh_copy(c)) return std::move(*hit);
  }
  return rebuild();
}

IndexReadCounts prompt_index_read_counts() {
  return {g_logs_read.load(std::memory_order_relaxed), g_records_read.load(std::memory_order_relaxed)};
}

void expire_prompt_index_cache() {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  c.list.reset();
}

// ---- Shared helpers ----------------------------------------------------------------------------------

std::optional<FileFingerprint> file_fingerprint(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  u128 ns = static_cast<u128>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<u128>(st.st_mtim.tv_nsec);
  return FileFingerprint{ns, static_cast<uint64_t>(st.st_size)};
}

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  auto failure = write_file_replacing(path, tmp, bytes, AtomicWriteOptions{});
  if (!failure) return {};
  if (failure->step == AtomicWriteError::Step::Write) return errf("write tmp: {}", failure->text);
  return errf("rename: {}", failure->text);
}

Result<Json> parse_json_wide(std::string_view text) {
  WideSax sax;
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return Err{e.what()};
  }
  if (!ok) return Err{sax.error()};
  return std::move(sax.root);
}

std::optional<u128> json_u128(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() <= kWideMarker.size() || s.compare(0, kWideMarker.size(), kWideMarker) != 0) return std::nullopt;
  const u128 max = ~static_cast<u128>(0);
  u128 acc = 0;
  for (size_t i = kWideMarker.size(); i < s.size(); ++i) {
    unsigned d = static_cast<unsigned>(s[i] - '0');
    if (acc > (max - d) / 10) return std::nullopt;
    acc = acc * 10 + d;
  }
  return acc;
}

std::string u128_to_string(u128 v) {
  if (v == 0) return "0";
  char buf[40];
  size_t n = 0;
  while (v > 0) {
    buf[n++] = static_cast<char>('0' + static_cast<unsigned>(v % 10));
    v /= 10;
  }
  return std::string(std::make_reverse_iterator(buf + n), std::make_reverse_iterator(buf));
}

Result<std::map<std::string, std::vector<u128>>> read_fingerprint_arrays(const Json& value, size_t width) {
  if (!value.is_object()) return errf("invalid type: {}, expected a map", describe_json_value(value));
  std::map<std::string, std::vector<u128>> out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // Markers that the record parser leaves in objects are not run ids.
    if (!it.key().empty() && it.key()[0] == '\0') continue;
    const Json& arr = it.value();
    if (!arr.is_array() || arr.size() != width)
      return errf("invalid fingerprint for `{}`: expected an array of {} integers", it.key(), width);
    std::vector<u128> numbers;
    for (size_t i = 0; i < width; ++i) {
      std::optional<u128> n = json_u128(arr[i]);
      if (i % 2 == 1 && !json_u64(arr[i])) n.reset();
      if (!n) return errf("invalid fingerprint for `{}`: element {} out of range", it.key(), i);
      numbers.push_back(*n);
    }
    out[it.key()] = std::move(numbers);
  }
  return out;
}

Result<FingerprintMap> read_fingerprint_map(const Json& value) {
  auto arrays = read_fingerprint_arrays(value, 2);
  if (!arrays) return arrays.err();
  FingerprintMap out;
  for (auto& [id, n] : *arrays) out[id] = {n[0], static_cast<uint64_t>(n[1])};
  return out;
}

std::string manifest_text(const std::map<std::string, std::vector<u128>>& runs) {
  std::string out = "{\n  \"version\": 3,\n  \"runs\": ";
  if (runs.empty()) return out + "{}\n}";
  out += "{";
  bool first = true;
  for (const auto& [id, numbers] : runs) {
    out += first ? "\n    " : ",\n    ";
    first = false;
    out += dump_compact(Json(id));
    out += ": [";
    for (size_t i = 0; i < numbers.size(); ++i) {
      out += i ? ",\n      " : "\n      ";
      out += u128_to_string(numbers[i]);
    }
    out += numbers.empty() ? "]" : "\n    ]";
  }
  return out + "\n  }\n}";
}

std::map<std::string, std::vector<u128>> load_manifest(const fs::path& path, size_t width,
                                                       const std::function<void(uint64_t)>& on_version) {
  auto text = read_file(path);
  if (!text) return {};
  auto doc = parse_json_wide(*text);
  if (!doc || !doc->is_object()) return {};
  auto version = doc->find("version");
  auto runs = doc->find("runs");
  if (version == doc->end() || runs == doc->end()) return {};
  auto v = json_u64(*version);
  if (!v || *v > UINT32_MAX) return {};
  auto map = read_fingerprint_arrays(*runs, width);
  if (!map) return {};
  if (*v != kManifestVersion) {
    on_version(*v);
    return {};
  }
  return std::move(*map);
}

std::string shorten_utf8(std::string_view text, size_t max_bytes, std::string_view ellipsis) {
  if (text.size() <= max_bytes) return std::string(text);
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += ellipsis;
  return out;
}

bool is_valid_utf8(std::string_view s) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

bool scan_log_lines(const fs::path& path, const std::function<bool(std::string_view)>& wanted,
                    const std::function<void(std::string_view)>& line) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto handle = [&](std::string_view raw) {
    auto l = trim(raw);
    if (l.empty() || !wanted(l) || !is_valid_utf8(l)) return;
    line(l);
  };
  char buf[8192];
  std::string carry;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Any other read error ends this log's scan instead of retrying the same read forever.
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
      if (!nl) {
        carry.append(chunk);
        break;
      }
      size_t len = static_cast<size_t>(static_cast<const char*>(nl) - chunk.data());
      if (carry.empty()) {
        handle(chunk.substr(0, len));
      } else {
        carry.append(chunk.substr(0, len));
        handle(carry);
        carry.clear();
      }
      chunk.remove_prefix(len + 1);
    }
  }
  if (!carry.empty()) handle(carry);
  ::close(fd);
  return true;
}

bool contains_quoted(std::string_view line, std::initializer_list<std::string_view> names) {
  const char* p = line.data();
  const char* end = p + line.size();
  while (p < end) {
    const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
    if (!q) return false;
    std::string_view after(q + 1, static_cast<size_t>(end - q - 1));
    for (auto name : names)
      if (after.size() > name.size() && after[name.size()] == '"' && after.compare(0, name.size(), name) == 0)
        return true;
    p = q + 1;
  }
  return false;
}

std::string debug_duration(std::chrono::nanoseconds d) {
  auto ns = static_cast<uint64_t>(std::max<int64_t>(d.count(), 0));
  auto with_fraction = [](uint64_t whole, uint64_t frac, int digits, std::string_view unit) {
    std::string out = std::to_string(whole);
    if (frac) {
      std::string f = fmt::format("{:0{}}", frac, digits);
      f.erase(f.find_last_not_of('0') + 1);
      out += "." + f;
    }
    return out + std::string(unit);
  };
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "\u00b5s");
  return std::to_string(ns) + "ns";
}

std::vector<std::string> list_run_folder_names(const fs::path& runs) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(runs.c_str());
  if (!dir) return names;
  while (dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (!is_valid_utf8(name)) continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

}  // namespace qd
