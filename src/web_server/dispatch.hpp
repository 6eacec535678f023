#pragma once
// A browser's calls of the system's commands over its WebSocket. The dispatcher owns the conventions every
// method follows: exact names and the refusals, parameter readers under snake_case keys, reply shaping,
// the run-existence check, blocking work on the blocking pool and the slow-call log. The rows that call
// the command bodies are handed in by the layer that owns the bodies (WebServerContext::ws_methods), so
// this layer never reaches up for them.
#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "storage/boundary/browser_paths.hpp"
#include "storage/turn_input.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace qd {

struct WebAppState;
struct SessionMap;
class UploadTable;

// A browser's error for a required parameter that is absent or of another kind.
Err missing_param(std::string_view key);

// The params of one call. Only a JSON object carries parameters: for any other value every required
// parameter is missing and every optional one absent. Unknown keys are ignored.
class WsParams {
 public:
  explicit WsParams(const Json& params) : params_(params) {}
  // Params the reader may take large values out of (attachments are moved, not copied), with the
  // uploads that attachments may name.
  WsParams(Json& params, UploadTable* uploads) : params_(params), owned_(&params), uploads_(uploads) {}

  // A required text; "missing required param: {key}" when absent or not a string.
  Result<std::string> str(std::string_view key) const;
  // A required non-negative integer that fits 64 bits; a negative or fractional number counts as missing.
  Result<uint64_t> u64(std::string_view key) const;
  // A required run id: the text, then the run store's id rule, so an id like "../x" never reaches a path
  // ("Run {} not found", the store's text for an id that names no run).
  Result<std::string> run_id(std::string_view key) const;
  // A required text naming a file or folder; one holding a NUL byte is refused ("Invalid {key}: ..."),
  // since the operating system would read it only up to that byte.
  Result<std::string> path(std::string_view key) const;
  // Optional values: a value of another kind counts as absent, never as an error.
  std::optional<std::string> opt_str(std::string_view key) const;
  std::optional<uint64_t> opt_u64(std::string_view key) const;
  // An optional flag: absent (or null) is none. Any value other than true or false is refused with the
  // parameter error, so that the string "false" is never taken for a set flag.
  Result<std::optional<bool>> opt_bool(std::string_view key) const;
  // An optional list of texts: absent, or anything but an array of strings, is the empty list.
  std::vector<std::string> opt_strings(std::string_view key) const;
  // An optional list of attachments: absent (or null) is the empty list. Each is {content_base64,
  // media_type, filename}, or {upload_id, media_type, filename} for a file sent ahead through "/upload"
  // (taken out of the upload table: an id serves one message). Anything that cannot be sent as it was
  // given (another shape, Base64 that does not decode, an unknown or expired upload, an empty or
  // oversized file) fails the call with "Invalid attachments: ...", so that a message never goes out
  // silently without the files the user attached. Readers over owned params move the file out.
  Result<std::vector<AttachmentData>> attachments(std::string_view key) const;
  // A required file content as Base64: the text under `key` (moved out of owned params), or the file sent
  // ahead through "/upload" that `upload_id` names (taken out of the table). "missing required param:
  // {key}" when there is neither; "The upload is unknown or has expired; attach it again" for an upload
  // the table does not hold.
  Result<std::string> base64_content(std::string_view key) const;
  // A required JSON value of any kind (null included): the value under `key` unchanged.
  Result<Json> value(std::string_view key) const;
  // The value under `key` unchanged, or null when there is none.
  const Json* opt_value(std::string_view key) const;
  // An optional JSON value: a copy of the value under `key`; none when absent or null.
  std::optional<Json> opt_json(std::string_view key) const;
  const Json& all() const { return params_; }
  // The file the dispatcher's path check let through under `key`, as the guard resolved it; none when
  // the call did not pass that check (a body then guards the path itself).
  const GuardedPath* checked_file(std::string_view key) const {
    for (const auto& [name, guarded] : checked_files_)
      if (name == key) return &guarded;
    return nullptr;
  }
  void set_checked_files(std::vector<std::pair<std::string, GuardedPath>> files) { checked_files_ = std::move(files); }

