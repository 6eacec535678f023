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

// An upload's file while its body arrives, holding its room in the table until it is kept or dropped.
class UploadTable::Spool final : public SpooledBody {
 public:
  Spool(int descriptor, std::shared_ptr<InFlight> in_flight, uint64_t reserved)
      : SpooledBody(descriptor), in_flight_(std::move(in_flight)), reserved_(reserved) {}
  // A kept body gave its room back when the table took it, and the table may drop it under its own
  // mutex (an expired entry): only a body that never reached the table locks here. The last reference's
  // release orders this read after the write made under the mutex.
  ~Spool() override {
    if (released_) return;
    std::lock_guard lock(in_flight_->mutex);
    release_locked();
  }
  // Gives the room back (the table's mutex held).
  void release_locked() {
    if (released_) return;
    released_ = true;
    in_flight_->bytes -= reserved_;
    --in_flight_->bodies;
  }

 private:
  std::shared_ptr<InFlight> in_flight_;
  uint64_t reserved_;
  bool released_ = false;
};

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
  const uint64_t held = bytes_ + in_flight_->bytes;
  if (entries_.size() + in_flight_->bodies >= kMaxUploads || held > max_bytes_ || size > max_bytes_ - held)
    return errf("Upload refused: {} bytes of uploads already wait for their messages", held);
  return {};
}

Result<std::shared_ptr<SpooledBody>> UploadTable::open_spool(std::optional<uint64_t> declared, SystemTime now) {
  const uint64_t reserved = declared.value_or(kUploadBodyLimit);
  {
    std::lock_guard lock(in_flight_->mutex);
    drop_expired(now);
    if (auto room = room_for(reserved); !room) return room.err();
    in_flight_->bytes += reserved;
    ++in_flight_->bodies;
  }
  auto fd = open_unnamed_file(folder_.empty() ? data_dir() : folder_);
  if (!fd) {
    std::lock_guard lock(in_flight_->mutex);
    in_flight_->bytes -= reserved;
    --in_flight_->bodies;
    return fd.err();
  }
  return std::shared_ptr<SpooledBody>(std::make_shared<Spool>(*fd, in_flight_, reserved));
}

Result<std::string> UploadTable::put(std::shared_ptr<SpooledBody> body, SystemTime now) {
  std::lock_guard lock(in_flight_->mutex);
  drop_expired(now);
  // From here the body counts at its real size.
  if (auto* spool = dynamic_cast<Spool*>(body.get())) spool->release_locked();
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
    std::lock_guard lock(in_flight_->mutex);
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
  std::lock_guard lock(in_flight_->mutex);
  return bytes_;
}

}  // namespace qd
