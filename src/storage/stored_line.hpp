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
// RunEvent line, a damaged one) is parsed whole. A reader that must refuse a damaged line parses it
// whole (`parse_stored_line`, or `parse_stored_value` for one that keeps the value) and finds the
// parsed line's members by the key names below. A change of the line's form is made here.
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
// The members of a line, for readers of a parsed line's value: the flag of a bus line, its event, its
// number (a RunEvent line's too) and its time stamp.
inline constexpr std::string_view kStoredBusKey = "_bus";
inline constexpr std::string_view kStoredEventKey = "event";
inline constexpr std::string_view kStoredSeqKey = "seq";
inline constexpr std::string_view kStoredTsKey = "ts";

// A number as the stored lines write it: plain digits.
void append_decimal(std::string& out, uint64_t n);
// The bus line up to its number, for a writer that takes the number under a lock: head, E, ,"seq":.
void begin_stored_bus_line(std::string& out, std::string_view event_text);
// What follows the number's place: N ,"ts":T }.
void end_stored_bus_line(std::string& out, uint64_t seq, std::string_view ts);

// The number of a line too long to read whole, from its last bytes: the number after the last `"seq":`
// in `bytes` (digits only, after optional white space). A bus line lists "seq" after "event", and a key
// inside a JSON string would have its quotes escaped, so the last occurrence is the line's own number
// even when the event's data holds a "seq" of its own.
std::optional<uint64_t> scan_last_stored_seq(std::string_view bytes);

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
// A trimmed line parsed the nlohmann way only (`value`, or none when refused), for a reader that keeps
// or changes the value; `record`: as parse_json_record parses it (repeated keys marked).
StoredLine parse_stored_value(std::string_view line, bool record = false);
// parse_stored_line for a reader that reads numbers through a view: text holding the integer "-0" is
// parsed the nlohmann way, since only the value view tells that integer apart (see util/json_simd.hpp).
StoredLine parse_stored_line_for_view(std::string_view line, bool padded);
// Whether a line's bytes hold the bus flag's key at all: a line without them is no bus line written
// plainly (a filter on raw text, before any parse).
bool mentions_stored_bus_key(std::string_view line);
// A parsed line's event: its "event" member when that is an object, whatever "_bus" says; none else.
Json* stored_event(Json& line);
template <class View>
std::optional<View> stored_event(const View& line) {
  auto event = line.member(kStoredEventKey);
  if (!event || !event->is_object()) return std::nullopt;
  return event;
}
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
