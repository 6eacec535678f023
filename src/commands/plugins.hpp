#pragma once
// The plugin and marketplace commands of both agents: the Claude tool's marketplaces and installed
// plugins (every change delegated to its `plugin` subcommand), and the Codex tool's installed plugins
// (its own list, else its plugin cache) with the switch of one in `config.toml`. The browser rows call
// the same bodies.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/arg_source.hpp"
#include "commands/registry.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace qd {

// How long the Codex tool may take to list its plugins before the cache is read instead.
inline constexpr std::chrono::seconds kCodexPluginListLimit{12};

namespace cmd {

OJson list_marketplaces();
OJson list_marketplace_plugins();
Task<Result<OJson>> list_installed_plugins();
Task<Result<OJson>> add_marketplace(std::string source);
Task<Result<OJson>> remove_marketplace(std::string name);
Task<Result<OJson>> update_marketplace(std::optional<std::string> name);
// `verb` is one of "install", "uninstall", "enable", "disable", "update".
Task<Result<OJson>> scoped_plugin_command(std::string verb, std::string name, std::string scope,
                                          std::optional<std::string> cwd);
Task<OJson> list_codex_installed_plugins();
Status toggle_codex_plugin(const std::string& plugin_id, bool enabled);

}  // namespace cmd

// The commands' argument records.
struct MarketplaceSourceArgs {
  std::string source;
  template <class V>
  void visit(V& v) {
    v.text("source", source);
  }
};
struct MarketplaceNameArgs {
  std::string name;
  template <class V>
  void visit(V& v) {
    v.text("name", name);
  }
};
struct OptMarketplaceArgs {
  std::optional<std::string> name;
  template <class V>
  void visit(V& v) {
    v.text("name", name);
  }
};
// A browser's switch that is absent or no boolean is refused ("enabled (bool) is required").
struct ToggleCodexPluginArgs {
  std::string plugin_id;
  bool enabled = false;
  template <class V>
  void visit(V& v) {
    v.text("plugin_id", plugin_id);
    v.flag("enabled", enabled, {.typed_error = true});
  }
};
std::span<const CommandSpec> plugins_commands();

}  // namespace qd
