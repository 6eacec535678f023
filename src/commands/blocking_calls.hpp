#pragma once
// Command bodies that read or write files run on the blocking pool, so that a slow disk never holds up the
// tasks serving the window and the browsers. These are the wrappers both sides of a command use, and the
// replies of bodies that return nothing or a plain value.
#include <string_view>
#include <utility>

#include "commands/app_state.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "web_server/dispatch.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

// A blocking task that fails to complete ends its call with this text, the task's own in the braces.
inline constexpr std::string_view kBlockingFailure = "spawn_blocking: {}";

// The log channel of the browser's side of the commands (the dispatcher's own).
inline constexpr const char* kBrowserCallLog = "web_server::dispatch";

// The web view's side: `work` returns Result<OJson>. Pass it as a named closure (see run_blocking).
template <class F>
Task<Result<OJson>> desktop_blocking(AppState& state, F work, std::string_view failure = kBlockingFailure) {
  return blocking_method_task<Result<OJson>>(state.runtime, failure, std::move(work));
}

// A browser's side: `work` returns Result<Json>.
template <class F>
Task<Result<Json>> browser_blocking(WebAppState& app, F work, std::string_view failure = kBlockingFailure) {
  return blocking_method_task(*app.context.runtime, failure, std::move(work));
}

// A body that returns nothing replies null to the web view and true to a browser.
inline Result<OJson> null_or_error(const Status& st) {
  if (!st) return st.err();
  return OJson(nullptr);
}
inline Result<Json> true_or_error(const Status& st) {
  if (!st) return st.err();
  return Json(true);
}

// A body's value as the web view's record, and a web view record as a browser's value.
template <class T>
Result<OJson> shaped(Result<T> r) {
  if (!r) return r.err();
  return OJson(std::move(*r));
}
inline Result<Json> to_browser(Result<OJson> r) {
  if (!r) return r.err();
  return browser_value(*r);
}

}  // namespace qd
