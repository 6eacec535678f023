/*
 * Finds files below a folder, spreads per-file work over threads, cuts a file into lines and tests
 * a line for several markers at once. The walk returns entries with path, size and modification
 * time; an index into that list is what the parallel runner can hand to its callback, which can
 * then stream the file line by line. Line views point into buffers that are reused, so they hold
 * only during the callback. The marker test runs a vector pass over the bulk of a line and leaves
 * the tail to a plain search.
 */
#include "pricing/usage_files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>
#include <utility>

#include <dirent.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/result.hpp"
#include "util/text.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "quillmoor_desktop_lib::pricing::usage";
// Most tool-result lines fit, so few lines are copied together from two reads.
constexpr size_t kReadBuffer = 256 * 1024;

// Seconds before 1970 are negative and would wrap to a huge unsigned number, so they give 0.
// Otherwise 2 s and 5 ns give 2000000005.
uint64_t mtime_ns_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
}

}  // namespace

// Threads draw the next index from one shared counter, so each index is read once and a slow file
// holds up only its own thread. `read` runs on several threads at once and must not throw, since
// an exception leaving a pool thread ends the program.
void read_in_parallel(size_t count, unsigned readers, const std::function<void(size_t)>& read) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) read(i);
  };
  // Zero readers count as one, and there are never more threads than items: 8 readers for 3 items
  // give 3 threads, two in the pool plus the caller. With a count of 0 no thread starts and `work`
  // returns at once.
  size_t threads = std::min<size_t>(std::max(readers, 1u), count);
  // Declared after `next` and `work`, so it is destroyed first: its threads are joined while the
  // counter and the lambda they refer to still exist.
  std::vector<std::jthread> pool;
  for (size_t i = 1; i < threads; ++i) pool.emplace_back(work);
  work();
}

std::vector<UsageFileEntry> walk_usage_files(const std::filesystem::path& root,
                                             const std::function<bool(std::string_view)>& enter_dir,
                                             const std::function<bool(std::string_view)>& take_file) {
  std::vector<UsageFileEntry> files;
  struct stat root_st {};
  if (::stat(root.c_str(), &root_st) != 0 || !S_ISDIR(root_st.st_mode)) return files;
  // The root is entered up front, so a link below it that leads back is recognised as already
  // visited.
  std::set<std::pair<dev_t, ino_t>> visited{{root_st.st_dev, root_st.st_ino}};
  std::vector<std::filesystem::path> stack{root};
  while (!stack.empty()) {
    auto dir = std::move(stack.back());
    stack.pop_back();
    std::string base = dir.string();
    if (base.empty() || base.back() != '/') base += '/';
    for_each_dir_entry(dir, [&](const DirEntry& e) {
      std::string path = base;
      path += e.name;
      struct stat st {};
      // The listing's own type spares a stat for plain files that cannot be transcripts.
      if (e.type == DT_REG && !take_file(e.name)) return;
      // Relative to the open folder: the kernel does not resolve the whole path again for every file.
      if (::fstatat(e.dir_fd, e.name.data(), &st, 0) != 0) return;
      // The stat above follows links, so a link to a folder arrives here as a folder.
      if (S_ISDIR(st.st_mode)) {
        if (!enter_dir(e.name)) return;
        // Marked only after `enter_dir` agreed: a folder refused under one name can still be
        // entered through a link with an accepted name.
        if (!visited.insert({st.st_dev, st.st_ino}).second) return;
        stack.emplace_back(std::move(path));
        return;
      }
      // Still needed for links and for file systems that report no entry type, which passed the
      // early test unchecked.
      if (!take_file(e.name)) return;
      UsageFileEntry entry;
      // Must come before the move below, which empties `path`.
      entry.key = lossy_utf8(path);
      entry.path = std::move(path);
      entry.size = static_cast<uint64_t>(st.st_size);
      entry.mtime_ns = mtime_ns_of(st);
      files.push_back(std::move(entry));
    });
  }
  return files;
}

namespace {

constexpr size_t kMaxNeedles = 8;

// Holds views only, so the needles' text must outlive the search. `longest` sets how near to the
// end of the line a vector block may start.
struct Needles {
  std::string_view text[kMaxNeedles];
  size_t count = 0;
  size_t longest = 0;
};

// Candidates at positions i..i+W-1 for each needle not found yet: its first and second byte and the one
// before its last, compared at once; W is the vector width of `Ops`.
template <class Ops>
size_t vector_pass(const char* p, size_t size, const Needles& n, unsigned& found) {
  size_t i = 0;
  const unsigned all = (1u << n.count) - 1;
  // The last candidate of a block starts at i+W-1 and may be compared over `longest` bytes, which
  // must stay inside the line. With W 16 and a longest needle of 10, a block needs 25 bytes: a
  // 40-byte line gets the block at 0, then stops at 16.
  for (; i + n.longest + Ops::kWidth - 1 <= size && found != all; i += Ops::kWidth) {
    for (size_t k = 0; k < n.count; ++k) {
      if (found & (1u << k)) continue;
      const auto& t = n.text[k];
      uint64_t mask = Ops::match(p + i, t[0], t[1], t.size() - 2, t[t.size() - 2]);
      // Each round clears the lowest set bit, so candidates are tried from left to right: 10100 in
      // binary becomes 10000.
      for (; mask != 0; mask &= mask - 1) {
        if (std::memcmp(p + i + static_cast<unsigned>(__builtin_ctzll(mask)), t.data(), t.size()) == 0) {
          found |= 1u << k;
          break;
        }
      }
    }
  }
  // No needle still missing starts before this position, so the caller can go on from here without
  // stepping back.
  return i;
}

#if defined(__x86_64__)
struct Sse2 {
  static constexpr size_t kWidth = 16;
  // Bit j of the result is set when p[j] is `a`, p[j+1] is `b` and p[j+c_at] is `c`.
  static uint64_t match(const char* p, char a, char b, size_t c_at, char c) {
    __m128i x = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8(a));
    __m128i y = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), _mm_set1_epi8(b));
    __m128i z = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + c_at)), _mm_set1_epi8(c));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_and_si128(x, y), z)));
  }
};

