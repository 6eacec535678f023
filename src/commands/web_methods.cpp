// The browser's method table, read from the commands' own rows, and the shared pieces of some
// browser bodies.
#include "commands/web_methods.hpp"

#include "commands/command_tables.hpp"
#include "commands/events.hpp"
#include "commands/runs.hpp"
#include "util/log.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "web_server::dispatch";

}  // namespace

Task<void> stop_run_impl(const std::string& run_id, WebAppState& app) {
  LOG_DEBUG(kLog, "[dispatch] stop_run_impl: id={}", run_id);
  auto stopped = co_await cmd::stop_run(*app.context.runtime, run_id, *app.context.sessions, *app.context.processes);
  if (!stopped) LOG_WARN(kLog, "[dispatch] stop_run: failed to update status: {}", stopped.error());
}

Json raw_browser_reply(std::vector<uint8_t>&& text) {
  static const auto raw_subtype = Json(raw_json("0")).get_binary().subtype();
  return Json::binary(std::move(text), raw_subtype);
}

Json bus_events_page_browser_reply(const BusEventsPageText& page) {
  // Written straight into the bytes of the value that splices them, so the page's text is copied once
  // on its way to the reply and once into the frame.
  std::vector<uint8_t> text;
  append_bus_events_page_browser_reply(text, page);
  return raw_browser_reply(std::move(text));
}

std::span<const WsMethod> web_methods() {
  static const std::vector<WsMethod> all = [] {
    std::vector<WsMethod> rows;
    for (auto table : all_command_tables())
      for (const CommandSpec& spec : table)
        if (spec.browser || spec.desktop_only) rows.push_back(WsMethod{spec.name, spec.browser, spec.args, spec.desktop_only});
    return rows;
  }();
  return all;
}

}  // namespace qd
