/*
 * Turns the text of team configurations, tasks and inboxes into records of a fixed shape. Each
 * `parse_*` function runs the strict parser and hands the value to `record`, which walks a field
 * table, checks what is present through `field_value` and fills gaps from `default_value`. Errors
 * inside travel as exceptions and stop at `parse_with`, which turns them into an empty optional
 * and an error text. The `read_*` functions put file loading and logging around the same parsers,
 * and no state is kept between calls.
 */
#include "storage/teams/team_files.hpp"

#include <charconv>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "storage/cli_config.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::teams";

enum class Kind { Text, Count, Flag, Texts, Members, Any };
struct Field {
  std::string_view key;
  Kind kind;
  bool required = false;
};

// The order of entries in these tables carries meaning twice: it is the key order of the resulting
// record, and the position by which the array form of a record is read. An entry inserted in the
// middle shifts the meaning of every later array element.
constexpr Field kMemberFields[] = {
    {"agentId", Kind::Text, true}, {"name", Kind::Text, true}, {"agentType", Kind::Text},
    {"model", Kind::Text},         {"color", Kind::Text},      {"planModeRequired", Kind::Flag},
    {"joinedAt", Kind::Count},     {"tmuxPaneId", Kind::Text}, {"cwd", Kind::Text},
    {"subscriptions", Kind::Texts}, {"backendType", Kind::Text}, {"prompt", Kind::Text},
    {"isActive", Kind::Flag},
};
constexpr Field kConfigFields[] = {
    {"name", Kind::Text, true},   {"description", Kind::Text},   {"createdAt", Kind::Count},
    {"leadAgentId", Kind::Text}, {"leadSessionId", Kind::Text}, {"members", Kind::Members},
};
constexpr Field kTaskFields[] = {
    {"id", Kind::Text, true}, {"subject", Kind::Text, true}, {"description", Kind::Text},
    {"activeForm", Kind::Text}, {"owner", Kind::Text},     {"status", Kind::Text},
    {"blocks", Kind::Texts},  {"blockedBy", Kind::Texts},  {"metadata", Kind::Any},
};
constexpr Field kMessageFields[] = {
    {"from", Kind::Text},  {"text", Kind::Text, true}, {"summary", Kind::Text},
    {"timestamp", Kind::Text, true}, {"color", Kind::Text}, {"read", Kind::Flag},
};

struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Strict parse: one value, and a key given twice in one object is an error.
Json parse_strict(std::string_view text) {
  // One set of seen keys for each object still open, so only repeats within the same object count:
  // {"a":{"a":1}} passes, {"a":1,"a":2} throws.
  std::vector<std::set<std::string>> keys;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        keys.pop_back();
        break;
      case Json::parse_event_t::key:
        // The parser by itself accepts a repeated key, so the throw here is what makes it an
        // error; it passes out through `Json::parse` to `parse_with`.
        if (!keys.back().insert(parsed.get<std::string>()).second)
          throw ParseError(fmt::format("duplicate field `{}`", parsed.get<std::string>()));
        break;
      default:
        break;
    }
    // Returning false would make the parser drop the value from the result.
    return true;
  };
  return Json::parse(text.begin(), text.end(), callback);
}

// Declared ahead because `field_value` and `record` call each other for `Kind::Members`. The
// recursion ends there, since the member table has no field of that kind.
template <size_t N>
OJson record(const Json& value, const Field (&fields)[N], std::string_view what);

OJson field_value(const Json& v, const Field& f) {
  auto bad = [&] { return ParseError(fmt::format("invalid type for field `{}`", f.key)); };
  switch (f.kind) {
    case Kind::Text:
      if (!v.is_string()) throw bad();
      return v.get<std::string>();
    case Kind::Count:
      // The parser stores a non-negative integer as unsigned, so 5 passes while -1 and 5.0 are
      // refused.
      if (!v.is_number_unsigned()) throw bad();
      return v.get<uint64_t>();
    case Kind::Flag:
      if (!v.is_boolean()) throw bad();
      return v.get<bool>();
    case Kind::Texts: {
      if (!v.is_array()) throw bad();
      OJson out = OJson::array();
      for (const auto& s : v) {
        if (!s.is_string()) throw bad();
        out.push_back(s.get<std::string>());
      }
      return out;
    }
    case Kind::Members: {
      if (!v.is_array()) throw bad();
      OJson out = OJson::array();
      for (const auto& m : v) out.push_back(record(m, kMemberFields, "member"));
      return out;
    }
    case Kind::Any:
      // No type check: a value of any shape is carried over to the other JSON type through its
      // text.
      return OJson::parse(v.dump());
  }
  return nullptr;
}

OJson default_value(Kind kind) {
  switch (kind) {
    case Kind::Text:
      return "";
    case Kind::Count:
      // This zero is a signed number while a parsed count is unsigned, so read the field with
      // `get<uint64_t>`, which takes both, rather than testing its exact type.
      return 0;
    case Kind::Flag:
      return false;
    case Kind::Texts:
    case Kind::Members:
      return OJson::array();
    case Kind::Any:
      return nullptr;
  }
  return nullptr;
}

