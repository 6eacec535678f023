#pragma once
// Compact JSON text as pieces, for writers that send a reply without joining it first.
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace qd {

// The compact text of `v` as pieces that, joined, read as dump_compact(v): the raw_json() texts inside
// it are viewed where `v` keeps them, everything else is written into `scratch`. The pieces live as
// long as `v` and `scratch` stay unchanged; a writer hands them to writev.
std::vector<std::string_view> compact_text_pieces(const OJson& v, std::string& scratch);

}  // namespace qd
