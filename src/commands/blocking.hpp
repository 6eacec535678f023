#pragma once
// Command bodies whose work touches the disk run it on the blocking pool: the web view's side here,
// the browsers' side in web_server/dispatch.hpp (`blocking_method_task`).
#include <optional>
#include <string_view>

#include "commands/app_state.hpp"
#include "commands/registry.hpp"

namespace qd {

inline constexpr std::string_view kBlockingFailure = "spawn_blocking: {}";

// Runs `work` (returning Result<OJson>) on the blocking pool; a thrown exception becomes the error.
template <class F>
Task<Result<OJson>> desktop_blocking(AppState& state, F work) {
  std::optional<Result<OJson>> out;
  try {
    auto job = [work = std::move(work)]() mutable { return std::optional<Result<OJson>>(work()); };
    out = co_await run_blocking(state.runtime, std::move(job));
  } catch (const std::exception& e) {
    out.emplace(Err{fmt::format(fmt::runtime(kBlockingFailure), e.what())});
  }
  co_return std::move(*out);
}

}  // namespace qd
