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
#include <vector>

#include <unistd.h>

#include "storage/events.hpp"
#include "storage/stored_line.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/line_reader.hpp"
#include "util/result.hpp"
#include "util/text.hpp"

namespace qd {

struct EventWriter::RunWriterState {
  ~RunWriterState() {
    close_log();
    close_index();
  }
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
  // run_index_marks_taken() when this writer last marked the run stale, or none; guarded by `mutex`.
  std::optional<uint64_t> marked_stale_at;
  // Steady-clock time of the last lookup, for forgetting idle runs least recently used first.
  std::atomic<int64_t> last_used{0};

  // The run's sequence index, open while the writer keeps it up to date (a record for every line it
  // appends whose number is a multiple of the stride), or -1; guarded by `mutex`.
  int index_fd = -1;
  // Where the log ends while `index_fd` is open: the next line's start; guarded by `mutex`.
  uint64_t log_end = 0;
  // Whether this state looked for an index to keep up since it was last initialised; guarded by `mutex`.
  bool index_tried = false;
  // The log's size and the index file's stamp after the last refresh, and after the last rebuild: a
  // refresh that would find both as it left them is not started again; guarded by `mutex`.
  struct IndexFiles {
    uint64_t log_size = UINT64_MAX;
    FileStamp index;
    bool operator==(const IndexFiles&) const = default;
  };
  IndexFiles index_refreshed, index_rebuilt;
  // One refresh of the index at a time; a second reader goes on without it.
  std::atomic<bool> index_scanning{false};

  void close_index() {
    if (index_fd >= 0) ::close(index_fd);
    index_fd = -1;
  }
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

// A line longer than this tells the search for a page's start nothing (its number is not looked for).
inline constexpr size_t kProbeReadBytes = 4096;
inline constexpr size_t kProbeMaxLineBytes = size_t{1} << 20;


// Reads up to `len` bytes at `offset` (fewer only at the end of the file).
Result<std::string> read_at(int fd, uint64_t offset, size_t len);

// Creates the run folder only when it is missing, so that an append costs no extra system calls.
Status ensure_run_dir(const std::filesystem::path& dir);
// A stored line nested too deep to read is passed over like a damaged one, but not in silence: it is
// an event that no reader will ever show. `where` names the line ("line=3", "offset=120").
void log_if_too_deep(std::string_view line, const std::filesystem::path& path, std::string_view where);
// The events a fork keeps: the conversation's content (with the tool inputs that streamed in pieces, which
// hold a card's diff, and what the CLI answered itself, as "/cost"), not the old run's life cycle.
bool is_fork_content_type(std::string_view type);
// The catch-up item of a line parsed the nlohmann way (its `value`), or none.
std::optional<Json> bus_item(StoredLine&& line, uint64_t since_seq);
// Under the run's lock: repair the tail and recount once, before the first append of this state.
Status init_run_seq(uint64_t& next_seq, bool& initialised, std::string_view run_id);

// The number of a stored line (bus or RunEvent line), or none when it holds no readable one. `raw` gets
// simdjson's padding reserved.
std::optional<uint64_t> line_seq(std::string& raw);

struct ProbedLine {
  uint64_t start = 0;
  uint64_t end = 0;  // after its newline, or the end of the file
  std::optional<uint64_t> seq;
};
// The first line that starts at or after `pos` (and before `limit`), with its number.
Result<std::optional<ProbedLine>> probe_line(int fd, uint64_t pos, uint64_t limit);

// ---- The sequence index ----------------------------------------------------------------------------
//
// "events.seq-index" beside the log: where every line whose number is a multiple of the stride starts,
// so that a reader that knows only the last number it holds finds where to start with one small read
// instead of a search through the log. A 16-byte header (the magic text and the stride), then slot k
// (from 1) at a fixed place: the start of the line numbered k × stride and that number, two 64-bit
// integers in the machine's byte order; a slot with no record holds zeros. The index is derived data:
// a record is used only once the log shows a line with its number starting at its offset, and a
// missing, short or wrong index is rebuilt from the log.
//
// A line is recorded only when its number lies above every number before it in the log: a reader
// that starts there then skips no line it would be given.
inline constexpr std::string_view kSeqIndexName = "events.seq-index";
inline constexpr uint64_t kSeqIndexStride = 32;
inline constexpr std::string_view kSeqIndexMagic = "qdseqix1";
inline constexpr uint64_t kSeqIndexHeaderBytes = 16;
inline constexpr uint64_t kSeqIndexRecordBytes = 16;
// A number further ahead than this many slots past the last record is not recorded (a damaged line
// must not make the file huge).
inline constexpr uint64_t kSeqIndexMaxSlotJump = 1024;

struct SeqIndexRecord {
  uint64_t offset = 0;
  uint64_t seq = 0;
};

std::filesystem::path seq_index_path(std::string_view run_id);
inline uint64_t seq_index_slot_offset(uint64_t slot) {
  return kSeqIndexHeaderBytes + (slot - 1) * kSeqIndexRecordBytes;
}
std::string seq_index_header();
std::string seq_index_record_bytes(const SeqIndexRecord& record);
SeqIndexRecord seq_index_record_from(const char* bytes);

// Where a scan of the log for the index stands, and the records it found.
struct SeqIndexScan {
  uint64_t end = 0;        // after the last complete line scanned
  uint64_t max_seq = 0;    // the largest number met (0: none)
  uint64_t last_slot = 0;  // the last slot recorded
  std::vector<std::pair<uint64_t, SeqIndexRecord>> records;  // slot, record
};
// Scans the complete lines of the log from `scan.end` up to `limit` (a line cut at `limit` is left for
// later), recording the lines the index holds.
Status scan_seq_index(int fd, uint64_t limit, SeqIndexScan& scan);
// Whether a line numbered `seq` starts at `offset` of the log.
bool seq_index_record_holds(int fd, const SeqIndexRecord& record);

}  // namespace event_log

}  // namespace qd
