// The Codex model list from a short-lived app server, kept in the cache; a failure gives the fixed list.
#include "agent/codex/codex_models.hpp"

#include <atomic>
#include <filesystem>
#include <memory>

#include "agent/launch/binaries.hpp"
#include "agent/process/child_process.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "agent::codex_control";
using Clock = std::chrono::steady_clock;

// An empty `path` means the CLI was not found; `env` is filled in either way and becomes the
// environment of the child.
struct Executable {
  std::optional<std::string> path;
  EnvMap env;
};

Executable find_codex_executable() {
  Executable out;
  out.env = current_environment();
  out.env["PATH"] = augmented_path();
  set_codex_home(out.env);
  std::string binary = resolve_agent_binary();
  std::error_code ec;
  // The resolved name is used as it stands when it exists as a path, and otherwise looked up as a
  // command. With the error_code overload a failing check reads as "does not exist" instead of
  // throwing.
  if (std::filesystem::exists(binary, ec))
    out.path = binary;
  else
    out.path = which_binary(binary);
  return out;
}

// An empty list is what marks a failure: get_codex_models tests `list`, and uses the error only
// for its log line.
CodexModelsFetch failed(std::string code, std::string message) {
  return CodexModelsFetch{std::nullopt, CodexModelsError{std::move(code), std::move(message)}};
}

// What the id-2 response says, or none for every other line.
std::optional<CodexModelsFetch> read_response(const Json& msg) {
  if (!msg.is_object()) return std::nullopt;
  const Json* id = json_member(msg, "id");
  // Two requests are sent, and only the second, with id 2, asks for models. The answer to
  // "initialize" (id 1) and notifications, which have no id, give none, so the caller reads on.
  if (!id || !id->is_number_integer() || id->get<int64_t>() != 2) return std::nullopt;
  if (const Json* error = json_member(msg, "error")) {
    std::string text = "unknown JSON-RPC error";
    if (error->is_object())
      if (const std::string* m = json_string_member(*error, "message")) text = *m;
    return failed("protocol_error", fmt::format("model/list error: {}", text));
  }
  if (const Json* result = json_member(msg, "result"); result && result->is_object())
    if (const Json* data = json_member(*result, "data"); data && data->is_array())
      return CodexModelsFetch{parse_codex_model(*data), {}};
  // An answer to id 2 without a data array is a failure at once; returning none would leave the
  // caller waiting for a line that will not come.
  return failed("protocol_error", "model/list response missing result.data");
}

}  // namespace

