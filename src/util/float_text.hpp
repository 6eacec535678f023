#pragma once
// A double in the record form (see format_float in util/json.hpp), appended to text being built: the
// usage caches write one per day and model of every transcript, and building a string for each cost
// more than the rest of the cache's text.
#include <charconv>
#include <string>

namespace qd {

void append_float(std::string& out, double d);

// An integer in decimal, appended the same way.
template <class Int>
void append_integer(std::string& out, Int n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

}  // namespace qd
