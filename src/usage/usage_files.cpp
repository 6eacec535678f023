#include "usage/usage_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <dirent.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/fs.hpp"
#include "util/folder_listing.hpp"
#include "util/log.hpp"
#include "util/parallel.hpp"
#include "util/result.hpp"
#include "util/text.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "pricing::usage";

uint64_t mtime_ns_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
}

size_t usable_readers(unsigned readers) { return std::min<size_t>(std::max(readers, 1u), usable_processors()); }

}  // namespace

void read_in_parallel(size_t count, unsigned readers, const std::function<void(size_t)>& read) {
  parallel_for_each_index(count, 1, static_cast<unsigned>(usable_readers(readers)), read);
}

namespace {

// One walk of a tree of usage files, as jobs of the worker pool: listing a folder is a job, and so is
// reading a file it found. A stat per entry costs about as much as reading a transcript where a system
// call is dear, so one thread listing the tree would take longer than eight reading what is in it.
class UsageWalk {
 public:
  UsageWalk(const std::function<bool(std::string_view)>& enter_dir, const std::function<bool(std::string_view)>& take_file,
            const std::function<FileJob(UsageFileEntry&&)>& on_file)
      : enter_dir_(enter_dir), take_file_(take_file), on_file_(on_file) {}

  void run(std::string root, size_t helpers) {
    std::vector<JobQueue::Job> first{listing_job(std::move(root))};
    jobs_.add(first, true);
    jobs_.run(helpers);
  }

 private:
  // A folder's entries as its listing names them, before any stat.
  struct FolderEntries {
    std::vector<std::string> folders;
    std::vector<std::string> file_names;   // plain files whose name a scan takes
    std::vector<std::string> other_names;  // links and entries of no known type
  };

  JobQueue::Job listing_job(std::string dir) {
    return [this, dir = std::move(dir)] { list_folder(dir); };
  }

  // False when the folder was listed already (reached again through a link).
  bool first_visit(int dir_fd) {
    struct stat dir_st {};
    if (::fstat(dir_fd, &dir_st) != 0) return false;
    std::lock_guard guard(on_file_lock_);
    return visited_.insert({dir_st.st_dev, dir_st.st_ino}).second;
  }

  FolderEntries entries_of(FolderListing& listing, const std::string& base) {
    FolderEntries out;
    while (auto e = listing.next()) {
      if (e->type == DT_DIR) {
        if (enter_dir_(e->name)) out.folders.push_back(base + std::string(e->name));
      } else if (e->type == DT_REG) {
        if (take_file_(e->name)) out.file_names.emplace_back(e->name);
      } else {
        out.other_names.emplace_back(e->name);
      }
    }
    return out;
  }

  static void add_file(std::vector<UsageFileEntry>& found_files, const std::string& base, const std::string& name,
                       const struct stat& st) {
    UsageFileEntry& entry = found_files.emplace_back();
    entry.path.assign(base).append(name);
    if (!is_valid_utf8(entry.path)) entry.lossy_key = lossy_utf8(entry.path);
    entry.size = static_cast<uint64_t>(st.st_size);
    entry.mtime_ns = mtime_ns_of(st);
  }

  // Listings go in front of the queue, so the work spreads over the threads early.
  void hand_over_folders(std::vector<std::string>& found_folders) {
    std::vector<JobQueue::Job> listings;
    listings.reserve(found_folders.size());
    for (auto& path : found_folders) listings.push_back(listing_job(std::move(path)));
    jobs_.add(listings, true);
  }

  // Gathered without the lock and handed over once: a lock and a wake-up per file kept the readers
  // waiting on each other.
  void hand_over_files(std::vector<UsageFileEntry>& found_files) {
    if (found_files.empty()) return;
    std::vector<JobQueue::Job> reads;
    {
      std::lock_guard guard(on_file_lock_);
      for (auto& entry : found_files)
        if (FileJob job = on_file_(std::move(entry))) reads.push_back(std::move(job));
    }
    jobs_.add(reads, false);
  }

