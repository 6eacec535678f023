#include "web_server/uploads.hpp"

#include "util/random.hpp"

namespace qd {

void UploadTable::drop_expired(SystemTime now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now < it->second.expires) {
      ++it;
      continue;
    }
    bytes_ -= it->second.body.size();
    it = entries_.erase(it);
  }
}

Result<std::string> UploadTable::put(std::string body, SystemTime now) {
  std::lock_guard lock(mutex_);
  drop_expired(now);
  if (body.size() > max_bytes_ - bytes_)
    return errf("Upload refused: {} bytes of uploads already wait for their messages", bytes_);
  std::string id = uuid_v4();
  bytes_ += body.size();
  entries_.emplace(id, Entry{std::move(body), now + kLifetime});
  return id;
}

std::optional<std::string> UploadTable::take(const std::string& id, SystemTime now) {
  std::lock_guard lock(mutex_);
  drop_expired(now);
  auto node = entries_.extract(id);
  if (!node) return std::nullopt;
  bytes_ -= node.mapped().body.size();
  return std::move(node.mapped().body);
}

size_t UploadTable::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace qd
