#pragma once
// One reader of a command's arguments for both roads in: the window's camelCase argument object and a
// browser's snake_case params. A command's argument record names each argument once, in snake_case, with
// its kind, in reading order (its `visit` member), and says of each text that names a place what place
// it names (a PathRole); `read_args` reads it from either road and `describe_args` lists it for the
// browser test and for the dispatcher's path check. The source spells the key for its road and keeps that
// road's error texts and leniency: the window's reader wraps every error as "invalid args ..." and
// refuses a value of another kind, a browser's says "missing required param: {key}" and takes an optional
// value of another kind as absent.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/registry.hpp"
#include "storage/turn_input.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "web_server/dispatch.hpp"

namespace qd {

// A list of attachment records ({content_base64, media_type, filename}, all required).
Result<std::vector<AttachmentData>> decode_attachments(const Json& value);
// A list of skill records ({name, path}, both required).
Result<std::vector<CodexSkillRef>> decode_skills(const Json& value);
// One file of a one-process message: {name, type, size, contentBase64} (other keys ignored) or the array
// [name, type, size, contentBase64].
Result<ChatAttachment> chat_attachment_from_json(const Json& value);
Result<std::vector<ChatAttachment>> decode_chat_attachments(const Json& value);

// "run_id" -> "runId": the window's spelling of a key.
std::string camel_key(std::string_view snake);

// An argument's name: the browser's snake_case key, and the window's key when it is not that key in
// camelCase.
struct ArgKey {
  std::string_view snake;
  std::string_view window{};
  ArgKey(const char* key) : snake(key) {}
  ArgKey(std::string_view key) : snake(key) {}
  ArgKey(std::string_view key, std::string_view window_key) : snake(key), window(window_key) {}
  std::string camel() const { return window.empty() ? camel_key(snake) : std::string(window); }
};

class ArgSource {
 public:
  explicit ArgSource(const CommandArgs& desktop) : desktop_(&desktop) {}
  explicit ArgSource(const WsParams& browser) : browser_(&browser) {}

  bool from_browser() const { return browser_ != nullptr; }

