#pragma once
// Hot-path JSON reading with simdjson that gives exactly what the nlohmann readers give: the same
// acceptance, the same values (a repeated key keeps its last value) and the same compact text. Include
// only where a hot path reads JSON; everything else goes through util/json.hpp.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "util/json.hpp"
#include "util/result.hpp"

namespace qd::simd {

using Element = simdjson::dom::element;

// This thread's parser, refusing text nested deeper than kMaxJsonDepth as parse_json does.
simdjson::dom::parser& thread_parser();
// A parser of its own that refuses text nested deeper than `max_depth`.
simdjson::dom::parser make_parser(size_t max_depth);

// Parses `text`, which must be followed by at least simdjson::SIMDJSON_PADDING readable bytes (their
// content does not matter). None when simdjson refuses the text, or when the text holds an integer
// written as "-0" (the one value whose nlohmann type simdjson does not keep apart): the caller then
// takes the nlohmann road, which decides and words the outcome.
std::optional<Element> parse_padded(simdjson::dom::parser& parser, std::string_view text);
// The same for text without padding (copied into the parser's own buffer first).
std::optional<Element> parse_unpadded(simdjson::dom::parser& parser, std::string_view text);

// Whether `text` holds the token "-0" (not "-0.5", not "-01"), inside strings too.
bool has_negative_zero(std::string_view text);

// The member `key` of an object as nlohmann keeps it (the last one when the key repeats); none for a
// missing key or a value that is not an object.
std::optional<Element> member(Element object, std::string_view key);

// Non-negative integer as the lenient readers take it (json_as_u64): none for floats, negatives and
// other types.
std::optional<uint64_t> as_u64(Element v);

// The value nlohmann would parse from the same text. With `mark_duplicates`, objects that repeat a
// key carry the marker parse_json_record leaves.
Json to_json(Element v, bool mark_duplicates = false);

// Appends the compact text dump_compact gives the nlohmann value of the same text: object keys
// sorted by bytes with the last of repeated keys kept, numbers and strings in the writer's form.
void append_canonical(std::string& out, Element v);

// A member written into an object by append_canonical_object: its key and its value's compact text.
struct ExtraMember {
  std::string_view key;
  std::string_view text;
};
// append_canonical of an object with members added: each extra member replaces a member of the same
// key, and takes its place in key order.
void append_canonical_object(std::string& out, Element object, std::span<const ExtraMember> extra);

// parse_json and parse_json_record through simdjson; identical results (and error texts, which come
// from the nlohmann readers whenever simdjson refuses).
Result<Json> parse_json(std::string_view text);
Result<Json> parse_json_record(std::string_view text);

}  // namespace qd::simd