  void list_folder(const std::string& dir) {
    FolderListing listing(dir);
    if (!listing.is_open()) return;
    const int dir_fd = listing.fd();
    if (!first_visit(dir_fd)) return;
    std::string base = dir;
    if (base.empty() || base.back() != '/') base += '/';
    // Folders are handed over as soon as the listing ends, before the files are looked at, so the
    // other threads go on down the tree meanwhile: a folder the listing names as one needs no stat
    // here (the thread that lists it learns its identity when it opens it). Everything else that could
    // be a transcript or a link to a folder gets one stat, relative to the open folder so the kernel
    // does not resolve the whole path again for every file.
    FolderEntries entries = entries_of(listing, base);
    std::vector<UsageFileEntry> found_files;
    for (const auto& name : entries.other_names) {
      struct stat st {};
      if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (enter_dir_(name)) entries.folders.push_back(base + name);
      } else if (take_file_(name)) {
        add_file(found_files, base, name, st);
      }
    }
    hand_over_folders(entries.folders);
    for (const auto& name : entries.file_names) {
      struct stat st {};
      if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) continue;
      // Replaced by a folder since the listing: what a scan takes is files.
      if (S_ISDIR(st.st_mode)) continue;
      add_file(found_files, base, name, st);
    }
    hand_over_files(found_files);
  }

  const std::function<bool(std::string_view)>& enter_dir_;
  const std::function<bool(std::string_view)>& take_file_;
  const std::function<FileJob(UsageFileEntry&&)>& on_file_;
  JobQueue jobs_;
  std::mutex on_file_lock_;  // `on_file_` is called one call at a time
  // Filled as each folder is opened for its listing, so a folder reached twice (a link back to an
  // ancestor, two links to one folder) is listed by whoever opens it first.
  std::set<std::pair<dev_t, ino_t>> visited_;
};

}  // namespace

void walk_and_read_usage_files(const std::filesystem::path& root, const std::function<bool(std::string_view)>& enter_dir,
                               const std::function<bool(std::string_view)>& take_file, unsigned readers,
                               const std::function<FileJob(UsageFileEntry&&)>& on_file) {
  struct stat root_st {};
  if (::stat(root.c_str(), &root_st) != 0 || !S_ISDIR(root_st.st_mode)) return;
  UsageWalk walk(enter_dir, take_file, on_file);
  // The readers are all called in at once: the listing alone, a stat per file, costs about as much as
  // the floor's whole read where system calls are dear, and a scan that waited for its first jobs to
  // call them in listed the top of the tree alone.
  walk.run(root.string(), usable_readers(readers) - 1);
}

namespace {

struct NeedleSet {
  std::array<std::string_view, kMaxLineNeedles> text{};
  std::array<uint64_t, kMaxLineNeedles> head{};  // the first eight bytes, compared before the rest
  size_t count = 0;
  // The vector filter: a position is a candidate when its byte is `first` (every needle starts with it)
  // and the bytes one and `probe` places on are those bytes of some needle. Each set of bytes is looked
  // up in a table of 16 indexed by the low half of the byte, two instructions per set where a compare
  // per needle took two per needle; so the bytes of a set must differ in their low halves, and `probe`
  // holds the first two places from 2 on where they do. JSON text is full of quotes before words
  // ("\"const", "\"cart"): on the benchmark's transcripts three bytes let a candidate into one block of 64
  // in six, four into one in thirty. No filter (`probe` zeros) when no places fit or a needle is under 8
  // or over 64 bytes: the plain code runs.
  char first = 0;
  std::array<size_t, 2> probe{};
  std::array<std::array<char, 16>, 3> tables{};  // for the bytes one and `probe` places on
};

uint64_t load_u64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The table of the needles' bytes `at` places in: each at the index of its low half, and at every other
// index a byte above 0x7F, which no byte looked up can equal (the lookup gives 0 for a byte above 0x7F);
// false when two of those bytes share a low half, or one is above 0x7F.
bool byte_table(const NeedleSet& set, size_t at, std::array<char, 16>& table) {
  for (size_t i = 0; i < 16; ++i) table[i] = static_cast<char>(0x80 | i);
  for (size_t k = 0; k < set.count; ++k) {
    auto b = static_cast<unsigned char>(set.text[k][at]);
    if (b & 0x80) return false;
    auto& slot = table[b & 0x0f];
    if ((static_cast<unsigned char>(slot) & 0x80) == 0 && static_cast<unsigned char>(slot) != b) return false;
    slot = static_cast<char>(b);
  }
  return true;
}

NeedleSet needle_set(std::initializer_list<std::string_view> needles) {
  NeedleSet set;
  bool filter = true;
  for (auto t : needles) {
    if (set.count == kMaxLineNeedles) break;
    set.text[set.count++] = t;
    if (t.size() < 8 || t.size() > 64) {
      filter = false;
      continue;
    }
    set.head[set.count - 1] = load_u64(t.data());
    if (set.count == 1) set.first = t[0];
    filter = filter && t[0] == set.first;
  }
  if (!filter || set.count == 0 || !byte_table(set, 1, set.tables[0])) return set;
  std::array<size_t, 2> probe{};
  size_t found = 0;
  for (size_t at = 2; at < 8 && found < 2; ++at)
    if (byte_table(set, at, set.tables[found + 1])) probe[found++] = at;
  if (found == 2) set.probe = probe;
  return set;
}

// The line being marked: where it starts in the text and what was seen in it so far.
struct OpenLine {
  size_t start = 0;
  bool high = false;
  unsigned found = 0;
  std::array<size_t, kMaxLineNeedles> first{};
};

void close_line(const char* p, size_t end, OpenLine& line, std::vector<MarkedLine>& out) {
  size_t len = end - line.start;
  if (len > 0 && p[end - 1] == '\r') --len;
  out.push_back(MarkedLine{std::string_view(p + line.start, len), !line.high, line.found, line.first});
  line = OpenLine{end + 1};
}

// Which needles start at `pos`; `n` ends the text, so no match runs past it. The eight bytes at `pos` are
// readable (the text is padded).
inline void check_candidate(const char* p, size_t n, size_t pos, const NeedleSet& set, OpenLine& line) {
  const uint64_t head = load_u64(p + pos);
  for (size_t k = 0; k < set.count; ++k) {
    const auto& t = set.text[k];
    if (head != set.head[k] || (line.found & (1u << k)) != 0 || pos + t.size() > n ||
        std::memcmp(p + pos + 8, t.data() + 8, t.size() - 8) != 0)
      continue;
    line.found |= 1u << k;
    line.first[k] = pos - line.start;
  }
}

// The reference: a search per line for its end, its high bytes and each needle.
void mark_lines_plain(const char* p, size_t n, const NeedleSet& set, std::vector<MarkedLine>& out) {
  for (size_t start = 0; start < n;) {
    const auto* nl = static_cast<const char*>(std::memchr(p + start, '\n', n - start));
    size_t end = nl ? static_cast<size_t>(nl - p) : n;
    std::string_view text(p + start, end - start);
    OpenLine line{start};
    line.high = std::any_of(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0x80) != 0; });
    for (size_t k = 0; k < set.count; ++k) {
      auto at = text.find(set.text[k]);
      if (at == std::string_view::npos) continue;
      line.found |= 1u << k;
      line.first[k] = at;
    }
    close_line(p, end, line, out);
    start = end + 1;
  }
}

