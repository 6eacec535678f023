#pragma once
// SHA-256 digests written as 64 lowercase hexadecimal digits (history file and content names).
#include <memory>
#include <string>
#include <string_view>

namespace qd {

// Incremental digest: feed bytes, then take the hex text once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex_digest();
 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view bytes);
// The first byte of the digest of `bytes`.
unsigned char sha256_first_byte(std::string_view bytes);

}  // namespace qd
