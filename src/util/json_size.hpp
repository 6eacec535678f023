#pragma once
// What JSON text costs once parsed, known before parsing it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qd {

// About how many bytes of memory parsing `text` into a Json takes (the value tree with its allocations,
// on a 64-bit build), counted from its tokens in one pass without allocating: text of tiny values costs
// many times its size once parsed, and a reader of untrusted text refuses it before building anything.
// The text need not be valid JSON.
size_t json_text_parsed_size(std::string_view text);

// A request is parsed only when its value tree takes at most this many times its size (or the floor):
// a message of tiny values would otherwise cost tens of times its size in memory.
inline constexpr size_t kParsedSizeFactor = 4;
inline constexpr size_t kParsedSizeFloor = 1 << 20;
// The refusal of request text over that bound ("Message too complex: its {} bytes would take about {}
// bytes of memory to read (limit {} bytes)"); none when it may be parsed.
std::optional<std::string> json_text_too_complex(std::string_view text);

}  // namespace qd