// An object by key, or an array of the field values in order.
template <size_t N>
OJson record(const Json& value, const Field (&fields)[N], std::string_view what) {
  OJson out = OJson::object();
  // The array form may be cut short after the last required field. For a task, ["7","Fix"] gives
  // id "7", subject "Fix" and defaults for the other seven fields; ["7"] throws because the
  // subject is required, and more than nine elements throw as well.
  if (value.is_array()) {
    if (value.size() > N) throw ParseError(fmt::format("invalid length {} for {}", value.size(), what));
    for (size_t i = 0; i < N; ++i) {
      const Field& f = fields[i];
      if (i < value.size()) {
        out[std::string(f.key)] = f.kind == Kind::Any && value[i].is_null() ? OJson(nullptr) : field_value(value[i], f);
      } else {
        if (f.required) throw ParseError(fmt::format("invalid length {} for {}", value.size(), what));
        out[std::string(f.key)] = default_value(f.kind);
      }
    }
    return out;
  }
  if (!value.is_object()) throw ParseError(fmt::format("invalid type: expected {}", what));
  // The loop follows the table and not the input, so keys the table lacks are dropped without an
  // error and the output order does not depend on the file.
  for (const Field& f : fields) {
    auto it = value.find(std::string(f.key));
    if (it == value.end()) {
      if (f.required) throw ParseError(fmt::format("missing field `{}`", f.key));
      out[std::string(f.key)] = default_value(f.kind);
      continue;
    }
    // A key present with null is not an absent key: "owner": null throws for its type, and only a
    // `Kind::Any` field takes null.
    out[std::string(f.key)] = f.kind == Kind::Any && it->is_null() ? OJson(nullptr) : field_value(*it, f);
  }
  return out;
}

template <class F>
auto parse_with(std::string_view text, std::string* error, F shape) -> std::optional<decltype(shape(Json()))> {
  try {
    // Covers both the parser's own exceptions and `ParseError`, since both derive from
    // std::exception.
    return shape(parse_strict(text));
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

template <class F>
auto read_with(const fs::path& path, F parse) -> decltype(parse(std::string_view(), nullptr)) {
  auto text = read_file(path);
  // Checked before parsing, so bad encoding is logged at debug level as a read error, not as a
  // warning about the file's JSON.
  if (text && !is_valid_utf8(*text)) text = Err{"stream did not contain valid UTF-8"};
  if (!text) {
    LOG_DEBUG(kLog, "[teams] read error {}: {}", path.string(), text.error());
    return std::nullopt;
  }
  std::string error;
  auto parsed = parse(*text, &error);
  if (!parsed) LOG_WARN(kLog, "[teams] parse error {}: {}", path.string(), error);
  return parsed;
}

std::optional<uint64_t> task_number(std::string_view id) {
  // `from_chars` takes no leading plus, so one is removed here; a second one makes the conversion
  // fail.
  if (id.starts_with('+')) id.remove_prefix(1);
  if (id.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  // The digits must reach the end of the id and fit 64 bits: "12a" stops at the letter and
  // 18446744073709551616 overflows, so neither is a number.
  if (ec != std::errc() || ptr != id.data() + id.size()) return std::nullopt;
  return n;
}

}  // namespace

Result<fs::path> teams_dir() {
  auto c = claude_home_dir();
  if (!c) return Err{"home dir"};
  return *c / "teams";
}
Result<fs::path> tasks_dir() {
  auto c = claude_home_dir();
  if (!c) return Err{"home dir"};
  return *c / "tasks";
}

std::optional<OJson> parse_team_config(std::string_view text, std::string* error) {
  return parse_with(text, error, [](const Json& v) { return record(v, kConfigFields, "struct TeamConfig"); });
}
std::optional<OJson> parse_team_task(std::string_view text, std::string* error) {
  return parse_with(text, error, [](const Json& v) { return record(v, kTaskFields, "struct TeamTask"); });
}
std::optional<OJson> parse_inbox(std::string_view text, std::string* error) {
  return parse_with(text, error, [](const Json& v) {
    if (!v.is_array()) throw ParseError("invalid type: expected a sequence");
    OJson out = OJson::array();
    // The first bad message throws out of the loop, so an inbox reads whole or as none, never in
    // part.
    for (const auto& m : v) out.push_back(record(m, kMessageFields, "struct TeamInboxMessage"));
    return out;
  });
}

std::optional<OJson> read_team_config(const fs::path& path) { return read_with(path, parse_team_config); }
std::optional<OJson> read_team_task(const fs::path& path) { return read_with(path, parse_team_task); }
std::optional<std::vector<OJson>> read_inbox_file(const fs::path& path) {
  auto all = read_with(path, parse_inbox);
  if (!all) return std::nullopt;
  std::vector<OJson> out;
  for (auto& m : *all) out.push_back(std::move(m));
  return out;
}

bool compare_task_ids(std::string_view a, std::string_view b) {
  auto na = task_number(a), nb = task_number(b);
  // By value "2" comes before "10", which a byte comparison would reverse; "2" and "+2" compare as
  // equal.
  if (na && nb) return *na < *nb;
  return a < b;
}

}  // namespace qd
