// Feeds arbitrary stdout text, line by line, through one Claude parser state. A finding is a crash,
// an escaping exception, an event the stored form cannot read back, a tool event whose id the parser
// itself should have filled but left empty, or a line that the session actor's reader (simdjson)
// accepts, refuses or translates otherwise than parse_json and parse_claude_event do.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/session/bus_event_validation.hpp"
#include "agent/claude/claude_protocol.hpp"
#include "storage/bus_event.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace {

[[noreturn]] void finding(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "finding: %.*s\n%.*s\n", int(what.size()), what.data(), int(detail.size()), detail.data());
  std::abort();
}

void check_event(const qd::BusEvent& ev) {
  if (qd::bus_event_run_id(ev) != "run-fuzz") finding("wrong run id", qd::bus_event_to_json(ev));

  // Input deltas are attributed to the tool the parser remembered, which is never an empty id; the
  // other tool events carry the id of the line, and the session actor drops those without one.
  if (auto warning = qd::validate_bus_event(ev); warning && std::holds_alternative<qd::bus::ToolInputDelta>(ev)) {
    finding(warning->message, qd::bus_event_to_json(ev));
  }

  // What is stored must read back as the same event.
  std::string stored = qd::dump_compact(qd::bus_event_to_value(ev));
  if (qd::bus_event_value_text(ev) != stored) finding("direct rendering differs", stored);
  auto back = qd::parse_bus_event(stored);
  if (!back) finding("stored event does not read back: " + back.error(), stored);
  std::string again = qd::dump_compact(qd::bus_event_to_value(*back));
  if (again != stored) finding("stored event changes on reading back", stored + "\n" + again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    qd::log::set_filter("off");
    return true;
  }();
  (void)quiet;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  qd::ClaudeProtocolState state;
  static qd::ClaudeLineReader reader;
  // A leading control byte (which no JSON line starts with) picks the owner's settings, so that every
  // cost path and the resume rule are reached; recorded CLI output runs with the defaults.
  if (!input.empty() && static_cast<unsigned char>(input.front()) < 0x20 && input.front() != '\n' &&
      input.front() != '\r' && input.front() != '\t') {
    unsigned char flags = static_cast<unsigned char>(input.front());
    input.remove_prefix(1);
    static const char* kProviders[] = {nullptr, "anthropic", "deepseek", "openrouter"};
    if (const char* provider = kProviders[flags & 3]) state.provider_id = provider;
    state.is_resume = flags & 4;
    if (flags & 8) qd::set_pending_slash_command(state, (flags & 16) ? "/cost" : "/context");
  }
  qd::ClaudeProtocolState reader_state = state;
  // Message ids made up for messages without one differ between the roads.
  auto rendered = [](const std::vector<qd::BusEvent>& events) {
    std::string out;
    for (const auto& ev : events) {
      if (const auto* m = std::get_if<qd::bus::MessageComplete>(&ev); m && m->message_id.size() == 12 &&
          m->message_id[8] == '-' && m->message_id.find_first_not_of("0123456789abcdef-") == std::string::npos) {
        auto copy = *m;
        copy.message_id = "*";
        out += qd::bus_event_value_text(copy);
      } else {
        out += qd::bus_event_value_text(ev);
      }
      out += '\n';
    }
    return out;
  };

  while (!input.empty()) {
    size_t end = input.find('\n');
    std::string_view text = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    auto line = qd::parse_json(text);
    auto read = reader.read(text);
    if (line.ok() != read.ok()) finding("the readers disagree on accepting the line", text);
    if (!line) continue;
    try {
      auto events = qd::parse_claude_event("run-fuzz", *line, state);
      for (const auto& ev : events) check_event(ev);
      if (rendered(reader.translate("run-fuzz", reader_state)) != rendered(events))
        finding("the readers translate the line differently", text);
    } catch (const std::exception& e) {
      finding("exception escaped", e.what());
    }
    if (state.current_tool_use_id && state.current_tool_use_id->empty()) finding("empty current tool", text);
  }
  return 0;
}
