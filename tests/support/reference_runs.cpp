// The run listing as it was before it kept each run's summary between listings: the reference that
// the differential tests hold the current listing to. Kept verbatim apart from its namespace.
#include "reference_paths.hpp"

#include <algorithm>
#include <cstring>

#include <dirent.h>
#include <sys/stat.h>

#include "storage/dirs.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace qd::reference {

namespace {

constexpr auto kStaleEmptyRunAge = std::chrono::seconds(7200);

// The byte sequences that mark a counted message line: the bus lines of user_message and
// message_complete, and the legacy user and assistant lines. Matched on the raw text, quotes included.
constexpr std::string_view kMessageMarkers[] = {
    "\"user_message\"",
    "\"message_complete\"",
    "\"type\":\"user\"",
    "\"type\":\"assistant\"",
};

// Lines holding at least one marker. Each marker is searched through the text once; after a hit the
// rest of its line is skipped, so a line counts once however many markers it holds.
uint32_t count_message_lines(std::string_view text) {
  constexpr size_t kMarkers = std::size(kMessageMarkers);
  size_t next[kMarkers];
  auto find_from = [&](size_t marker, size_t pos) {
    auto m = kMessageMarkers[marker];
    if (pos >= text.size()) return std::string_view::npos;
    const void* hit = ::memmem(text.data() + pos, text.size() - pos, m.data(), m.size());
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
  };
  for (size_t m = 0; m < kMarkers; ++m) next[m] = find_from(m, 0);
  uint32_t count = 0;
  for (;;) {
    size_t first = *std::min_element(next, next + kMarkers);
    if (first == std::string_view::npos) return count;
    ++count;
    size_t line_end = text.find('\n', first);
    size_t resume = line_end == std::string_view::npos ? text.size() : line_end + 1;
    for (size_t m = 0; m < kMarkers; ++m)
      if (next[m] < resume) next[m] = find_from(m, resume);
  }
}

// The last `n` non-blank lines (trimmed), oldest first.
std::vector<std::string_view> last_nonblank_lines(std::string_view text, size_t n) {
  std::vector<std::string_view> lines;
  size_t end = text.size();
  while (lines.size() < n && end > 0) {
    size_t start = text.rfind('\n', end - 1);
    size_t begin = start == std::string_view::npos ? 0 : start + 1;
    auto line = trim(text.substr(begin, end - begin));
    if (!line.empty()) lines.push_back(line);
    if (start == std::string_view::npos) break;
    end = start;
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

struct LogActivity {
  std::optional<std::string> last_activity;
  std::optional<std::string> preview;
};

// Last activity and preview from the tail of a log; later lines override earlier ones.
LogActivity activity_from_tail(std::string_view text) {
  LogActivity out;
  for (auto line : last_nonblank_lines(text, 5)) {
    auto parsed = parse_json(line);
    if (!parsed || !parsed->is_object()) continue;
    const Json& obj = *parsed;
    auto bus = obj.find("_bus");
    if (bus != obj.end() && bus->is_boolean() && bus->get<bool>()) {
      if (auto ts = json_string_member(obj, "ts")) out.last_activity = *ts;
      auto event = obj.find("event");
      if (event == obj.end() || !event->is_object()) continue;
      auto type = json_string_member(*event, "type");
      if (!type || (*type != "message_complete" && *type != "user_message")) continue;
      if (auto text_member = json_string_member(*event, "text")) out.preview = preview_text(*text_member);
      continue;
    }
    if (auto ts = json_string_member(obj, "timestamp")) out.last_activity = *ts;
    auto type = json_string_member(obj, "type");
    if (!type || (*type != "assistant" && *type != "user")) continue;
    auto payload = obj.find("payload");
    if (payload == obj.end() || !payload->is_object()) continue;
    if (auto text_member = json_string_member(*payload, "text")) out.preview = preview_text(*text_member);
  }
  return out;
}

bool is_stale_empty_run(const RunMeta& meta, uint32_t message_count, std::chrono::system_clock::time_point now) {
  if (message_count != 0 || is_active(meta.status)) return false;
  auto started = parse_rfc3339(meta.started_at);
  if (!started) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *started) >= kStaleEmptyRunAge;
}

bool is_folder_entry(const DirEntry& entry) {
  if (entry.type == DT_DIR) return true;
  if (entry.type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(entry.dir_fd, std::string(entry.name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<RunSummary> summarize_run_folder(std::string_view meta_text, const std::string* events_text,
                                               std::chrono::system_clock::time_point now) {
  auto meta = parse_run_meta(meta_text);
  if (!meta || meta->deleted_at) return std::nullopt;
  uint32_t count = 0;
  LogActivity activity;
  if (events_text && is_valid_utf8(*events_text)) {
    count = count_message_lines(*events_text);
    activity = activity_from_tail(*events_text);
  }
  if (is_stale_empty_run(*meta, count, now)) return std::nullopt;
  return run_summary_from_meta(*meta, std::move(activity.last_activity), count, std::move(activity.preview));
}

std::vector<RunSummary> list_runs_worker() {
  std::vector<RunSummary> out;
  const auto root = runs_dir();
  const auto now = std::chrono::system_clock::now();
  std::string folder = root.string() + "/";
  const size_t base_len = folder.size();
  for_each_dir_entry(root, [&](const DirEntry& entry) {
    if (!is_folder_entry(entry)) return;
    folder.resize(base_len);
    folder += entry.name;
    auto meta_text = read_file_no_follow(folder + "/meta.json");
    if (!meta_text) return;
    auto events_text = read_file(folder + "/events.jsonl");
    auto summary = summarize_run_folder(*meta_text, events_text ? &*events_text : nullptr, now);
    if (summary) out.push_back(std::move(*summary));
  });
  std::stable_sort(out.begin(), out.end(),
                   [](const RunSummary& a, const RunSummary& b) { return a.started_at > b.started_at; });
  return out;
}

std::string list_runs_reply() {
  OJson out = OJson::array();
  for (const auto& s : list_runs_worker()) out.push_back(run_summary_to_json(s));
  return dump_compact(out);
}

}  // namespace qd::reference
