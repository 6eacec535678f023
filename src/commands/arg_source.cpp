/*
 * Reads a command's arguments from one of two sources: the desktop window, whose keys are looked
 * up in camelCase, or a browser, whose keys stay in snake_case. The readers use whichever source
 * is set, so one of the two must be non-null. The sides differ in strictness: several readers turn
 * a missing or ill-typed browser value into a default or an empty optional, while the desktop
 * reader's own result is passed on. The free decoders turn JSON lists into records and give up at
 * the first bad element.
 */
#include "commands/arg_source.hpp"

#include <algorithm>
#include <limits>


namespace qd {

// Drops underscores and raises the letter that follows: "run_id" gives "runId", and "_id" gives
// "Id". Only a to z are raised, and a digit uses up the underscore, so "a_1b" gives "a1b".
std::string camel_key(std::string_view snake) {
  std::string out;
  out.reserve(snake.size());
  bool upper = false;
  for (char c : snake) {
    // Several underscores in a row act as one, so "a__b" gives "aB"; one at the end simply
    // disappears.
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

// All or nothing: one element without a required field fails the whole list. The content stays
// base64 text and is not decoded here.
Result<std::vector<AttachmentData>> decode_attachments(const Json& value) {
  if (!value.is_array()) return errf("invalid type: {}, expected a sequence", describe_json_value(value));
  std::vector<AttachmentData> out;
  for (const auto& item : value) {
    auto reader = RecordReader::open(item, "AttachmentData");
    if (!reader) return reader.err();
    AttachmentData a;
    if (auto st = reader->require("content_base64", a.content_base64); !st) return st.err();
    if (auto st = reader->require("media_type", a.media_type); !st) return st.err();
    if (auto st = reader->require("filename", a.filename); !st) return st.err();
    out.push_back(std::move(a));
  }
  return out;
}

// Follows the same all-or-nothing rule as decode_attachments.
Result<std::vector<CodexSkillRef>> decode_skills(const Json& value) {
  if (!value.is_array()) return errf("invalid type: {}, expected a sequence", describe_json_value(value));
  std::vector<CodexSkillRef> out;
  for (const auto& item : value) {
    auto reader = RecordReader::open(item, "CodexSkillRef");
    if (!reader) return reader.err();
    CodexSkillRef skill;
    if (auto st = reader->require("name", skill.name); !st) return st.err();
    if (auto st = reader->require("path", skill.path); !st) return st.err();
    out.push_back(std::move(skill));
  }
  return out;
}

// Accepts two forms: an array of exactly four values in the order name, type, size, content, or an
// object with those fields by key. The size is taken as declared and is not compared with the
// content.
Result<ChatAttachment> chat_attachment_from_json(const Json& value) {
  ChatAttachment a;
  if (value.is_array()) {
    if (value.size() != 4) return errf("invalid length {}, expected struct Attachment with 4 elements", value.size());
    auto name = decode_json<std::string>(value[0]);
    if (!name) return name.err();
    auto type = decode_json<std::string>(value[1]);
    if (!type) return type.err();
    auto size = decode_json<uint64_t>(value[2]);
    if (!size) return size.err();
    auto content = decode_json<std::string>(value[3]);
    if (!content) return content.err();
    return ChatAttachment{std::move(*name), std::move(*type), *size, std::move(*content)};
  }
  auto r = RecordReader::open(value, "Attachment");
  if (!r) return r.err();
  // All four fields are read before the loop checks the first result. The list keeps its order, so
  // with several bad fields the earliest one named here is reported.
  for (auto st : {r->require("name", a.name), r->require("type", a.type), r->require("size", a.size),
                  r->require("contentBase64", a.content_base64)})
    if (!st) return st.err();
  return a;
}

Result<std::vector<ChatAttachment>> decode_chat_attachments(const Json& value) {
  if (!value.is_array()) return errf("invalid type: {}, expected a sequence", describe_json_value(value));
  std::vector<ChatAttachment> out;
  for (const auto& item : value) {
    auto a = chat_attachment_from_json(item);
    if (!a) return a.err();
    out.push_back(std::move(*a));
  }
  return out;
}

Result<std::string> ArgSource::text(ArgKey key) const {
  return desktop_ ? desktop_->text(key.camel()) : browser_->str(key.snake);
}

// Only the browser's value goes through a reader made for run ids; the desktop's is read as plain
// text.
Result<std::string> ArgSource::run_id(ArgKey key) const {
  return desktop_ ? desktop_->text(key.camel()) : browser_->run_id(key.snake);
}

Result<std::string> ArgSource::path(ArgKey key) const {
  return desktop_ ? desktop_->path(key.camel()) : browser_->path(key.snake);
}

Result<std::optional<std::string>> ArgSource::opt_text(ArgKey key) const {
  if (desktop_) return desktop_->opt_text(key.camel());
  return browser_->opt_str(key.snake);
}

Result<uint64_t> ArgSource::u64(ArgKey key) const {
  return desktop_ ? desktop_->u64(key.camel()) : browser_->u64(key.snake);
}

// The browser value is read as 64 bits and checked before it is narrowed. 4294967296 is therefore
// reported as a missing parameter instead of wrapping to 0, and a failed read gets the same
// message.
Result<uint32_t> ArgSource::u32(ArgKey key) const {
  if (desktop_) return desktop_->u32(key.camel());
  auto v = browser_->u64(key.snake);
  if (!v || *v > std::numeric_limits<uint32_t>::max()) return missing_param(key.snake);
  return static_cast<uint32_t>(*v);
}

Result<std::optional<uint64_t>> ArgSource::opt_u64(ArgKey key) const {
  if (desktop_) return desktop_->opt_u64(key.camel());
  return browser_->opt_u64(key.snake);
}

// A browser value beyond 32 bits counts as not sent: 4294967296 gives an empty optional, not an
// error.
Result<std::optional<uint32_t>> ArgSource::opt_u32(ArgKey key) const {
  if (desktop_) return desktop_->opt_u32(key.camel());
  auto v = browser_->opt_u64(key.snake);
  if (!v || *v > std::numeric_limits<uint32_t>::max()) return std::optional<uint32_t>{};
  return std::optional<uint32_t>(static_cast<uint32_t>(*v));
}

// The browser side keeps three cases apart: a read error is passed on, an absent value becomes the
// missing-parameter error, and a present one is returned.
Result<bool> ArgSource::flag(ArgKey key) const {
  if (desktop_) return desktop_->boolean(key.camel());
  auto v = browser_->opt_bool(key.snake);
  if (!v) return v.err();
  if (!v->has_value()) return missing_param(key.snake);
  return **v;
}

Result<std::optional<bool>> ArgSource::opt_flag(ArgKey key) const {
  return desktop_ ? desktop_->opt_boolean(key.camel()) : browser_->opt_bool(key.snake);
}

// More lenient than opt_flag for browsers: anything but a JSON boolean, such as 1 or "true",
// counts as absent.
Result<std::optional<bool>> ArgSource::opt_switch(ArgKey key) const {
  if (desktop_) return desktop_->opt_boolean(key.camel());
  const Json* v = browser_->opt_value(key.snake);
  if (!v || !v->is_boolean()) return std::optional<bool>{};
  return std::optional<bool>(v->get<bool>());
}

// The default serves browsers only, and only for an absent value; an error from the browser's
// reader is still returned.
Result<bool> ArgSource::flag_or(ArgKey key, bool browser_default) const {
  if (desktop_) return desktop_->boolean(key.camel());
  auto v = browser_->opt_bool(key.snake);
  if (!v) return v.err();
  return v->value_or(browser_default);
}

// Here the default also covers a browser value of the wrong type: "true" sent as text with a
// default of false gives false.
Result<bool> ArgSource::switch_or(ArgKey key, bool browser_default) const {
  if (desktop_) return desktop_->boolean(key.camel());
  const Json* v = browser_->opt_value(key.snake);
  return v && v->is_boolean() ? v->get<bool>() : browser_default;
}

// For browsers, an absent or null value takes the default if there is one and is an error
// otherwise. A value of another type is an error even with a default, so 1 is refused rather than
// read as true.
Result<bool> ArgSource::bool_flag(ArgKey key, std::optional<bool> browser_default) const {
  if (desktop_) return desktop_->boolean(key.camel());
  const Json* v = browser_->opt_value(key.snake);
  if ((!v || v->is_null()) && browser_default) return *browser_default;
  if (!v || !v->is_boolean()) return errf("{} (bool) is required", key.snake);
  return v->get<bool>();
}

Result<std::string> ArgSource::text_or(ArgKey key, std::string_view browser_default) const {
  if (desktop_) return desktop_->text(key.camel());
  return browser_->opt_str(key.snake).value_or(std::string(browser_default));
}

Result<std::string> ArgSource::base64_content(ArgKey key) const {
  return desktop_ ? desktop_->text(key.camel()) : browser_->base64_content(key.snake);
}

// Unlike opt_u32, a browser value that is too large is an error and not an absence: 70000 gives
// "Invalid" with the key and the number.
Result<std::optional<uint16_t>> ArgSource::opt_u16(ArgKey key) const {
  if (desktop_) return desktop_->opt_u16(key.camel());
  auto v = browser_->opt_u64(key.snake);
  if (!v) return std::optional<uint16_t>{};
  if (*v > std::numeric_limits<uint16_t>::max()) return errf("Invalid {}: {}", key.snake, *v);
  return std::optional<uint16_t>(static_cast<uint16_t>(*v));
}

Result<Json> ArgSource::value(ArgKey key) const {
  return desktop_ ? desktop_->value(key.camel()) : browser_->value(key.snake);
}

// When a browser sends no such key, the whole parameter object stands in for the value, so the
// fields may also be sent at the top level.
Result<Json> ArgSource::value_or_params(ArgKey key) const {
  if (desktop_) return desktop_->value(key.camel());
  const Json* v = browser_->opt_value(key.snake);
  return v ? *v : browser_->all();
}

Result<Json> ArgSource::value_or_empty(ArgKey key) const {
  if (desktop_) return desktop_->value(key.camel());
  return browser_->opt_json(key.snake).value_or(Json::object());
}

Result<std::optional<Json>> ArgSource::opt_value(ArgKey key) const {
  if (desktop_) return desktop_->opt_value(key.camel());
  return browser_->opt_json(key.snake);
}

// A value that is not a list is an error from the desktop but counts as absent from a browser. The
// elements are not checked on either side.
Result<std::optional<Json>> ArgSource::opt_list(ArgKey key) const {
  if (desktop_) {
    std::function<Result<Json>(const Json&)> list = [](const Json& value) -> Result<Json> {
      if (!value.is_array()) return errf("invalid type: {}, expected a sequence", describe_json_value(value));
      return value;
    };
    return desktop_->opt_record<Json>(key.camel(), list);
  }
  auto list = browser_->opt_json(key.snake);
  if (!list || !list->is_array()) return std::optional<Json>{};
  return list;
}

Result<std::vector<std::string>> ArgSource::texts(ArgKey key) const {
  if (desktop_) return desktop_->texts(key.camel());
  return browser_->opt_strings(key.snake);
}

// Stricter than `texts` for browsers: a missing list and one that does not decode as strings each
// give their own error.
Result<std::vector<std::string>> ArgSource::required_texts(ArgKey key) const {
  if (desktop_) return desktop_->texts(key.camel());
  const Json* raw = browser_->opt_value(key.snake);
  if (!raw) return errf("Missing required parameter: {}", key.snake);
  auto list = decode_json<std::vector<std::string>>(*raw);
  if (!list) return errf("Invalid {}: {}", key.snake, list.error());
  return list;
}

// One value that is not a string empties the whole result: {"A": "1", "B": 2} gives an empty map,
// not A alone. A missing or non-object value gives the same, so a caller cannot tell these cases
// from an empty map.
Result<std::map<std::string, std::string>> ArgSource::text_map(ArgKey key) const {
  std::map<std::string, std::string> out;
  auto raw = opt_value(key);
  if (!raw) return raw.err();
  if (!*raw || !(*raw)->is_object()) return out;
  for (const auto& [name, value] : (*raw)->items()) {
    if (!value.is_string()) return std::map<std::string, std::string>{};
    out[name] = value.get<std::string>();
  }
  return out;
}

// An absent desktop list becomes an empty vector, so callers need no separate case for it.
Result<std::vector<AttachmentData>> ArgSource::attachments(ArgKey key) const {
  if (browser_) return browser_->attachments(key.snake);
  auto files = opt_record<std::vector<AttachmentData>>(key, decode_attachments);
  if (!files) return files.err();
  return std::move(*files).value_or(std::vector<AttachmentData>{});
}

namespace {

// Attachments in the form a browser sends them ({content_base64, media_type, filename}), which declares
// no size: the decoded length stands in for it.
std::vector<ChatAttachment> at_decoded_size(std::vector<AttachmentData> files) {
  std::vector<ChatAttachment> out;
  for (auto& a : files) {
    // Four base64 characters hold three bytes, and each "=" at the end stands for one byte less:
    // "QQ==" gives 3 - 2 = 1. The division ignores an incomplete last group, so text without
    // padding can come out slightly short.
    uint64_t size = a.content_base64.size() / 4 * 3;
    // The subtraction is capped at `size`, because the unsigned value would otherwise wrap for a
    // text such as "==", whose size is 0.
    size -= std::min<uint64_t>(size, a.content_base64.ends_with("==") ? 2 : a.content_base64.ends_with('=') ? 1 : 0);
    out.push_back(ChatAttachment{std::move(a.filename), std::move(a.media_type), size, std::move(a.content_base64)});
  }
  return out;
}

}  // namespace

// The desktop list is first tried in the form that declares its own sizes. Browser attachments
// declare none, so theirs are always computed, and an empty browser list becomes an empty optional
// rather than an empty vector.
Result<std::optional<std::vector<ChatAttachment>>> ArgSource::chat_attachments(ArgKey key) const {
  if (desktop_) {
    auto declared = opt_record<std::vector<ChatAttachment>>(key, decode_chat_attachments);
    if (declared) return declared;
    // The interface gives the window the same attachments it gives browsers; when the list fits neither
    // form, the declared form's error is the one reported.
    auto sent = opt_record<std::vector<AttachmentData>>(key, decode_attachments);
    if (!sent || !*sent) return declared;
    return std::optional<std::vector<ChatAttachment>>(at_decoded_size(std::move(**sent)));
  }
  auto files = browser_->attachments(key.snake);
  if (!files) return files.err();
  if (files->empty()) return std::optional<std::vector<ChatAttachment>>{};
  return std::optional<std::vector<ChatAttachment>>(at_decoded_size(std::move(*files)));
}

}  // namespace qd
