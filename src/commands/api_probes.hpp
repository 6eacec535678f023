#pragma once
// Three small network probes of the provider and diagnostics pages: one cheapest Messages request to an
// Anthropic-compatible endpoint, whether a local API proxy answers, and the package registry's
// distribution tags of the Claude Code package. Every failure is part of the reply; keys are never logged.
#include <optional>
#include <span>
#include <string>

#include "commands/arg_source.hpp"
#include "commands/registry.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"
#include "util/single_flight.hpp"

namespace qd {

inline constexpr const char* kDefaultAnthropicBaseUrl = "https://api.anthropic.com";
inline constexpr const char* kPackageRegistryBaseUrl = "https://registry.npmjs.org";

struct ApiTestArgs {
  std::string api_key;
  std::string base_url;
  std::string auth_env_var;
  std::string model;
  template <class V>
  void visit(V& v) {
    v.text("api_key", api_key);
    v.text("base_url", base_url);
    v.text("auth_env_var", auth_env_var);
    v.text("model", model);
  }
};

// `ApiTestResult`; `default_base` stands for the public API when `base_url` is empty.
Task<OJson> test_api_connectivity_with(Runtime& rt, ApiTestArgs args, std::string default_base);
// `LocalProxyStatus`
Task<OJson> detect_local_proxy_with(Runtime& rt, std::string proxy_id, std::string base_url);

struct CliDistInfo {
  std::optional<std::string> latest;
  std::optional<std::string> stable;
  std::optional<std::string> auto_update_channel;
};
// The registry's `latest` and `stable` tags at `registry_base`, and the Claude tool's chosen channel.
Task<CliDistInfo> fetch_cli_dist_tags_with(Runtime& rt, std::string registry_base);
// The same at the public registry; one fetch serves all who ask through `flight` while it is under way.
Task<CliDistInfo> fetch_cli_dist_tags(Runtime& rt, SingleFlight<CliDistInfo>& flight);
// {"latest", "stable"}
OJson dist_tags_json(const CliDistInfo& info);

// The start of a reply as shown: at most 50 bytes (whole characters), then "…" when cut.
std::string reply_preview(std::string_view text);

struct LocalProxyArgs {
  std::string proxy_id;
  std::string base_url;
  template <class V>
  void visit(V& v) {
    v.text("proxy_id", proxy_id);
    v.text("base_url", base_url);
  }
};
std::span<const CommandSpec> api_probe_commands();

}  // namespace qd
