#include "web_server/uploads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "storage/dirs.hpp"
#include "util/fs.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace qd {

namespace {

// An unnamed file in `folder`: O_TMPFILE where the file system has it, else a file removed as soon as it
// is made.
Result<int> open_unnamed_file(const std::filesystem::path& folder) {
  if (auto made = ensure_dir(folder); !made) return made.err();
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = (folder / ".upload-XXXXXX").string();
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return errf("Upload refused: {}", os_error_text(errno));
  ::unlink(name.c_str());
  return fd;
}

}  // namespace

void UploadTable::drop_expired(SystemTime now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now < it->second.expires) {
      ++it;
      continue;
    }
    bytes_ -= it->second.body->size;
    it = entries_.erase(it);
  }
}

Status UploadTable::room_for(uint64_t size) const {
  if (entries_.size() >= kMaxUploads || size > max_bytes_ - bytes_)
    return errf("Upload refused: {} bytes of uploads already wait for their messages", bytes_);
  return {};
}

Result<std::shared_ptr<SpooledBody>> UploadTable::open_spool(std::optional<uint64_t> declared, SystemTime now) {
  {
    std::lock_guard lock(mutex_);
    drop_expired(now);
    if (auto room = room_for(declared.value_or(0)); !room) return room.err();
  }
  auto fd = open_unnamed_file(folder_.empty() ? data_dir() : folder_);
  if (!fd) return fd.err();
  return std::make_shared<SpooledBody>(*fd);
}

Result<std::string> UploadTable::put(std::shared_ptr<SpooledBody> body, SystemTime now) {
  std::lock_guard lock(mutex_);
  drop_expired(now);
  if (auto room = room_for(body->size); !room) return room.err();
  std::string id = uuid_v4();
  bytes_ += body->size;
  entries_.emplace(id, Entry{std::move(body), now + kLifetime});
  return id;
}

Result<std::string> UploadTable::put(std::string_view body, SystemTime now) {
  auto spool = open_spool(body.size(), now);
  if (!spool) return spool.err();
  for (size_t at = 0; at < body.size();) {
    ssize_t n = ::write((*spool)->fd, body.data() + at, body.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errf("Upload refused: {}", os_error_text(errno));
    at += static_cast<size_t>(n);
  }
  (*spool)->size = body.size();
  return put(std::move(*spool), now);
}

std::optional<std::string> UploadTable::take(const std::string& id, SystemTime now) {
  std::shared_ptr<SpooledBody> body;
  {
    std::lock_guard lock(mutex_);
    drop_expired(now);
    auto node = entries_.extract(id);
    if (!node) return std::nullopt;
    bytes_ -= node.mapped().body->size;
    body = std::move(node.mapped().body);
  }
  std::string out(body->size, '\0');
  for (size_t at = 0; at < out.size();) {
    ssize_t n = ::pread(body->fd, out.data() + at, out.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    at += static_cast<size_t>(n);
  }
  return out;
}

uint64_t UploadTable::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace qd
