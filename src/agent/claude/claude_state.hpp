#pragma once
// The Claude parser's memory as a JSON value and back: an import that stops at a transcript's watermark
// keeps it, so that the next sync goes on from there instead of reading the transcript again.
#include <optional>

#include "agent/claude/claude_protocol.hpp"
#include "util/json.hpp"

namespace qd {

Json claude_state_to_json(const ClaudeProtocolState& state);
// None when the value is not one `claude_state_to_json` wrote.
std::optional<ClaudeProtocolState> claude_state_from_json(const Json& value);

}  // namespace qd
