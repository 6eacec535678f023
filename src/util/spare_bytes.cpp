#include "util/spare_bytes.hpp"

namespace qd {

std::vector<uint8_t> SpareBytes::lend(size_t capacity) {
  std::lock_guard lock(mutex_);
  std::vector<uint8_t> out = std::move(kept_);
  kept_ = {};
  out.clear();
  out.reserve(capacity);
  lent_ = out.data();
  lent_capacity_ = out.capacity();
  return out;
}

size_t SpareBytes::take_back(std::vector<uint8_t>& bytes) {
  std::lock_guard lock(mutex_);
  // A lent buffer that its reply freed elsewhere leaves its address to be reused: the capacity too
  // must be the one lent before a buffer counts as that one.
  if (lent_ == nullptr || bytes.data() != lent_ || bytes.capacity() != lent_capacity_) return 0;
  lent_ = nullptr;
  kept_ = std::move(bytes);
  bytes = {};
  return kept_.capacity();
}

size_t SpareBytes::take_back(OJson& reply) {
  if (!raw_json_text(reply)) return 0;
  return take_back(static_cast<std::vector<uint8_t>&>(reply.get_binary()));
}

size_t SpareBytes::kept_capacity() const {
  std::lock_guard lock(mutex_);
  return kept_.capacity();
}

SpareBytes& run_list_spare_bytes() {
  static auto* spare = new SpareBytes;
  return *spare;
}

}  // namespace qd
