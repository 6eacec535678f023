#pragma once
// The public MCP registry as the interface searches it: the request, the reading of its answer into
// the records the interface shows, the two-minute search cache and the five-minute health cache. The
// request itself goes through a getter the caller hands in (the program's HTTP client, or a fake in
// tests).
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"
#include "util/timed_cache.hpp"

namespace qd {

// Used when the settings name no other registry.
inline constexpr std::string_view kDefaultMcpRegistryUrl = "https://registry.modelcontextprotocol.io/v0";

// What a GET brought back: the status and the body.
struct RegistryReply {
  long status = 0;
  std::string body;
};
// Sends one GET to a full URL; the error is the client's text when no answer arrived.
using RegistryGet = std::function<Result<RegistryReply>(const std::string& url)>;

// The registry's answers kept for a while: searches for two minutes, its health for five. Whoever owns
// one hands it to every caller that should share the answers.
struct McpRegistryCaches {
  McpRegistryCaches();
  TimedCache<std::string, OJson> searches;
  TimedValue<OJson> health;
};

// A service address from the settings without its trailing "/"; `fallback` when none is configured.
std::string service_base_url(const std::optional<std::string>& configured, std::string_view fallback);

// "200 OK", "404 Not Found", or the code and "<unknown status code>".
std::string http_status_text(long status);

// {"servers": [...], "next_cursor": text|null, "count": n}, the servers in the registry's order, one per
// name, each {name, description, title, version, packages, remotes, repository}.
Result<OJson> search_mcp_registry(McpRegistryCaches& caches, const RegistryGet& get, const std::string& base_url,
                                  const std::string& query, std::optional<uint32_t> limit,
                                  const std::optional<std::string>& cursor);
// {"available": bool, "reason": text|null}, asked at most every five minutes.
OJson mcp_registry_health(McpRegistryCaches& caches, const RegistryGet& get, const std::string& base_url);

// The registry's answer read into the search result (the pure part of `search_mcp_registry`).
Result<OJson> read_registry_response(std::string_view body);

}  // namespace qd