Task<CodexModelsFetch> fetch_codex_models(Runtime& rt) {
  auto find = [] { return find_codex_executable(); };
  // The search touches the file system, so it runs through run_blocking and does not hold up the
  // coroutine's executor.
  Executable exe = co_await run_blocking(rt, std::move(find));
  if (!exe.path) co_return failed("cli_not_found", "Codex CLI binary not found");

  ChildSpec spec;
  spec.program = *exe.path;
  spec.args = {"app-server"};
  spec.env = std::move(exe.env);
  spec.stdin_mode = StdinMode::Pipe;
  spec.stdout_mode = OutputMode::Pipe;
  // Nothing here reads stderr, so it is discarded; a pipe nobody drains could fill up and stall
  // the server.
  spec.stderr_mode = OutputMode::Null;
  auto ex = co_await asio::this_coro::executor;
  auto spawned = spawn_child(ex, spec);
  if (!spawned) {
    LOG_ERROR(kLog, "[codex_control] failed to spawn codex app-server: {}", spawned.error.text);
    co_return failed("cli_not_found", fmt::format("Failed to spawn codex app-server: {}", spawned.error.text));
  }
  // Dropping the handle kills the server, on every path out of here.
  auto child = std::make_shared<ChildProcess>(std::move(*spawned.child));
  LOG_DEBUG(kLog, "[codex_control] spawned codex app-server pid={}", child->pid());

  auto stdin_pipe = child->take_stdin();
  if (!stdin_pipe) co_return failed("protocol_error", "Failed to capture stdin");
  std::string requests =
      dump_compact(Json{{"jsonrpc", "2.0"},
                        {"id", 1},
                        {"method", "initialize"},
                        {"params", {{"clientInfo", {{"name", "da-deva"}, {"version", "0.2.9"}, {"title", "Vq Ziva"}}}}}}) +
      "\n" + dump_compact(Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "model/list"}, {"params", Json::object()}}) +
      "\n";
  // Both requests go out in one write, without waiting for the answer to "initialize". The pipe
  // object is held until the coroutine ends, not dropped after the write.
  auto written = co_await stdin_pipe->write(std::move(requests));
  if (!written) co_return failed("protocol_error", fmt::format("Failed to write to stdin: {}", written.error()));
  auto out = child->take_stdout();
  if (!out) co_return failed("protocol_error", "Failed to capture stdout");

  // The deadline kills the server's process group, which ends its output and so the reading below.
  KillDeadline deadline(ex, child, scaled(kCodexModelListDeadline), "codex model list deadline");

  std::optional<CodexModelsFetch> outcome;
  uint64_t lines = 0;
  // Ends with the first answer to id 2 or with the end of the output. Blank lines and lines that
  // are not JSON are skipped, though they count in `lines`.
  while (!outcome) {
    auto line = co_await out->read_line();
    if (!line) break;
    ++lines;
    std::string_view trimmed = trim(*line);
    if (trimmed.empty()) continue;
    LOG_TRACE(kLog, "[codex_control] stdout #{}: {}", lines, utf8_prefix(trimmed, 200));
    auto msg = parse_json(trimmed);
    if (!msg) continue;
    outcome = read_response(*msg);
  }
  deadline.stop();
  child->kill();
  // Tested before the missing outcome, because a deadline kill also ends the output and would
  // otherwise be reported as an early EOF.
  if (deadline.expired())
    co_return failed("timeout",
                     fmt::format("Timed out after {}s waiting for codex app-server", kCodexModelListDeadline.count()));
  if (!outcome)
    co_return failed("protocol_error", fmt::format("EOF after {} lines without model/list response", lines));
  co_return std::move(*outcome);
}

// The lock covers only the look at the cache and the store, not the listing between them, so
// callers are not held up behind a slow server. A forced refresh skips the look but still stores
// its result.
Task<CodexModelList> get_codex_models(Runtime& rt, CodexInfoCache& cache, bool force_refresh) {
  if (!force_refresh) {
    auto guard = co_await cache.mutex.lock();
    if (cache.entry) {
      // The age is cut to whole seconds: 299.9 s counts as 299 and is served, while 300 s leads to
      // a new listing.
      auto age = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - cache.entry->fetched_at);
      if (age < kCodexModelCacheLife) {
        LOG_DEBUG(kLog, "[codex_control] returning cached models ({})", cache.entry->list.models.size());
        co_return cache.entry->list;
      }
    }
  }
  auto fetched = co_await fetch_codex_models(rt);
  // The fallback is returned without being stored and an older entry stays as it is, so the next
  // call that finds no fresh entry asks the server again.
  if (!fetched.list) {
    LOG_WARN(kLog, "[control] codex models failed ({}): {}, using fallback", fetched.error.code,
             fetched.error.message);
    co_return fallback_codex_models();
  }
  LOG_DEBUG(kLog, "[codex_control] got {} models, default={}", fetched.list->models.size(),
            fetched.list->default_model.value_or("None"));
  {
    // The entry takes a copy, since the list itself is moved out to the caller just below.
    auto guard = co_await cache.mutex.lock();
    cache.entry = CodexInfoEntry{*fetched.list, Clock::now()};
  }
  co_return std::move(*fetched.list);
}

}  // namespace qd
