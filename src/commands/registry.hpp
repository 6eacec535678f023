#pragma once
// The one entry point for every named command from the interface: name lookup, argument reading in
// declared order with the exact error texts, and running the body at once or as a task.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"
#include "web_server/dispatch.hpp"

namespace qd {

struct AppState;

// One call from the page: the name, the camelCase argument object, and whether the shell delivered a
// raw byte payload instead (no command accepts one).
struct CommandCall {
  std::string name;
  Json payload = Json::object();
  bool bytes_payload = false;
};

// Reads the arguments of one call. Every error is already wrapped as
// "invalid args `{key}` for command `{name}`: {reason}", so a body returns it unchanged.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, const Json& payload, bool bytes_payload)
      : command_(command), payload_(payload), bytes_(bytes_payload) {}

  Result<std::string> text(std::string_view key) const { return required<std::string>(key); }
  Result<std::optional<std::string>> opt_text(std::string_view key) const { return optional<std::string>(key); }
  Result<bool> boolean(std::string_view key) const { return required<bool>(key); }
  Result<std::optional<bool>> opt_boolean(std::string_view key) const { return optional<bool>(key); }
  Result<uint64_t> u64(std::string_view key) const { return required<uint64_t>(key); }
  Result<std::optional<uint64_t>> opt_u64(std::string_view key) const { return optional<uint64_t>(key); }
  Result<uint32_t> u32(std::string_view key) const { return required<uint32_t>(key); }
  Result<std::optional<uint32_t>> opt_u32(std::string_view key) const { return optional<uint32_t>(key); }
  Result<std::optional<uint16_t>> opt_u16(std::string_view key) const { return optional<uint16_t>(key); }
  Result<std::optional<uint64_t>> opt_usize(std::string_view key) const { return optional<uint64_t>(key); }
  // A text naming a file or folder; one holding a NUL byte is refused, since the operating system
  // would read it only up to that byte.
  Result<std::string> path(std::string_view key) const;
  Result<std::vector<std::string>> texts(std::string_view key) const {
    return required<std::vector<std::string>>(key);
  }
  // Any JSON value; null is a value here.
  Result<Json> value(std::string_view key) const;
  Result<std::optional<Json>> opt_value(std::string_view key) const;
  // A named record read by its owner's decoder (a decoding failure is wrapped like any other).
  template <class T>
  Result<T> record(std::string_view key, const std::function<Result<T>(const Json&)>& decode) const {
    auto raw = value(key);
    if (!raw) return raw.err();
    auto r = decode(*raw);
    if (!r) return wrap(key, r.error());
    return r;
  }
  template <class T>
  Result<std::optional<T>> opt_record(std::string_view key,
                                      const std::function<Result<T>(const Json&)>& decode) const {
    auto raw = opt_value(key);
    if (!raw) return raw.err();
    if (!raw->has_value()) return std::optional<T>{};
    auto r = decode(**raw);
    if (!r) return wrap(key, r.error());
    return std::optional<T>(std::move(*r));
  }

  std::string_view command() const { return command_; }
  Err wrap(std::string_view key, std::string_view reason) const;

 private:
  template <class T>
  Result<T> required(std::string_view key) const {
    auto raw = value(key);
    if (!raw) return raw.err();
    auto r = decode_json<T>(*raw);
    if (!r) return wrap(key, r.error());
    return std::move(*r);
  }
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    auto raw = opt_value(key);
    if (!raw) return raw.err();
    if (!raw->has_value()) return std::optional<T>{};
    auto r = decode_json<T>(**raw);
    if (!r) return wrap(key, r.error());
    return std::optional<T>(std::move(*r));
  }

  std::string_view command_;
  const Json& payload_;
  bool bytes_;
};

// A body that runs at once on the shell's main thread, or one that runs as a task on the run time.
// Bodies read their arguments first, in declared order, and return at the first error.
using AtOnceBody = Result<OJson> (*)(AppState&, const CommandArgs&);
using TaskBody = Task<Result<OJson>> (*)(AppState&, const CommandArgs&);

// A body that answers on the caller's own thread when the call is cheap, and none when it must go the
// ordinary way (at_once or task); it may run on any thread, beside the main thread's work.
using QuickBody = std::optional<Result<OJson>> (*)(AppState&, const CommandArgs&);

// A command's one row (made by commands/command_table.hpp): its body for the window, its body for a
// browser (none when a browser is refused), and the argument record both roads read, listed. A command
// bound to the desktop window is `desktop_only`: a browser gets "desktop only" (any other refused
// command is an unknown method to it).
struct CommandSpec {
  std::string_view name;
  AtOnceBody at_once = nullptr;
  TaskBody task = nullptr;
  QuickBody quick = nullptr;
  WsMethodBody browser = nullptr;
  std::vector<ArgInfo> (*args)() = nullptr;
  bool desktop_only = false;

  constexpr CommandSpec with_quick(QuickBody body) const {
    CommandSpec row = *this;
    row.quick = body;
    return row;
  }
  constexpr CommandSpec only_on_the_desktop() const {
    CommandSpec row = *this;
    row.browser = nullptr;
    row.desktop_only = true;
    return row;
  }
};

// Receives exactly one reply per handled call: a JSON value or an error text.
using ReplyFn = std::function<void(Result<OJson>)>;

// Handles one call. False when the name is not registered (the shell then answers
// "Command {} not found"); otherwise `reply` is called exactly once, now or from the task.
bool invoke_handler(AppState& state, CommandCall call, ReplyFn reply);

// The whole registry, built once from every feature's table.
const CommandSpec* find_command(std::string_view name);
// Every registered name as the tables list them (a name registered twice appears twice).
std::vector<std::string_view> registered_command_names();

}  // namespace qd
