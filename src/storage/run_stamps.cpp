#include "storage/run_stamps.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "storage/dirs.hpp"
#include "storage/index_files.hpp"
#include "util/log.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "storage::runs";
constexpr std::string_view kStampsFileName = "run-stamps.jsonl";

std::atomic<int64_t>& settle_ns() {
  static std::atomic<int64_t> ns{2'000'000'000};
  return ns;
}

// Names written into the file as they are: anything else (quotes, controls, bytes beyond ASCII) would
// need escaping, and such a run is simply looked at every time.
bool plain_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return c > 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
}

// The file holds one compact JSON line per run after a line naming the version:
//   {"id":"<name>","meta":[dev,ino,size,mtime_ns,ctime_ns],"folder":[...]}
// with either stamp left out when not kept. It is read back by a reader of exactly that form (a
// start reads 10,000 of them, and a general parser and its values cost more than the records they
// spare): a line in any other form counts as damaged, and its run is looked at again.
// Version 2: starts before it failed forks that waited for their first message and kept their records as
// quiet; the first start with it reads every record once, and gives those forks back their wait.
constexpr std::string_view kVersionLine = R"({"version":2})";

// Takes `prefix` off the front of `line`.
bool take(std::string_view& line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return false;
  line.remove_prefix(prefix.size());
  return true;
}

template <class Int>
bool take_number(std::string_view& line, Int& out) {
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), out);
  if (ec != std::errc{} || end == line.data()) return false;
  line.remove_prefix(static_cast<size_t>(end - line.data()));
  return true;
}

std::optional<FileStamp> take_stamp(std::string_view& line, std::string_view key) {
  FileStamp s;
  if (!take(line, key) || !take_number(line, s.dev) || !take(line, ",") || !take_number(line, s.ino) ||
      !take(line, ",") || !take_number(line, s.size) || !take(line, ",") || !take_number(line, s.mtime_ns) ||
      !take(line, ",") || !take_number(line, s.ctime_ns) || !take(line, "]"))
    return std::nullopt;
  return s;
}

void append_stamp(std::string& out, std::string_view key, const FileStamp& s) {
  fmt::format_to(std::back_inserter(out), R"(,"{}":[{},{},{},{},{}])", key, s.dev, s.ino, s.size, s.mtime_ns,
                 s.ctime_ns);
}

}  // namespace

RunStampMap load_run_stamps() {
  RunStampMap out;
  auto text = read_file(data_dir() / kStampsFileName);
  if (!text) return out;
  std::string_view rest = *text;
  const size_t first_end = rest.find('\n');
  if (first_end == std::string_view::npos || rest.substr(0, first_end) != kVersionLine) return out;
  rest.remove_prefix(first_end + 1);
  out.reserve(static_cast<size_t>(std::count(rest.begin(), rest.end(), '\n')));
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    // A line cut short (no line end) is damaged like any other.
    if (end == std::string_view::npos) break;
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (!take(line, R"({"id":")")) continue;
    const size_t quote = line.find('"');
    if (quote == std::string_view::npos || !plain_name(line.substr(0, quote))) continue;
    const std::string_view name = line.substr(0, quote);
    line.remove_prefix(quote + 1);
    KeptRunStamps kept;
    if (line.starts_with(R"(,"meta":[)") && !(kept.quiet_meta = take_stamp(line, R"(,"meta":[)"))) continue;
    if (line.starts_with(R"(,"folder":[)") && !(kept.clean_folder = take_stamp(line, R"(,"folder":[)"))) continue;
    if (line != "}" || (!kept.quiet_meta && !kept.clean_folder)) continue;
    out.insert_or_assign(std::string(name), kept);
  }
  return out;
}

void save_run_stamps(const RunStampMap& stamps) {
  // In name order, so that the same stamps give the same bytes.
  std::vector<const RunStampMap::value_type*> order;
  order.reserve(stamps.size());
  for (const auto& entry : stamps)
    if (plain_name(entry.first) && (entry.second.quiet_meta || entry.second.clean_folder)) order.push_back(&entry);
  std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string body(kVersionLine);
  body += '\n';
  body.reserve(order.size() * 160 + 32);
  for (const auto* entry : order) {
    const auto& [name, kept] = *entry;
    fmt::format_to(std::back_inserter(body), R"({{"id":"{}")", name);
    if (kept.quiet_meta) append_stamp(body, "meta", *kept.quiet_meta);
    if (kept.clean_folder) append_stamp(body, "folder", *kept.clean_folder);
    body += "}\n";
  }
  if (auto st = write_file_atomic(data_dir() / kStampsFileName, body); !st)
    LOG_DEBUG(kLog, "[storage/runs] run stamps not kept: {}", st.error());
}

bool stamp_settled(const FileStamp& stamp, int64_t now_ns) {
  return now_ns - std::max(stamp.mtime_ns, stamp.ctime_ns) > settle_ns().load(std::memory_order_relaxed);
}

void set_run_stamps_settle_delay(std::chrono::nanoseconds delay) { settle_ns().store(delay.count()); }

}  // namespace qd
