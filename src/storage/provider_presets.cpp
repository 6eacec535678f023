/*
 * Builds a table of provider presets once, on first use, and rewrites stored provider settings in
 * place to agree with it. The migration passes each credential through its own repair, then
 * adjusts the Codex provider, the active platform id and the global key variable. Credentials come
 * first because the active id may have to follow a credential that was just renamed. Two smaller
 * tables supply the expected key variables and the outdated model lists. Each step tests for the
 * state it corrects, so a second run over migrated settings reports no change.
 */
#include "storage/provider_presets.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "storage/settings.hpp"
#include "util/log.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "storage::settings";
constexpr const char* kAuthToken = "ANTHROPIC_AUTH_TOKEN";
constexpr const char* kApiKey = "ANTHROPIC_API_KEY";

using Models = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

// The id is a view, so it must refer to text that outlives the table; the rows below use string
// literals.
struct PresetRow {
  std::string_view id;
  PlatformPreset preset;
};

// Arguments are positional, and a row passes {} to skip one. That yields an absent optional, not
// an empty list or map, and the credential migration copies only values that are present.
PlatformPreset make(std::optional<std::string> base_url, std::optional<Models> models = std::nullopt,
                    std::optional<Env> extra_env = std::nullopt,
                    std::optional<std::string> auth_env_var = std::nullopt, bool key_optional = false) {
  return PlatformPreset{std::move(base_url), std::move(models), std::move(extra_env), std::move(auth_env_var),
                        key_optional};
}

// The value is text because it becomes an environment variable. It counts milliseconds: "600000"
// is ten minutes and "3000000" fifty.
Env timeout_env(const char* ms) { return Env{{"API_TIMEOUT_MS", ms}}; }

// The rows are never changed once built, so pointers to their presets stay good after a lookup.
// The migrations dereference the rows "kimi", "minimax-cn" and "vercel" without a null check, and
// the base_url of the last two as well: removing or renaming one of these, or dropping such a URL,
// breaks them.
const std::vector<PresetRow>& preset_table() {
  static const std::vector<PresetRow> rows = [] {
    std::vector<PresetRow> t;
    t.push_back({"ccr", make("http://127.0.0.1:3456", Models{"claude-sonnet-4-6"}, {}, kAuthToken, true)});
    t.push_back({"ccswitch", make("http://127.0.0.1:15721", {}, {}, kAuthToken, true)});
    t.push_back({"ollama", make("http://localhost:11434", {}, {}, kAuthToken, true)});
    // Without a base_url here, the migration leaves a bedrock credential's missing endpoint as it
    // is and reports no change for it.
    t.push_back({"bedrock", make(std::nullopt,
                                 Models{"us.anthropic.claude-opus-4-8", "us.anthropic.claude-sonnet-4-6",
                                        "us.anthropic.claude-haiku-4-5-20251001-v1:0"},
                                 Env{{"CLAUDE_CODE_USE_BEDROCK", "1"}, {"AWS_REGION", "us-east-1"}}, kApiKey,
                                 true)});
    t.push_back({"kimi", make("https://api.moonshot.ai/anthropic",
                              Models{"kimi-k3[1m]", "kimi-k2.7-code", "kimi-k2.7-code-highspeed"})});
    // This key variable is also listed in kKeyVariables, as is the one for "siliconflow". The
    // entries must agree, or a credential made from the preset would be altered by the next
    // migration.
    t.push_back({"kimi-coding", make("https://api.kimi.com/coding/", {}, {}, kApiKey)});
    t.push_back({"mimo", make("https://api.xiaomimimo.com/anthropic", Models{"mimo-v2.5-pro"})});
    t.push_back({"mimo-tp", make("https://token-plan.xiaomimimo.com/anthropic", Models{"mimo-v2.5-pro"})});
    t.push_back({"zhipu", make("https://open.bigmodel.cn/api/anthropic", Models{"glm-5.3[1m]", "glm-4.7"},
                               timeout_env("3000000"))});
    t.push_back({"zhipu-intl", make("https://api.z.ai/api/anthropic", Models{"glm-5.3[1m]", "glm-4.7"},
                                    timeout_env("3000000"))});
    t.push_back({"doubao", make("https://ark.cn-beijing.volces.com/api/coding",
                                Models{"doubao-seed-code-preview-latest"})});
    t.push_back({"deepseek", make("https://api.deepseek.com/anthropic",
                                  Models{"deepseek-v4-pro[1m]", "deepseek-v4-flash"}, timeout_env("600000"))});
    t.push_back({"minimax", make("https://api.minimax.io/anthropic", Models{"MiniMax-M3"}, timeout_env("3000000"))});
    t.push_back(
        {"minimax-cn", make("https://api.minimaxi.com/anthropic", Models{"MiniMax-M3"}, timeout_env("3000000"))});
    t.push_back({"bailian", make("https://coding.dashscope.aliyuncs.com/apps/anthropic",
                                 Models{"qwen3.7-plus", "qwen3-coder-next"})});
    t.push_back({"bailian-api", make("https://dashscope.aliyuncs.com/apps/anthropic",
                                     Models{"qwen3.8-max", "qwen3.7-plus", "qwen3-coder-next"})});
    t.push_back({"hunyuan", make("https://api.hunyuan.cloud.tencent.com/anthropic",
                                 Models{"hunyuan-2.0-thinking-20251109", "hunyuan-2.0-instruct-20251111"})});
    t.push_back({"stepfun", make("https://api.stepfun.com/step_plan", Models{"step-3.7-flash"})});
    t.push_back({"iflytek", make("https://maas-coding-api.cn-huabei-1.xf-yun.com/anthropic",
                                 Models{"astron-code-latest"}, timeout_env("600000"))});
    t.push_back({"longcat", make("https://api.longcat.chat/anthropic", Models{"LongCat-2.0"})});
    t.push_back({"tencent-coding", make("https://api.lkeap.cloud.tencent.com/coding/anthropic")});
    t.push_back({"siliconflow", make("https://api.siliconflow.cn/", {}, {}, kApiKey)});
    t.push_back({"aihubmix", make("https://aihubmix.com")});
    t.push_back({"openrouter", make("https://openrouter.ai/api")});
    t.push_back({"requesty", make("https://router.requesty.ai")});
    t.push_back({"vercel", make("https://ai-gateway.vercel.sh")});
    t.push_back({"zenmux", make("https://zenmux.ai/api/anthropic", {}, timeout_env("30000000"))});
    t.push_back({"novita", make("https://api.novita.ai/anthropic")});
    t.push_back({"deepinfra", make("https://api.deepinfra.com/anthropic")});
    t.push_back({"fireworks", make("https://api.fireworks.ai/inference")});
    return t;
  }();
  return rows;
}

