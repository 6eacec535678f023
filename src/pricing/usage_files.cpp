#include "pricing/usage_files.hpp"

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include <dirent.h>
#if defined(__SSE2__)
#include <emmintrin.h>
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

uint64_t mtime_ns_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
}

}  // namespace

std::string_view file_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::vector<UsageFileEntry> walk_usage_files(const std::filesystem::path& root,
                                             const std::function<bool(std::string_view)>& enter_dir,
                                             const std::function<bool(std::string_view)>& take_file) {
  std::vector<UsageFileEntry> files;
  struct stat root_st {};
  if (::stat(root.c_str(), &root_st) != 0 || !S_ISDIR(root_st.st_mode)) return files;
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
      if (::stat(path.c_str(), &st) != 0) return;
      if (S_ISDIR(st.st_mode)) {
        if (!enter_dir(e.name)) return;
        if (!visited.insert({st.st_dev, st.st_ino}).second) return;
        stack.emplace_back(std::move(path));
        return;
      }
      if (!take_file(e.name)) return;
      UsageFileEntry entry;
      entry.key = lossy_utf8(path);
      entry.path = std::move(path);
      entry.size = static_cast<uint64_t>(st.st_size);
      entry.mtime_ns = mtime_ns_of(st);
      files.push_back(std::move(entry));
    });
  }
  return files;
}

bool line_contains(std::string_view line, std::string_view needle) {
  size_t n = needle.size();
  if (n < 4 || line.size() < n) return ::memmem(line.data(), line.size(), needle.data(), n) != nullptr;
  size_t i = 0;
#if defined(__SSE2__)
  // The opening quote and the byte after it, and the byte before the end: most of a JSON line's quotes
  // are not followed by the marker's first letter.
  const size_t c_at = n - 2;
  const __m128i a = _mm_set1_epi8(needle[0]);
  const __m128i b = _mm_set1_epi8(needle[1]);
  const __m128i c = _mm_set1_epi8(needle[c_at]);
  const char* p = line.data();
  for (; i + n + 15 <= line.size(); i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + c_at));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(x, a), _mm_cmpeq_epi8(y, b)), _mm_cmpeq_epi8(z, c))));
    for (; mask != 0; mask &= mask - 1) {
      if (std::memcmp(p + i + static_cast<unsigned>(__builtin_ctz(mask)), needle.data(), n) == 0) return true;
    }
  }
#endif
  return ::memmem(line.data() + i, line.size() - i, needle.data(), n) != nullptr;
}

bool read_cache_u64(const Json& v, uint64_t& out) {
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
  std::string partial;
  auto emit = [&](std::string_view line) {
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
  if (!partial.empty()) emit(partial);
  return true;
}

}  // namespace qd