#if defined(__x86_64__)
// The needle candidates and line ends of one block (bit i is position `at` + i), in their order. Returns
// the bytes above 0x7F after the block's last line end. Kept out of the loop over the blocks, which most
// blocks pass through without an event and which keeps its values in registers that way.
[[gnu::noinline]] uint64_t block_events(const char* p, size_t n, size_t at, uint64_t nl, uint64_t candidates,
                                        uint64_t high, const NeedleSet& set, OpenLine& line,
                                        std::vector<MarkedLine>& out) {
  while ((nl | candidates) != 0) {
    uint64_t next_nl = nl & (0 - nl);
    uint64_t before = next_nl != 0 ? next_nl - 1 : ~uint64_t{0};
    for (uint64_t c = candidates & before; c != 0; c &= c - 1)
      check_candidate(p, n, at + static_cast<unsigned>(__builtin_ctzll(c)), set, line);
    candidates &= ~before;
    if (next_nl == 0) break;
    line.high = line.high || (high & before) != 0;
    high &= ~(before | next_nl);
    close_line(p, at + static_cast<unsigned>(__builtin_ctzll(next_nl)), line, out);
    nl &= nl - 1;
  }
  return high;
}

// The filter's values, loaded once per call.
struct VectorFilter {
  __m256i first, nl;
  __m256i tables[3];
  std::array<size_t, 3> at;  // 1 and the probes
};

// Whether each byte at `at` is one of its table's: the table gives back the bytes it holds.
__attribute__((target("avx2"), always_inline)) inline __m256i in_table(const char* at, __m256i table) {
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, v), v);
}

// 32 positions from `at`: the line ends and the needle candidates, as byte masks.
__attribute__((target("avx2"), always_inline)) inline void filter32(const char* at, const VectorFilter& f, __m256i& v0,
                                                                    __m256i& nl, __m256i& candidates) {
  v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  candidates = _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(v0, f.first), in_table(at + f.at[0], f.tables[0])),
                                _mm256_and_si256(in_table(at + f.at[1], f.tables[1]), in_table(at + f.at[2], f.tables[2])));
  nl = _mm256_cmpeq_epi8(v0, f.nl);
}

__attribute__((target("avx2"), always_inline)) inline uint64_t mask64(__m256i lo, __m256i hi) {
  return static_cast<uint32_t>(_mm256_movemask_epi8(lo)) | uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(hi))} << 32;
}