// The key variable that the providers below expect; a credential holding another one is corrected.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kKeyVariables{{
    {"deepseek", kAuthToken},
    {"zhipu", kAuthToken},
    {"zhipu-intl", kAuthToken},
    {"doubao", kAuthToken},
    {"minimax", kAuthToken},
    {"minimax-cn", kAuthToken},
    {"mimo", kAuthToken},
    {"bailian", kAuthToken},
    {"aihubmix", kAuthToken},
    {"kimi-coding", kApiKey},
    {"siliconflow", kApiKey},
}};

// No value means that the id has no prescribed variable and whatever the credential holds is kept.
// This is so for "ollama": its preset names a variable, but the migration does not consult that
// field.
std::optional<std::string_view> key_variable_for(std::string_view id) {
  for (const auto& [pid, var] : kKeyVariables)
    if (pid == id) return var;
  return std::nullopt;
}

// Default model lists of earlier versions, replaced only when a credential still holds one exactly.
struct ObsoleteModels {
  std::string_view id;
  // Each entry is a complete list, compared with its length and order. {"kimi-k2.5"} and
  // {"kimi-k2.5", "kimi-k2"} therefore need separate entries, and a list that a user reordered or
  // extended matches neither.
  std::vector<Models> old_lists;
  // Repeats the models of the same id in the preset table. When a preset's models change, update
  // this too and add the former list to old_lists. A replacement must not itself appear among the
  // old lists, or every run would report a change.
  Models replacement;
};

