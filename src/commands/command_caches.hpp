#pragma once
// What the commands keep between calls: the outside services' answers for a while, the single flights
// that let all who ask at once share one request, and the usage scanners' per-file results. AppState owns
// the one instance and the web server's handlers are handed the same, so the window, the browsers and
// the diagnostics report see one answer.
#include <chrono>

#include "commands/api_probes.hpp"
#include "commands/usage.hpp"
#include "extensions/community_skills.hpp"
#include "extensions/mcp_registry.hpp"
#include "util/single_flight.hpp"
#include "util/timed_cache.hpp"

namespace qd {

struct CommandCaches {
  CommunityCaches community;
  McpRegistryCaches mcp_registry;
  SingleFlight<OJson> mcp_registry_health;
  // The Claude CLI's changelog, for ten minutes.
  TimedValue<OJson> changelog{std::chrono::seconds(600)};
  // The page asks for the CLI's release tags among its first requests, from every browser at once.
  SingleFlight<CliDistInfo> cli_dist_tags;
  UsageScanners usage;
};

}  // namespace qd
