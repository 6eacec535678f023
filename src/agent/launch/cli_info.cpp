/*
 * Builds the model and command choices for both agents and turns them into JSON. The Claude side
 * combines a fixed model list with the model read from the user's settings file, on every call;
 * the Codex side filters a decoded model array or falls back to a fixed list. Both lists go
 * through the same model serializer, where an unset optional field means that its key is left out.
 * No state is kept between calls.
 */
#include "agent/launch/cli_info.hpp"

#include <filesystem>

#include "storage/dirs.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "agent::control";

// A missing home folder, an unreadable file, bad JSON, a root that is not an object and an empty
// model all give the same "none", so callers can't tell a broken settings file from one without a
// model.
std::optional<std::string> settings_file_model() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  auto path = *home / ".claude" / "settings.json";
  auto text = read_file(path);
  if (!text) return std::nullopt;
  auto doc = parse_json(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const std::string* model = json_string_member(*doc, "model");
  if (!model || model->empty()) return std::nullopt;
  LOG_DEBUG(kLog, "[control] read current model from {}: {}", path.string(), *model);
  return *model;
}

// Each value is dumped and parsed again to get from Json to OJson. Assignment by key means an
// extra entry that bears the name of a key already written replaces that key's value.
void write_extra(OJson& out, const std::map<std::string, Json>& extra) {
  for (const auto& [key, value] : extra) out[key] = OJson::parse(dump_compact(value));
}

}  // namespace

ModelOption model_option(std::string value, std::string display_name, std::string description) {
  return ModelOption{.value = std::move(value),
                     .display_name = std::move(display_name),
                     .description = std::move(description),
                     .supports_effort = true,
                     .supported_effort_levels = std::vector<std::string>{"low", "medium", "high", "xhigh", "max"},
                     .supports_adaptive_thinking = true};
}

// The haiku entry sets its two flags to false rather than leaving them unset, so the JSON says
// "supportsEffort": false explicitly, while its unset effort levels produce no key at all.
CliInfo build_static_cli_info() {
  CliInfo info;
  info.models = {
      model_option("default", "Default (recommended)", "Account runtime default"),
      model_option("best", "Best", "Fable 5 when available, otherwise latest Opus"),
      model_option("fable", "Fable", "Fable 5 for long-running, complex tasks"),
      model_option("opus", "Opus", "Latest Opus (Opus 5 on Anthropic API)"),
      model_option("sonnet", "Sonnet", "Latest Sonnet (Sonnet 5 on Anthropic API)"),
      ModelOption{.value = "haiku",
                  .display_name = "Haiku",
                  .description = "Haiku 4.5",
                  .supports_effort = false,
                  .supported_effort_levels = std::nullopt,
                  .supports_adaptive_thinking = false},
  };
  info.available_output_styles = {"default"};
  info.current_model = settings_file_model();
  info.fetched_at = now_rfc3339();
  return info;
}

CliInfo get_cli_info(bool) {
  LOG_DEBUG(kLog, "[control] Claude CLI probe skipped (single-engine build)");
  return build_static_cli_info();
}

// The three capability fields are tested for presence, not truth: a flag holding false is still
// written, and only an unset one is omitted.
OJson model_option_to_json(const ModelOption& option) {
  OJson out = OJson::object();
  out["value"] = option.value;
  out["displayName"] = option.display_name;
  out["description"] = option.description;
  if (option.supports_effort) out["supportsEffort"] = *option.supports_effort;
  if (option.supported_effort_levels) out["supportedEffortLevels"] = *option.supported_effort_levels;
  if (option.supports_adaptive_thinking) out["supportsAdaptiveThinking"] = *option.supports_adaptive_thinking;
  return out;
}

OJson slash_commands_to_json(const std::vector<SlashCommandInfo>& commands) {
  OJson out = OJson::array();
  for (const auto& c : commands) {
    OJson item = OJson::object();
    item["name"] = c.name;
    item["description"] = c.description;
    item["aliases"] = c.aliases;
    write_extra(item, c.extra);
    out.push_back(std::move(item));
  }
  return out;
}

