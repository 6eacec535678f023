/*
 * Translates values between TOML and JSON. Reading runs parse_toml, which turns toml++'s exception
 * into a Result, and then node_to_json walks the parsed tree recursively. Writing runs
 * json_to_toml_item, which builds a TomlItem tree of ready TOML text and leaves placing it in a
 * document to the caller. No state is kept between calls, so toml_value_kind parses its text anew.
 */
#include "util/toml_json.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include <toml++/toml.h>

namespace qd {

namespace {

// JSON has no date or time type, so these values become strings, in the form that toml++'s stream
// operator prints.
template <class T>
std::string toml_text_form(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

Json node_to_json(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return Json(node.as_string()->get());
    case toml::node_type::integer: return Json(node.as_integer()->get());
    case toml::node_type::floating_point: {
      double d = node.as_floating_point()->get();
      // JSON has no literal for these. The null does not convert back: json_to_toml_item gives no
      // item for it.
      if (!std::isfinite(d)) return Json(nullptr);
      return Json(d);
    }
    case toml::node_type::boolean: return Json(node.as_boolean()->get());
    case toml::node_type::date: return Json(toml_text_form(node.as_date()->get()));
    case toml::node_type::time: return Json(toml_text_form(node.as_time()->get()));
    case toml::node_type::date_time: return Json(toml_text_form(node.as_date_time()->get()));
    case toml::node_type::array: {
      Json out = Json::array();
      for (const auto& element : *node.as_array()) out.push_back(node_to_json(element));
      return out;
    }
    case toml::node_type::table: {
      Json out = Json::object();
      for (const auto& [key, value] : *node.as_table()) out[std::string(key.str())] = node_to_json(value);
      return out;
    }
    case toml::node_type::none: break;
  }
  return Json(nullptr);
}

Result<toml::table> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return errf("{} (line {}, column {})", e.description(), where.line, where.column);
  }
}

}  // namespace

Result<Json> toml_text_to_json(std::string_view text) {
  auto table = parse_toml(text);
  if (!table) return table.err();
  return node_to_json(*table);
}

std::optional<TomlItem> json_to_toml_item(const Json& value, ArrayObjects objects) {
  TomlItem item;
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary: return std::nullopt;
    case Json::value_t::boolean: item.inline_text = value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: item.inline_text = fmt::format("{}", value.get<int64_t>()); break;
    case Json::value_t::number_unsigned: {
      auto u = value.get<uint64_t>();
      // TOML integers are signed 64-bit. 9223372036854775807 is still written as an integer;
      // 9223372036854775808 becomes a float literal, and larger numbers may lose low digits in the
      // double.
      item.inline_text = u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                             ? toml_float_text(static_cast<double>(u))
                             : fmt::format("{}", u);
      break;
    }
    case Json::value_t::number_float: item.inline_text = toml_float_text(value.get<double>()); break;
    case Json::value_t::string: item.inline_text = toml_string_text(value.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      if (objects == ArrayObjects::AsTables &&
          std::any_of(value.begin(), value.end(), [](const Json& e) { return e.is_object(); })) {
        // The form TOML gives a list of tables ("[[mcp_servers.x.tools]]"); an inline array could not
        // hold the tables' own sub-tables under headers.
        item.is_table_array = true;
        // One object is enough to choose this form: [1, {"a": 2}] gives a single element and loses
        // the 1. An object always converts to an item, so the dereference holds.
        for (const auto& element : value)
          if (element.is_object()) item.elements.push_back(*json_to_toml_item(element, objects));
        break;
      }
      item.inline_text = "[";
      bool first = true;
      for (const auto& element : value) {
        if (!element.is_boolean() && !element.is_number() && !element.is_string()) continue;
        // The flag follows elements written, not elements seen, so a skipped one leaves no stray
        // comma: [null, 1, [2], "a"] becomes [1, "a"].
        if (!first) item.inline_text += ", ";
        first = false;
        item.inline_text += json_to_toml_item(element)->inline_text;
      }
      item.inline_text += "]";
      break;
    }
    case Json::value_t::object: {
      item.is_table = true;
      for (const auto& [key, member] : value.items()) {
        auto converted = json_to_toml_item(member, objects);
        // A null member is left out, yet an object with nothing but nulls still becomes a table,
        // an empty one.
        if (converted) item.members.push_back(TomlMember{key, std::move(*converted)});
      }
      break;
    }
  }
  return item;
}

// Walks down one key at a time. For the text a = 1, path b is Absent, while a.b is Other because
// the walk meets a value that is no table. Text that does not parse also counts as Absent, and an
// empty path asks about the root table.
TomlValueKind toml_value_kind(std::string_view text, const TomlPath& path) {
  auto table = parse_toml(text);
  if (!table) return TomlValueKind::Absent;
  const toml::node* node = &*table;
  for (const auto& part : path) {
    const auto* t = node->as_table();
    if (!t) return TomlValueKind::Other;
    node = t->get(part);
    if (!node) return TomlValueKind::Absent;
  }
  if (const auto* t = node->as_table()) return t->is_inline() ? TomlValueKind::InlineTable : TomlValueKind::Table;
  return TomlValueKind::Other;
}

}  // namespace qd
