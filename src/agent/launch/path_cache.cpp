#include "agent/launch/path_cache.hpp"

#include <mutex>

#include "storage/settings.hpp"
#include "util/log.hpp"

namespace qd {

namespace {

struct PathCache {
  std::mutex mutex;
  std::optional<std::string> path;
};

PathCache& claude_cache() {
  static PathCache c;
  return c;
}
PathCache& codex_cache() {
  static PathCache c;
  return c;
}

std::optional<std::string> get(PathCache& c) {
  std::lock_guard lock(c.mutex);
  return c.path;
}
void put(PathCache& c, std::optional<std::string> p) {
  std::lock_guard lock(c.mutex);
  c.path = std::move(p);
}

}  // namespace

std::optional<std::string> cached_claude_path() { return get(claude_cache()); }
void store_claude_path(std::string path) { put(claude_cache(), std::move(path)); }
void invalidate_claude_path_cache() {
  put(claude_cache(), std::nullopt);
  LOG_DEBUG("agent::claude_stream", "[claude_stream] claude path cache invalidated");
}

std::optional<std::string> cached_codex_path() { return get(codex_cache()); }
void store_codex_path(std::string path) { put(codex_cache(), std::move(path)); }
void invalidate_codex_path_cache() {
  put(codex_cache(), std::nullopt);
  LOG_DEBUG("agent::claude_stream", "[claude_stream] codex path cache invalidated");
}

namespace {

// A settings patch of either path empties its cache. Handed in as the program loads rather than at
// start-up, so that every program holding these caches (tests and tools too) has them emptied.
[[maybe_unused]] const bool kCachesHandedToSettings = [] {
  set_program_path_caches({invalidate_claude_path_cache, invalidate_codex_path_cache});
  return true;
}();

}  // namespace

}  // namespace qd
