// Holds the checked writer-form scan (which lets catch-up pages take stored lines without a parser) to
// simdjson on arbitrary text: whatever the scan accepts must be JSON that the parser reads, that
// writing the parsed value gives back byte for byte, nested no deeper than the cap the scan was given,
// and the unchecked scan must agree on it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/json_simd.hpp"

namespace {

// Nesting depth of valid JSON text (a scalar is depth 1).
size_t depth_of(std::string_view json) {
  size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : json) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') deepest = std::max(deepest, ++depth);
    else if (c == '}' || c == ']') --depth;
  }
  return std::max<size_t>(deepest, 1);
}

void check(std::string_view text, size_t max_depth) {
  auto end = qd::simd::checked_canonical_value_end(text, 0, max_depth);
  if (!end) return;
  if (*end > text.size()) std::abort();
  const std::string_view value = text.substr(0, *end);
  auto doc = qd::simd::parse_unpadded(qd::simd::thread_parser(), value);
  if (!doc) std::abort();  // accepted, but not JSON
  std::string written;
  qd::simd::append_canonical(written, *doc);
  if (written != value) std::abort();  // accepted, but not in the writer's form
  if (depth_of(value) > max_depth) std::abort();
  if (qd::simd::canonical_value_end(text, 0) != end) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // A stored line's fixture prefix ("D " or "S ") is skipped so that seeds start at their value.
  if (input.size() > 2 && input[1] == ' ') input.remove_prefix(2);
  check(input, 6);
  check(input, 1024);
  return 0;
}
