#pragma once
// What was worked out from reading a whole file, kept while the file stays as it was. For files that
// are only ever appended to or replaced (the event logs): the same file (device and inode) with the
// same size and status change time holds the same bytes. The status change time, not the modification
// time: every write moves it, and unlike the modification time nobody can set it back by hand.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <sys/stat.h>

namespace qd {

struct FileVersion {
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t size = 0;
  uint64_t ctime_ns = 0;
  bool operator==(const FileVersion&) const = default;
};

// The version of the file at `path` now, or none when it cannot be looked at. Taken before the file is
// read: bytes added during the read give a later version, which is never taken for this one.
inline FileVersion file_version(const struct stat& st) {
  return FileVersion{st.st_dev, st.st_ino, uint64_t(st.st_size),
                     uint64_t(st.st_ctim.tv_sec) * 1'000'000'000 + uint64_t(st.st_ctim.tv_nsec)};
}

inline std::optional<FileVersion> file_version(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return file_version(st);
}

// Values by file, each with the version it was worked out from; at most `capacity` files (all are
// let go when it is full), safe to use from several threads.
template <class T>
class FileMemo {
 public:
  explicit FileMemo(size_t capacity) : capacity_(capacity) {}

  std::optional<T> find(const std::string& path, const FileVersion& version) {
    std::lock_guard lock(mutex_);
    auto it = values_.find(path);
    if (it == values_.end() || !(it->second.first == version)) return std::nullopt;
    return it->second.second;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    values_.clear();
  }

  void remember(const std::string& path, const FileVersion& version, T value) {
    std::lock_guard lock(mutex_);
    if (values_.size() >= capacity_) values_.clear();
    values_.insert_or_assign(path, std::pair(version, std::move(value)));
  }

 private:
  size_t capacity_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::pair<FileVersion, T>> values_;
};

}  // namespace qd
