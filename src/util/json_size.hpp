#pragma once
// What JSON text costs once parsed, known before parsing it.
#include <cstddef>
#include <string_view>

namespace qd {

// About how many bytes of memory parsing `text` into a Json takes (the value tree with its allocations,
// on a 64-bit build), counted from its tokens in one pass without allocating: text of tiny values costs
// many times its size once parsed, and a reader of untrusted text refuses it before building anything.
// The text need not be valid JSON.
size_t json_text_parsed_size(std::string_view text);

}  // namespace qd
