#include "commands/service_health.hpp"

#include "commands/community.hpp"
#include "commands/mcp.hpp"

// GCC 12 mistakes Asio's recycling allocator of coroutine frames for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qd {

Task<bool> community_catalogue_available(Runtime& rt) {
  OJson status = co_await cmd::check_community_health(rt);
  co_return status["available"].get<bool>();
}

Task<bool> mcp_registry_available(Runtime& rt) {
  // The registry's own health check: the settings' registry address and the one cache of its answer.
  OJson status = co_await cmd::check_mcp_registry_health_shared(rt);
  co_return status["available"].get<bool>();
}

}  // namespace qd
