// Feeds arbitrary lines to the Codex app-server driver, moving its clock and interleaving the
// system's own requests, and checks that the buffer of unclaimed threads keeps its bounds and that
// every event and frame renders.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/codex/codex_appserver.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_buffer(const qd::CodexAppServerState& state) {
  const auto& buffer = state.buffer;
  uint64_t bytes = 0;
  check(buffer.queues.size() <= qd::kInteractiveBufferMaxThreads);
  for (const auto& [thread, queue] : buffer.queues) {
    check(!queue.empty() && queue.size() <= qd::kInteractiveBufferMaxPerThread);
    for (const auto& m : queue) bytes += m.size;
  }
  check(bytes == buffer.buffered_bytes && bytes <= qd::kInteractiveBufferMaxBytes);
}

void consume(const qd::CodexEffects& fx) {
  for (const auto& ev : fx.events) (void)qd::bus_event_to_json(ev);
  for (const auto& frame : fx.frames) check(!qd::codex_frame_line(frame).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    qd::log::set_filter("off");
    return true;
  }();
  (void)quiet;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  qd::CodexAppServerState state;
  // The first byte decides whether the handshake already named the thread the lines talk about.
  if (!input.empty() && (input.front() & 1)) state.thread_id = "main";
  qd::CodexInstant now{};
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    std::string_view line = input.substr(start, end - start);
    qd::CodexEffects fx;
    qd::handle_codex_line(state, "run", line, now, fx);
    consume(fx);
    now += std::chrono::seconds(line.size() % 11);
    switch (line.size() % 5) {
      case 0: {
        qd::CodexEffects tick;
        qd::expire_interactive_requests(state, now, tick);
        consume(tick);
        break;
      }
      case 1: (void)qd::frame_interrupt(state); break;
      case 2: (void)qd::frame_rewind(state, "ctl", line.size() % 4); break;
      case 3: (void)qd::frame_turn_start(state, line, {}, {}, {}); break;
      default: (void)qd::frame_steer(state, line); break;
    }
    check_buffer(state);
    start = end + 1;
  }
  return 0;
}
