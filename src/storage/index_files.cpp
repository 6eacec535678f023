/*
 * Gives an index its file layer: fingerprints of files, a manifest that records them per run,
 * atomic replacement, and line-wise reading of logs. When a manifest is loaded, its text goes
 * through a SAX handler that keeps over-long integers as marked strings, which `json_u128` turns
 * back into numbers while the array reader checks the shape. Saving runs the other way, from the
 * map through `manifest_text` to a temporary file and a rename. Problems found while loading a
 * manifest give an empty map, whereas problems while writing come back as an error for the caller.
 */
#include "storage/index_files.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/fs.hpp"
#include "util/line_reader.hpp"

namespace qd {

namespace {

constexpr size_t kScanBufferBytes = 65536;

// Integers too wide for 64 bits travel through the parsed value as a marked text of their digits.
constexpr std::string_view kWideMarker{"\0\x02wide:", 7};

// Builds the tree from parser events. The stack holds the containers still open, and each new
// value is attached to the innermost one, or becomes `root` when none is open.
class WideSax {
 public:
  bool null() { return value(Json(nullptr)); }
  bool boolean(bool v) { return value(Json(v)); }
  bool number_integer(int64_t v) { return value(Json(v)); }
  bool number_unsigned(uint64_t v) { return value(Json(v)); }
  bool number_float(double v, const std::string& lexeme) {
    // nlohmann also reports integers that overflow 64 bits here, with their source text.
    // 18446744073709551616 is all digits and is kept as marked text; 1.5, 1e3 or a negative number
    // contains another character and stays a double.
    bool digits = !lexeme.empty() && lexeme.find_first_not_of("0123456789") == std::string::npos;
    if (digits) return value(Json(std::string(kWideMarker) + lexeme));
    return value(Json(v));
  }
  bool string(std::string& v) { return value(Json(std::move(v))); }
  // The SAX interface requires this method, but JSON text has no binary values.
  bool binary(Json::binary_t&) { return value(Json(nullptr)); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    // With one frame on the stack the key belongs to the outermost object. Deeper objects are not
    // checked, so there a repeated key takes its later value.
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
  // An open container and, for an object, the key under which its next value goes.
  struct Frame {
    Json* node;
    std::string key;
  };
  // The returned pointer stays valid while its container is open, because only the innermost
  // container grows. An array may move its elements when it grows, but by then the containers
  // among them are closed and off the stack.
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

// The parser reports non-negative integers as unsigned, so negative numbers, fractions and marked
// wide integers all give none.
std::optional<uint64_t> json_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  return std::nullopt;
}

}  // namespace

std::optional<FileFingerprint> file_fingerprint(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // A negative second count would wrap to a huge value in the unsigned type below.
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  // The seconds are widened before the multiplication: 2 s and 5 ns become 2000000005, and large
  // times cannot overflow 64 bits.
  u128 ns = static_cast<u128>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<u128>(st.st_mtim.tv_nsec);
  return FileFingerprint{ns, static_cast<uint64_t>(st.st_size)};
}

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
  fs::path tmp = path;
  // The extension is replaced, not appended: "prompt-index.jsonl" uses "prompt-index.tmp". Two
  // targets in one folder that differ only in extension would therefore share a temporary file.
  tmp.replace_extension("tmp");
  AtomicWriteOptions options;
  options.sync = false;
  auto failure = write_file_replacing(path, tmp, bytes, options);
  if (!failure) return {};
  if (failure->step == AtomicWriteError::Step::Write) return errf("write tmp: {}", failure->text);
  return errf("rename: {}", failure->text);
}

Status check_index_writable(const fs::path& path) {
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, so O_TRUNC cannot
  // empty the file it points to. The index file itself is not touched.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return errf("write tmp: {}", os_error_text(errno));
  ::close(fd);
  ::unlink(tmp.c_str());
  return {};
}

Result<Json> parse_json_wide(std::string_view text) {
  if (auto depth = check_json_text_depth(text); !depth) return depth.err();
  WideSax sax;
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return Err{e.what()};
  }
  // A false result comes from `key` or `parse_error`, and both set the error text before
  // returning.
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
    // Tests for overflow before it happens. With a maximum of 255, 25 followed by 6 is refused
    // since (255 - 6) / 10 is 24, while 25 followed by 5 passes since 250 / 10 is 25.
    if (acc > (max - d) / 10) return std::nullopt;
    acc = acc * 10 + d;
  }
  return acc;
}

std::string u128_to_string(u128 v) {
  // Times and sizes fit in 64 bits, where division is cheap; manifests are written with thousands.
  if (v <= std::numeric_limits<uint64_t>::max()) {
    char small[24];
    auto end = std::to_chars(small, small + sizeof small, static_cast<uint64_t>(v)).ptr;
    return std::string(small, end);
  }
  // The largest 128-bit value has 39 digits. They are produced lowest first and reversed on
  // return; zero, for which the loop would write nothing, has already taken the 64-bit branch.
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
      // Odd positions hold sizes, which must fit in 64 bits: 2^64 is accepted at position 0 but
      // refused at position 1. One bad element fails the whole map, not just its run.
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
  // Width 2 was enforced above and the second number passed `json_u64`, so both indexes exist and
  // the cast loses nothing.
  for (auto& [id, n] : *arrays) out[id] = {n[0], static_cast<uint64_t>(n[1])};
  return out;
}

