#pragma once
// How a text that comes from settings, a browser or a stored file (a model name, a debug filter, a
// session id read from an imported transcript, a prompt) reaches the command line of either agent CLI:
// always as the value of the option it was meant for, or as positional text, never as an option.
//
// The Claude CLI parses its arguments with commander: an option with an optional value ("--debug
// [filter]", "--resume [value]") takes the next argument only when that does not begin with "-", so a
// value such as "--settings={...}" would be parsed as an option of its own; a variadic option
// ("--allowedTools <tools...>") goes on taking the arguments after it until one begins with "-". The
// Codex CLI parses with clap, which reads a separate value that begins with "-" as an option too.
// Both take everything after the first "=" of "--name=value" as that option's value, whatever it
// holds and wherever it starts, and neither reads an argument after "--" as an option.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qd {

// Appends long option `name` ("--model") with `value` as the one argument "--model=value": the one
// form that both CLIs read as that option's value and nothing more, whether the option's value is
// required, optional or variadic.
void append_option(std::vector<std::string>& args, std::string_view name, std::string_view value);

// Appends a Codex "--config" override of `key` to the text `value`, written as a TOML string so that
// nothing in it ends the value. `key` is a dotted path of the program's own (or of plain names).
void append_codex_text_override(std::vector<std::string>& args, std::string_view key, std::string_view value);

// Appends "--" and then `texts`, which the program then reads as positional arguments only.
void append_positionals(std::vector<std::string>& args, std::initializer_list<std::string_view> texts);

// The value of the first long option `name` in `args` written "--name=value", before any "--".
std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view name);

// The values of every long option `name` written so before any "--", in order.
std::vector<std::string> option_values(const std::vector<std::string>& args, std::string_view name);

}  // namespace qd
