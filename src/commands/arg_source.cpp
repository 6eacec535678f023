#include "commands/arg_source.hpp"

#include <limits>


namespace qd {

std::string camel_key(std::string_view snake) {
  std::string out;
  out.reserve(snake.size());
  bool upper = false;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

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

Result<std::string> ArgSource::text(ArgKey key) const {
  return desktop_ ? desktop_->text(key.camel()) : browser_->str(key.snake);
}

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

Result<std::optional<uint32_t>> ArgSource::opt_u32(ArgKey key) const {
  if (desktop_) return desktop_->opt_u32(key.camel());
  auto v = browser_->opt_u64(key.snake);
  if (!v || *v > std::numeric_limits<uint32_t>::max()) return std::optional<uint32_t>{};
  return std::optional<uint32_t>(static_cast<uint32_t>(*v));
}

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

Result<std::optional<bool>> ArgSource::opt_switch(ArgKey key) const {
  if (desktop_) return desktop_->opt_boolean(key.camel());
  const Json* v = browser_->opt_value(key.snake);
  if (!v || !v->is_boolean()) return std::optional<bool>{};
  return std::optional<bool>(v->get<bool>());
}

Result<Json> ArgSource::value(ArgKey key) const {
  return desktop_ ? desktop_->value(key.camel()) : browser_->value(key.snake);
}

Result<std::optional<Json>> ArgSource::opt_value(ArgKey key) const {
  if (desktop_) return desktop_->opt_value(key.camel());
  return browser_->opt_json(key.snake);
}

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

Result<std::vector<AttachmentData>> ArgSource::attachments(ArgKey key) const {
  if (browser_) return browser_->attachments(key.snake);
  auto files = opt_record<std::vector<AttachmentData>>(key, decode_attachments);
  if (!files) return files.err();
  return std::move(*files).value_or(std::vector<AttachmentData>{});
}

}  // namespace qd
