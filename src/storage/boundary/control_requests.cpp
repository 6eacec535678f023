#include "storage/boundary/control_requests.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "util/log.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::session";
constexpr std::string_view kElsewhere = "use it in the desktop window, or in the CLI on that computer";

enum class MemberShape { Text, Count, Flag, Texts };

struct Member {
  std::string_view name;
  MemberShape shape;
};

// One control of the chat: its subtype and the members it may carry, each optional.
struct Control {
  std::string_view subtype;
  std::vector<Member> members;
};

// The chat's own controls of both agents: the Claude CLI's turn, model, mode, MCP and checkpoint
// controls, and the Codex app server's turn, thread and goal requests and its local turn settings.
const std::vector<Control> kBrowserControls = {
    {"interrupt", {}},
    {"steer", {{"text", MemberShape::Text}}},
    {"fork", {}},
    {"rollback", {{"num_turns", MemberShape::Count}}},
    {"compact", {}},
    {"goal_get", {}},
    {"goal_set", {{"objective", MemberShape::Text}, {"status", MemberShape::Text}, {"token_budget", MemberShape::Count}}},
    {"goal_clear", {}},
    {"skills_list", {}},
    {"model_list", {}},
    {"mcp_status", {}},
    {"experimental_feature_list", {}},
    {"set_model", {{"model", MemberShape::Text}}},
    {"set_effort", {{"effort", MemberShape::Text}}},
    {"set_permission_mode", {{"mode", MemberShape::Text}}},
    // A configured server switched or restarted, as the MCP panel does; no server is added.
    {"mcp_toggle", {{"serverName", MemberShape::Text}, {"enabled", MemberShape::Flag}}},
    {"mcp_reconnect", {{"serverName", MemberShape::Text}}},
    // The agent's own checkpoints put back; the files are those the agent changed.
    {"rewind_files", {{"user_message_id", MemberShape::Text}, {"dry_run", MemberShape::Flag}, {"files", MemberShape::Texts}}},
};

// Why the requests a browser is most likely to be refused are refused; any other is simply none of
// the chat's controls.
struct Reason {
  std::string_view subtype;
  std::string_view reason;
};
constexpr std::array<Reason, 4> kRefusalReasons = {{
    {"mcp_set_servers", "it can add MCP servers, which start programs"},
    {"apply_flag_settings", "it can add hooks, programs and addresses to the session"},
    {"initialize", "it can add hooks, agents and MCP servers to the session"},
    {"mcp_message", "it talks to an MCP server past the agent's permission flow"},
}};

bool member_has_shape(const Json& value, MemberShape shape) {
  switch (shape) {
    case MemberShape::Text: return value.is_string();
    case MemberShape::Count: return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
    case MemberShape::Flag: return value.is_boolean();
    case MemberShape::Texts:
      return value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_string(); });
  }
  return false;
}

std::string_view shape_words(MemberShape shape) {
  switch (shape) {
    case MemberShape::Text: return "a text";
    case MemberShape::Count: return "a whole number of 0 or more";
    case MemberShape::Flag: return "true or false";
    case MemberShape::Texts: return "a list of texts";
  }
  return "";
}

std::string member_names(const Control& control) {
  if (control.members.empty()) return "no members";
  std::string out;
  for (const auto& m : control.members) out += (out.empty() ? "\"" : ", \"") + std::string(m.name) + "\"";
  return out;
}

Err refused(std::string text) {
  LOG_WARN(kLog, "[session] a browser's control request refused: {}", text);
  return Err{std::move(text)};
}

}  // namespace

Status check_browser_control_request(const Json& request) {
  const Json* subtype = request.is_object() ? json_member(request, "subtype") : nullptr;
  const std::string name = subtype && subtype->is_string() ? subtype->get<std::string>() : std::string();
  auto control = std::find_if(kBrowserControls.begin(), kBrowserControls.end(),
                              [&](const Control& c) { return c.subtype == name; });
  if (control == kBrowserControls.end()) {
    auto known = std::find_if(kRefusalReasons.begin(), kRefusalReasons.end(),
                              [&](const Reason& r) { return r.subtype == name; });
    std::string_view reason = known != kRefusalReasons.end() ? known->reason : "a browser sends the chat's own controls";
    const std::string shown = subtype && !subtype->is_string() ? dump_compact(*subtype) : "\"" + name + "\"";
    return refused(fmt::format("{} is not a control request a browser may send ({}); {}", shown, reason, kElsewhere));
  }
  for (const auto& [key, value] : request.items()) {
    if (key == "subtype") continue;
    auto member = std::find_if(control->members.begin(), control->members.end(),
                               [&](const Member& m) { return m.name == key; });
    if (member == control->members.end())
      return refused(fmt::format("\"{}\" is not a member of \"{}\" a browser may send (it takes {}); {}", key, name,
                                 member_names(*control), kElsewhere));
    if (!member_has_shape(value, member->shape))
      return refused(fmt::format("\"{}\" of \"{}\" must be {}", key, name, shape_words(member->shape)));
  }
  return {};
}

}  // namespace qd
