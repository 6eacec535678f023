#include "commands/service_health.hpp"

#include "commands/community.hpp"
#include "commands/mcp.hpp"

// GCC 12 mistakes Asio's recycling allocator of coroutine frames for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qd {

Task<bool> community_catalogue_available(Runtime& rt) {
  auto job = [] { return cmd::check_community_health(); };
  OJson status = co_await run_blocking(rt, std::move(job));
  co_return status["available"].get<bool>();
}

Task<bool> mcp_registry_available(Runtime& rt) {
  auto job = [] { return cmd::check_mcp_registry_health(); };
  OJson status = co_await run_blocking(rt, std::move(job));
  co_return status["available"].get<bool>();
}

}  // namespace qd
