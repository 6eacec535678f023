/*
 * Builds stored bus lines as text and reads stored lines back, by the cheapest route that works.
 * The writer puts an event between a fixed head and the `seq` and `ts` members, and the frame
 * reader cuts that exact layout apart from the end without parsing the event. Lines it rejects go
 * to simdjson, and those simdjson refuses go to nlohmann, so a result may carry a frame, `parsed`
 * or `value`.
 */
#include "storage/stored_line.hpp"

#include <array>
#include <charconv>

#include "util/text.hpp"

namespace qd {

namespace {

// Both the writer and the frame reader use these exact bytes. A line spaced differently is still
// read, but through a full parse.
constexpr std::string_view kSeqKey = R"(,"seq":)";
constexpr std::string_view kTsKey = R"(,"ts":)";

}  // namespace

void append_decimal(std::string& out, uint64_t n) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

// Stops right after `,"seq":`, so `end_stored_bus_line` must follow on the same string. The event
// text is copied unchecked and must already be a JSON object.
void begin_stored_bus_line(std::string& out, std::string_view event_text) {
  out += kStoredBusHead;
  out += event_text;
  out += kSeqKey;
}

void end_stored_bus_line(std::string& out, uint64_t seq, std::string_view ts) {
  append_decimal(out, seq);
  out += kTsKey;
  append_json_string(out, ts);
  out += '}';
}

// Searches backwards as plain text, so the bytes may begin or end in the middle of a line. A key
// with no digit after it, as in `"seq":null`, is passed over for an earlier one; a number beyond
// 64 bits ends the search with nothing.
std::optional<uint64_t> scan_last_stored_seq(std::string_view bytes) {
  constexpr std::string_view key = R"("seq":)";
  static_assert(key.substr(1, key.size() - 3) == kStoredSeqKey);
  size_t at = bytes.rfind(key);
  while (at != std::string_view::npos) {
    size_t i = at + key.size();
    while (i < bytes.size() && is_ascii_space(bytes[i])) ++i;
    size_t digits = i;
    while (digits < bytes.size() && bytes[digits] >= '0' && bytes[digits] <= '9') ++digits;
    if (digits > i) {
      uint64_t value = 0;
      auto res = std::from_chars(bytes.data() + i, bytes.data() + digits, value);
      if (res.ec != std::errc{}) return std::nullopt;
      return value;
    }
    // At 0, `at - 1` would wrap round and restart the search from the end, forever.
    if (at == 0) break;
    at = bytes.rfind(key, at - 1);
  }
  return std::nullopt;
}

// Only the event's first character is tested here; `check_stored_bus_line` examines the rest.
std::optional<StoredLine> read_stored_bus_frame(std::string_view line) {
  constexpr std::string_view head = kStoredBusHead;
  if (!line.starts_with(head) || line.size() < head.size() + 10 || line[head.size()] != '{' || line.back() != '}')
    return std::nullopt;
  StoredLine out;
  size_t digits_end = line.size() - 1;
  if (line[digits_end - 1] == '"') {
    // The string's opening quote: the first quote before its closing one that no backslash escapes.
    size_t open = digits_end - 1;
    for (;;) {
      open = line.rfind('"', open - 1);
      if (open == std::string_view::npos || open == 0) return std::nullopt;
      // An odd run of backslashes escapes the quote, an even run only escapes itself: `\"` is
      // passed over, `\\"` is accepted.
      size_t slashes = 0;
      while (line[open - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) break;
    }
    if (open < head.size() + kTsKey.size() || line.substr(open - kTsKey.size(), kTsKey.size()) != kTsKey)
      return std::nullopt;
    // The quotes stay in, so `ts` is still a complete JSON string.
    out.ts = line.substr(open, digits_end - open);
    digits_end = open - kTsKey.size();
  }
  size_t digits = digits_end;
  while (digits > head.size() && line[digits - 1] >= '0' && line[digits - 1] <= '9') --digits;
  // The number as the writer writes it: digits, no leading zero, within 64 bits.
  if (digits == digits_end || digits < head.size() + kSeqKey.size() ||
      line.substr(digits - kSeqKey.size(), kSeqKey.size()) != kSeqKey || (digits_end - digits > 1 && line[digits] == '0'))
    return std::nullopt;
  uint64_t seq = 0;
  auto parsed = std::from_chars(line.data() + digits, line.data() + digits_end, seq);
  if (parsed.ec != std::errc{} || parsed.ptr != line.data() + digits_end) return std::nullopt;
  out.bus = true;
  out.framed = true;
  out.seq = seq;
  out.seq_digits = line.substr(digits, digits_end - digits);
  out.event = line.substr(head.size(), digits - kSeqKey.size() - head.size());
  return out;
}

StoredLine read_stored_line(std::string_view line, bool padded) {
  if (auto frame = read_stored_bus_frame(line)) return std::move(*frame);
  return parse_stored_line(line, padded);
}

// Text that does not parse gives an empty result, while a value that is no object is kept without
// `bus` or `seq`.
StoredLine parse_stored_value(std::string_view line, bool record) {
  StoredLine out;
  auto value = record ? parse_json_record(line) : parse_json(line);
  if (!value) return out;
  out.value = std::move(*value);
  if (!out.value->is_object()) return out;
  const Json* bus = json_member(*out.value, kStoredBusKey);
  out.bus = bus && bus->is_boolean() && bus->get<bool>();
  out.seq = json_as_u64(json_member(*out.value, kStoredSeqKey));
  return out;
}

namespace {

// parse_stored_line's reading. `keys` start with "_bus" and "seq"; every key's member lands in `found`, all
// of them in one walk.
template <size_t N>
StoredLine parse_line_members(std::string_view line, bool padded, const std::array<std::string_view, N>& keys,
                              std::array<std::optional<simd::Element>, N>& found) {
  StoredLine out;
  // simdjson elements point into their parser, so `parsed` and `found` last only until this
  // thread's parser is used again.
  auto& parser = simd::thread_parser();
  if (auto doc = padded ? simd::parse_padded(parser, line) : simd::parse_unpadded(parser, line)) {
    out.parsed = *doc;
    if (doc->type() != simdjson::dom::element_type::OBJECT) return out;
    found = simd::members<N>(*doc, keys);
    const auto& bus = found[0];
    out.bus = bus && bus->type() == simdjson::dom::element_type::BOOL && bus->get_bool().value_unsafe();
    if (found[1]) out.seq = simd::as_u64(*found[1]);
    return out;
  }
  // What simdjson refuses goes the nlohmann road, which decides (the integer "-0" is read there).
  return parse_stored_value(line);
}

}  // namespace

StoredLine parse_stored_line(std::string_view line, bool padded) {
  std::array<std::optional<simd::Element>, 2> found;
  return parse_line_members<2>(line, padded, {kStoredBusKey, kStoredSeqKey}, found);
}

// When nlohmann had to read the line, both envelope members stay empty even if the line has them.
StoredLine parse_stored_line(std::string_view line, bool padded, StoredEnvelope& envelope) {
  std::array<std::optional<simd::Element>, 4> found;
  StoredLine out = parse_line_members<4>(line, padded, {kStoredBusKey, kStoredSeqKey, kStoredTsKey, kStoredEventKey}, found);
  envelope.ts = found[2];
  envelope.event = found[3];
  return out;
}

StoredLine parse_stored_line_for_view(std::string_view line, bool padded) {
  if (simd::has_negative_zero(line)) return parse_stored_value(line);
  return parse_stored_line(line, padded);
}

// A text test only: the quoted word also matches inside the event or as a value.
bool mentions_stored_bus_key(std::string_view line) {
  constexpr std::string_view quoted = R"("_bus")";
  static_assert(quoted.substr(1, quoted.size() - 2) == kStoredBusKey);
  return line.find(quoted) != std::string_view::npos;
}

Json* stored_event(Json& line) {
  if (!line.is_object()) return nullptr;
  auto event = line.find(kStoredEventKey);
  if (event == line.end() || !event->is_object()) return nullptr;
  return &*event;
}

bool check_stored_bus_line(std::string_view text, size_t max_depth, CheckedBusLine& out) {
  auto frame = read_stored_bus_frame(text);
  if (!frame) return false;
  out.keys.clear();
  auto event_end = simd::checked_canonical_value_end(frame->event, 0, max_depth, &out.keys);
  // The event must be one value filling its whole slice: `{"a":1},"b":2` ends at 7 of 13 and is
  // refused.
  if (!event_end || *event_end != frame->event.size()) return false;
  if (frame->ts) {
    auto ts_end = simd::checked_canonical_value_end(*frame->ts, 0, max_depth);
    if (!ts_end || *ts_end != frame->ts->size()) return false;
  }
  out.line = std::move(*frame);
  return true;
}

}  // namespace qd
