#pragma once
// Identifiers and secrets from the operating system's cryptographically secure source.
#include <cstddef>
#include <string>

namespace qd {

// A version 4 UUID, 36 lower-case characters with hyphens.
std::string uuid_v4();
// `n` characters drawn uniformly from A-Z, a-z and 0-9 (rejection sampling, no modulo bias).
std::string random_alphanumeric(size_t n);
// Fills `out` with secure random bytes; aborts the process when the source fails (never degrades).
void secure_random_bytes(void* out, size_t n);

}  // namespace qd
