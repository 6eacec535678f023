#pragma once
// The stored event line of a run's `events.jsonl`, written and read in one place. The writer appends
// bus lines in one frame, its members in sorted order:
//
//   {"_bus":true,"event":E,"seq":N,"ts":T}      (lines of older versions lack ,"ts":T)
//
// with E the event's compact text with sorted keys, N in plain digits and T a JSON string; the older
// RunEvent lines ({id, task_id, seq, type, payload, timestamp}) share the log and its numbering.
// Every reader of a line asks `read_stored_line` for its parts: a line in the writer's frame is read
// from its bytes without a parser (the fast path), anything else (a line of another writer, a
// RunEvent line, a damaged one) is parsed whole. A change of the line's form is made here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/json_simd.hpp"

namespace qd {

// What every bus line starts with.
inline constexpr std::string_view kStoredBusHead = R"({"_bus":true,"event":)";

// A number as the stored lines write it: plain digits.
void append_decimal(std::string& out, uint64_t n);
// The bus line up to its number, for a writer that takes the number under a lock: head, E, ,"seq":.
void begin_stored_bus_line(std::string& out, std::string_view event_text);
// What follows the number's place: N ,"ts":T }.
void end_stored_bus_line(std::string& out, uint64_t seq, std::string_view ts);

// A line's parts. A framed line (`framed`) is a bus line read from its bytes: `event`, `seq_digits`
// and `ts` view the line, nothing is proven about E beyond its place. A parsed line (`parsed` or, for
// text simdjson leaves to nlohmann, `value`) holds the line's value and the parts read from it; its
// `event` and `ts` are empty (read them from the value).
struct StoredLine {
  bool bus = false;             // an object whose "_bus" is true
  std::optional<uint64_t> seq;  // its "seq" when a non-negative integer (bus and RunEvent lines)
  bool framed = false;
  std::string_view event;              // E's text (framed)
  std::string_view seq_digits;         // N's text (framed)
  std::optional<std::string_view> ts;  // T's text, quotes included (framed, when present)
  std::optional<simd::Element> parsed;
  std::optional<Json> value;
  // Whether the parser refused the line (damaged, empty, or nested too deep).
  bool unreadable() const { return !framed && !parsed && !value; }
};

// The writer's frame of a trimmed line, read from its end without a parser; none when the line is not
// in it (then the parser reads it). T, when present, must be a string.
std::optional<StoredLine> read_stored_bus_frame(std::string_view line);

// A trimmed line parsed whole, frame or not (simdjson, and nlohmann for what simdjson leaves to it): for
// a reader that must refuse a damaged line whatever its frame. `line` must be followed by
// simdjson::SIMDJSON_PADDING readable bytes when `padded`; otherwise the parser copies it.
StoredLine parse_stored_line(std::string_view line, bool padded);
// parse_stored_line with the line's "ts" and "event" members found in the same walk over its members,
// for a reader of every event of a log (the history build). Both stay none for a line nlohmann read
// (read them from its value) and for a line without them.
struct StoredEnvelope {
  std::optional<simd::Element> ts;
  std::optional<simd::Element> event;
};
StoredLine parse_stored_line(std::string_view line, bool padded, StoredEnvelope& envelope);
// Calls `f` with a view of a parsed line's value (simd::ElementView or simd::ValueView, which answer
// alike); false, without a call, for a framed or unreadable line.
template <class F>
bool visit_parsed_line(const StoredLine& line, F&& f) {
  if (line.parsed) {
    f(simd::ElementView(*line.parsed));
    return true;
  }
  if (line.value) {
    f(simd::ValueView(*line.value));
    return true;
  }
  return false;
}
// The frame when the line is in it, else parse_stored_line.
StoredLine read_stored_line(std::string_view line, bool padded);

// A framed line proven JSON in the writer's exact form (E as append_canonical writes it, nested at most
// `max_depth` deep, T likewise), with the start of each of E's top-level members (its key and the
// offset of the key's quote within E): the form a catch-up page copies without a parse. None for any
// other line.
struct CheckedBusLine {
  StoredLine line;
  std::vector<std::pair<std::string_view, size_t>> keys;
};
bool check_stored_bus_line(std::string_view text, size_t max_depth, CheckedBusLine& out);

}  // namespace qd
