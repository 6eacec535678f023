#pragma once
// What the files of the event log share (events.cpp: the writer and the fork copy; event_log_scan.cpp:
// the tail repair and the counting scans; event_pages.cpp: the catch-up reads): descriptor I/O, the
// line reader's buffer size, the seq field scan and the catch-up item of a stored line. Internal to storage/.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

#include "storage/events.hpp"
#include "util/fd.hpp"
#include "util/json.hpp"
#include "util/line_reader.hpp"
#include "util/result.hpp"
#include "util/text.hpp"

namespace qd {

struct EventWriter::RunWriterState {
  ~RunWriterState() { close_log(); }
  void close_log() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  std::mutex mutex;
  uint64_t next_seq = 1;
  // False until the log's tail was repaired and next_seq read from it, and again after a failed write.
  bool initialised = false;
  // The log opened for appending, or -1; guarded by `mutex`.
  int fd = -1;
  // Steady-clock time at which `fd` was last known to be the file at the log's path (opened, or looked
  // at with fstat); guarded by `mutex`.
  int64_t checked_at = 0;
  // Steady-clock time of the last lookup, for forgetting idle runs least recently used first.
  std::atomic<int64_t> last_used{0};
};

namespace event_log {

inline constexpr const char* kLog = "storage::events";

// Beyond this many cached runs, states that no writer holds are dropped and rebuilt from the file.
inline constexpr size_t kMaxCachedRuns = 50;
inline constexpr size_t kTailScanBytes = 4096;
inline constexpr size_t kRepairPieceBytes = 65536;
inline constexpr size_t kReadBufferBytes = 8192;

// How long a run's open log is trusted to be the file at its path before the writer looks again: a log
// removed or replaced behind the writer is noticed at the first append after that.
inline constexpr std::chrono::milliseconds kLogRecheckInterval{2};

inline constexpr size_t kPageMaxItems = 100;
inline constexpr uint64_t kPageBudgetBytes = 0x100000;
inline constexpr uint64_t kPageMaxItemBytes = 0xFFFFE;
inline constexpr size_t kPageMaxLineBytes = 0x200000;
inline constexpr size_t kOverlongPrefixBytes = 65536;
inline constexpr size_t kSeqScanWindowBytes = 128;

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }


// Reads up to `len` bytes at `offset` (fewer only at the end of the file).
Result<std::string> read_at(int fd, uint64_t offset, size_t len);

// Creates the run folder only when it is missing, so that an append costs no extra system calls.
Status ensure_run_dir(const std::filesystem::path& dir);
std::optional<uint64_t> seq_of(const Json& obj);
// The number after the last `"seq":` in `bytes` (digits only, after optional white space). A bus line
// lists "seq" after "event", and a key inside a JSON string would have its quotes escaped, so the last
// occurrence is the line's own number even when the event's data holds a "seq" of its own.
std::optional<uint64_t> scan_last_seq_field(std::string_view bytes);
// A stored line nested too deep to read is passed over like a damaged one, but not in silence: it is
// an event that no reader will ever show. `where` names the line ("line=3", "offset=120").
void log_if_too_deep(std::string_view line, const std::filesystem::path& path, std::string_view where);
// The events a fork keeps: the conversation's content, not the old run's life cycle.
bool is_fork_content_type(std::string_view type);
// The catch-up item of a parsed bus line, or none.
std::optional<Json> bus_item(Json&& line, uint64_t since_seq);
// Under the run's lock: repair the tail and recount once, before the first append of this state.
Status init_run_seq(uint64_t& next_seq, bool& initialised, std::string_view run_id);

}  // namespace event_log

}  // namespace qd
