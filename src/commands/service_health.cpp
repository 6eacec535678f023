#include "commands/service_health.hpp"

#include <chrono>
#include <mutex>

#include "commands/mcp.hpp"
#include "util/http_client.hpp"
#include "util/log.hpp"

// GCC 12 mistakes Asio's recycling allocator of coroutine frames for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qd {

namespace {

constexpr const char* kLog = "commands::diagnostics";
constexpr std::chrono::seconds kCacheAge{299};

struct HealthCache {
  std::mutex mutex;
  std::optional<std::pair<std::chrono::steady_clock::time_point, HealthStatus>> last;
};

// The cached status when fresh, else a new probe on the blocking pool (the lock is not held meanwhile).
Task<bool> cached_health(Runtime& rt, HealthCache& cache, std::string url, const char* tag) {
  {
    std::lock_guard lock(cache.mutex);
    auto now = std::chrono::steady_clock::now();
    if (cache.last && std::chrono::duration_cast<std::chrono::seconds>(now - cache.last->first) <= kCacheAge) {
      LOG_DEBUG(kLog, "[{}] health_check: cached result={}", tag, cache.last->second.available);
      co_return cache.last->second.available;
    }
  }
  auto job = [&url] { return probe_health(url); };
  HealthStatus status = co_await run_blocking(rt, std::move(job));
  LOG_DEBUG(kLog, "[{}] health_check: available={}, reason={}", tag, status.available, status.reason.value_or("None"));
  std::lock_guard lock(cache.mutex);
  cache.last = std::pair{std::chrono::steady_clock::now(), status};
  co_return status.available;
}

}  // namespace

HealthStatus probe_health(const std::string& url) {
  HttpClientRequest request;
  request.url = url;
  request.timeout = std::chrono::seconds(10);
  auto outcome = http_request(request);
  if (!outcome) return {false, outcome.error.text};
  long status = outcome.response->status;
  if (status >= 200 && status <= 299) return {true, std::nullopt};
  return {false, fmt::format("HTTP {}", status)};
}

Task<bool> community_catalogue_available(Runtime& rt) {
  static HealthCache cache;
  std::string url = std::string(kCommunityCatalogueSearchUrl) + "?q=test&limit=1";
  auto available = co_await cached_health(rt, cache, std::move(url), "community");
  co_return available;
}

Task<bool> mcp_registry_available(Runtime& rt) {
  // The registry's own health check: the settings' registry address and the one cache of its answer.
  OJson status = co_await cmd::check_mcp_registry_health_shared(rt);
  co_return status["available"].get<bool>();
}

}  // namespace qd
