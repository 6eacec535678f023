/*
 * Looks in one folder for the two instruction files and reports which of them exist. The window's
 * command and the browser's method read the same argument record and end in the same function. The
 * window's body calls it directly, while the browser's hands it to `browser_blocking` and awaits
 * the answer.
 */
#include "commands/project_init.hpp"

#include <filesystem>

#include "commands/blocking_calls.hpp"
#include "commands/command_table.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "commands::diagnostics";

Result<OJson> check_project_init_command(AppState&, const CommandArgs& args) {
  auto a = read_args<ProjectInitArgs>(args);
  if (!a) return a.err();
  return check_project_init(a->cwd);
}

}  // namespace

OJson check_project_init(const std::string& cwd) {
  LOG_DEBUG(kLog, "[diagnostics] check_project_init: cwd={}", cwd);
  auto reply = [](const std::string& shown, bool claude, bool agents) {
    OJson out = OJson::object();
    out["cwd"] = shown;
    out["has_claude_md"] = claude;
    out["has_agents_md"] = agents;
    return out;
  };
  // The overloads taking an error code report trouble through it instead of throwing. An empty
  // path, a plain file or an unreadable folder therefore all give the given text back with both
  // flags false.
  std::error_code ec;
  if (cwd.empty() || !fs::is_directory(cwd, ec)) return reply(cwd, false, false);
  fs::path canonical = fs::canonical(cwd, ec);
  // Resolving can still fail after the folder test, for instance when the folder vanishes in
  // between; the reply then shows the path as it was given.
  std::string shown = ec ? cwd : lossy_utf8(canonical.string());
  std::error_code a, b;
  bool claude = fs::exists(fs::path(cwd) / "CLAUDE.md", a);
  bool agents = fs::exists(fs::path(cwd) / "AGENTS.md", b);
  LOG_DEBUG(kLog, "[diagnostics] check_project_init: canonical={}, has_claude_md={}, has_agents_md={}", shown, claude,
            agents);
  return reply(shown, claude, agents);
}

namespace {

Task<Result<Json>> check_project_init_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<ProjectInitArgs>(params);
  if (!a) co_return a.err();
  // The closure owns its copy of the path, so the work does not depend on the argument record.
  auto work = [cwd = std::move(a->cwd)]() -> Result<Json> { return browser_value(check_project_init(cwd)); };
  co_return co_await browser_blocking(app, std::move(work));
}

}  // namespace

std::span<const CommandSpec> project_init_commands() {
  static const CommandSpec table[] = {
      at_once_command<ProjectInitArgs>("check_project_init", check_project_init_command, check_project_init_method),
  };
  return table;
}

}  // namespace qd
