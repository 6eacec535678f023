#pragma once
// The file work both usage scans share: a walk that lists the transcripts below a folder and a line
// reader with one buffer per file.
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
  std::filesystem::path path;
  std::string key;        // the path as text, invalid bytes replaced by U+FFFD
  uint64_t size = 0;
  uint64_t mtime_ns = 0;  // 0 when the system gives none or one before 1970
};

// Every file below `root` (links followed, no depth limit) whose name `take_file` accepts, in no
// particular order; folders whose name `enter_dir` refuses are not entered. Each folder is entered once
// by its (device, inode), so a link back to an ancestor cannot make the walk endless. Folders and entries
// that cannot be read are skipped; nothing when `root` is not a folder.
std::vector<UsageFileEntry> walk_usage_files(const std::filesystem::path& root,
                                             const std::function<bool(std::string_view)>& enter_dir,
                                             const std::function<bool(std::string_view)>& take_file);

// Calls `read(i)` for every i below `count`, on up to `readers` threads at once (this one among them);
// returns when all calls have.
void read_in_parallel(size_t count, unsigned readers, const std::function<void(size_t)>& read);


// Calls `on_line` for each line of the file ("\n" ends a line and a "\r" before it is dropped; a last
// line without "\n" counts). A read error ends the file: it is logged once with `log_tag`, and the lines
// read so far stand. False when the file cannot be opened.
bool for_each_file_line(const std::filesystem::path& path, std::string_view log_tag,
                        const std::function<void(std::string_view)>& on_line);

// Which of `needles` (at most 8) occur in `line`: bit i for needles[i]. The scans' test for their
// markers in one pass over each line, several times the speed of a memmem per marker on long lines full
// of quotes: 16 or 32 positions at a time are tested on three bytes of each needle, and only those
// candidates compared whole.
unsigned line_contains_which(std::string_view line, std::initializer_list<std::string_view> needles);
inline bool line_contains(std::string_view line, std::string_view needle) {
  return line_contains_which(line, {needle}) != 0;
}

// Cache-file reading: a non-negative integer in 64 bits; an object that repeats no key.
bool read_cache_u64(const Json& v, uint64_t& out);
bool is_cache_record(const Json& v);

}  // namespace qd
