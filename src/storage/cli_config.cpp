/*
 * Reads configuration from the home folder or a working folder and answers failures with empty
 * results instead of errors. Both settings loaders read, parse and check for an object in turn,
 * and give an empty object when a step fails, so a caller cannot tell a missing file from a broken
 * one. The shell lookup scans start-up files line by line. File contents are not cached, so each
 * call sees the files as they are at that moment.
 */
#include "storage/cli_config.hpp"

#include <map>
#include <string_view>

#include "storage/dirs.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

constexpr const char* kConfigLog = "commands::cli_config";
constexpr const char* kOnboardingLog = "commands::onboarding";

// Strips every `q` from both ends without requiring pairs, and leaves those inside. The second
// loop stops at `b`, so a string of nothing but quotes gives an empty one.
std::string strip_all(std::string s, char q) {
  size_t b = 0;
  while (b < s.size() && s[b] == q) ++b;
  size_t e = s.size();
  while (e > b && s[e - 1] == q) --e;
  return s.substr(b, e - b);
}

}  // namespace

std::optional<fs::path> claude_home_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".claude";
}

std::optional<fs::path> cli_settings_path() {
  auto dir = claude_home_dir();
  if (!dir) return std::nullopt;
  return *dir / "settings.json";
}

Json load_cli_config() {
  auto path = cli_settings_path();
  if (!path) return Json::object();
  auto text = read_file(*path);
  if (!text) {
    LOG_DEBUG(kConfigLog, "[cli_config] read error (expected if first run): {}", text.error());
    return Json::object();
  }
  auto parsed = parse_json(*text);
  if (!parsed) {
    LOG_WARN(kConfigLog, "[cli_config] parse error: {}", parsed.error());
    return Json::object();
  }
  if (!parsed->is_object()) {
    LOG_WARN(kConfigLog, "[cli_config] not an object, returning {{}}");
    return Json::object();
  }
  LOG_DEBUG(kConfigLog, "[cli_config] loaded {} keys", parsed->size());
  // The move is written out because the return type differs from that of `parsed`, and the object
  // would otherwise be copied.
  return std::move(*parsed);
}

Json load_project_cli_config(const fs::path& cwd) {
  fs::path path = cwd / ".claude" / "settings.json";
  auto text = read_file(path);
  if (!text) {
    LOG_DEBUG(kConfigLog, "[cli_config] project read: {}: {}", path.string(), text.error());
    return Json::object();
  }
  auto parsed = parse_json(*text);
  if (!parsed) {
    LOG_WARN(kConfigLog, "[cli_config] project parse error {}: {}", path.string(), parsed.error());
    return Json::object();
  }
  if (!parsed->is_object()) return Json::object();
  LOG_DEBUG(kConfigLog, "[cli_config] project config loaded {} keys from {}", parsed->size(), path.string());
  return std::move(*parsed);
}

std::optional<std::pair<std::string, std::string>> find_var_in_shell_config(const std::string& name) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  // The order decides: a value in an earlier file wins, even if a later file assigns the name
  // again.
  for (const char* file : {".zshrc", ".zprofile", ".bashrc", ".bash_profile", ".profile"}) {
    fs::path path = *home / file;
    auto text = read_file(path);
    if (!text) continue;
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string line(trim(rest.substr(0, nl)));
      // The last line may lack a newline; the rest is then set to empty, which ends the loop.
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (line.empty() || line.front() == '#') continue;
      if (line.starts_with("export ")) line.erase(0, 7);
      // Including the "=" keeps a search for FOO from matching FOO_BAR=1.
      if (!line.starts_with(name + "=")) continue;
      // Double quotes go first, then single ones: export FOO="bar" gives bar, and "'bar'" also
      // gives bar.
      std::string value = strip_all(strip_all(std::string(trim(line.substr(name.size() + 1))), '"'), '\'');
      // An empty assignment does not end the search; later lines and files may still supply a
      // value.
      if (value.empty()) continue;
      LOG_DEBUG(kOnboardingLog, "[onboarding] found {} in shell config: {}", name, path.string());
      return std::pair{value, path.string()};
    }
  }
  return std::nullopt;
}

std::string provider_display_name(const std::string& id) {
  // Built once, on the first call. Ids match exactly, including case, so "Kimi" is not found and
  // comes back unchanged.
  static const std::map<std::string, std::string> names = {
      {"anthropic", "Anthropic"},
      {"ccr", "Claude Code Router"},
      {"ccswitch", "CC Switch"},
      {"ollama", "Ollama"},
      {"custom", "Custom"},
      {"zenmux", "ZenMux"},
      {"aihubmix", "AiHubMix"},
      {"openrouter", "OpenRouter"},
      {"vercel", "Vercel AI Gateway"},
      {"siliconflow", "SiliconFlow (硅基流动)"},
      {"deepseek", "DeepSeek"},
      {"kimi", "Kimi (Moonshot)"},
      {"kimi-coding", "Kimi For Coding"},
      {"zhipu", "Zhipu (智谱)"},
      {"zhipu-intl", "Zhipu (智谱 Intl)"},
      {"doubao", "DouBao (豆包)"},
      {"minimax", "MiniMax"},
      {"minimax-cn", "MiniMax (China)"},
      {"mimo", "Xiaomi MiMo (小米)"},
      {"mimo-tp", "Xiaomi MiMo (Token Plan)"},
      {"bailian", "Bailian (Coding Plan)"},
      {"bailian-api", "Bailian (百炼 API)"},
      {"hunyuan", "Tencent Hunyuan (混元)"},
  };
  auto it = names.find(id);
  return it == names.end() ? id : it->second;
}

}  // namespace qd
