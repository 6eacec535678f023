#include "commands/web_methods.hpp"

#include "commands/runs.hpp"
#include "util/log.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "web_server::dispatch";

Task<Result<Json>> list_runs_method(const WsParams&, WebAppState& app) {
  auto runs = co_await cmd::list_runs(*app.context.runtime);
  if (!runs) co_return runs.err();
  Json out = Json::array();
  for (const auto& summary : *runs) out.push_back(run_summary_to_value(summary));
  co_return out;
}

Task<Result<Json>> get_run_method(const WsParams& params, WebAppState&) {
  auto id = params.run_id("id");
  if (!id) co_return id.err();
  auto summary = cmd::get_run(*id);
  if (!summary) co_return summary.err();
  co_return run_summary_to_value(*summary);
}

Task<Result<Json>> stop_run_method(const WsParams& params, WebAppState& app) {
  auto id = params.run_id("id");
  if (!id) co_return id.err();
  co_await stop_run_impl(*id, app);
  co_return Json(true);
}

constexpr WsMethod kWebMethods[] = {
    {"list_runs", list_runs_method},
    {"get_run", get_run_method},
    {"stop_run", stop_run_method},
};

}  // namespace

Task<void> stop_run_impl(const std::string& run_id, WebAppState& app) {
  LOG_DEBUG(kLog, "[dispatch] stop_run_impl: id={}", run_id);
  auto stopped = co_await cmd::stop_run(*app.context.runtime, run_id, *app.context.sessions, *app.context.processes);
  if (!stopped) LOG_WARN(kLog, "[dispatch] stop_run: failed to update status: {}", stopped.error());
}

std::span<const WsMethod> web_methods() { return kWebMethods; }

}  // namespace qd
