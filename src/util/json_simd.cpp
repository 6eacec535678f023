#include "util/json_simd.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <span>
#include <vector>

namespace qd::simd {

namespace {

static_assert(simdjson::DEFAULT_MAX_DEPTH == kMaxJsonDepth, "simdjson must refuse what parse_json refuses");

using simdjson::dom::element_type;

struct Field {
  std::string_view key;
  Element value;
  const std::string_view* text = nullptr;  // a member given as finished text instead of an element
};

// Member lists of the objects being written, one per nesting level; a deque keeps the lists of outer
// levels in place while inner ones are added.
std::vector<Field>& fields_at(size_t depth) {
  thread_local std::deque<std::vector<Field>> levels;
  while (levels.size() <= depth) levels.emplace_back();
  auto& fields = levels[depth];
  fields.clear();
  return fields;
}

// Sorts members by key bytes (as a std::map keeps them) and keeps the last of each repeated key.
void sort_members(std::vector<Field>& fields) {
  bool sorted = true;
  for (size_t i = 1; i < fields.size() && sorted; ++i) sorted = fields[i - 1].key < fields[i].key;
  if (sorted) return;
  std::stable_sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.key < b.key; });
  size_t out = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i + 1 < fields.size() && fields[i + 1].key == fields[i].key) continue;
    fields[out++] = fields[i];
  }
  fields.resize(out);
}

template <class Int>
void append_integer(std::string& out, Int n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

void write_object(std::string& out, Element v, std::span<const ExtraMember> extra, size_t depth);

void write(std::string& out, Element v, size_t depth) {
  switch (v.type()) {
    case element_type::NULL_VALUE: out += "null"; return;
    case element_type::BOOL: out += v.get_bool().value_unsafe() ? "true" : "false"; return;
    case element_type::INT64: append_integer(out, v.get_int64().value_unsafe()); return;
    case element_type::UINT64: append_integer(out, v.get_uint64().value_unsafe()); return;
    case element_type::DOUBLE: out += format_float(v.get_double().value_unsafe()); return;
    case element_type::STRING: append_valid_json_string(out, v.get_string().value_unsafe()); return;
    case element_type::ARRAY: {
      out += '[';
      bool first = true;
      const simdjson::dom::array array = v.get_array().value_unsafe();
      for (Element e : array) {
        if (!first) out += ',';
        first = false;
        write(out, e, depth + 1);
      }
      out += ']';
      return;
    }
    case element_type::OBJECT: write_object(out, v, {}, depth); return;
  }
}

void write_object(std::string& out, Element v, std::span<const ExtraMember> extra, size_t depth) {
  auto& fields = fields_at(depth);
  const simdjson::dom::object object = v.get_object().value_unsafe();
  for (auto field : object) fields.push_back({field.key, field.value});
  // Added last, so that they are the ones kept where a key repeats.
  for (const auto& e : extra) fields.push_back({e.key, Element(), &e.text});
  sort_members(fields);
  out += '{';
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    append_valid_json_string(out, fields[i].key);
    out += ':';
    if (fields[i].text) out += *fields[i].text;
    else write(out, fields[i].value, depth + 1);
  }
  out += '}';
}

Json convert(Element v, bool mark_duplicates) {
  switch (v.type()) {
    case element_type::NULL_VALUE: return Json(nullptr);
    case element_type::BOOL: return Json(v.get_bool().value_unsafe());
    case element_type::INT64: {
      int64_t n = v.get_int64().value_unsafe();
      // nlohmann reads every integer written without a sign as unsigned.
      if (n >= 0) return Json(static_cast<uint64_t>(n));
      return Json(n);
    }
    case element_type::UINT64: return Json(v.get_uint64().value_unsafe());
    case element_type::DOUBLE: return Json(v.get_double().value_unsafe());
    case element_type::STRING: return Json(std::string(v.get_string().value_unsafe()));
    case element_type::ARRAY: {
      Json out = Json::array();
      auto& list = out.get_ref<Json::array_t&>();
      const simdjson::dom::array array = v.get_array().value_unsafe();
      list.reserve(array.size());
      for (Element e : array) list.push_back(convert(e, mark_duplicates));
      return out;
    }
    case element_type::OBJECT: {
      Json out = Json::object();
      auto& map = out.get_ref<Json::object_t&>();
      bool repeated = false;
      const simdjson::dom::object object = v.get_object().value_unsafe();
      for (auto field : object) {
        auto [it, inserted] = map.insert_or_assign(std::string(field.key), convert(field.value, mark_duplicates));
        repeated |= !inserted;
      }
      if (repeated && mark_duplicates) mark_duplicate_keys(out);
      return out;
    }
  }
  return Json(nullptr);
}

}  // namespace

