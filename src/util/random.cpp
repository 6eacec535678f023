/*
 * Draws random bytes from the kernel through getrandom and shapes them into text. Both text makers
 * take their bytes from secure_random_bytes, which either fills the whole buffer or ends the
 * process, so neither checks for failure.
 */
#include "util/random.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <sys/random.h>

namespace qd {

void secure_random_bytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // getrandom may return fewer bytes than asked, so the pointer and the count advance by what
    // came and the loop asks for the rest.
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fputs("fatal: secure random source failed\n", stderr);
      std::abort();
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

std::string uuid_v4() {
  unsigned char b[16];
  secure_random_bytes(b, sizeof b);
  // Byte 6 gets 4 as its high digit (the version) and byte 8 the top bits 10 (the variant): 0xFF
  // becomes 0x4F and 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

std::string random_alphanumeric(size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    unsigned char buf[64];
    secure_random_bytes(buf, sizeof buf);
    for (unsigned char c : buf) {
      if (c >= 248) continue;  // 248 = 4 * 62: keeps every character equally likely
      out += kAlphabet[c % 62];
      if (out.size() == n) break;
    }
  }
  return out;
}

}  // namespace qd
