/*
 * Reads and edits the Codex configuration and hooks files. Each path starts from `codex_home_dir`,
 * which is worked out anew on every call, so a changed environment takes effect at once. An edit
 * locks the file, reads and parses it, changes the document in memory, and hands the result to
 * `write_config`, which checks it, writes it and loads it again; an error before the write leaves
 * the file as it was. Reading is more lenient and gives an empty object with a reason. Project
 * layers are only read here.
 */
#include "storage/codex_config.hpp"

#include <cstdlib>

#include <sys/stat.h>

#include "storage/agent_files.hpp"
#include "storage/dirs.hpp"
#include "util/log.hpp"
#include "util/toml_edit.hpp"
#include "util/toml_json.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "commands::cli_config";

// `config.toml` opened for an edit: its path, its text (empty when missing) and the document; fails with
// the home folder's error, "Read error: {}" or "TOML parse error: {}" before anything is written.
struct ConfigEdit {
  // Held for as long as the edit lives, so that it covers the read, the change and the write.
  AgentFileLock lock;
  fs::path path;
  std::string text;
  TomlDocument doc;
};
Result<ConfigEdit> open_config_for_edit() {
  auto path = codex_config_path();
  if (!path) return path.err();
  // The lock is taken before the read; if it came after, two edits could start from the same text
  // and the later write would lose the earlier change.
  auto lock = lock_agent_file(*path);
  auto text = read_optional_file(*path);
  if (!text) return errf("Read error: {}", text.error());
  std::string content = text->value_or("");
  // The values are not used here: this parse only refuses a file that the TOML reader rejects,
  // before the editing parser sees it.
  auto values = toml_text_to_json(content);
  if (!values) return errf("TOML parse error: {}", values.error());
  auto doc = parse_toml_document(content);
  if (!doc) return errf("TOML parse error: {}", doc.error());
  return ConfigEdit{std::move(lock), std::move(*path), std::move(content), std::move(*doc)};
}

// Writes an edited document after toml++ has read it, so an editing fault can never store a file the
// tool cannot read; then returns the configuration read back.
Result<Json> write_config(const fs::path& path, const TomlDocument& doc) {
  std::string text = render_toml_document(doc);
  auto check = toml_text_to_json(text);
  if (!check) return errf("TOML parse error: {}", check.error());
  auto written = write_agent_file(path, text);
  if (!written) return written.err();
  return load_codex_config().first;
}

// "/a/b/" and "/a/./b" name the folder "/a/b".
fs::path normal_folder(const fs::path& path) {
  fs::path out = path.lexically_normal();
  // A trailing slash leaves the path without a file name, and its parent is then the same folder
  // without the slash. This works on the text alone, so symbolic links are not followed.
  if (!out.has_filename() && out != out.root_path()) out = out.parent_path();
  return out;
}

}  // namespace

Result<fs::path> codex_home_dir() {
  const char* env = std::getenv("CODEX_HOME");
  if (env && *env) {
    struct stat st {};
    if (::stat(env, &st) != 0) return errf("CODEX_HOME={}: path does not exist", env);
    if (!S_ISDIR(st.st_mode)) return errf("CODEX_HOME={}: not a directory", env);
    LOG_DEBUG(kLog, "[codex_config] CODEX_HOME env hit: {}", env);
    std::error_code ec;
    // The stored path is absolute and free of links, so it stays valid if the working directory
    // changes.
    fs::path canonical = fs::canonical(env, ec);
    if (ec) return errf("CODEX_HOME={}: canonicalize failed: {}", env, os_error_text(ec.value()));
    return canonical;
  }
  auto home = home_dir();
  if (!home) return Err{"home directory not available"};
  // Without a home of this program's own, the one the installed CLI keeps by default.
  fs::path dir = *home / ".codex";
  for (const char* own : {".da-deva", ".vq-code"}) {
    std::error_code ec;
    // Only a folder counts: a plain file of that name, or an error while looking, moves on to the
    // next name.
    if (fs::is_directory(*home / own, ec)) {
      dir = *home / own;
      break;
    }
  }
  LOG_DEBUG(kLog, "[codex_config] CODEX_HOME fallback: {}", dir.string());
  return dir;
}

Result<fs::path> codex_config_path() {
  auto home = codex_home_dir();
  if (!home) return home.err();
  return *home / "config.toml";
}

Result<fs::path> codex_hooks_path() {
  auto home = codex_home_dir();
  if (!home) return home.err();
  return *home / "hooks.json";
}