  Result<std::string> text(ArgKey key) const;
  // A run's id: a browser's is checked against the run store's id rule at once ("Run {} not found"); the
  // window's command finds out when it looks the run up.
  Result<std::string> run_id(ArgKey key) const;
  // A text naming a file or folder; one holding a NUL byte is refused.
  Result<std::string> path(ArgKey key) const;
  Result<std::optional<std::string>> opt_text(ArgKey key) const;
  Result<uint64_t> u64(ArgKey key) const;
  // A browser's value beyond 32 bits counts as missing.
  Result<uint32_t> u32(ArgKey key) const;
  Result<std::optional<uint64_t>> opt_u64(ArgKey key) const;
  // A browser's value beyond 32 bits counts as absent.
  Result<std::optional<uint32_t>> opt_u32(ArgKey key) const;
  Result<bool> flag(ArgKey key) const;
  Result<std::optional<bool>> opt_flag(ArgKey key) const;
  // An optional flag of which a browser's value of another kind counts as absent (the window's is refused).
  Result<std::optional<bool>> opt_switch(ArgKey key) const;
  // A flag the window must give. A browser's absent (or null) one is `browser_default`; one of another
  // kind is refused as missing, so that the text "false" never switches something on.
  Result<bool> flag_or(ArgKey key, bool browser_default) const;
  // A flag the window must give; a browser's value that is no boolean (or none) is `browser_default`.
  Result<bool> switch_or(ArgKey key, bool browser_default) const;
  // A flag the window must give. A browser's absent (or null) one is `browser_default` when there is one;
  // otherwise, and for a value of another kind, the call ends with "{key} (bool) is required".
  Result<bool> bool_flag(ArgKey key, std::optional<bool> browser_default) const;
  // A text the window must give; a browser's absent one, or one of another kind, is `browser_default`.
  Result<std::string> text_or(ArgKey key, std::string_view browser_default) const;
  // A file's content as Base64 text. A browser may name a file sent ahead instead (WsParams::base64_content).
  Result<std::string> base64_content(ArgKey key) const;
  // An optional port: a browser's number beyond 16 bits is refused ("Invalid {key}: {number}"), a value of
  // another kind is absent.
  Result<std::optional<uint16_t>> opt_u16(ArgKey key) const;
  // Any JSON value, null included.
  Result<Json> value(ArgKey key) const;
  // A JSON value the window must give. A browser's absent one is the whole params object, so that a
  // browser may send an update's changed keys at the top level.
  Result<Json> value_or_params(ArgKey key) const;
  // A JSON value the window must give; a browser's absent (or null) one is an empty object.
  Result<Json> value_or_empty(ArgKey key) const;
  // None when absent or null.
  Result<std::optional<Json>> opt_value(ArgKey key) const;
  // A list of texts: the window's is required, a browser's reads as the empty list when absent or of
  // another kind.
  Result<std::vector<std::string>> texts(ArgKey key) const;
  // A list of texts both roads require. A browser's absent one is "Missing required parameter: {key}",
  // one of another kind "Invalid {key}: {reason}".
  Result<std::vector<std::string>> required_texts(ArgKey key) const;
  // An object of texts on both roads: anything else, or an object with a value that is no text, reads as
  // empty.
  Result<std::map<std::string, std::string>> text_map(ArgKey key) const;
  // Attachments: absent (or null) is the empty list. A browser's may name files sent ahead (see WsParams).
  Result<std::vector<AttachmentData>> attachments(ArgKey key) const;
  // The files of a one-process message, none when absent or null: the window sends them in their own
  // record form; a browser sends attachments as `attachments` reads them (an empty list is none).
  Result<std::optional<std::vector<ChatAttachment>>> chat_attachments(ArgKey key) const;
  // An optional text that names one of a set of choices, parsed by `parse`: a browser's value of another
  // kind or outside the choices counts as absent.
  template <class T>
  Result<std::optional<T>> opt_choice(ArgKey key, Result<T> (*parse)(std::string_view)) const {
    if (desktop_) {
      std::function<Result<T>(const Json&)> fn = [parse](const Json& v) -> Result<T> {
        auto text = decode_json<std::string>(v);
        if (!text) return text.err();
        return parse(*text);
      };
      return desktop_->opt_record<T>(key.camel(), fn);
    }
    auto text = browser_->opt_str(key.snake);
    if (!text) return std::optional<T>{};
    auto parsed = parse(*text);
    if (!parsed) return std::optional<T>{};
    return std::optional<T>(std::move(*parsed));
  }
  // An optional JSON array: a browser's value of another kind counts as absent.
  Result<std::optional<Json>> opt_list(ArgKey key) const;
  // An optional record read by its owner's decoder; a browser's decoding failure reads
  // "Invalid {key}: {reason}".
  template <class T>
  Result<std::optional<T>> opt_record(ArgKey key, Result<T> (*decode)(const Json&)) const {
    if (desktop_) {
      std::function<Result<T>(const Json&)> fn = decode;
      return desktop_->opt_record<T>(key.camel(), fn);
    }
    const Json* raw = browser_->opt_value(key.snake);
    if (!raw || raw->is_null()) return std::optional<T>{};
    auto r = decode(*raw);
    if (!r) return errf("Invalid {}: {}", key.snake, r.error());
    return std::optional<T>(std::move(*r));
  }
  // A record read by its owner's decoder that the window must give; a browser's absent one is read from
  // an empty object, and its decoding failure reads "Invalid {key}: {reason}".
  template <class T>
  Result<T> record(ArgKey key, Result<T> (*decode)(const Json&)) const {
    if (desktop_) {
      std::function<Result<T>(const Json&)> fn = decode;
      return desktop_->record<T>(key.camel(), fn);
    }
    const Json* raw = browser_->opt_value(key.snake);
    auto r = decode(raw ? *raw : Json::object());
    if (!r) return errf("Invalid {}: {}", key.snake, r.error());
    return r;
  }

 private:
  const CommandArgs* desktop_ = nullptr;
  const WsParams* browser_ = nullptr;
};

// How a required text is checked beyond being a text.
enum class TextCheck {
  Plain,
  // A run's id: a browser's is checked against the run store's id rule at once ("Run {} not found"); the
  // window's command finds out when it looks the run up.
  RunId,
  // A text naming a file or folder; one holding a NUL byte is refused.
  Path,
  // A file's content as Base64 text. A browser may name a file sent ahead instead (WsParams::base64_content).
  Upload,
};

// How a browser's flag reads; the window always gives a boolean (when the field is optional it may leave
// it out) and never gets a default.
struct FlagRule {
  // A browser's absent (or null) flag reads as this; without one the call ends.
  std::optional<bool> browser_default{};
  // A browser's value of another kind reads as absent (or as the default) instead of ending the call, so
  // that only true switches something on.
  bool lenient = false;
  // The call ends with "{key} (bool) is required" rather than the missing-parameter text.
  bool typed_error = false;
};

// How a JSON value reads.
enum class ValueRule {
  // As given, null included; required unless the field is optional (none when absent or null).
  Any,
  // Required of the window; a browser's absent one is the whole params object, so that a browser may send
  // an update's changed keys at the top level.
  OrParams,
  // Required of the window; a browser's absent (or null) one is an empty object.
  OrEmpty,
  // An optional JSON array: a browser's value of another kind counts as absent.
  List,
};

// Reads a record's arguments in the order its `visit` names them; the first error ends the reading, so
// nothing after it is taken (an upload named by a later attachment stays in its table). A record names
// each argument by one of nine kinds (text, integer, flag, value, texts, text_map, attachments, record,
// choice); whether it is optional follows from its field's type, and each road's leniency from the rule.
class ArgReader {
 public:
  explicit ArgReader(const ArgSource& source) : source_(source) {}

