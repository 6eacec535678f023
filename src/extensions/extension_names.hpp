#pragma once
// The checks every extension name and scope passes before it reaches an agent's command line or a
// file: the texts users see when one is refused. Lengths are counted in UTF-8 bytes.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qd {

// Whether every code point of `text` is a letter or digit (any script) or one of `extra`; false for
// invalid UTF-8. The empty text passes.
bool only_letters_digits_or(std::string_view text, std::string_view extra);

// A value given to an agent CLI as a positional argument must never be read as an option: "{what}
// must not begin with '-': {value}".
Status refuse_option_like(std::string_view what, std::string_view value);

// Server names for the Claude tool's `mcp` subcommand: not empty, at most 128 bytes, no control
// character (below U+0020, or U+007F to U+009F).
Status validate_mcp_server_name(std::string_view name);
// "local", "user" or "project".
Status validate_mcp_scope(std::string_view scope);
// The name the tool is given for a server found under a registry name ("owner.tool/my.server" →
// "my-server"): the last path segment, dots as dashes, only letters, digits, "-" and "_" kept; when
// nothing is left, the whole name cleaned the same way with "/" as a dash too.
std::string clean_mcp_server_name(std::string_view name);
// Plugin and marketplace names: not empty, at most 256 bytes, only letters, digits, "-", ".", "/",
// "@" and "_".
Status validate_plugin_name(std::string_view name);

}  // namespace qd