// The map iterates in key order, so equal contents give identical bytes. The doubled braces in the
// format string are fmt's escape for a single one.
std::string manifest_text(const std::map<std::string, std::vector<u128>>& runs, uint64_t version) {
  std::string out = fmt::format("{{\n  \"version\": {},\n  \"runs\": ", version);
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

std::map<std::string, std::vector<u128>> load_manifest(const fs::path& path, size_t width, uint64_t expected_version,
                                                       const std::function<void(uint64_t)>& on_version) {
  auto text = read_file(path);
  if (!text) return {};
  auto doc = parse_json_wide(*text);
  if (!doc || !doc->is_object()) return {};
  auto version = doc->find("version");
  auto runs = doc->find("runs");
  if (version == doc->end() || runs == doc->end()) return {};
  auto v = json_u64(*version);
  // A version above 2^32 - 1 counts as malformed and is not reported through `on_version`.
  if (!v || *v > UINT32_MAX) return {};
  auto map = read_fingerprint_arrays(*runs, width);
  if (!map) return {};
  // Compared last, so `on_version` hears only of manifests whose arrays also have the expected
  // width.
  if (*v != expected_version) {
    on_version(*v);
    return {};
  }
  return std::move(*map);
}

// The views passed to `line` point into a buffer that the thread reuses, so the callback must copy
// what it keeps and must not start another scan on the same thread.
bool scan_log_lines(const fs::path& path, const std::function<bool(std::string_view)>& wanted,
                    const std::function<void(std::string_view)>& line) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto handle = [&](std::string_view raw) {
    auto l = trim(raw);
    // `wanted` runs before the UTF-8 check, so it may see invalid bytes; lines it turns down are
    // spared that check.
    if (l.empty() || !wanted(l) || !is_valid_utf8(l)) return;
    line(l);
  };
  // Lines are handed over where they lie in the buffer, with the buffer's (or the carry's) spare bytes
  // after them, so that simdjson can read them in place.
  thread_local std::string buffer(kScanBufferBytes + kScanPaddingBytes, '\0');
  LineReader::Options options;
  options.padding = kScanPaddingBytes;
  // The reader may fill only the first 65536 bytes, which leaves the padding behind them free.
  LineReader reader(fd, std::span(buffer.data(), kScanBufferBytes), 0, UINT64_MAX, std::move(options));
  LineReader::Line raw;
  for (;;) {
    auto more = reader.next(raw);
    if (!more) {
      // A read error ends this log's scan (instead of retrying the same read forever), with what was
      // read of its last line.
      if (!reader.partial().empty()) handle(reader.partial());
      break;
    }
    if (!*more) break;
    handle(raw.text);
  }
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
    // Advances past the tested quote only, since a quote that closes one string may stand just
    // before a match. This compares bytes, not JSON structure: a name quoted as an ordinary value
    // matches too.
    p = q + 1;
  }
  return false;
}

std::string debug_duration(std::chrono::nanoseconds d) {
  auto ns = static_cast<uint64_t>(std::max<int64_t>(d.count(), 0));
  auto with_fraction = [](uint64_t whole, uint64_t frac, int digits, std::string_view unit) {
    std::string out = std::to_string(whole);
    if (frac) {
      // Zero padding keeps the place value: 1050000 ns has the fraction 50000, which becomes
      // "050000", then "05", giving "1.05ms" rather than "1.5ms". A nonzero fraction leaves at
      // least one digit after trimming.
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

// `runs_` is declared before `fd_`, so the path has been moved into place when the open uses it.
OpenRunsFolder::OpenRunsFolder(fs::path runs)
    : runs_(std::move(runs)), fd_(::open(runs_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

OpenRunsFolder::~OpenRunsFolder() {
  if (fd_ >= 0) ::close(fd_);
}

bool OpenRunsFolder::stat_in_run(const std::string& run_id, std::string_view file, struct stat& out) const {
  if (fd_ < 0) return ::stat((runs_ / run_id / file).c_str(), &out) == 0;
  std::string rel = run_id;
  rel += '/';
  rel += file;
  // Flags of 0 follow symbolic links, as the `::stat` fallback does, so both ways describe the
  // same file.
  return ::fstatat(fd_, rel.c_str(), &out, 0) == 0;
}

std::vector<std::string> list_run_folder_names(const fs::path& runs) {
  std::vector<std::string> names;
  for_each_dir_entry(runs, [&](const DirEntry& entry) {
    if (is_valid_utf8(entry.name)) names.emplace_back(entry.name);
  });
  return names;
}

void for_each_trimmed_line(std::string_view text, const std::function<void(std::string_view)>& line) {
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto l = trim(rest.substr(0, nl));
    // Without a further newline the rest becomes empty, which ends the loop after the last line:
    // "a\n\nb" yields "a" and "b".
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!l.empty()) line(l);
  }
}

// The index goes first, and its failure returns before the manifest is touched, so new
// fingerprints are not stored beside an index whose write failed.
Status write_changed_index_files(const fs::path& data, const fs::path& index_path,
                                 const std::function<std::string()>& index_body, const fs::path& manifest_path,
                                 const std::map<std::string, std::vector<u128>>* manifest, uint64_t version) {
  if (index_body || manifest)
    if (auto st = ensure_dir(data); !st) return st;
  if (index_body) {
    if (auto st = write_file_atomic(index_path, index_body()); !st) return st;
  } else if (auto st = check_index_writable(index_path); !st) {
    return st;
  }
  // A null pointer means unchanged; an empty map is still written, as a manifest with no runs.
  if (manifest) return write_file_atomic(manifest_path, manifest_text(*manifest, version));
  return check_index_writable(manifest_path);
}

}  // namespace qd