const std::vector<ObsoleteModels>& obsolete_models() {
  static const std::vector<ObsoleteModels> rows = {
      {"kimi", {{"kimi-k2.5"}, {"kimi-k2.5", "kimi-k2"}}, {"kimi-k3[1m]", "kimi-k2.7-code", "kimi-k2.7-code-highspeed"}},
      {"zhipu", {{"glm-5.1", "glm-5-turbo", "glm-4.5-air"}}, {"glm-5.3[1m]", "glm-4.7"}},
      {"zhipu-intl", {{"glm-5.1", "glm-5-turbo", "glm-4.5-air"}}, {"glm-5.3[1m]", "glm-4.7"}},
      {"bailian", {{"qwen3.5-plus", "qwen3-coder-next"}}, {"qwen3.7-plus", "qwen3-coder-next"}},
      {"bailian-api", {{"qwen3.5-plus", "qwen3-coder-next"}}, {"qwen3.8-max", "qwen3.7-plus", "qwen3-coder-next"}},
      {"longcat", {{"LongCat-2.0-Preview"}}, {"LongCat-2.0"}},
  };
  return rows;
}

constexpr std::string_view kKimiChinaEndpoint = "https://api.moonshot.cn/anthropic";
constexpr std::string_view kVercelCodexOldModel = "openai/gpt-5.5";
constexpr std::string_view kVercelCodexNewModel = "openai/gpt-5.6-sol";

// Text in the quoted debug form of the log lines: "a\"b".
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// Gives Some("ANTHROPIC_API_KEY") for a value and None for an absent one, so an empty string,
// Some(""), stays distinguishable in the log.
std::string optional_debug(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", debug_quoted(*v)) : std::string("None");
}

std::string list_debug(const Models& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(list[i]);
  }
  return out + "]";
}

// A std::map iterates in key order, so the text does not depend on how the entries were written:
// the bedrock environment prints as {"AWS_REGION": "us-east-1", "CLAUDE_CODE_USE_BEDROCK": "1"}.
std::string map_debug(const Env& env) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : env) {
    if (!first) out += ", ";
    first = false;
    out += debug_quoted(k) + ": " + debug_quoted(v);
  }
  return out + "}";
}

// The host name of an endpoint URL ("https://api.minimaxi.com/anthropic" -> "api.minimaxi.com").
std::string_view host_of(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  auto end = url.find_first_of("/:?#");
  return end == std::string_view::npos ? url : url.substr(0, end);
}

// Brings one credential up to date in place. The fill from the preset must stay last: it looks the
// preset up by platform_id, which the minimax step may have just changed.
bool migrate_credential(PlatformCredential& c, bool log_changes) {
  bool changed = false;

  // Obsolete built-in defaults.
  bool obsolete = false;
  // Only the exact stored address is replaced; a "kimi" credential with another endpoint, even one
  // differing by a trailing slash, keeps it.
  if (c.platform_id == "kimi" && c.base_url && *c.base_url == kKimiChinaEndpoint) {
    c.base_url = builtin_platform_preset("kimi")->base_url;
    obsolete = true;
  }
  for (const auto& row : obsolete_models()) {
    if (row.id != c.platform_id || !c.models) continue;
    for (const auto& old : row.old_lists) {
      if (*c.models == old) {
        c.models = row.replacement;
        obsolete = true;
        // The models now hold the replacement, so there is nothing left to compare with the
        // remaining old lists.
        break;
      }
    }
  }
  if (obsolete && log_changes)
    LOG_INFO(kLog, "[storage/settings] migrated obsolete built-in defaults for '{}'", c.platform_id);
  changed |= obsolete;

  // Key variable.
  if (auto var = key_variable_for(c.platform_id); var && c.auth_env_var != std::string(*var)) {
    if (log_changes)
      LOG_INFO(kLog, "[storage/settings] migrating auth_env_var for '{}': {} → {}", c.platform_id,
               optional_debug(c.auth_env_var), *var);
    c.auth_env_var = std::string(*var);
    changed = true;
  }

  // A "minimax" credential pointed at the China-region host belongs to "minimax-cn".
  if (c.platform_id == "minimax" && c.base_url) {
    std::string_view cn_host = host_of(*builtin_platform_preset("minimax-cn")->base_url);
    // The host is searched for anywhere in the URL, so scheme, port and path do not matter. The
    // international address, "api.minimax.io", does not contain "api.minimaxi.com" and is left
    // alone.
    if (c.base_url->find(cn_host) != std::string::npos) {
      auto dot = cn_host.find('.');
      // Used for the log line only: "api.minimaxi.com" becomes "minimaxi.com".
      std::string_view domain = dot == std::string_view::npos ? cn_host : cn_host.substr(dot + 1);
      if (log_changes) LOG_INFO(kLog, "[storage/settings] migrating minimax credential with {} to minimax-cn", domain);
      c.platform_id = "minimax-cn";
      changed = true;
    }
  }

  // Fill what the credential lacks from its preset.
  if (const PlatformPreset* preset = builtin_platform_preset(c.platform_id)) {
    // An empty URL counts as missing. Models and extra environment below are filled only when
    // absent, so a list or map deliberately left empty survives.
    if ((!c.base_url || c.base_url->empty()) && preset->base_url) {
      if (log_changes)
        LOG_INFO(kLog, "[storage/settings] migrating base_url for '{}': {}", c.platform_id, *preset->base_url);
      c.base_url = preset->base_url;
      changed = true;
    }
    if (!c.models && preset->models) {
      if (log_changes)
        LOG_INFO(kLog, "[storage/settings] migrating models for '{}': {}", c.platform_id, list_debug(*preset->models));
      c.models = preset->models;
      changed = true;
    }
    if (!c.extra_env && preset->extra_env) {
      if (log_changes)
        LOG_INFO(kLog, "[storage/settings] migrating extra_env for '{}': {}", c.platform_id,
                 map_debug(*preset->extra_env));
      c.extra_env = preset->extra_env;
      changed = true;
    }
  }
  return changed;
}

}  // namespace

