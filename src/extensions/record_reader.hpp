#pragma once
// How the extension code reads the records of files and services it does not own (registry answers,
// plugin manifests, plugin lists): a field may be missing and then takes its empty value, but a field
// of the wrong kind (null where a default applies included) or a repeated key refuses the record.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// Reads the members of one object; the first problem is kept in `error`.
struct ExtRecordReader {
  const Json& object;
  std::string error;

  const Json* member(std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  }
  bool fail(std::string_view key, std::string_view expected) {
    if (error.empty()) error = fmt::format("invalid type for `{}`, expected {}", key, expected);
    return false;
  }
  std::string text(std::string_view key, bool required = false) {
    const Json* v = member(key);
    if (!v) {
      if (required && error.empty()) error = fmt::format("missing field `{}`", key);
      return "";
    }
    if (!v->is_string()) return fail(key, "a string"), "";
    return v->get<std::string>();
  }
  OJson opt_text(std::string_view key) {
    const Json* v = member(key);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_string()) return fail(key, "a string"), OJson(nullptr);
    return v->get<std::string>();
  }
  bool flag(std::string_view key) {
    const Json* v = member(key);
    if (!v) return false;
    if (!v->is_boolean()) return fail(key, "a boolean");
    return v->get<bool>();
  }
  OJson opt_flag(std::string_view key) {
    const Json* v = member(key);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_boolean()) return fail(key, "a boolean"), OJson(nullptr);
    return v->get<bool>();
  }
  // Any value, unchanged; null when absent.
  OJson any(std::string_view key) {
    const Json* v = member(key);
    if (!v) return nullptr;
    Json copy = *v;
    strip_duplicate_markers(copy);
    return OJson(copy);
  }
  // A list of texts; empty when absent.
  std::vector<std::string> texts(std::string_view key) {
    std::vector<std::string> out;
    const Json* v = member(key);
    if (!v) return out;
    if (!v->is_array()) return fail(key, "a sequence"), out;
    for (const auto& e : *v) {
      if (!e.is_string()) return fail(key, "a sequence of strings"), out;
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  // An object member read by `read`; `absent` when missing or null.
  template <class F>
  OJson nested(std::string_view key, F read, OJson absent = nullptr) {
    const Json* v = member(key);
    if (!v || v->is_null()) return absent;
    auto item = read(*v);
    if (!item) {
      if (error.empty()) error = item.error();
      return absent;
    }
    return std::move(*item);
  }
  // The objects of an array member, each read by `read`.
  template <class F>
  OJson list(std::string_view key, F read) {
    OJson out = OJson::array();
    const Json* v = member(key);
    if (!v) return out;
    if (!v->is_array()) return fail(key, "a sequence"), out;
    for (const auto& element : *v) {
      auto item = read(element);
      if (!item) {
        if (error.empty()) error = item.error();
        return out;
      }
      out.push_back(std::move(*item));
    }
    return out;
  }
  Result<OJson> done(OJson value) {
    if (!error.empty()) return Err{error};
    return value;
  }
};

inline Result<OJson> read_record(const Json& value, const std::function<void(ExtRecordReader&, OJson&)>& fill) {
  if (!value.is_object()) return Err{"invalid type, expected a map"};
  if (has_duplicate_marker(value)) return Err{"duplicate field in record"};
  ExtRecordReader r{value, {}};
  OJson out = OJson::object();
  fill(r, out);
  return r.done(std::move(out));
}

}  // namespace qd
