#include "agent/session/bus_event_validation.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace qd {
namespace {

TEST(BusEventValidation, EmptyToolCallIdsAreRefused) {
  struct Case {
    BusEvent event;
    std::optional<std::string> message;
  } cases[] = {
      {bus::ToolStart{.run_id = "r", .tool_use_id = ""}, "empty tool_use_id in Discriminant(3)"},
      {bus::ToolEnd{.run_id = "r", .tool_use_id = ""}, "empty tool_use_id in Discriminant(4)"},
      {bus::ToolInputDelta{.run_id = "r", .tool_use_id = ""}, "empty tool_use_id in Discriminant(11)"},
      {bus::ToolProgress{.run_id = "r", .tool_use_id = ""}, "empty tool_use_id in Discriminant(20)"},
      {bus::ToolOutputDelta{.run_id = "r", .tool_use_id = ""}, "empty tool_use_id in Discriminant(21)"},
      {bus::ToolUseSummary{.run_id = "r", .tool_use_id = ""}, "empty tool_use_id in Discriminant(27)"},
      {bus::ToolStart{.run_id = "r", .tool_use_id = "t1", .tool_name = ""}, std::nullopt},
      {bus::ToolEnd{.run_id = "r", .tool_use_id = "t1"}, std::nullopt},
      {bus::PermissionPrompt{.run_id = "r", .request_id = "q", .tool_name = "Bash", .tool_use_id = ""}, std::nullopt},
      {bus::PermissionDenied{.run_id = "r", .tool_name = "Bash", .tool_use_id = ""}, std::nullopt},
      {bus::MessageDelta{.run_id = "r", .text = ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto warning = validate_bus_event(c.event);
    ASSERT_EQ(warning.has_value(), c.message.has_value()) << bus_event_type(c.event);
    if (!warning) continue;
    EXPECT_EQ(warning->message, *c.message);
    EXPECT_EQ(warning->category + "." + warning->field + ": " + warning->message,
              "tool.tool_use_id: " + *c.message);
  }
}

TEST(BusEventValidation, SofterAnomaliesPassWithALogLine) {
  test::LogCapture logs;
  EXPECT_FALSE(validate_bus_event(bus::SessionInit{.run_id = "r"}));
  EXPECT_FALSE(validate_bus_event(bus::RunState{.run_id = "r", .state = ""}));
  EXPECT_TRUE(logs.contains("[validate] SessionInit with no model — passing through"));
  EXPECT_TRUE(logs.contains("[validate] RunState with empty state — passing through"));
}

}  // namespace
}  // namespace qd
