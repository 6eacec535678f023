#pragma once
// One large byte buffer lent to a reply that is built whole each time (the run listing) and taken back
// once the reply is written. Blocks of megabytes are mapped apart from the heap and unmapped when freed
// (platform/heap_release.hpp), so without it each such reply lands in new pages and faults every one of
// them in, which on a virtual machine costs several times what building the reply does. Only the
// buffer lent last comes back: other large replies (a whole log) still go back to the system.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "util/json.hpp"

namespace qd {

class SpareBytes {
 public:
  // An empty buffer with room for at least `capacity` bytes: the kept one when there is one.
  std::vector<uint8_t> lend(size_t capacity);
  // Keeps `bytes` (leaving it empty) for the next lend() when it is the buffer lent last; returns the
  // capacity kept, 0 when it was not.
  size_t take_back(std::vector<uint8_t>& bytes);
  // Takes back the bytes of a raw_json() reply.
  size_t take_back(OJson& reply);

  size_t kept_capacity() const;

 private:
  mutable std::mutex mutex_;
  std::vector<uint8_t> kept_;
  const uint8_t* lent_ = nullptr;
  size_t lent_capacity_ = 0;
};

// The buffer the run listing's replies share.
SpareBytes& run_list_spare_bytes();

}  // namespace qd
