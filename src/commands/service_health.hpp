#pragma once
// Whether the two outside catalogues answer (the community skill catalogue's search and the public MCP
// registry), each asked at most once per 299 seconds; the diagnostics report shows both.
#include <optional>
#include <string>

#include "util/runtime.hpp"

namespace qd {

inline constexpr const char* kCommunityCatalogueSearchUrl = "https://skills.sh/api/search";

// `HealthStatus`
struct HealthStatus {
  bool available = false;
  std::optional<std::string> reason;
};

// GET `url`: available for a 2xx answer, else the status ("HTTP {}") or the client's error as reason.
HealthStatus probe_health(const std::string& url);

Task<bool> community_catalogue_available(Runtime& rt);
// The MCP registry's health check (`check_mcp_registry_health`), off the calling thread.
Task<bool> mcp_registry_available(Runtime& rt);

}  // namespace qd