std::pair<Json, std::optional<std::string>> load_codex_config() {
  auto path = codex_config_path();
  if (!path) {
    LOG_WARN(kLog, "[codex_config] codex_home_dir error: {}", path.error());
    return {Json::object(), path.error()};
  }
  auto text = read_optional_file(*path);
  if (!text) {
    std::string error = "Read error: " + text.error();
    LOG_WARN(kLog, "[codex_config] {}: {}", path->string(), error);
    return {Json::object(), error};
  }
  // A missing file arrives as an empty optional and a failed read as an error, so a first run is
  // not reported as a fault.
  if (!text->has_value()) {
    LOG_DEBUG(kLog, "[codex_config] file not found (first run): {}", path->string());
    return {Json::object(), std::nullopt};
  }
  auto values = toml_text_to_json(**text);
  if (!values) {
    std::string error = "TOML parse error: " + values.error();
    LOG_WARN(kLog, "[codex_config] {}: {}", path->string(), error);
    return {Json::object(), error};
  }
  LOG_DEBUG(kLog, "[codex_config] loaded {} keys from {}", values->size(), path->string());
  return {std::move(*values), std::nullopt};
}

// The keys are applied one by one to the document in memory, and the file is written once at the
// end, so a key that fails leaves none of the patch stored.
Result<Json> update_codex_config(const Json& patch) {
  if (!patch.is_object()) return Err{"patch must be a JSON object"};
  auto edit = open_config_for_edit();
  if (!edit) return edit.err();
  TomlDocument& doc = edit->doc;
  for (const auto& [key, value] : patch.items()) {
    auto item = json_to_toml_item(value);
    if (!item) {
      LOG_DEBUG(kLog, "[codex_config] deleting key: {}", key);
      auto removed = toml_remove(doc, {key});
      if (!removed) return removed.err();
      continue;
    }
    LOG_DEBUG(kLog, "[codex_config] setting key: {} = {}", key,
              dump_compact(redact_secrets_for_log(Json{{key, value}})[key]));
    auto set = toml_set(doc, {key}, *item);
    if (!set) return set.err();
  }
  auto config = write_config(edit->path, doc);
  if (!config) return config.err();
  LOG_DEBUG(kLog, "[codex_config] updated, {} keys total", config->size());
  return config;
}

Result<Json> set_codex_feature(const std::string& name, std::optional<bool> enabled) {
  if (name.empty()) return Err{"feature name must not be empty"};
  auto edit = open_config_for_edit();
  if (!edit) return edit.err();
  TomlDocument& doc = edit->doc;
  // The kind is taken from the text as read, which still matches `doc` because nothing has been
  // edited yet. After the switch, `features` is a standard table in each case that goes on, so the
  // steps below can address `name` inside it.
  switch (toml_value_kind(edit->text, {"features"})) {
    // A value such as `features = 3` is refused rather than overwritten.
    case TomlValueKind::Other: return Err{"config key `features` is not a table"};
    case TomlValueKind::InlineTable: {
      auto converted = toml_inline_to_standard(doc, {"features"});
      if (!converted) return converted.err();
      break;
    }
    case TomlValueKind::Absent: {
      TomlItem empty_table;
      empty_table.is_table = true;
      auto added = toml_set(doc, {"features"}, empty_table);
      if (!added) return added.err();
      break;
    }
    case TomlValueKind::Table: break;
  }
  if (!enabled) {
    LOG_DEBUG(kLog, "[codex_config] clearing feature override {}", name);
    auto removed = toml_remove(doc, {"features", name});
    if (!removed) return removed.err();
  } else {
    LOG_DEBUG(kLog, "[codex_config] set feature {} = {}", name, *enabled);
    TomlItem flag;
    // Booleans are written in TOML's own spelling, without quotes.
    flag.inline_text = *enabled ? "true" : "false";
    auto set = toml_set(doc, {"features", name}, flag);
    if (!set) return set.err();
  }
  return write_config(edit->path, doc);
}

// First climbs from `cwd` to find the root, then walks back down to collect paths. For `cwd`
// `/r/a/b` and a `.git` in `/r`, it returns the file paths under `/r`, `/r/a` and `/r/a/b`, in
// that order. The files need not exist.
std::vector<fs::path> find_codex_project_layers(const fs::path& cwd_in) {
  fs::path cwd = normal_folder(cwd_in);
  std::optional<fs::path> root;
  for (fs::path dir = cwd;; dir = dir.parent_path()) {
    struct stat st {};
    // Any entry named `.git` will do, as linked worktrees and submodules have a file there instead
    // of a folder.
    if (::lstat((dir / ".git").c_str(), &st) == 0) {
      root = dir;
      break;
    }
    // The root folder is its own parent, and a relative path shrinks to an empty one; without this
    // test the climb would never end.
    if (dir == dir.parent_path() || dir.empty()) break;
  }
  std::vector<fs::path> layers;
  if (!root) {
    LOG_DEBUG(kLog, "[codex_config] no .git found from {}, the folder is its own project", cwd_in.string());
    root = cwd;
  }
  // The home folder's `.codex` is the user's own file, not a project layer.
  auto user_file = codex_config_path();
  for (fs::path current = *root;;) {
    fs::path layer = current / ".codex" / "config.toml";
    // When the user's file cannot be located there is nothing to compare with, and each layer is
    // kept.
    if (!user_file || layer != user_file->lexically_normal()) layers.push_back(std::move(layer));
    if (current == cwd) break;
    fs::path rest = cwd.lexically_relative(current);
    // Stops when no further step leads down to `cwd`, so the loop cannot run on without progress.
    if (rest.empty() || *rest.begin() == ".." || *rest.begin() == ".") break;
    current /= *rest.begin();
  }
  return layers;
}

