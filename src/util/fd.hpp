#pragma once
// An open file descriptor owned by one object, closed with it unless released; and the one loop that
// writes a buffer whole through a descriptor.
#include <string_view>
#include <utility>

#include <unistd.h>

namespace qd {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

// Writes `bytes` whole, retrying interrupted writes; 0, or the errno of the failed write.
int write_all(int fd, std::string_view bytes);

}  // namespace qd
