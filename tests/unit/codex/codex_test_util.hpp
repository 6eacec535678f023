#pragma once
// Helpers of the Codex driver tests: a driver fed with JSON messages at a clock the test moves, and
// the events it produced as sorted JSON values.
#include <chrono>
#include <string>
#include <vector>

#include "agent/codex/codex_appserver.hpp"
#include "storage/bus_event.hpp"
#include "util/json.hpp"

namespace qd::test {

inline Json J(std::string_view text) { return Json::parse(text); }

inline std::vector<Json> event_values(const std::vector<BusEvent>& events) {
  std::vector<Json> out;
  for (const auto& ev : events) out.push_back(bus_event_to_value(ev));
  return out;
}

inline std::vector<std::string> event_types(const std::vector<BusEvent>& events) {
  std::vector<std::string> out;
  for (const auto& ev : events) out.emplace_back(bus_event_type(ev));
  return out;
}

// A session whose handshake is done on thread "main", at a clock that starts at zero.
struct CodexDriver {
  CodexAppServerState state;
  CodexInstant now{};

  CodexDriver() { state.thread_id = "main"; }

  CodexEffects line(std::string_view text) {
    CodexEffects fx;
    handle_codex_line(state, "run1", text, now, fx);
    return fx;
  }
  CodexEffects send(const Json& msg) { return line(dump_compact(msg)); }
  CodexEffects notify(std::string_view method, Json params) {
    return send(Json{{"method", std::string(method)}, {"params", std::move(params)}});
  }
  void advance(std::chrono::milliseconds d) { now += d; }
  CodexEffects tick() {
    CodexEffects fx;
    expire_interactive_requests(state, now, fx);
    return fx;
  }
};

}  // namespace qd::test
