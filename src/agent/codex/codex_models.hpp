#pragma once
// The Codex model list: a short-lived app server is started, asked "model/list" and stopped; a good
// answer is kept for five minutes, and every failure gives the fixed fallback list instead.
#include <chrono>
#include <optional>
#include <string>

#include "agent/launch/cli_info.hpp"
#include "agent/launch/info_cache.hpp"
#include "util/runtime.hpp"

namespace qd {

// How long the listing app server may take to answer, from the request on. Scaled by the time scale.
inline constexpr std::chrono::seconds kCodexModelListDeadline{45};
// A cached list younger than this (in whole seconds) is served without asking again.
inline constexpr std::chrono::seconds kCodexModelCacheLife{300};

// Why a listing failed: "cli_not_found", "protocol_error" or "timeout", with the message.
struct CodexModelsError {
  std::string code;
  std::string message;
};

struct CodexModelsFetch {
  std::optional<CodexModelList> list;
  CodexModelsError error;
};

// One listing by a fresh app server; the process is killed when the listing ends, however it ends.
Task<CodexModelsFetch> fetch_codex_models(Runtime& rt);

// The cached list when fresh (unless forced), else a new listing (cached on success), else the
// fallback list. Never fails.
Task<CodexModelList> get_codex_models(Runtime& rt, CodexInfoCache& cache, bool force_refresh);

}  // namespace qd
