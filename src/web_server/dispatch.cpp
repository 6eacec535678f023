/*
 * Runs one browser call from method name and params to a JSON reply or an error text. The row is
 * looked up first, then the call's path arguments are checked on the blocking pool, and then the
 * row's body is awaited with a parameter reader. That order matters: the reader may move large
 * texts out of the params, so the path check has to read them before the body does, and the files
 * it resolves travel to the body inside the reader. Bodies use the remaining helpers themselves,
 * to shape a record into a sorted reply or to refuse a run that cannot be seen.
 */
#include "web_server/dispatch.hpp"

#include <algorithm>

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/session/session_handle.hpp"
#include "storage/runs.hpp"
#include "util/base64.hpp"
#include "util/file_memo.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/media_types.hpp"
#include "web_server/uploads.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "web_server::dispatch";

// The first row with exactly this name wins. The result points into the table, so it is valid as
// long as the table's rows stay in place.
const WsMethod* find_method(std::span<const WsMethod> table, std::string_view name) {
  for (const auto& m : table)
    if (m.name == name) return &m;
  return nullptr;
}

void log_if_slow(std::string_view method, std::chrono::steady_clock::time_point started) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // The duration is cut to whole milliseconds and must exceed the limit: 100.9 ms counts as 100
  // and is not logged, 101 ms is.
  if (elapsed > kSlowDispatch) LOG_DEBUG(kLog, "[dispatch] method={} took {}ms", method, elapsed.count());
}

