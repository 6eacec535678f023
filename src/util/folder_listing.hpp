#pragma once
// A folder open for listing, for a caller that wants the folder's descriptor before or after its
// entries (for_each_dir_entry in util/fs.hpp lists through it too).
#include <filesystem>
#include <optional>

#include "util/fs.hpp"

namespace qd {

// Closed when this goes.
class FolderListing {
 public:
  explicit FolderListing(const std::filesystem::path& dir);
  ~FolderListing();
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;
  bool is_open() const { return stream_ != nullptr; }
  int fd() const { return fd_; }
  // The next entry but "." and "..", in listing order; none at the end (its name is good until the next
  // call). An entry the system fails to list is skipped and the listing goes on; only a folder that
  // keeps failing ends it early.
  std::optional<DirEntry> next();

 private:
  void* stream_ = nullptr;  // the system's DIR
  int fd_ = -1;
};

}  // namespace qd
