#pragma once
// How much of the heap the test process holds, in every build of the tests.
#include <cstddef>

namespace qd::test {

// Bytes the process's heap holds for the program right now (under AddressSanitizer, its allocator's own
// count, which leaves out the freed blocks it keeps in quarantine).
size_t heap_bytes_in_use();

}  // namespace qd::test
