#pragma once
// Whether the two outside catalogues answer (the community skill catalogue's search and the public MCP
// registry), for the diagnostics report: each is the catalogue's own health check, with its configured
// address, its retries and its cache, so the report and the extensions page never disagree.
#include "util/runtime.hpp"

namespace qd {

struct CommandCaches;

// The community catalogue's health check (`check_community_health`), off the calling thread.
Task<bool> community_catalogue_available(Runtime& rt, CommandCaches& caches);
// The MCP registry's health check (`check_mcp_registry_health`), off the calling thread.
Task<bool> mcp_registry_available(Runtime& rt, CommandCaches& caches);

}  // namespace qd
