#pragma once
// The one row of a command. Each feature lists its commands in one table of these rows (its
// `*_commands()`); the window's registry, the browser's method table (web_methods.cpp) and the argument
// description (`describe_args` of the record named here, which both roads read) all come from it. A row
// without a browser body is a command a browser is refused: "desktop only" when the row says so
// (`.only_on_the_desktop()`), "unknown method" otherwise.
#include <string_view>

#include "commands/arg_source.hpp"
#include "commands/registry.hpp"

namespace qd {

// A command whose window body runs at once on the shell's main thread.
template <class Args = NoArgs>
constexpr CommandSpec at_once_command(std::string_view name, AtOnceBody body, WsMethodBody browser = nullptr) {
  return CommandSpec{.name = name, .at_once = body, .browser = browser, .args = describe_args<Args>};
}

// A command whose window body runs as a task on the run time.
template <class Args = NoArgs>
constexpr CommandSpec task_command(std::string_view name, TaskBody body, WsMethodBody browser = nullptr) {
  return CommandSpec{.name = name, .task = body, .browser = browser, .args = describe_args<Args>};
}

}  // namespace qd