// Returns a pointer into the static table, which the caller neither owns nor frees. It does not go
// stale through later lookups.
const PlatformPreset* builtin_platform_preset(std::string_view platform_id) {
  for (const auto& row : preset_table())
    if (row.id == platform_id) return &row.preset;
  return nullptr;
}

std::optional<PlatformPreset> platform_preset_defaults(std::string_view platform_id) {
  if (const PlatformPreset* p = builtin_platform_preset(platform_id)) return *p;
  return std::nullopt;
}

// The views refer to the string literals of the table, so they remain valid after the returned
// vector is gone.
std::vector<std::string_view> builtin_platform_ids() {
  std::vector<std::string_view> ids;
  for (const auto& row : preset_table()) ids.push_back(row.id);
  return ids;
}

std::string_view kimi_china_endpoint() { return kKimiChinaEndpoint; }

// The changes are made in `user` whatever log_changes says, so a caller that only wants to know
// whether anything would change has to pass a copy.
bool migrate_user_settings(UserSettings& user, bool log_changes) {
  bool changed = false;
  // The |= calls the migration for every credential. Writing changed || migrate_credential(...)
  // would skip the rest after the first change.
  for (auto& c : user.platform_credentials) changed |= migrate_credential(c, log_changes);

  if (auto& p = user.codex_provider; p && p->id == "vercel" && p->model == kVercelCodexOldModel &&
                                     p->base_url == *builtin_platform_preset("vercel")->base_url + "/v1" &&
                                     p->env_key == "AI_GATEWAY_API_KEY" && p->wire_api == "responses") {
    if (log_changes) LOG_INFO(kLog, "[storage/settings] migrating Vercel Codex default model to GPT-5.6 Sol");
    p->model = std::string(kVercelCodexNewModel);
    changed = true;
  }

  if (user.active_platform_id == std::string("minimax")) {
    bool has_minimax = false, has_minimax_cn = false;
    for (const auto& c : user.platform_credentials) {
      has_minimax |= c.platform_id == "minimax";
      has_minimax_cn |= c.platform_id == "minimax-cn";
    }
    // The active id follows only when no "minimax" credential remains and a "minimax-cn" one
    // exists. With both present, or with no credentials at all, it stays "minimax".
    if (!has_minimax && has_minimax_cn) {
      if (log_changes) LOG_INFO(kLog, "[storage/settings] migrating active_platform_id from minimax to minimax-cn");
      user.active_platform_id = "minimax-cn";
      changed = true;
    }
  }

  // Runs after the active id has settled, so that the variable is the one for the platform finally
  // selected. An active platform without a row in kKeyVariables leaves the global variable
  // untouched.
  if (user.active_platform_id) {
    if (auto var = key_variable_for(*user.active_platform_id); var && user.auth_env_var != std::string(*var)) {
      if (log_changes)
        LOG_INFO(kLog, "[storage/settings] migrating global auth_env_var for active platform '{}': {} → {}",
                 *user.active_platform_id, optional_debug(user.auth_env_var), *var);
      user.auth_env_var = std::string(*var);
      changed = true;
    }
  }
  return changed;
}

}  // namespace qd
