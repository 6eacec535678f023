#pragma once
// Helpers of the Claude translation tests: feed stdout lines through one parser state and compare the
// events with expectations written as JSON.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent/claude/claude_protocol.hpp"
#include "storage/bus_event.hpp"
#include "util/json.hpp"

namespace qd::test {

inline const std::string kRunId = "run-1";

// Every event of every line, in emission order, as the stored (sorted-key) value.
inline std::vector<Json> translate_lines(const std::vector<std::string>& lines, ClaudeProtocolState& state) {
  std::vector<Json> out;
  for (const auto& text : lines) {
    auto line = parse_json(text);
    EXPECT_TRUE(line.ok()) << text;
    if (!line) continue;
    for (const auto& ev : parse_claude_event(kRunId, *line, state)) out.push_back(bus_event_to_value(ev));
  }
  return out;
}

// A member whose expected value is this text must be missing from the event.
inline const Json kAbsent = "<absent>";

// True when `actual` has every member named in a non-empty expected object (recursively), lacks the
// members expected as kAbsent, and equals the expectation everywhere else.
inline bool matches(const Json& actual, const Json& expected) {
  if (!expected.is_object() || expected.empty()) return actual == expected;
  if (!actual.is_object()) return false;
  for (const auto& [key, value] : expected.items()) {
    if (value == kAbsent) {
      if (actual.contains(key)) return false;
    } else if (!actual.contains(key) || !matches(actual[key], value)) {
      return false;
    }
  }
  return true;
}

// Checks that `actual` has exactly as many events as `expected` and that each one matches.
inline void expect_events(const std::vector<Json>& actual, std::string_view expected_text, std::string_view label) {
  Json expected = Json::parse(expected_text);
  ASSERT_TRUE(expected.is_array()) << label;
  std::string actual_text;
  for (const auto& a : actual) actual_text += dump_compact(a) + "\n";
  ASSERT_EQ(actual.size(), expected.size()) << label << "\nactual:\n" << actual_text;
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_TRUE(matches(actual[i], expected[i]))
        << label << ": event " << i << "\nexpected: " << dump_compact(expected[i]) << "\nactual:\n" << actual_text;
  }
}

}  // namespace qd::test