  void text(ArgKey key, std::string& out, TextCheck check = TextCheck::Plain) {
    take(out, [&] {
      switch (check) {
        case TextCheck::RunId: return source_.run_id(key);
        case TextCheck::Path: return source_.path(key);
        case TextCheck::Upload: return source_.base64_content(key);
        case TextCheck::Plain: break;
      }
      return source_.text(key);
    });
  }
  // A text the window must give; a browser's absent one, or one of another kind, is `browser_default`.
  void text(ArgKey key, std::string& out, std::string_view browser_default) {
    take(out, [&] { return source_.text_or(key, browser_default); });
  }
  void text(ArgKey key, std::optional<std::string>& out) { take(out, [&] { return source_.opt_text(key); }); }
  // A text that names a place (ArgInfo::path), read as a path (a NUL byte refused) unless it is a mere
  // name; the dispatcher checks a browser's before the body runs.
  void text(ArgKey key, std::string& out, PathRole role) {
    text(key, out, role == PathRole::Name ? TextCheck::Plain : TextCheck::Path);
  }
  void text(ArgKey key, std::optional<std::string>& out, PathRole) { text(key, out); }

  // A browser's 32-bit or 16-bit number beyond its range counts as missing (required) or absent (optional).
  void integer(ArgKey key, uint64_t& out) { take(out, [&] { return source_.u64(key); }); }
  void integer(ArgKey key, uint32_t& out) { take(out, [&] { return source_.u32(key); }); }
  void integer(ArgKey key, std::optional<uint64_t>& out) { take(out, [&] { return source_.opt_u64(key); }); }
  void integer(ArgKey key, std::optional<uint32_t>& out) { take(out, [&] { return source_.opt_u32(key); }); }
  void integer(ArgKey key, std::optional<uint16_t>& out) { take(out, [&] { return source_.opt_u16(key); }); }

  void flag(ArgKey key, bool& out, FlagRule rule = {}) {
    take(out, [&] {
      if (rule.typed_error) return source_.bool_flag(key, rule.browser_default);
      if (rule.browser_default)
        return rule.lenient ? source_.switch_or(key, *rule.browser_default) : source_.flag_or(key, *rule.browser_default);
      return source_.flag(key);
    });
  }
  void flag(ArgKey key, std::optional<bool>& out, FlagRule rule = {}) {
    take(out, [&] { return rule.lenient ? source_.opt_switch(key) : source_.opt_flag(key); });
  }

  void value(ArgKey key, Json& out, ValueRule rule = ValueRule::Any) {
    take(out, [&] {
      if (rule == ValueRule::OrParams) return source_.value_or_params(key);
      if (rule == ValueRule::OrEmpty) return source_.value_or_empty(key);
      return source_.value(key);
    });
  }
  void value(ArgKey key, std::optional<Json>& out, ValueRule rule = ValueRule::Any) {
    take(out, [&] { return rule == ValueRule::List ? source_.opt_list(key) : source_.opt_value(key); });
  }

  // The window's list is required; a browser's reads as empty when absent or of another kind, unless
  // `browser_required` ("Missing required parameter: {key}", "Invalid {key}: {reason}").
  void texts(ArgKey key, std::vector<std::string>& out, bool browser_required = false) {
    take(out, [&] { return browser_required ? source_.required_texts(key) : source_.texts(key); });
  }
  void text_map(ArgKey key, std::map<std::string, std::string>& out) {
    take(out, [&] { return source_.text_map(key); });
  }
  void attachments(ArgKey key, std::vector<AttachmentData>& out) {
    take(out, [&] { return source_.attachments(key); });
  }
  void attachments(ArgKey key, std::optional<std::vector<ChatAttachment>>& out) {
    take(out, [&] { return source_.chat_attachments(key); });
  }
  template <class T>
  void record(ArgKey key, T& out, Result<T> (*decode)(const Json&)) {
    take(out, [&] { return source_.record<T>(key, decode); });
  }
  template <class T>
  void record(ArgKey key, std::optional<T>& out, Result<T> (*decode)(const Json&)) {
    take(out, [&] { return source_.opt_record<T>(key, decode); });
  }
  template <class T>
  void choice(ArgKey key, std::optional<T>& out, Result<T> (*parse)(std::string_view)) {
    take(out, [&] { return source_.opt_choice<T>(key, parse); });
  }

