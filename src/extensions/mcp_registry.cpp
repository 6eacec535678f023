/*
 * Searches an MCP registry over HTTP and reports whether it answers. A search is trimmed, checked
 * for length and looked up in the cache; on a miss it is fetched through the caller's getter,
 * turned into plain records by the chain of small readers, and stored. The health check follows
 * the same path with a fixed query and a single cached value. Both share the McpRegistryCaches
 * passed in, and a failed search is not stored while a failed health check is.
 */
#include "extensions/mcp_registry.hpp"

#include <map>
#include <mutex>
#include <set>

#include <boost/beast/http/status.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "extensions/record_reader.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "storage::mcp_registry";
constexpr auto kSearchFresh = std::chrono::seconds(120);
constexpr auto kHealthFresh = std::chrono::seconds(300);
constexpr size_t kSearchCacheSize = 100;

// Encodes everything but unreserved characters, so text from the user cannot end its parameter or
// start another: "a b&c" becomes "a%20b%26c".
std::string query_component(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

Result<OJson> read_env_var(const Json& v) {
  return read_record(v, [](ExtRecordReader& r, OJson& o) {
    o["name"] = r.text("name", true);
    o["description"] = r.opt_text("description");
    o["isRequired"] = r.flag("isRequired");
    o["isSecret"] = r.flag("isSecret");
  });
}

Result<OJson> read_header(const Json& v) {
  return read_record(v, [](ExtRecordReader& r, OJson& o) {
    o["name"] = r.text("name", true);
    o["description"] = r.opt_text("description");
    o["value"] = r.opt_text("value");
    o["isRequired"] = r.flag("isRequired");
    o["isSecret"] = r.flag("isSecret");
  });
}

Result<OJson> read_package(const Json& v) {
  return read_record(v, [](ExtRecordReader& r, OJson& o) {
    o["registryType"] = r.text("registryType");
    o["identifier"] = r.text("identifier");
    o["version"] = r.opt_text("version");
    o["environmentVariables"] = r.list("environmentVariables", read_env_var);
  });
}

Result<OJson> read_remote(const Json& v) {
  return read_record(v, [](ExtRecordReader& r, OJson& o) {
    o["type"] = r.text("type");
    o["url"] = r.text("url");
    o["headers"] = r.list("headers", read_header);
  });
}

Result<OJson> read_repository(const Json& v) {
  return read_record(v, [](ExtRecordReader& r, OJson& o) {
    o["url"] = r.opt_text("url");
    o["source"] = r.opt_text("source");
  });
}

// The top of the reader chain: packages go on to `read_package` and `read_env_var`, remotes to
// `read_remote` and `read_header`. The keys set in these lambdas are the output format, so a new
// registry field shows up only once it is added to one of them.
Result<OJson> read_server(const Json& v) {
  return read_record(v, [](ExtRecordReader& r, OJson& o) {
    o["name"] = r.text("name", true);
    o["description"] = r.text("description");
    o["title"] = r.opt_text("title");
    o["version"] = r.text("version");
    o["packages"] = r.list("packages", read_package);
    o["remotes"] = r.list("remotes", read_remote);
    o["repository"] = r.nested("repository", read_repository);
  });
}

// An entry whose `_meta` says, at its own top level, that it is not the latest version.
bool not_latest(const Json& entry) {
  auto meta = entry.find("_meta");
  if (meta == entry.end() || !meta->is_object()) return false;
  auto latest = meta->find("isLatest");
  // Only a real boolean false drops the entry. An absent `isLatest`, or the text "false", keeps
  // it.
  return latest != meta->end() && latest->is_boolean() && !latest->get<bool>();
}

}  // namespace