 private:
  const Json& params_;
  Json* owned_ = nullptr;
  UploadTable* uploads_ = nullptr;
  std::vector<std::pair<std::string, GuardedPath>> checked_files_;
};

// One argument of a method as its record lists it (commands/arg_source.hpp), in reading order.
enum class ArgKind { Text, Integer, Value, Flag, List, Attachments, Record };
struct ArgInfo {
  std::string_view key;
  ArgKind kind;
  // A browser's call fails without it.
  bool required;
  // The window's key when it is not `key` in camelCase.
  std::string_view window_key{};
  // The window's call fails without it.
  bool window_required = true;
  // What it names on this computer; the dispatcher checks a browser's value before the body runs.
  PathRole path = PathRole::None;
  // A required file content that a browser may send ahead instead (WsParams::base64_content).
  bool sent_ahead = false;
};

// One row of a method table: reads its parameters in the table's order, runs the command body and
// shapes its reply. `args` lists what the body reads, from the argument record the body reads it by.
using WsMethodBody = Task<Result<Json>> (*)(const WsParams& params, WebAppState& app);
// A method bound to the desktop window has no body and is `desktop_only`: a browser gets "desktop only"
// without any parameter being read.
struct WsMethod {
  std::string_view name;
  WsMethodBody body = nullptr;
  std::vector<ArgInfo> (*args)() = nullptr;
  bool desktop_only = false;
};
// A call slower than this is logged (debug level) with its duration.
inline constexpr std::chrono::milliseconds kSlowDispatch{100};
// Runs one call by the method tables of `app`; the JSON reply or the error text. The params are the
// call's own, so large values in them are moved on rather than copied. Every argument the row's record
// declares as a path (ArgInfo::path) that the call gives as a text is checked first
// (`check_browser_path_args`); the body runs only when all pass.
Task<Result<Json>> dispatch(Json params, std::string_view method, WebAppState& app);

// The path check of one call: each declared path argument given as a text, in the record's order, handed
// to the boundary's rule (`check_browser_call_paths`, storage/boundary/browser_paths.hpp), which reads the
// call's working folder and remote host from the others; the first refusal. An argument absent or of
// another kind is left to the body's reader.
// The files the guard let through are added to `checked` (argument name, guarded path) when given.
Status check_browser_path_args(const std::vector<ArgInfo>& args, const Json& params,
                               std::vector<std::pair<std::string, GuardedPath>>* checked = nullptr);
// Whether the call gives any declared path argument as a text and every required argument in a form its
// reader takes: a call that lacks one fails in the body's reading, with that argument's own error text,
// before the body does anything, so the check has work to do only otherwise.
bool names_browser_paths(const std::vector<ArgInfo>& args, const Json& params);

// Reply shaping: a record the web view receives in declared order becomes the browser's value, whose
// objects keep their keys sorted like every value the server builds. A body that returns nothing
// replies true.
Json browser_value(const OJson& record);

// The run-existence check before event and history reads: "Run {} not found" when the run store has no
// visible run of that id (none at all, or soft-deleted). `text` replaces the message for methods that
// word it differently ("run {} not found").
Status require_run(std::string_view run_id, std::string_view text = "Run {} not found");

// Runs `work` (returning R: Result<Json>, or Result<OJson> for the web view's commands) as one task on the
// blocking pool and awaits it. A task that fails to complete ends the call with `failure` ("history page
// task failed: {}"), its own text in the braces; an error the task returns is passed on unchanged.
template <class R = Result<Json>, class F>
Task<R> blocking_method_task(Runtime& rt, std::string_view failure, F work) {
  std::optional<R> out;
  try {
    // Wrapped: a task's result must be default-constructible.
    auto job = [work = std::move(work)]() mutable { return std::optional<R>(work()); };
    out = co_await run_blocking(rt, std::move(job));
  } catch (const std::exception& e) {
    out.emplace(Err{fmt::format(fmt::runtime(failure), e.what())});
  }
  co_return std::move(*out);
}


}  // namespace qd