  const Status& status() const { return status_; }

 private:
  template <class T, class Read>
  void take(T& out, Read read) {
    if (!status_) return;
    auto r = read();
    if (!r)
      status_ = r.err();
    else
      out = std::move(*r);
  }

  const ArgSource& source_;
  Status status_;
};

// Lists a record's arguments in reading order; `required` marks those without which a browser's call
// fails (most are answered "missing required param: {key}"), `window_required` those the window must give.
class ArgDescriber {
 public:
  void text(ArgKey key, std::string&, TextCheck check = TextCheck::Plain) {
    add(key, ArgKind::Text, true);
    fields.back().sent_ahead = check == TextCheck::Upload;
  }
  void text(ArgKey key, std::string&, std::string_view) { add(key, ArgKind::Text, false); }
  void text(ArgKey key, std::optional<std::string>&) { add(key, ArgKind::Text, false, false); }
  void text(ArgKey key, std::string&, PathRole role) { add(key, ArgKind::Text, true, true, role); }
  void text(ArgKey key, std::optional<std::string>&, PathRole role) { add(key, ArgKind::Text, false, false, role); }
  template <class T>
  void integer(ArgKey key, T&) { add(key, ArgKind::Integer, true); }
  template <class T>
  void integer(ArgKey key, std::optional<T>&) { add(key, ArgKind::Integer, false, false); }
  void flag(ArgKey key, bool&, FlagRule rule = {}) { add(key, ArgKind::Flag, !rule.browser_default.has_value()); }
  void flag(ArgKey key, std::optional<bool>&, FlagRule = {}) { add(key, ArgKind::Flag, false, false); }
  void value(ArgKey key, Json&, ValueRule rule = ValueRule::Any) { add(key, ArgKind::Value, rule == ValueRule::Any); }
  void value(ArgKey key, std::optional<Json>&, ValueRule = ValueRule::Any) { add(key, ArgKind::Value, false, false); }
  void texts(ArgKey key, std::vector<std::string>&, bool browser_required = false) {
    add(key, ArgKind::List, browser_required);
  }
  template <class T>
  void text_map(ArgKey key, T&) { add(key, ArgKind::Record, false, false); }
  template <class T>
  void attachments(ArgKey key, T&) { add(key, ArgKind::Attachments, false, false); }
  template <class T, class D>
  void record(ArgKey key, T&, D) { add(key, ArgKind::Record, false); }
  template <class T, class D>
  void record(ArgKey key, std::optional<T>&, D) { add(key, ArgKind::Record, false, false); }
  template <class T, class D>
  void choice(ArgKey key, T&, D) { add(key, ArgKind::Text, false, false); }

  std::vector<ArgInfo> fields;

 private:
  void add(ArgKey key, ArgKind kind, bool required, bool window_required = true, PathRole path = PathRole::None) {
    fields.push_back({key.snake, kind, required, key.window, window_required, path});
  }
};

// The record of the commands that take no argument (whatever the call carries is ignored).
struct NoArgs {
  template <class V>
  void visit(V&) {}
};

// The record of the updates whose one argument is their patch: a browser may send the changed keys at
// the top level instead.
struct PatchArgs {
  Json patch;
  template <class V>
  void visit(V& v) {
    v.value("patch", patch, ValueRule::OrParams);
  }
};

// The record of the commands whose one argument is the run they act on.
struct RunIdArgs {
  std::string run_id;
  template <class V>
  void visit(V& v) {
    v.text("run_id", run_id);
  }
};

// The record of the commands that name a run by its "id" (a browser's is checked at once).
struct RunRefArgs {
  std::string id;
  template <class V>
  void visit(V& v) {
    v.text("id", id, TextCheck::RunId);
  }
};

template <class R>
Result<R> read_args(const ArgSource& source) {
  R record;
  ArgReader reader(source);
  record.visit(reader);
  if (!reader.status()) return reader.status().err();
  return record;
}

template <class R>
Result<R> read_args(const CommandArgs& args) {
  return read_args<R>(ArgSource(args));
}
template <class R>
Result<R> read_args(const WsParams& params) {
  return read_args<R>(ArgSource(params));
}

template <class R>
std::vector<ArgInfo> describe_args() {
  R record;
  ArgDescriber describer;
  record.visit(describer);
  return std::move(describer.fields);
}

}  // namespace qd
