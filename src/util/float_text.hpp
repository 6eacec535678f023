#pragma once
// A double in the record form (see format_float in util/json.hpp), appended to text being built: the
// usage caches write one per day and model of every transcript, and building a string for each cost
// more than the rest of the cache's text.
#include <string>

namespace qd {

void append_float(std::string& out, double d);

}  // namespace qd
