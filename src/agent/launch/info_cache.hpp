#pragma once
// The cached information of the two agents, registered empty at start-up. The Claude information is
// rebuilt on every request, so its cache stays empty; the Codex model list is kept for a while after a
// successful listing.
#include <chrono>
#include <optional>

#include "agent/launch/cli_info.hpp"
#include "util/runtime.hpp"

namespace qd {

struct CliInfoCache {
  AsyncMutex mutex;
  std::optional<CliInfo> info;
};

struct CodexInfoEntry {
  CodexModelList list;
  std::chrono::steady_clock::time_point fetched_at;
};

struct CodexInfoCache {
  AsyncMutex mutex;
  std::optional<CodexInfoEntry> entry;
};

}  // namespace qd
