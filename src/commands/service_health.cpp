// Whether the two outside catalogues answer, through each catalogue's own health check.
#include "commands/service_health.hpp"

#include "commands/community.hpp"
#include "commands/mcp.hpp"
#include "commands/command_caches.hpp"

namespace qd {

Task<bool> community_catalogue_available(Runtime& rt, CommandCaches& caches) {
  OJson status = co_await cmd::check_community_health(rt, caches.community);
  co_return status["available"].get<bool>();
}

Task<bool> mcp_registry_available(Runtime& rt, CommandCaches& caches) {
  // The registry's own health check: the settings' registry address and the one cache of its answer.
  OJson status = co_await cmd::check_mcp_registry_health_shared(rt, caches);
  co_return status["available"].get<bool>();
}

}  // namespace qd
