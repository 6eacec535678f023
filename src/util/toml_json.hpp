#pragma once
// The JSON view of TOML text and the TOML items written for JSON values: how the interface sees and
// patches the Codex tool's `config.toml`. toml++ reads and validates; the lossless editor writes.
#include <optional>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"
#include "util/toml_edit.hpp"

namespace qd {

// The document's values as a JSON object: strings, integers, booleans as such; floats as numbers,
// NaN and infinities as null; dates and times as their TOML text; tables as objects. Fails with the
// parser's message (and its line and column) on text that is not TOML.
Result<Json> toml_text_to_json(std::string_view text);

// What an array holding objects becomes: the Codex tool's own settings keep arrays of scalars only, so
// a settings patch drops the objects; an MCP server's definition writes them as an array of tables.
enum class ArrayObjects { Drop, AsTables };

// The TOML item that a patch value becomes: none for null; booleans, integers (a number above the
// signed 64-bit range as a float), floats and strings as such; an array holding an object, with
// `AsTables`, as an array of tables of its object elements (others dropped); any other array as an
// inline array of its boolean, number and string elements (others dropped); an object as a standard
// table of its non-null members in ascending key order.
std::optional<TomlItem> json_to_toml_item(const Json& value, ArrayObjects objects = ArrayObjects::Drop);

// What the item at `path` of valid TOML text is, for edits that depend on it.
enum class TomlValueKind { Absent, Table, InlineTable, Other };
TomlValueKind toml_value_kind(std::string_view text, const TomlPath& path);

}  // namespace qd