// Rebuilds the value from the leaves up, because objects nested at any depth must end up with
// sorted keys, not just the outermost one.
Json sorted_value(const OJson& v) {
  switch (v.type()) {
    case OJson::value_t::object: {
      Json out = Json::object();
      for (const auto& [key, value] : v.items()) out[key] = sorted_value(value);
      return out;
    }
    case OJson::value_t::array: {
      Json out = Json::array();
      for (const auto& item : v) out.push_back(sorted_value(item));
      return out;
    }
    case OJson::value_t::string:
      return v.get_ref<const std::string&>();
    case OJson::value_t::boolean:
      return v.get<bool>();
    case OJson::value_t::number_integer:
      return v.get<int64_t>();
    case OJson::value_t::number_unsigned:
      return v.get<uint64_t>();
    case OJson::value_t::number_float:
      return v.get<double>();
    case OJson::value_t::binary:
      // A piece of a reply spliced as text (a catch-up item, a run's summary) is the value it writes.
      if (auto text = raw_json_text(v)) {
        // Text that does not parse falls through to the plain binary value below.
        if (auto value = parse_json(*text)) return std::move(*value);
      }
      return Json::binary(v.get_binary());
    case OJson::value_t::null:
    case OJson::value_t::discarded:
      return nullptr;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Parameters

Err missing_param(std::string_view key) { return errf("missing required param: {}", key); }

Result<std::string> WsParams::str(std::string_view key) const {
  const std::string* s = json_string_member(params_, key);
  if (!s) return missing_param(key);
  return *s;
}

Result<uint64_t> WsParams::u64(std::string_view key) const {
  auto v = json_u64_member(params_, key);
  if (!v) return missing_param(key);
  return *v;
}

// Checks the form of the id, not whether the run exists; that is left to require_run. A missing
// parameter keeps its own error.
Result<std::string> WsParams::run_id(std::string_view key) const {
  auto id = str(key);
  if (!id) return id;
  if (!is_valid_run_id(*id)) return errf("Run {} not found", *id);
  return id;
}

std::optional<std::string> WsParams::opt_str(std::string_view key) const { return json_opt_string(params_, key); }

Result<std::string> WsParams::path(std::string_view key) const {
  auto p = str(key);
  if (p && has_nul_byte(*p)) return errf("Invalid {}: {}", key, kNulInPathError);
  return p;
}

Result<std::optional<bool>> WsParams::opt_bool(std::string_view key) const {
  const Json* v = json_member(params_, key);
  if (!v || v->is_null()) return std::optional<bool>{};
  if (!v->is_boolean()) return missing_param(key);
  return std::optional<bool>(v->get<bool>());
}

// The list is taken whole or not at all: ["a", 1] gives an empty list, not one holding "a".
std::vector<std::string> WsParams::opt_strings(std::string_view key) const {
  const Json* v = json_member(params_, key);
  if (!v) return {};
  auto list = decode_json<std::vector<std::string>>(*v);
  if (!list) return {};
  return std::move(*list);
}

// Handles the attachments in order and stops at the first that fails. An upload already taken for
// an earlier one is not put back, and texts already moved out of owned params stay moved, so a
// call should read its attachments once.
Result<std::vector<AttachmentData>> WsParams::attachments(std::string_view key) const {
  std::vector<AttachmentData> out;
  const Json* v = json_member(params_, key);
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return errf("Invalid {}: expected an array of attachments", key);
  // The list as this reader may take values out of it (none when the params are borrowed); `v` lies
  // inside *owned_ then, which is not const.
  Json* owned_list = owned_ ? const_cast<Json*>(v) : nullptr;
  for (size_t i = 0; i < v->size(); ++i) {
    const Json& item = (*v)[i];
    AttachmentData a;
    const std::string* upload = json_string_member(item, "upload_id");
    // One test serves all three texts; comparing the target pointer singles out the content, which
    // has rules of its own.
    for (auto [field, target] : {std::pair{"content_base64", &a.content_base64}, std::pair{"media_type", &a.media_type},
                                 std::pair{"filename", &a.filename}}) {
      const std::string* text = json_string_member(item, field);
      // Content may be left out when an upload is named; the media type and the file name stay
      // required.
      if (!text && upload && target == &a.content_base64) continue;
      if (!text) return errf("Invalid {}: attachment {} has no {}", key, i + 1, field);
      if (owned_list && target == &a.content_base64)
        *target = std::move((*owned_list)[i][field].get_ref<std::string&>());
      else
        *target = *text;
    }
    const std::string name = a.filename.empty() ? fmt::format("attachment {}", i + 1) : a.filename;
    // Content sent inline wins over an upload id, which then stays unused. An empty content text
    // beside an upload id counts as no content.
    if (upload && a.content_base64.empty()) {
      // A reader over borrowed params has no upload table, so there a named upload is reported as
      // unknown.
      auto body = uploads_ ? uploads_->take(*upload, std::chrono::system_clock::now()) : std::nullopt;
      if (!body) return errf("Invalid {}: the upload of {} is unknown or has expired; attach it again", key, name);
      a.content_base64 = std::move(*body);
    }
    // Decoding serves as a check here: the bytes are dropped at the end of the pass and the
    // attachment keeps its Base64 text.
    auto bytes = decode_base64(a.content_base64);
    if (!bytes) return errf("Invalid {}: {} cannot be read: {}", key, name, bytes.error());
    if (bytes->empty()) return errf("Invalid {}: {} is empty", key, name);
    // The session's own estimate of the size, so that nothing let through here is dropped there.
    const uint64_t estimated = static_cast<uint64_t>(a.content_base64.size()) * 3 / 4;
    const uint64_t limit = attachment_size_limit(a.media_type);
    // A size equal to the limit passes. The message counts 1048576 bytes as one MB.
    if (estimated > limit)
      return errf("Invalid {}: {} is too large ({:.1f}MB > {}MB limit)", key, name,
                  static_cast<double>(estimated) / 1048576.0, limit / 1048576);
    out.push_back(std::move(a));
  }
  return out;
}

// A text under the key wins even when it is empty, unlike in attachments, and it is not decoded
// here, so the caller must deal with bad Base64.
Result<std::string> WsParams::base64_content(std::string_view key) const {
  if (const std::string* text = json_string_member(params_, key)) {
    if (!owned_) return *text;
    // Moving leaves the string in the params in an unspecified state, so this key must not be read
    // again in the same call.
    return std::move(const_cast<Json*>(json_member(params_, key))->get_ref<std::string&>());
  }
  const std::string* upload = json_string_member(params_, "upload_id");
  if (!upload) return missing_param(key);
  auto body = uploads_ ? uploads_->take(*upload, std::chrono::system_clock::now()) : std::nullopt;
  if (!body) return Err{"The upload is unknown or has expired; attach it again"};
  return std::move(*body);
}

std::optional<uint64_t> WsParams::opt_u64(std::string_view key) const { return json_u64_member(params_, key); }

const Json* WsParams::opt_value(std::string_view key) const { return json_member(params_, key); }

Result<Json> WsParams::value(std::string_view key) const {
  const Json* v = json_member(params_, key);
  if (!v) return missing_param(key);
  return *v;
}

std::optional<Json> WsParams::opt_json(std::string_view key) const {
  const Json* v = json_member(params_, key);
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

// ---------------------------------------------------------------------------------------------------
// Dispatch

Task<Result<Json>> dispatch(Json params, std::string_view method, WebAppState& app) {
  const auto started = std::chrono::steady_clock::now();
  LOG_DEBUG(kLog, "[dispatch] method={}", method);
  const WsMethod* row = find_method(app.context.ws_methods, method);
  // Tested before the missing body, since a desktop-only row has none and would otherwise be
  // answered as an unknown method.
  if (row && row->desktop_only) {
    log_if_slow(method, started);
    co_return Err{"desktop only"};
  }
  if (!row || !row->body) {
    log_if_slow(method, started);
    if (method == "load_run_data") co_return Err{"unknown method"};
    co_return errf("unknown method: {}", method);
  }
  std::vector<std::pair<std::string, GuardedPath>> checked_files;
  if (row->args) {
    auto args = row->args();
    // Calls that name no path, or that will fail in the body's reading anyway, skip the trip to
    // the blocking pool.
    if (names_browser_paths(args, params)) {
      const Json* shared = &params;
      auto* files = &checked_files;
      // The work refers to args, params and checked_files in this coroutine's frame, so none of
      // them may be changed or moved until the await returns.
      auto checked = co_await blocking_method_task<Result<bool>>(
          *app.context.runtime, "path check failed: {}", [&args, shared, files]() -> Result<bool> {
            auto st = check_browser_path_args(args, *shared, files);
            if (!st) return st.err();
            return true;
          });
      if (!checked) {
        log_if_slow(method, started);
        co_return checked.err();
      }
    }
  }
  WsParams reader(params, &app.uploads);
  // What the check let through is handed to the body, which opens it without guarding it again.
  reader.set_checked_files(std::move(checked_files));
  // Stays empty until either the body returns or the catch block fills it, so it always holds a
  // value after the try.
  std::optional<Result<Json>> result;
  try {
    result.emplace(co_await row->body(reader, app));
  } catch (const std::exception& e) {
    // A body that throws fails its own call only; the connection carries on with the next request.
    LOG_ERROR(kLog, "[dispatch] method={} failed: {}", method, e.what());
    result.emplace(Err{e.what()});
  }
  // A call whose body failed is not timed in the log, while the refusals above are.
  if (*result) log_if_slow(method, started);
  co_return std::move(*result);
}

Json browser_value(const OJson& record) { return sorted_value(record); }

// Seeing a path does not end the loop, because a later required argument may still be unusable and
// turn the answer to false.
bool names_browser_paths(const std::vector<ArgInfo>& args, const Json& params) {
  bool names = false;
  for (const auto& a : args) {
    if (is_checked_path_role(a.path) && json_string_member(params, a.key)) names = true;
    // Optional arguments cannot fail a call by being absent, and content sent ahead may be absent
    // because an upload id replaces it.
    if (!a.required || a.sent_ahead) continue;
    // The readers' own tests of a required argument (WsParams): what fails them fails the call.
    const Json* v = json_member(params, a.key);
    // These tests must stay no stricter than the WsParams readers. If a reader accepted a value
    // refused here, the path check would be skipped and the body would still run. For example, -1
    // for a required Integer fails here and in u64 alike. Kinds not listed need only be present.
    const bool fails = !v || (a.kind == ArgKind::Text && !v->is_string()) ||
                       (a.kind == ArgKind::Integer && !json_u64_member(params, a.key)) ||
                       (a.kind == ArgKind::Flag && !v->is_boolean()) || (a.kind == ArgKind::List && !v->is_array());
    if (fails) return false;
  }
  return names;
}

Status check_browser_path_args(const std::vector<ArgInfo>& args, const Json& params,
                               std::vector<std::pair<std::string, GuardedPath>>* checked) {
  std::vector<BrowserPathArg> given;
  // Texts without a path role are handed over too, since the boundary's rule finds the working
  // folder and remote host among them.
  for (const auto& a : args)
    if (const std::string* text = json_string_member(params, a.key)) given.push_back({a.key, a.path, *text});
  return check_browser_call_paths(given, checked);
}

namespace {

// Whether get_run gives a record, kept per version of `meta.json` (device, inode, size, status change
// time): the catch-up pages of a run each ask, and an unchanged record costs two lstat calls instead of a
// read and a parse. Records are replaced by a rename, so a new record is a new version.
bool run_is_visible(std::string_view run_id) {
  // Shared by all calls in the process, so pages of the same run asked for by different
  // connections reuse one answer.
  static FileMemo<bool> visible(1024);
  // Comes before run_dir so that an id such as "../x" is never made into a path.
  if (!is_valid_run_id(run_id)) return false;
  const auto dir = run_dir(run_id);
  const auto meta = dir / "meta.json";
  struct stat dir_st {}, meta_st {};
  // Only a record in a real folder, itself a plain file, is remembered; anything else is read (and
  // refused) by get_run as before.
  if (::lstat(dir.c_str(), &dir_st) != 0 || !S_ISDIR(dir_st.st_mode) || ::lstat(meta.c_str(), &meta_st) != 0 ||
      !S_ISREG(meta_st.st_mode))
    return get_run(run_id).has_value();
  // Taken from the stat made before get_run reads. If the record is replaced in between, the
  // answer is stored under the old version, and the next call sees a new version and reads again.
  const auto version = file_version(meta_st);
  if (auto known = visible.find(meta.native(), version)) return *known;
  const bool answer = get_run(run_id).has_value();
  // A negative answer is remembered as well; it holds until the record's version changes.
  visible.remember(meta.native(), version, answer);
  return answer;
}

}  // namespace

// The text is a format string read at run time, with the id filling its braces: the default and
// the id "abc" give "Run abc not found". A malformed text would throw when the run is not visible,
// not fail to compile.
Status require_run(std::string_view run_id, std::string_view text) {
  if (run_is_visible(run_id)) return {};
  return Err{fmt::format(fmt::runtime(text), run_id)};
}

}  // namespace qd
