#include "util/json_simd.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <span>
#include <vector>

#include "util/float_text.hpp"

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
  auto by_key = [](const Field& a, const Field& b) { return a.key < b.key; };
  // Objects are small and nearly sorted (a stored event plus a member or two): an insertion sort,
  // stable and without a buffer, serves them best.
  if (fields.size() <= 32) {
    for (size_t i = 1; i < fields.size(); ++i) {
      Field moving = fields[i];
      size_t j = i;
      for (; j > 0 && by_key(moving, fields[j - 1]); --j) fields[j] = fields[j - 1];
      fields[j] = moving;
    }
  } else {
    std::stable_sort(fields.begin(), fields.end(), by_key);
  }
  size_t out = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i + 1 < fields.size() && fields[i + 1].key == fields[i].key) continue;
    fields[out++] = fields[i];
  }
  fields.resize(out);
}

void write_object(std::string& out, Element v, std::span<const ExtraMember> extra, size_t depth);

void write(std::string& out, Element v, size_t depth) {
  switch (v.type()) {
    case element_type::NULL_VALUE: out += "null"; return;
    case element_type::BOOL: out += v.get_bool().value_unsafe() ? "true" : "false"; return;
    case element_type::INT64: append_integer(out, v.get_int64().value_unsafe()); return;
    case element_type::UINT64: append_integer(out, v.get_uint64().value_unsafe()); return;
    case element_type::DOUBLE: append_float(out, v.get_double().value_unsafe()); return;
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

namespace {

// Where a scan below finds no value in the writer's form. Ends travel as plain numbers: an optional
// returned through memory costs a stalled load on every string of a line.
constexpr size_t kNoEnd = std::numeric_limits<size_t>::max();

// The end of a string token at `pos` (its opening quote) in the writer's form, or none. `no_escapes`
// refuses any backslash (keys, whose order is then their bytes' order). `Checked` also refuses the raw
// control bytes JSON forbids, for text no parser has seen.
template <bool Checked>
size_t canonical_string_end(std::string_view text, size_t pos, bool no_escapes) {
  const char* p = text.data() + pos + 1;
  const char* end = text.data() + text.size();
  for (;;) {
    // Plain bytes first, many at a time (simdjson vouched for the UTF-8 and, unless `Checked`, for no
    // raw controls).
    bool special_found = false;
#if defined(__SSE2__)
    while (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
      // Bytes up to 0x1f: those the unsigned minimum with 0x1f leaves unchanged.
      if constexpr (Checked) hits = _mm_or_si128(hits, _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v));
      const int special = _mm_movemask_epi8(hits);
      if (special) {
        p += __builtin_ctz(static_cast<unsigned>(special));
        special_found = true;
        break;
      }
      p += 16;
    }
#endif
    while (!special_found && end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      constexpr uint64_t ones = 0x0101010101010101ULL;
      constexpr uint64_t highs = 0x8080808080808080ULL;
      auto has_zero = [](uint64_t x) { return (x - ones) & ~x & highs; };
      uint64_t hits = has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'));
      if constexpr (Checked) hits |= (w - ones * 0x20) & ~w & highs;  // a byte below 0x20
      if (hits) break;
      p += 8;
    }
    if (p >= end) return kNoEnd;
    char c = *p;
    if (c == '"') return static_cast<size_t>(p - text.data()) + 1;
    if (c != '\\') {
      if (Checked && static_cast<unsigned char>(c) < 0x20) return kNoEnd;
      ++p;
      continue;
    }
    if (no_escapes || end - p < 2) return kNoEnd;
    char e = p[1];
    if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
      p += 2;
      continue;
    }
    // \u00xx, lower-case, only for the controls without a short escape.
    if (e != 'u' || end - p < 6 || p[2] != '0' || p[3] != '0') return kNoEnd;
    auto hex = [](char h) { return (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : -1; };
    int hi = hex(p[4]), lo = hex(p[5]);
    if (hi < 0 || lo < 0) return kNoEnd;
    int code = hi * 16 + lo;
    if (code >= 0x20 || code == '\b' || code == '\f' || code == '\n' || code == '\r' || code == '\t') return kNoEnd;
    p += 6;
  }
}

bool is_ascii(const char* p, size_t n) {
  const char* end = p + n;
#if defined(__SSE2__)
  __m128i high = _mm_setzero_si128();
  for (; end - p >= 16; p += 16) high = _mm_or_si128(high, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  if (_mm_movemask_epi8(high)) return false;
#endif
  unsigned char high_bits = 0;
  for (; p < end; ++p) high_bits |= static_cast<unsigned char>(*p);
  return high_bits < 0x80;
}

// Whether `token` is a JSON integer that simdjson keeps as a 64-bit integer: an optional minus, then
// 0 or digits without a leading zero, within int64 below zero and uint64 above.
bool is_plain_integer(std::string_view token) {
  const bool negative = !token.empty() && token.front() == '-';
  std::string_view digits = token.substr(negative ? 1 : 0);
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  const char* end = token.data() + token.size();
  if (negative) {
    int64_t n = 0;
    auto res = std::from_chars(token.data(), end, n);
    return res.ec == std::errc{} && res.ptr == end;
  }
  uint64_t n = 0;
  auto res = std::from_chars(token.data(), end, n);
  return res.ec == std::errc{} && res.ptr == end;
}

template <bool Checked>
size_t canonical_number_end(std::string_view text, size_t pos) {
  size_t i = pos;
  bool is_float = false;
  while (i < text.size()) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      ++i;
    } else if (c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
      is_float |= c == '.' || c == 'e' || c == 'E';
      ++i;
    } else {
      break;
    }
  }
  std::string_view token = text.substr(pos, i - pos);
  if (!is_float) {
    // Integers within range are written as read, but for "-0", which reads as 0.
    if (token == "-0") return kNoEnd;
    if (Checked && !is_plain_integer(token)) return kNoEnd;
    return i;
  }
  double d = 0;
  auto res = std::from_chars(token.data(), token.data() + token.size(), d);
  if (res.ec != std::errc{} || res.ptr != token.data() + token.size()) return kNoEnd;
  if (format_float(d) != token) return kNoEnd;
  return i;
}

template <bool Checked>
size_t canonical_end(std::string_view text, size_t pos, size_t depth, size_t max_depth,
                                     std::vector<std::pair<std::string_view, size_t>>* top_keys) {
  if (pos >= text.size() || depth > max_depth) return kNoEnd;
  switch (text[pos]) {
    case '"': return canonical_string_end<Checked>(text, pos, false);
    case 't': return text.substr(pos, 4) == "true" ? pos + 4 : kNoEnd;
    case 'f': return text.substr(pos, 5) == "false" ? pos + 5 : kNoEnd;
    case 'n': return text.substr(pos, 4) == "null" ? pos + 4 : kNoEnd;
    case '[': {
      size_t i = pos + 1;
      if (i < text.size() && text[i] == ']') return i + 1;
      for (;;) {
        auto end = canonical_end<Checked>(text, i, depth + 1, max_depth, nullptr);
        if (end >= text.size()) return kNoEnd;
        if (text[end] == ']') return end + 1;
        if (text[end] != ',') return kNoEnd;
        i = end + 1;
      }
    }
    case '{': {
      size_t i = pos + 1;
      if (i < text.size() && text[i] == '}') return i + 1;
      std::string_view previous;
      bool first = true;
      for (;;) {
        if (i >= text.size() || text[i] != '"') return kNoEnd;
        auto key_end = canonical_string_end<Checked>(text, i, true);
        if (key_end >= text.size() || text[key_end] != ':') return kNoEnd;
        std::string_view key = text.substr(i + 1, key_end - i - 2);
        if (!first && !(previous < key)) return kNoEnd;
        if (top_keys) top_keys->emplace_back(key, i);
        previous = key;
        first = false;
        auto end = canonical_end<Checked>(text, key_end + 1, depth + 1, max_depth, nullptr);
        if (end >= text.size()) return kNoEnd;
        if (text[end] == '}') return end + 1;
        if (text[end] != ',') return kNoEnd;
        i = end + 1;
      }
    }
    default: return canonical_number_end<Checked>(text, pos);
  }
}

}  // namespace

std::optional<size_t> canonical_value_end(std::string_view text, size_t pos,
                                          std::vector<std::pair<std::string_view, size_t>>* top_keys) {
  const size_t end = canonical_end<false>(text, pos, 1, kMaxJsonDepth, top_keys);
  if (end == kNoEnd) return std::nullopt;
  return end;
}

std::optional<size_t> checked_canonical_value_end(std::string_view text, size_t pos, size_t max_depth,
                                                  std::vector<std::pair<std::string_view, size_t>>* top_keys) {
  const size_t end = canonical_end<true>(text, pos, 1, max_depth, top_keys);
  if (end == kNoEnd) return std::nullopt;
  // Outside strings the scan let through ASCII only; within them, any byte but a quote, a backslash or
  // a control. Most stored text is ASCII throughout, which needs no further look.
  const char* p = text.data() + pos;
  const size_t n = end - pos;
  if (!is_ascii(p, n) && !simdjson::validate_utf8(p, n)) return std::nullopt;
  return end;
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