// 64 positions at a time. Most blocks hold neither a line end nor a candidate: they cost the filter, one
// test and an OR that keeps their bytes above 0x7F for the line's flag; bit masks are made only for the
// others, whose positions are then looked at one by one. The text must be followed by 72 readable bytes.
__attribute__((target("avx2"))) void mark_lines_avx2(const char* p, size_t n, const NeedleSet& set,
                                                     std::vector<MarkedLine>& out) {
  VectorFilter f{_mm256_set1_epi8(set.first), _mm256_set1_epi8('\n'), {}, {1, set.probe[0], set.probe[1]}};
  for (size_t t = 0; t < 3; ++t)
    f.tables[t] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(set.tables[t].data())));
  OpenLine line;
  __m256i high_seen = _mm256_setzero_si256();  // bytes of the open line not yet in `line.high`
  for (size_t i = 0; i < n; i += 64) {
    __m256i v_lo, nl_lo, cand_lo, v_hi, nl_hi, cand_hi;
    filter32(p + i, f, v_lo, nl_lo, cand_lo);
    filter32(p + i + 32, f, v_hi, nl_hi, cand_hi);
    const bool whole = n - i >= 64;
    __m256i events = _mm256_or_si256(_mm256_or_si256(nl_lo, cand_lo), _mm256_or_si256(nl_hi, cand_hi));
    if (whole && _mm256_testz_si256(events, events)) {
      high_seen = _mm256_or_si256(high_seen, _mm256_or_si256(v_lo, v_hi));
      continue;
    }
    line.high = line.high || _mm256_movemask_epi8(high_seen) != 0;
    high_seen = _mm256_setzero_si256();
    // The bytes past the text are the padding's, whatever they are.
    const uint64_t in_text = whole ? ~uint64_t{0} : (uint64_t{1} << (n - i)) - 1;
    const uint64_t rest = block_events(p, n, i, mask64(nl_lo, nl_hi) & in_text, mask64(cand_lo, cand_hi) & in_text,
                                       mask64(v_lo, v_hi) & in_text, set, line, out);
    line.high = line.high || rest != 0;
  }
  line.high = line.high || _mm256_movemask_epi8(high_seen) != 0;
  if (line.start < n) close_line(p, n, line, out);
}

// Asked while the program's constructors run, so the processor data is set up here first.
const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

void mark_lines(const char* p, size_t n, const NeedleSet& set, bool vector_code, std::vector<MarkedLine>& out) {
#if defined(__x86_64__)
  if (vector_code && kHasAvx2 && set.probe[0] != 0) return mark_lines_avx2(p, n, set, out);
#endif
  (void)vector_code;
  mark_lines_plain(p, n, set, out);
}

// A reader's buffer, kept for the thread's next file unless a long line grew it.
struct LineBuffer {
  std::unique_ptr<char[]> bytes;
  size_t capacity = 0;  // without the padding

  char* reserve(size_t size, size_t keep) {
    if (capacity >= size) return bytes.get();
    auto grown = std::make_unique_for_overwrite<char[]>(size + kMarkedLinePadding);
    if (keep > 0) std::memcpy(grown.get(), bytes.get(), keep);
    bytes = std::move(grown);
    capacity = size;
    return bytes.get();
  }
};

}  // namespace

bool read_cache_u64(const Json& v, uint64_t& out) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) return false;
  out = v.get<uint64_t>();
  return true;
}

bool is_cache_record(const Json& v) { return v.is_object() && !has_duplicate_marker(v); }

bool for_each_marked_line(const std::filesystem::path& path, std::string_view log_tag,
                          std::initializer_list<std::string_view> needles,
                          const std::function<void(const MarkedLine&)>& on_line, MarkedLineOptions options) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const NeedleSet set = needle_set(needles);
  thread_local LineBuffer buffer;
  thread_local std::vector<MarkedLine> lines;
  // What one read may fill; the buffer itself may be larger from an earlier file.
  size_t capacity = std::max<size_t>(options.read_buffer, 64);
  char* bytes = buffer.reserve(capacity, 0);
  auto hand_out = [&](size_t upto) {
    lines.clear();
    mark_lines(bytes, upto, set, options.vector_code, lines);
    for (const auto& line : lines) on_line(line);
  };
  size_t filled = 0;  // bytes of lines not handed out yet, at the start of the buffer
  for (;;) {
    if (filled == capacity) {
      capacity *= 2;
      bytes = buffer.reserve(capacity, filled);
    }
    ssize_t n = ::read(fd, bytes + filled, capacity - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      LOG_WARN(kLog, "{} read error in {}: {}", log_tag, lossy_utf8(path.string()), os_error_text(errno));
      break;
    }
    if (n == 0) break;
    const auto* last_nl = static_cast<const char*>(::memrchr(bytes + filled, '\n', static_cast<size_t>(n)));
    filled += static_cast<size_t>(n);
    if (!last_nl) continue;
    size_t upto = static_cast<size_t>(last_nl - bytes) + 1;
    hand_out(upto);
    std::memmove(bytes, bytes + upto, filled - upto);
    filled -= upto;
  }
  ::close(fd);
  if (filled > 0) hand_out(filled);
  // One exceptional line does not keep its buffer for the rest of the thread's life.
  if (buffer.capacity > 4 * std::max<size_t>(options.read_buffer, 64)) buffer = LineBuffer{};
  return true;
}

}  // namespace qd