// Layers that are missing, unreadable or not valid TOML are passed over without a message to the
// caller.
Json get_project_codex_config(const std::string& cwd) {
  Json merged = Json::object();
  size_t counted = 0;
  for (const auto& layer : find_codex_project_layers(cwd)) {
    std::error_code ec;
    if (!fs::is_regular_file(layer, ec)) continue;
    auto text = read_optional_file(layer);
    if (!text || !text->has_value()) continue;
    auto values = toml_text_to_json(**text);
    if (!values || !values->is_object()) continue;
    // Tables are not merged inside: if the root layer sets `x` and `y` under `features` and a
    // deeper one sets only `x`, the result has no `y`.
    for (auto& [key, value] : values->items()) merged[key] = value;
    ++counted;
  }
  LOG_DEBUG(kLog, "[codex_config] project config: scanned {} layers, {} keys merged", counted,
            merged.size());
  return merged;
}

OJson get_codex_hooks() {
  auto reply = [](Json hooks, std::optional<std::string> warning) {
    OJson out = OJson::object();
    // The two JSON types are distinct, so the value is carried over through its text form.
    out["hooks"] = OJson::parse(dump_compact(hooks));
    if (warning) out["warning"] = *warning;
    return out;
  };
  auto path = codex_hooks_path();
  if (!path) {
    LOG_WARN(kLog, "[codex_hooks] codex_home_dir error: {}", path.error());
    return reply(Json::object(), path.error());
  }
  auto text = read_optional_file(*path);
  if (!text) {
    std::string warning = "Read error: " + text.error();
    LOG_WARN(kLog, "[codex_hooks] {}: {}", path->string(), warning);
    return reply(Json::object(), warning);
  }
  if (!text->has_value()) {
    LOG_DEBUG(kLog, "[codex_hooks] file not found (first run): {}", path->string());
    return reply(Json::object(), std::nullopt);
  }
  auto parsed = parse_json(**text);
  if (!parsed) {
    std::string warning = "JSON parse error: " + parsed.error();
    LOG_WARN(kLog, "[codex_hooks] {}: {}", path->string(), warning);
    return reply(Json::object(), warning);
  }
  // Only an object may be searched by key; for other values the end iterator stands for "not
  // found", and the next test returns before it is followed.
  auto hooks = parsed->is_object() ? parsed->find("hooks") : parsed->end();
  if (!parsed->is_object() || hooks == parsed->end()) {
    LOG_DEBUG(kLog, "[codex_hooks] no hooks field in {}", path->string());
    return reply(Json::object(), std::nullopt);
  }
  if (!hooks->is_object()) {
    std::string warning = "hooks field is not an object";
    LOG_WARN(kLog, "[codex_hooks] {}: {}", path->string(), warning);
    return reply(Json::object(), warning);
  }
  LOG_DEBUG(kLog, "[codex_hooks] loaded from {}", path->string());
  return reply(*hooks, std::nullopt);
}

Result<Json> update_codex_hooks(const Json& hooks) {
  if (!hooks.is_object()) return Err{"hooks must be a JSON object"};
  auto path = codex_hooks_path();
  if (!path) return path.err();
  // Locked before reading, as in `open_config_for_edit`, so that the other keys written back are
  // current.
  auto file_lock = lock_agent_file(*path);
  auto text = read_optional_file(*path);
  if (!text) return errf("Read error: {}", text.error());
  Json file = Json::object();
  if (text->has_value()) {
    auto parsed = parse_json(**text);
    // A file that cannot be parsed stops the update, since writing now would discard whatever the
    // user has in it.
    if (!parsed) return errf("hooks.json parse error (fix manually or delete file): {}", parsed.error());
    // Valid JSON that is not an object has no keys to keep, so the new file starts from an empty
    // object.
    if (parsed->is_object()) file = std::move(*parsed);
  }
  file["hooks"] = hooks;
  auto written = write_agent_file(*path, dump_pretty(file));
  if (!written) return written.err();
  LOG_DEBUG(kLog, "[codex_hooks] updated hooks.json");
  return hooks;
}

}  // namespace qd
