#pragma once
// Translation of the JSON events that the Codex CLI prints in its exec mode ("exec --json", one
// process per message) into bus events, with the same tool names as the app-server mapping.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/bus_event.hpp"
#include "storage/runs.hpp"
#include "util/json.hpp"

namespace qd {

// Per-process state of the stdout reader.
struct CodexExecState {
  uint32_t process_seq = 0;  // the run's number for this process, 0 when none was recorded
  uint32_t turn_count = 0;   // "turn.started" events seen so far
  // The thread's token totals before the next "turn.completed": a resumed thread reports its totals so
  // far, so each turn's usage is the difference. Zero for a new thread; every report moves it on.
  CodexThreadUsage thread_usage{};
};

// The bus events of one exec event; anything not recognised yields none. Never fails.
std::vector<BusEvent> parse_codex_exec_event(CodexExecState& state, std::string_view run_id, const Json& event);
// The same for one output line; a line that is not JSON, or nests too deep, yields none.
std::vector<BusEvent> parse_codex_exec_line(CodexExecState& state, std::string_view run_id, std::string_view line);
// "{server}:{tool}", with "mcp" and "unknown" for what the item lacks.
std::string mcp_tool_name(const Json& item);
// A todo list item as a TodoWrite tool start and end under one id.
std::vector<BusEvent> todo_list_to_todowrite(const CodexExecState& state, std::string_view run_id, const Json& item);
// The innermost message of an error text that may itself be JSON, unwrapped up to three times.
std::string codex_innermost_message(std::string_view text);
// The same, with `with_missing_variable_hint`: what the user reads of a Codex error.
std::string codex_error_message(std::string_view text);
// A Codex error naming a missing environment variable ("Missing environment variable: `NAME`.") gets
// the words that say where the variable was expected and how this program can be given it; any other
// text is returned unchanged. Adds them once.
std::string with_missing_variable_hint(std::string message);

}  // namespace qd