simdjson::dom::parser& thread_parser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

simdjson::dom::parser make_parser(size_t max_depth) {
  simdjson::dom::parser parser;
  // Without buffers yet the depth would be forgotten; a failed allocation is retried by the first parse.
  if (parser.allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, max_depth) != simdjson::SUCCESS) return parser;
  return parser;
}

namespace {

// A parser keeps the buffers of the largest text it ever read; after an exceptional one, ordinary
// texts get ordinary buffers again.
constexpr size_t kKeptCapacity = size_t{4} << 20;

void shrink_if_oversized(simdjson::dom::parser& parser, size_t next_len) {
  if (parser.capacity() <= kKeptCapacity || next_len > kKeptCapacity) return;
  const size_t depth = parser.max_depth();
  parser = simdjson::dom::parser();
  // On failure the next parse allocates (or fails, and the reader falls back to nlohmann).
  if (parser.allocate(next_len, depth) != simdjson::SUCCESS) return;
}

}  // namespace

std::optional<Element> parse_padded(simdjson::dom::parser& parser, std::string_view text) {
  shrink_if_oversized(parser, text.size());
  Element doc;
  if (parser.parse(text.data(), text.size(), false).get(doc) != simdjson::SUCCESS) return std::nullopt;
  return doc;
}

std::optional<Element> parse_unpadded(simdjson::dom::parser& parser, std::string_view text) {
  shrink_if_oversized(parser, text.size());
  Element doc;
  if (parser.parse(text.data(), text.size(), true).get(doc) != simdjson::SUCCESS) return std::nullopt;
  return doc;
}

bool has_negative_zero(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* minus = static_cast<const char*>(std::memchr(p, '-', static_cast<size_t>(end - p)));
    if (!minus || end - minus < 2) return false;
    if (minus[1] == '0') {
      if (end - minus == 2) return true;
      char next = minus[2];
      if (!(next >= '0' && next <= '9') && next != '.' && next != 'e' && next != 'E') return true;
    }
    p = minus + 1;
  }
  return false;
}

std::optional<Element> member(Element object, std::string_view key) {
  simdjson::dom::object obj;
  if (object.get_object().get(obj) != simdjson::SUCCESS) return std::nullopt;
  std::optional<Element> found;
  for (auto field : obj)
    if (field.key == key) found = field.value;
  return found;
}

std::optional<uint64_t> as_u64(Element v) {
  switch (v.type()) {
    case element_type::UINT64: return v.get_uint64().value_unsafe();
    case element_type::INT64: {
      int64_t n = v.get_int64().value_unsafe();
      if (n < 0) return std::nullopt;
      return static_cast<uint64_t>(n);
    }
    default: return std::nullopt;
  }
}

Json to_json(Element v, bool mark_duplicates) { return convert(v, mark_duplicates); }

void append_canonical(std::string& out, Element v) { write(out, v, 0); }

void append_canonical_object(std::string& out, Element object, std::span<const ExtraMember> extra) {
  write_object(out, object, extra, 0);
}

Result<Json> parse_json(std::string_view text) {
  auto doc = parse_unpadded(thread_parser(), text);
  if (!doc || has_negative_zero(text)) return qd::parse_json(text);
  return convert(*doc, false);
}

Result<Json> parse_json_record(std::string_view text) {
  auto doc = parse_unpadded(thread_parser(), text);
  if (!doc || has_negative_zero(text)) return qd::parse_json_record(text);
  return convert(*doc, true);
}

}  // namespace qd::simd