// The same pass as vector_pass over 32 positions at a time; written out, since a function compiled for
// AVX2 cannot be inlined into a template instantiated for the base target.
__attribute__((target("avx2"))) size_t avx2_pass(const char* p, size_t size, const Needles& n, unsigned& found) {
  constexpr size_t kWidth = 32;
  size_t i = 0;
  const unsigned all = (1u << n.count) - 1;
  for (; i + n.longest + kWidth - 1 <= size && found != all; i += kWidth) {
    for (size_t k = 0; k < n.count; ++k) {
      if (found & (1u << k)) continue;
      const auto& t = n.text[k];
      const size_t c_at = t.size() - 2;
      __m256i x = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), _mm256_set1_epi8(t[0]));
      __m256i y =
          _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1)), _mm256_set1_epi8(t[1]));
      __m256i z = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + c_at)),
                                    _mm256_set1_epi8(t[c_at]));
      // The intrinsic returns a signed int, negative when position 31 matches; as unsigned, `mask
      // - 1` cannot overflow.
      auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(_mm256_and_si256(x, y), z)));
      for (; mask != 0; mask &= mask - 1) {
        if (std::memcmp(p + i + static_cast<unsigned>(__builtin_ctz(mask)), t.data(), t.size()) == 0) {
          found |= 1u << k;
          break;
        }
      }
    }
  }
  return i;
}

// Asked while the program's constructors run, so the processor data is set up here first.
const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

}  // namespace

unsigned line_contains_which(std::string_view line, std::initializer_list<std::string_view> needles) {
  Needles n;
  bool short_needle = false;
  for (auto t : needles) {
    if (n.count == kMaxNeedles) break;
    n.text[n.count++] = t;
    n.longest = std::max(n.longest, t.size());
    // Four bytes is the least length at which the first, second and next-to-last byte are three
    // different ones; for a single byte the next-to-last index would wrap. One short needle sends
    // the whole call to the plain search.
    short_needle = short_needle || t.size() < 4;
  }
  unsigned found = 0;
  size_t from = 0;
#if defined(__x86_64__)
  if (!short_needle) from = kHasAvx2 ? avx2_pass(line.data(), line.size(), n, found)
                                     : vector_pass<Sse2>(line.data(), line.size(), n, found);
#endif
  // The rest of the line (or all of it), a plain search per needle still missing.
  for (size_t k = 0; k < n.count; ++k) {
    if (found & (1u << k)) continue;
    if (::memmem(line.data() + from, line.size() - from, n.text[k].data(), n.text[k].size())) found |= 1u << k;
  }
  return found;
}

bool read_cache_u64(const Json& v, uint64_t& out) {
  // A non-negative number may be stored as signed or unsigned, and both are accepted. Fractions
  // and negatives are refused, and `out` then stays untouched.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) return false;
  out = v.get<uint64_t>();
  return true;
}

bool is_cache_record(const Json& v) { return v.is_object() && !has_duplicate_marker(v); }

bool for_each_file_line(const std::filesystem::path& path, std::string_view log_tag,
                        const std::function<void(std::string_view)>& on_line) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string buffer(kReadBuffer, '\0');
  // The start of a line whose end has not been read yet. Reads of "ab\ncd" and "ef\n" emit "ab"
  // straight from the buffer, then "cdef" from here.
  std::string partial;
  auto emit = [&](std::string_view line) {
    // Done on the joined line, so a "\r" that ended one read is dropped even when its "\n" opens
    // the next.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line);
  };
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      LOG_WARN(kLog, "{} read error in {}: {}", log_tag, lossy_utf8(path.string()), os_error_text(errno));
      break;
    }
    if (n == 0) break;
    std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n', start)) {
      if (partial.empty()) {
        emit(chunk.substr(start, nl - start));
      } else {
        partial.append(chunk.substr(start, nl - start));
        emit(partial);
        partial.clear();
      }
      start = nl + 1;
    }
    partial.append(chunk.substr(start));
  }
  ::close(fd);
  // Empty when the file ended in "\n", so no extra empty line is reported.
  if (!partial.empty()) emit(partial);
  return true;
}

}  // namespace qd
