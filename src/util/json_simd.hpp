#pragma once
// Hot-path JSON reading with simdjson that gives exactly what the nlohmann readers give: the same
// acceptance, the same values (a repeated key keeps its last value) and the same compact text. Include
// only where a hot path reads JSON; everything else goes through util/json.hpp.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Several members of an object in one walk, each as member() gives it (the last of a repeated key);
// all none for a value that is not an object.
template <size_t N>
std::array<std::optional<Element>, N> members(Element object, const std::array<std::string_view, N>& keys) {
  std::array<std::optional<Element>, N> found;
  simdjson::dom::object obj;
  if (object.get_object().get(obj) != simdjson::SUCCESS) return found;
  for (auto field : obj)
    for (size_t i = 0; i < N; ++i)
      if (field.key == keys[i]) {
        found[i] = field.value;
        break;
      }
  return found;
}

// Non-negative integer as the lenient readers take it (json_as_u64): none for floats, negatives and
// other types.
std::optional<uint64_t> as_u64(Element v);

// The value nlohmann would parse from the same text. With `mark_duplicates`, objects that repeat a
// key carry the marker parse_json_record leaves.
Json to_json(Element v, bool mark_duplicates = false);

// Appends the compact text dump_compact gives the nlohmann value of the same text: object keys
// sorted by bytes with the last of repeated keys kept, numbers and strings in the writer's form.
void append_canonical(std::string& out, Element v);

// Where the JSON value starting at `pos` of `text` ends, when it is written exactly as append_canonical
// would write it (no white space, keys in increasing byte order and written without escapes, the
// writer's escapes and number forms); none otherwise. `text` must be JSON that simdjson accepted. With
// `top_keys`, the start of each member of a top-level object is recorded (offset of its key's quote).
std::optional<size_t> canonical_value_end(std::string_view text, size_t pos,
                                          std::vector<std::pair<std::string_view, size_t>>* top_keys = nullptr);

// canonical_value_end for text no parser has seen: refuses, besides, what is not JSON (raw controls
// in strings, malformed UTF-8, integers outside the grammar or 64 bits) and values nested deeper than
// `max_depth` (the value itself being at depth 1). What it accepts, simdjson accepts with the same
// values, and append_canonical writes back unchanged.
std::optional<size_t> checked_canonical_value_end(std::string_view text, size_t pos, size_t max_depth,
                                                  std::vector<std::pair<std::string_view, size_t>>* top_keys = nullptr);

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

// ---- Two readings of one value ----
// Readers that take JSON both ways (values handed over, and text read on a hot path) are written once,
// over a view: of a parsed nlohmann value, or of a simdjson element. Both views answer every question
// the way the nlohmann value does: a repeated key gives its last value, and members are copied out as
// nlohmann values only where a reader keeps them whole. An element view is exact only for text
// without the integer "-0" (see parse_padded); such text takes the value view.

class ValueView {
 public:
  explicit ValueView(const Json& v) : v_(&v) {}
  bool is_object() const { return v_->is_object(); }
  bool is_array() const { return v_->is_array(); }
  bool is_string() const { return v_->is_string(); }
  bool is_boolean() const { return v_->is_boolean(); }
  bool is_null() const { return v_->is_null(); }
  bool is_number() const { return v_->is_number(); }
  std::string_view str() const { return v_->get_ref<const std::string&>(); }
  bool boolean() const { return v_->get<bool>(); }
  double number() const { return v_->get<double>(); }
  std::optional<uint64_t> u64() const { return json_as_u64(v_); }
  // A JSON integer as nlohmann reads an unsigned one (no sign written), else none.
  std::optional<uint64_t> unsigned_value() const {
    if (!v_->is_number_unsigned()) return std::nullopt;
    return v_->get<uint64_t>();
  }
  // An integer that fits 64 signed bits, keeping its low 32 bits.
  std::optional<int32_t> low_32_bits() const {
    if (v_->is_number_unsigned() && v_->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
      return static_cast<int32_t>(static_cast<uint32_t>(v_->get<uint64_t>()));
    if (v_->is_number_integer() && !v_->is_number_unsigned())
      return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v_->get<int64_t>())));
    return std::nullopt;
  }
  size_t size() const { return v_->size(); }
  std::optional<ValueView> member(std::string_view key) const {
    const Json* m = json_member(*v_, key);
    if (!m) return std::nullopt;
    return ValueView(*m);
  }
  template <class F>
  void each(F&& f) const {
    for (const Json& e : *v_) f(ValueView(e));
  }
  template <class F>
  void each_member(F&& f) const {
    for (const auto& [key, e] : v_->items()) f(std::string_view(key), ValueView(e));
  }
  Json json() const { return *v_; }

 private:
  const Json* v_;
};

class ElementView {
 public:
  explicit ElementView(Element e) : e_(e) {}
  bool is_object() const { return e_.type() == simdjson::dom::element_type::OBJECT; }
  bool is_array() const { return e_.type() == simdjson::dom::element_type::ARRAY; }
  bool is_string() const { return e_.type() == simdjson::dom::element_type::STRING; }
  bool is_boolean() const { return e_.type() == simdjson::dom::element_type::BOOL; }
  bool is_null() const { return e_.type() == simdjson::dom::element_type::NULL_VALUE; }
  bool is_number() const { return e_.is_number(); }
  std::string_view str() const { return e_.get_string().value_unsafe(); }
  bool boolean() const { return e_.get_bool().value_unsafe(); }
  double number() const {
    switch (e_.type()) {
      case simdjson::dom::element_type::INT64: return static_cast<double>(e_.get_int64().value_unsafe());
      case simdjson::dom::element_type::UINT64: return static_cast<double>(e_.get_uint64().value_unsafe());
      default: return e_.get_double().value_unsafe();
    }
  }
  std::optional<uint64_t> u64() const { return as_u64(e_); }
  std::optional<uint64_t> unsigned_value() const { return as_u64(e_); }
  std::optional<int32_t> low_32_bits() const {
    if (e_.type() == simdjson::dom::element_type::INT64)
      return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(e_.get_int64().value_unsafe())));
    return std::nullopt;  // beyond 64 signed bits, or no integer
  }
  size_t size() const {
    const simdjson::dom::array array = e_.get_array().value_unsafe();
    return array.size();
  }
  std::optional<ElementView> member(std::string_view key) const {
    auto m = qd::simd::member(e_, key);
    if (!m) return std::nullopt;
    return ElementView(*m);
  }
  template <class F>
  void each(F&& f) const {
    const simdjson::dom::array array = e_.get_array().value_unsafe();
    for (Element e : array) f(ElementView(e));
  }
  template <class F>
  void each_member(F&& f) const {
    const simdjson::dom::object object = e_.get_object().value_unsafe();
    for (auto field : object) f(field.key, ElementView(field.value));
  }
  Json json() const { return to_json(e_); }

 private:
  Element e_;
};

// A member of `v` that is a text, through either view; none for a missing member, another type, or a
// `v` that is no object.
template <class View>
std::optional<std::string_view> view_text(const View& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  auto m = v.member(key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->str();
}

}  // namespace qd::simd
