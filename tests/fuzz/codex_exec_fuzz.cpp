// Feeds arbitrary lines to the Codex exec-mode parser and checks that every event it returns renders.
#include <cstdint>
#include <string_view>

#include "agent/codex/codex_exec_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  qd::CodexExecState state{1, 0};
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    std::string_view line = input.substr(start, end - start);
    for (const auto& ev : qd::parse_codex_exec_line(state, "run", line)) (void)qd::bus_event_to_json(ev);
    (void)qd::codex_error_message(line);
    start = end + 1;
  }
  return 0;
}