// The two unknown cases differ for the reader of this JSON: a missing account is written as null,
// whereas a missing current model leaves its key out.
OJson cli_info_to_json(const CliInfo& info) {
  OJson out = OJson::object();
  OJson models = OJson::array();
  for (const auto& m : info.models) models.push_back(model_option_to_json(m));
  out["models"] = std::move(models);
  out["commands"] = slash_commands_to_json(info.commands);
  out["available_output_styles"] = info.available_output_styles;
  if (info.account) {
    OJson account = OJson::object();
    account["tokenSource"] = info.account->token_source;
    write_extra(account, info.account->extra);
    out["account"] = std::move(account);
  } else {
    out["account"] = nullptr;
  }
  if (info.current_model) out["current_model"] = *info.current_model;
  out["fetched_at"] = info.fetched_at;
  return out;
}

// Tolerates malformed input entry by entry: anything but an array gives an empty list without a
// default, and an entry that is not an object is passed over without losing the others.
CodexModelList parse_codex_model(const Json& data) {
  CodexModelList list;
  if (!data.is_array()) return list;
  for (const auto& entry : data) {
    if (!entry.is_object()) continue;
    // Only a boolean true hides an entry; a "hidden" of another type is ignored. As this test
    // comes first, a hidden entry can't become the default either.
    if (const Json* hidden = json_member(entry, "hidden"); hidden && hidden->is_boolean() && hidden->get<bool>())
      continue;
    // The "id" is tried only when no "model" string was obtained. A model that is present but
    // empty is not replaced by the id; the entry is dropped below.
    std::optional<std::string> value = json_opt_string(entry, "model");
    if (!value) value = json_opt_string(entry, "id");
    if (!value || value->empty()) continue;
    ModelOption option;
    option.value = *value;
    option.display_name = json_opt_string(entry, "displayName").value_or(*value);
    option.description = json_opt_string(entry, "description").value_or("");
    std::vector<std::string> levels;
    if (const Json* efforts = json_member(entry, "supportedReasoningEfforts"); efforts && efforts->is_array())
      for (const auto& e : *efforts)
        if (e.is_object())
          if (auto level = json_opt_string(e, "reasoningEffort")) levels.push_back(std::move(*level));
    // Must be computed before the levels are moved out on the next line. With levels "low" and
    // "high" the flag is true and both are stored; with none it is false and the level list stays
    // unset.
    option.supports_effort = !levels.empty();
    if (!levels.empty()) option.supported_effort_levels = std::move(levels);
    if (const Json* d = json_member(entry, "isDefault"); d && d->is_boolean() && d->get<bool>())
      list.default_model = *value;
    list.models.push_back(std::move(option));
  }
  return list;
}

// These entries leave all capability fields unset, so their JSON carries only value, name and
// description, unlike parsed entries, which state whether effort is supported.
CodexModelList fallback_codex_models() {
  auto plain = [](std::string value, std::string name, std::string description) {
    ModelOption option;
    option.value = std::move(value);
    option.display_name = std::move(name);
    option.description = std::move(description);
    return option;
  };
  return CodexModelList{.models = {plain("gpt-5.6-sol", "GPT-5.6 Sol", "Flagship coding model"),
                                   plain("gpt-5.6-terra", "GPT-5.6 Terra", "Balanced coding model"),
                                   plain("gpt-5.6-luna", "GPT-5.6 Luna", "Fast, economical coding model")},
                        .default_model = "gpt-5.6-sol"};
}

OJson codex_model_list_to_json(const CodexModelList& list) {
  OJson out = OJson::object();
  OJson models = OJson::array();
  for (const auto& m : list.models) models.push_back(model_option_to_json(m));
  out["models"] = std::move(models);
  if (list.default_model) out["defaultModel"] = *list.default_model;
  return out;
}

}  // namespace qd
