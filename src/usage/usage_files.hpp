#pragma once
// The file work both usage scans share: a walk that lists the transcripts below a folder and a line
// reader with one buffer per file.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace qd {

struct UsageFileEntry {
  std::string path;
  std::string lossy_key;  // the path as text, invalid bytes replaced by U+FFFD, when it has any
  uint64_t size = 0;
  uint64_t mtime_ns = 0;  // 0 when the system gives none or one before 1970
  // The path as text: what the caches are keyed by. No copy for the usual path that is text already.
  const std::string& key() const { return lossy_key.empty() ? path : lossy_key; }
};

// Hands every file below `root` (links followed, no depth limit) whose name `take_file` accepts to
// `on_file`, one call at a time, in no set order; folders whose name `enter_dir` refuses are not entered.
// Each folder is entered once by its (device, inode), so a link back to an ancestor cannot make the walk
// endless. Folders and entries that cannot be read are skipped; nothing when `root` is not a folder.
// Up to `readers` threads (this one among them, and no more than the processors this process may run
// on) list the folders and run the jobs `on_file` returns, so the listing and the reading overlap;
// returns when every job has run. A stat per file costs about as much as reading it where a system call
// is dear, so the listing is shared out as well.
using FileJob = std::function<void()>;
void walk_and_read_usage_files(const std::filesystem::path& root, const std::function<bool(std::string_view)>& enter_dir,
                               const std::function<bool(std::string_view)>& take_file, unsigned readers,
                               const std::function<FileJob(UsageFileEntry&&)>& on_file);

// Calls `read(i)` for every i below `count`, on up to `readers` threads at once (this one among them);
// returns when all calls have. Both this and the walk take their other threads from the process's worker
// pool, kept between calls: starting threads anew cost as much as reading 128 MB.
void read_in_parallel(size_t count, unsigned readers, const std::function<void(size_t)>& read);


inline constexpr size_t kMaxLineNeedles = 8;
// Readable bytes after every line handed out: lines are parsed where they lie (simdjson wants 64).
inline constexpr size_t kMarkedLinePadding = 128;

// One line of a file and where the scan's needles stand in it.
struct MarkedLine {
  std::string_view text;  // without its "\n" and a "\r" before it; kMarkedLinePadding readable bytes follow
  bool ascii = true;      // no byte above 0x7F: valid UTF-8 without a check
  unsigned found = 0;     // bit i: needles[i] occurs in the line
  std::array<size_t, kMaxLineNeedles> first{};  // where needles[i] first occurs, when found
};

struct MarkedLineOptions {
  size_t read_buffer = 256 * 1024;  // grown for a longer line
  bool vector_code = true;          // false takes the plain code (tests compare the two)
};

// Calls `on_line` for each line of the file ("\n" ends a line and a "\r" before it is dropped; a last
// line without "\n" counts), telling which of `needles` (at most kMaxLineNeedles, neither "\n" nor "\r"
// in them; the fast code wants 8 to 64 bytes each) it holds and whether it is plain ASCII. One pass over the bytes finds the line
// ends, the needles and the bytes above 0x7F together: most bytes of a transcript are tool output that
// matters to no scan, and a pass per question cost several times the read itself. A read error ends the
// file: it is logged once with `log_tag`, and the lines read so far stand. False when the file cannot be
// opened.
bool for_each_marked_line(const std::filesystem::path& path, std::string_view log_tag,
                          std::initializer_list<std::string_view> needles,
                          const std::function<void(const MarkedLine&)>& on_line, MarkedLineOptions options = {});

// Cache-file reading: a non-negative integer in 64 bits; an object that repeats no key.
bool read_cache_u64(const Json& v, uint64_t& out);
bool is_cache_record(const Json& v);

}  // namespace qd
