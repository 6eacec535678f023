/*
 * Holds the text form of bus events to a golden file, in both directions. Events built in code are
 * rendered and compared with the golden lines by position, then the sorted lines are parsed and
 * must render back to the declared-order lines. A last table feeds malformed events to the parser
 * and checks the reason it gives.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <sstream>

#include "storage/bus_event.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

// Each event with every member set, and again with nothing optional, where the presence rules differ.
std::vector<BusEvent> catalogue() {
  // The order of the included cases must follow the golden file, since the two are paired by
  // position.
  return {
#include "bus_event_cases.inc"
  };
}

// The golden file holds, per event, its declared-order line ("D ") and its sorted-key line ("S ").
std::vector<std::pair<std::string, std::string>> golden() {
  std::istringstream in(test::read_text(test::fixture("runs/bus_events.golden")));
  std::vector<std::pair<std::string, std::string>> out;
  // Lines are taken in pairs and lose their two-character prefix, so a stray line would shift
  // every later pair. An unpaired last line is dropped.
  std::string d, s;
  while (std::getline(in, d) && std::getline(in, s)) out.emplace_back(d.substr(2), s.substr(2));
  return out;
}

TEST(BusEventRendering, EveryVariantInBothRenderings) {
  auto events = catalogue();
  auto expected = golden();
  // Has to stop the test here, because the loop indexes both lists with the same i.
  ASSERT_EQ(events.size(), expected.size());
  std::set<size_t> kinds;
  for (size_t i = 0; i < events.size(); ++i) {
    // The index tells which alternative the variant holds; several cases of one kind count once in
    // the set.
    kinds.insert(events[i].index());
    EXPECT_EQ(bus_event_to_json(events[i]), expected[i].first) << i;
    EXPECT_EQ(dump_compact(bus_event_to_value(events[i])), expected[i].second) << i;
    // The table of type names is looked up by variant index, so its order must follow the order of
    // the alternatives.
    EXPECT_EQ(bus_event_type(events[i]), bus_event_types()[events[i].index()]);
    EXPECT_EQ(bus_event_run_id(events[i]), "r");
  }
  EXPECT_EQ(kinds.size(), 40u) << "every variant has a golden line";
}

TEST(BusEventReading, SortedLinesReadBackToTheSameEvent) {
  // Input comes in sorted order and output must be in declared order, so the parser may not depend
  // on member order.
  for (const auto& [declared, sorted] : golden()) {
    auto ev = parse_bus_event(sorted);
    ASSERT_TRUE(ev) << ev.error() << "\n" << sorted;
    EXPECT_EQ(bus_event_to_json(*ev), declared);
  }
  // Members added by readers of the log are ignored; null reads as absent for optional members.
  auto ev = parse_bus_event(
      R"({"_seq":4,"ts":"t","type":"message_delta","run_id":"r","text":"x","parent_tool_use_id":null})");
  ASSERT_TRUE(ev) << ev.error();
  EXPECT_EQ(bus_event_to_json(*ev), R"({"type":"message_delta","run_id":"r","text":"x"})");
}

TEST(BusEventReading, RefusesMalformedEvents) {
  // Each row breaks one rule. The numeric rows sit just outside the range: 2147483648 is one more
  // than a signed 32-bit integer holds, 4294967296 one more than an unsigned one. A null text is
  // refused because text is required, unlike the null parent_tool_use_id accepted above.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"message_deltas","run_id":"r","text":"x"})", "unknown type `message_deltas`"},
      {R"({"run_id":"r","text":"x"})", "missing field `type`"},
      {R"({"type":"message_delta","text":"x"})", "missing field `run_id`"},
      {R"({"type":"message_delta","run_id":"r"})", "missing field `text`"},
      {R"({"type":"message_delta","run_id":"r","text":null})", "for key `text`"},
      {R"({"type":"tool_start","run_id":"r","tool_use_id":"t","tool_name":"n"})", "missing field `input`"},
      {R"({"type":"tool_end","run_id":"r","tool_use_id":"t","tool_name":"n","output":1,"status":"s","duration_ms":-1})",
       "for key `duration_ms`"},
      {R"({"type":"run_state","run_id":"r","state":"idle","exit_code":2147483648,"error":null})",
       "for key `exit_code`"},
      {R"({"type":"ralph_iteration","run_id":"r","iteration":1.5,"max_iterations":2})", "for key `iteration`"},
      {R"({"type":"ralph_iteration","run_id":"r","iteration":1,"max_iterations":4294967296})",
       "for key `max_iterations`"},
      {R"({"type":"ralph_complete","run_id":"r","reason":"done","iteration":1})", "unknown variant `done`"},
      {R"({"type":"user_message","run_id":"r","text":"x","attachments":[{"name":"a","size":1}]})",
       "missing field `mime_type`"},
      {R"({"type":"session_init","run_id":"r","tools":"Bash","cwd":"/"})", "for key `tools`"},
      {R"({"type":"message_delta","run_id":"r","text":"x","text":"y"})", "duplicate field"},
      {R"(["message_delta"])", "expected an object"},
  };
  for (const auto& [text, error] : cases) {
    auto ev = parse_bus_event(text);
    ASSERT_FALSE(ev) << text;
    // Looks for the expected words anywhere in the message, so the parser may add further detail
    // around them.
    EXPECT_NE(ev.error().find(error), std::string::npos) << text << " -> " << ev.error();
  }
}

}  // namespace
}  // namespace qd
