/*
 * Reads pieces of an event log by descriptor and offset, and turns stored lines into numbers or
 * catch-up items. The halving search for a page's start and the check of an index record go
 * through probe_line, which finds one whole line with read_at and gets its number from line_seq.
 * Reads use pread, so the descriptor's own position stays where it was. Separately, bus_item
 * decides whether a parsed line is served and builds its JSON.
 */
#include "storage/event_log_io.hpp"

#include <cerrno>
#include <charconv>

#include <sys/stat.h>

#include "util/fs.hpp"
#include "util/json_simd.hpp"
#include "util/log.hpp"

namespace qd::event_log {

Result<std::string> read_at(int fd, uint64_t offset, size_t len) {
  std::string out(len, '\0');
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, out.data() + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{os_error_text(errno)};
    }
    // A read of zero bytes is the end of the file; the result is then cut to what arrived, so
    // callers must check its size.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

Status ensure_run_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return ensure_dir(dir);
}

void log_if_too_deep(std::string_view line, const std::filesystem::path& path, std::string_view where) {
  if (!json_text_deeper_than(line, kMaxJsonDepth)) return;
  LOG_WARN(kLog, "[storage/events] skipped event line nested deeper than {} levels: path={}, {}", kMaxJsonDepth,
           path.string(), where);
}

std::optional<uint64_t> line_seq(std::string& raw) {
  // Reserved before the view is taken, as growing the string can move its bytes.
  raw.reserve(raw.size() + simdjson::SIMDJSON_PADDING);
  auto line = trim(std::string_view(raw));
  if (line.empty()) return std::nullopt;
  return parse_stored_line(line, true).seq;
}

Result<std::optional<ProbedLine>> probe_line(int fd, uint64_t pos, uint64_t limit) {
  uint64_t start = pos;
  if (pos > 0) {
    // A line starts where the byte before it is a newline.
    uint64_t at = pos - 1;
    for (;;) {
      if (at >= limit) return std::optional<ProbedLine>();
      auto chunk = read_at(fd, at, kProbeReadBytes);
      if (!chunk) return chunk.err();
      if (chunk->empty()) return std::optional<ProbedLine>();
      auto nl = chunk->find('\n');
      if (nl != std::string::npos) {
        // With `pos` 100 the search begins at byte 99: a newline there gives start 100, so a line
        // starting exactly at `pos` is found.
        start = at + nl + 1;
        break;
      }
      at += chunk->size();
    }
  }
  if (start >= limit) return std::optional<ProbedLine>();
  ProbedLine line;
  line.start = start;
  std::string text;
  uint64_t at = start;
  bool too_long = false;
  for (;;) {
    auto chunk = read_at(fd, at, kProbeReadBytes);
    if (!chunk) return chunk.err();
    if (chunk->empty()) break;
    auto nl = chunk->find('\n');
    size_t take = nl == std::string::npos ? chunk->size() : nl;
    if (!too_long) {
      text.append(*chunk, 0, take);
      // The text is let go to bound memory, but reading goes on to the newline: callers step on
      // from `end`, and the line comes back without a number.
      if (text.size() > kProbeMaxLineBytes) {
        too_long = true;
        std::string().swap(text);
      }
    }
    at += take;
    if (nl != std::string::npos) {
      at += 1;
      break;
    }
  }
  line.end = at;
  if (!too_long) line.seq = line_seq(text);
  return std::optional<ProbedLine>(std::move(line));
}

bool is_fork_content_type(std::string_view type) {
  return type == "message_delta" || type == "message_complete" || type == "tool_start" || type == "tool_end" ||
         type == "user_message" || type == "tool_input_delta" || type == "command_output";
}

std::optional<Json> bus_item(StoredLine&& line, uint64_t since_seq) {
  if (!line.value || !line.bus || !line.seq || *line.seq <= since_seq) return std::nullopt;
  Json* event = stored_event(*line.value);
  if (!event) return std::nullopt;
  auto type = event->find("type");
  if (type == event->end() || !type->is_string() || !is_served_bus_type(type->get_ref<const std::string&>()))
    return std::nullopt;
  Json item = std::move(*event);
  // The stored time stamp replaces a "ts" the event itself holds.
  if (auto ts = line.value->find(kStoredTsKey); ts != line.value->end()) item["ts"] = std::move(*ts);
  item["_seq"] = *line.seq;
  return item;
}

}  // namespace qd::event_log
