// Turns a recorded agent session (a capture transcript: every line written to the CLI and every line it
// printed, in order) into the bus events the interface receives for it, one JSON object a line, each
// with its `_seq`. The CLI's output goes through the project's own translators; the few events that
// the session actor adds itself are added the way it adds them: a `user_message` for every user turn
// written to the CLI and, for the Codex app server, the run states of its turn signals.
//
//   qd_capture_bus_events claude|codex <transcript.jsonl> [run id]
//
// The interface's tests replay the output into the session store (tools/gen-bus-event-fixtures.sh).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "agent/session/bus_event_validation.hpp"
#include "agent/claude/claude_protocol.hpp"
#include "agent/codex/codex_appserver.hpp"
#include "storage/bus_event.hpp"
#include "util/json.hpp"

namespace {

using namespace qd;

struct Writer {
  uint64_t seq = 0;
  bool ok = true;

  void emit(const BusEvent& ev) {
    if (auto warning = validate_bus_event(ev)) {
      // The actor drops what fails validation; so does the replay, loudly.
      std::cerr << "invalid event dropped: " << warning->message << " in " << bus_event_to_json(ev) << "\n";
      ok = false;
      return;
    }
    Json value = bus_event_to_value(ev);
    value["_seq"] = ++seq;
    std::cout << dump_compact(value) << "\n";
  }
};

std::string user_text_of_claude_line(const Json& line) {
  const Json& content = line["message"]["content"];
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (content.is_array()) {
    for (const auto& block : content)
      if (block.is_object() && block.value("type", "") == "text") text += block.value("text", "");
  }
  return text;
}

std::optional<std::string> user_text_of_codex_line(const Json& line) {
  if (line.value("method", "") != "turn/start") return std::nullopt;
  std::string text;
  for (const auto& input : line["params"]["input"])
    if (input.is_object() && input.value("type", "") == "text") text += input.value("text", "");
  return text;
}

void replay_claude(const std::string& run_id, const std::vector<Json>& transcript, Writer& out) {
  ClaudeProtocolState state;
  for (const auto& entry : transcript) {
    const Json& line = entry["line"];
    if (!line.is_object()) continue;
    const std::string dir = entry.value("dir", "");
    const std::string type = line.value("type", "");
    if (dir == "in") {
      if (type == "user")
        out.emit(bus::UserMessage{.run_id = run_id, .text = user_text_of_claude_line(line), .uuid = json_as_string(line.value("uuid", Json()))});
      continue;
    }
    // Control traffic is the actor's; the translator sees every other line.
    if (dir != "out" || type == "control_request" || type == "control_response") continue;
    for (const auto& ev : parse_claude_event(run_id, line, state)) out.emit(ev);
  }
}

void replay_codex(const std::string& run_id, const std::vector<Json>& transcript, Writer& out) {
  CodexAppServerState state;
  const CodexInstant now{};
  for (const auto& entry : transcript) {
    const Json& line = entry["line"];
    if (!line.is_object()) continue;
    const std::string dir = entry.value("dir", "");
    if (dir == "in") {
      if (auto text = user_text_of_codex_line(line)) out.emit(bus::UserMessage{.run_id = run_id, .text = *text});
      // The recorded client's answer to a prompt takes it, as the session's answer does.
      if (auto id = line.find("id"); id != line.end() && line.contains("result"))
        state.pending_interactive.erase(id->is_string() ? id->get<std::string>() : dump_compact(*id));
      continue;
    }
    if (dir != "out") continue;
    CodexEffects fx;
    handle_codex_line(state, run_id, dump_compact(line), now, fx);
    for (const auto& ev : fx.events) out.emit(ev);
    switch (fx.turn_signal.kind) {
      case TurnSignalKind::Started:
        out.emit(bus::RunState{.run_id = run_id, .state = "running"});
        break;
      case TurnSignalKind::Completed:
      case TurnSignalKind::Interrupted:
        out.emit(bus::RunState{.run_id = run_id, .state = "idle", .exit_code = 0});
        break;
      case TurnSignalKind::Failed:
        out.emit(bus::RunState{.run_id = run_id, .state = "idle", .error = fx.turn_signal.message});
        break;
      case TurnSignalKind::None:
        break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: qd_capture_bus_events claude|codex <transcript.jsonl> [run id]\n";
    return 2;
  }
  const std::string agent = argv[1];
  const std::string run_id = argc == 4 ? argv[3] : "run-capture";
  std::ifstream in(argv[2]);
  if (!in) {
    std::cerr << "cannot open " << argv[2] << "\n";
    return 1;
  }
  std::vector<Json> transcript;
  for (std::string text; std::getline(in, text);) {
    if (text.empty()) continue;
    auto entry = parse_json(text);
    if (!entry || !entry->is_object()) {
      std::cerr << "not a transcript line: " << text.substr(0, 200) << "\n";
      return 1;
    }
    transcript.push_back(std::move(*entry));
  }
  Writer out;
  if (agent == "claude") {
    replay_claude(run_id, transcript, out);
  } else if (agent == "codex") {
    replay_codex(run_id, transcript, out);
  } else {
    std::cerr << "unknown agent " << agent << "\n";
    return 2;
  }
  std::cout.flush();
  return out.ok && std::cout ? 0 : 1;
}