std::string service_base_url(const std::optional<std::string>& configured, std::string_view fallback) {
  std::string url(trim_unicode_white_space(configured.value_or("")));
  if (url.empty()) return std::string(fallback);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string http_status_text(long status) {
  namespace http = boost::beast::http;
  // Answered before the lookup, so the text does not depend on whether Beast knows this code.
  if (status == 418) return "418 I'm a teapot";
  auto known = http::int_to_status(static_cast<unsigned>(status));
  // Beast also names a few codes that no standard registers.
  bool registered = known != http::status::unknown && status != 444 && status != 499 && status != 599;
  if (!registered) return fmt::format("{} <unknown status code>", status);
  return fmt::format("{} {}", status, std::string_view(http::obsolete_reason(known)));
}

// Failures have two levels. A wrong type in the outer structure, including a server entry that is
// no object, fails the whole answer; a server record that cannot be read costs only that entry.
Result<OJson> read_registry_response(std::string_view body) {
  auto parsed = parse_json_record(body);
  if (!parsed) return parsed.err();
  if (!parsed->is_object()) return Err{"invalid type, expected a map"};
  if (has_duplicate_marker(*parsed)) return Err{"duplicate field in response"};
  OJson servers = OJson::array();
  std::set<std::string> names;
  if (auto list = parsed->find("servers"); list != parsed->end()) {
    if (!list->is_array()) return Err{"invalid type for `servers`, expected a sequence"};
    for (const auto& entry : *list) {
      if (!entry.is_object()) return Err{"invalid type for a server entry, expected a map"};
      // Older versions go before their name is recorded; otherwise an old entry listed first would
      // push out the latest one as a duplicate.
      if (not_latest(entry)) continue;
      auto server_value = entry.find("server");
      // An absent `server` is turned into an error result so that it takes the same log-and-skip
      // path as an unreadable one.
      auto server = server_value == entry.end() ? Result<OJson>(Err{"missing field `server`"})
                                                : read_server(*server_value);
      if (!server) {
        LOG_DEBUG(kLog, "[mcp_registry] skipping entry: parse error: {}", server.error());
        continue;
      }
      // The first entry of a name wins. The name is recorded only after a successful read, so a
      // broken entry does not block a good one that follows.
      if (!names.insert((*server)["name"].get<std::string>()).second) continue;
      servers.push_back(std::move(*server));
    }
  }
  OJson next_cursor = nullptr;
  std::optional<uint64_t> count;
  if (auto meta = parsed->find("metadata"); meta != parsed->end() && !meta->is_null()) {
    if (!meta->is_object()) return Err{"invalid type for `metadata`, expected a map"};
    if (auto c = meta->find("nextCursor"); c != meta->end() && !c->is_null()) {
      if (!c->is_string()) return Err{"invalid type for `nextCursor`, expected a string"};
      next_cursor = c->get<std::string>();
    }
    if (auto n = meta->find("count"); n != meta->end() && !n->is_null()) {
      // The unsigned test comes first, so negative numbers and fractions are refused before `get`
      // could convert them. The largest accepted count is 4294967295.
      if (!n->is_number_unsigned() || n->get<uint64_t>() > UINT32_MAX)
        return Err{"invalid value for `count`, expected u32"};
      count = n->get<uint64_t>();
    }
  }
  OJson out = OJson::object();
  // Taken before the array is moved into `out`, after which its size could not be relied on.
  size_t found = servers.size();
  out["servers"] = std::move(servers);
  out["next_cursor"] = std::move(next_cursor);
  // The registry's own count wins even when entries were skipped: 30 reported with 4 dropped gives
  // 26 servers and a count of 30.
  out["count"] = count.value_or(found);
  return out;
}

McpRegistryCaches::McpRegistryCaches() : searches(kSearchFresh, kSearchCacheSize), health(kHealthFresh) {}

Result<OJson> search_mcp_registry(McpRegistryCaches& caches, const RegistryGet& get, const std::string& base_url,
                                  const std::string& query, std::optional<uint32_t> limit_in,
                                  const std::optional<std::string>& cursor) {
  std::string trimmed(trim_unicode_white_space(query));
  // Both limits count bytes after trimming, so a single "é" is long enough while " a " is not.
  if (trimmed.size() < 2) return Err{"Query must be at least 2 characters"};
  if (trimmed.size() > 200) return Err{"Query too long (max 200 characters)"};
  uint32_t limit = limit_in.value_or(30);
  // " GitHub " and "github" share the key "github:30:" when no limit or cursor is given. Limit and
  // cursor belong to the key because each combination is a different page of results.
  std::string key = fmt::format("{}:{}:{}", ascii_lowercase(trimmed), limit, cursor.value_or(""));
  if (auto hit = caches.searches.get(key)) {
    LOG_DEBUG(kLog, "[mcp_registry] search: cache hit for '{}', {} servers", trimmed, hit->first["servers"].size());
    return std::move(hit->first);
  }
  LOG_DEBUG(kLog, "[mcp_registry] search: query='{}', limit={}, cursor={}", trimmed, limit,
            cursor ? debug_text(*cursor) : std::string("None"));
  // The query is sent in the case the user typed; only the cache key is lowercased.
  std::string url = fmt::format("{}/servers?search={}&limit={}", base_url, query_component(trimmed), limit);
  if (cursor) url += "&cursor=" + query_component(*cursor);
  auto reply = get(url);
  if (!reply) return errf("Search request failed: {}", reply.error());
  if (reply->status < 200 || reply->status > 299)
    return errf("Registry API returned HTTP {}", http_status_text(reply->status));
  auto result = read_registry_response(reply->body);
  if (!result) return errf("Failed to parse registry response: {}", result.error());
  LOG_DEBUG(kLog, "[mcp_registry] search: '{}' returned {} servers, next_cursor={}", trimmed,
            (*result)["servers"].size(), dump_compact((*result)["next_cursor"]));
  // Reached only with a 2xx status and a readable body, so after an error the next call asks the
  // registry again.
  caches.searches.put(key, *result);
  return result;
}

// Never fails: a transport error or a bad status becomes `available: false` with a reason.
OJson mcp_registry_health(McpRegistryCaches& caches, const RegistryGet& get, const std::string& base_url) {
  if (auto cached = caches.health.get()) {
    LOG_DEBUG(kLog, "[mcp_registry] health_check: cached result={}", dump_compact(cached->first));
    return std::move(cached->first);
  }
  LOG_DEBUG(kLog, "[mcp_registry] health_check: fetching from registry");
  OJson status = OJson::object();
  // A one-result search serves as the probe. Only its status is looked at; the body is not parsed.
  auto reply = get(base_url + "/servers?search=test&limit=1");
  if (!reply) {
    status["available"] = false;
    status["reason"] = reply.error();
  } else if (reply->status >= 200 && reply->status <= 299) {
    status["available"] = true;
    status["reason"] = nullptr;
  } else {
    status["available"] = false;
    status["reason"] = "HTTP " + http_status_text(reply->status);
  }
  LOG_DEBUG(kLog, "[mcp_registry] health_check: available={}, reason={}", status["available"].get<bool>(),
            dump_compact(status["reason"]));
  // Failures are kept too, so after an outage the registry can be reported as unavailable until
  // the cached value expires.
  caches.health.put(status);
  return status;
}

}  // namespace qd
