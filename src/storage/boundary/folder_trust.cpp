/*
 * Decides whether an agent may start with the configuration a folder brings along, and stores the
 * user's answer. A check turns the folder into its real path, derives the key an answer is kept
 * under, gathers what the configuration files would do and, only when there are such files, looks
 * into the records. Storing derives the key by the same steps, so a later check finds the answer.
 * Nothing is remembered in memory between calls: the files named by TrustRecords hold the state,
 * and each writer locks its file before reading it. A caller therefore obtains the records first
 * and passes the same ones to both steps.
 */
#include "storage/boundary/folder_trust.hpp"

#include <algorithm>
#include <cstdlib>

#include <sys/stat.h>

#include "storage/agent_files.hpp"
#include "storage/codex_config.hpp"
#include "storage/dirs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/toml_edit.hpp"
#include "util/toml_json.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "storage::folder_trust";
constexpr std::string_view kHomeNeverRecorded =
    "The home folder's trust is never recorded: start without its configuration, or open a project folder";

// The folder as the CLIs see it: they run with it as their working folder, and the kernel names that by
// its real path.
fs::path real_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path real = fs::canonical(folder, ec);
  // A folder that cannot be resolved, for example because it does not exist, still gets a usable
  // key: "." and ".." are removed by text alone and links stay as they are.
  if (ec) real = folder.lexically_normal();
  // Normalizing keeps a trailing slash, and "/a/b/" would not match a record stored for "/a/b".
  // Such a path has no last component, so its parent is the same folder without the slash; "/" has
  // none either and must stay.
  if (!real.has_filename() && real != real.root_path()) real = real.parent_path();
  return real;
}

// Uses lstat, so a link counts as an entry even when its target is missing, and a file counts as
// much as a folder.
bool exists_entry(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Follows links, so a link to a regular file passes; an error counts as no file.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The nearest folder at or above `folder` holding a `.git` entry of any kind: both CLIs stop there.
std::optional<fs::path> repository_root(const fs::path& folder) {
  for (fs::path dir = folder;; dir = dir.parent_path()) {
    // Tested before the end of the walk, so "/" itself is looked at too. The walk ends where a
    // path is its own parent, or when a relative path has run out of components.
    if (exists_entry(dir / ".git")) return dir;
    if (dir == dir.parent_path() || dir.empty()) return std::nullopt;
  }
}

// Missing, unreadable and empty files all give an empty string, which the caller takes as "no
// proof". Without a newline, find returns npos and the whole text is the line.
std::string first_line_trimmed(const fs::path& path) {
  auto text = read_optional_file(path);
  if (!text || !*text) return {};
  std::string_view all = **text;
  return std::string(trim(all.substr(0, all.find('\n'))));
}

// The main checkout of a linked worktree rooted at `root`: its `.git` file names an administrative
// folder of the main repository's `.git` that names it back. Anything less proves nothing, and a folder
// not proven to share the main checkout's trust is asked about rather than trusted.
std::optional<fs::path> main_checkout(const fs::path& root) {
  // Example: /w/feat/.git says "gitdir: /r/.git/worktrees/feat", whose commondir file says
  // "../..". That resolves to /r/.git, and the result is its parent, /r. In a main checkout `.git`
  // is a folder, not a file with such a line, so there is no result.
  std::string line = first_line_trimmed(root / ".git");
  if (!line.starts_with("gitdir:")) return std::nullopt;
  fs::path admin = trim(std::string_view(line).substr(7));
  // A relative path in the `.git` file counts from the worktree's root, and one in commondir from
  // the administrative folder, not from this process's working folder.
  if (admin.is_relative()) admin = root / admin;
  std::error_code ec;
  admin = fs::canonical(admin, ec);
  if (ec) return std::nullopt;
  std::string common_text = first_line_trimmed(admin / "commondir");
  if (common_text.empty()) return std::nullopt;
  fs::path common = common_text;
  if (common.is_relative()) common = admin / common;
  common = fs::canonical(common, ec);
  if (ec || common.filename() != ".git") return std::nullopt;
  fs::path back = first_line_trimmed(admin / "gitdir");
  // Both calls share one error code, so the later one overwrites the earlier. If one path fails,
  // it comes back empty and differs from the other; if both fail, two empty paths are equal and
  // only the final test of the code refuses them.
  if (back.empty() || fs::canonical(back, ec) != fs::canonical(root / ".git", ec) || ec) return std::nullopt;
  return common.parent_path();
}

// The key a person's "yes" is stored under: the repository's root (the main checkout's for a linked
// worktree), else the folder.
fs::path record_key_for(const fs::path& folder) {
  // One answer covers a whole repository: /r/src and /r/lib both give /r, and a linked worktree of
  // /r gives /r as well.
  auto root = repository_root(folder);
  if (!root) return folder;
  if (auto main = main_checkout(*root)) return *main;
  return *root;
}

// Absent, unreadable and malformed files look alike to the callers: nothing is known. For a trust
// record that ends in a question to the user, never in trust.
std::optional<Json> read_json_quietly(const fs::path& path) {
  auto text = read_optional_file(path);
  if (!text || !*text) return std::nullopt;
  auto parsed = parse_json(**text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<Json> read_toml_quietly(const fs::path& path) {
  auto text = read_optional_file(path);
  if (!text || !*text) return std::nullopt;
  auto parsed = toml_text_to_json(**text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Strings are given without quotes, everything else as compact JSON, so a setting of an unexpected
// type is still shown instead of dropped.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return dump_compact(value);
}

// "npx" with the arguments ["-y", "srv"] gives "npx -y srv". Nothing is quoted, so the line is
// meant for reading, not for running.
std::string command_line(const Json& server) {
  std::string line = json_string_or(server, "command", "");
  if (const Json* args = json_member(server, "args"); args && args->is_array())
    for (const auto& arg : *args) line += fmt::format(" {}", text_of(arg));
  return line;
}

// A value that sends something somewhere: a URL, or a variable whose name says it holds one.
bool names_address(std::string_view key, const Json& value) {
  // The value is looked at first, then the name: "HTTP_PROXY" set to "proxy:8080" has no known
  // scheme but counts through "proxy" in its name. The name parts match anywhere and without case;
  // values that are not strings never count.
  if (!value.is_string()) return false;
  std::string_view text = value.get_ref<const std::string&>();
  if (text.starts_with("http://") || text.starts_with("https://") || text.starts_with("ws://") ||
      text.starts_with("wss://"))
    return true;
  std::string lower = ascii_lowercase(key);
  for (std::string_view part : {"url", "proxy", "host", "endpoint"})
    if (lower.find(part) != std::string::npos) return true;
  return false;
}

// Made anew for each configuration file, so that every item it adds carries the file it came from.
// It holds only a reference to the summary, which must outlive it.
struct Collector {
  FolderConfigSummary& out;
  std::string file;
  void program(std::string kind, std::string name, std::string detail) {
    out.programs.push_back({std::move(kind), std::move(name), std::move(detail), file});
  }
  void permission(std::string kind, std::string name, std::string detail) {
    out.permissions.push_back({std::move(kind), std::move(name), std::move(detail), file});
  }
  void address(std::string kind, std::string name, std::string detail) {
    out.addresses.push_back({std::move(kind), std::move(name), std::move(detail), file});
  }
  void variable(const std::string& name, const Json& value) {
    // Masking goes by the variable's name and happens before the list is chosen, so a masked value
    // stays masked among the addresses too. The choice of the list still looks at the real value.
    std::string shown = is_secret_key_for_log(name) ? "***" : text_of(value);
    if (names_address(name, value))
      out.addresses.push_back({"env", name, std::move(shown), file});
    else
      out.environment.push_back({"env", name, std::move(shown), file});
  }
  // An MCP server: its command line, or the address it is reached at.
  void mcp_server(const std::string& name, const Json& server) {
    if (!server.is_object()) return;
    // The three tests are independent: a server with both a url and a headersHelper gives an
    // address and a program. An entry with none of these members adds nothing.
    if (json_string_member(server, "command")) program("mcp_server", name, command_line(server));
    if (const std::string* url = json_string_member(server, "url")) address("mcp_server", name, *url);
    if (const std::string* helper = json_string_member(server, "headersHelper")) program("helper", name, *helper);
  }
};

void summarize_claude_settings(const Json& settings, Collector& c) {
  if (const Json* hooks = json_member(settings, "hooks"); hooks && hooks->is_object()) {
    for (const auto& [event, groups] : hooks->items()) {
      if (!groups.is_array()) continue;
      for (const auto& group : groups) {
        // The event and its matcher together make the name: event "PreToolUse" with matcher "Bash"
        // is shown as "PreToolUse (Bash)", and an empty matcher leaves the event alone.
        std::string name = event;
        if (const std::string* matcher = json_string_member(group, "matcher"); matcher && !matcher->empty())
          name = fmt::format("{} ({})", event, *matcher);
        const Json* list = json_member(group, "hooks");
        if (!list || !list->is_array()) continue;
        for (const auto& hook : *list) {
          // A url wins over a command. A hook with neither is still listed, with its type as the
          // detail, so that a kind of hook unknown here does not go unnoticed.
          if (const std::string* url = json_string_member(hook, "url")) c.address("hook", name, *url);
          else if (const std::string* command = json_string_member(hook, "command")) c.program("hook", name, *command);
          else c.program("hook", name, json_string_or(hook, "type", ""));
        }
      }
    }
  }
  for (std::string_view key : {"statusLine", "fileSuggestion"})
    if (const Json* line = json_member(settings, key); line && line->is_object())
      if (const std::string* command = json_string_member(*line, "command"))
        c.program(key == "statusLine" ? "status_line" : "helper", std::string(key), *command);
  for (std::string_view key : {"apiKeyHelper", "awsAuthRefresh", "awsCredentialExport", "otelHeadersHelper",
                               "gcpAuthRefresh"})
    if (const std::string* command = json_string_member(settings, key)) c.program("helper", std::string(key), *command);
  // Only an explicit false leaves a plugin out; a value of any other type counts as switched on,
  // so the user sees it.
  if (const Json* plugins = json_member(settings, "enabledPlugins"); plugins && plugins->is_object())
    for (const auto& [name, on] : plugins->items())
      if (!on.is_boolean() || on.get<bool>()) c.program("plugin", name, "");
  if (const Json* markets = json_member(settings, "extraKnownMarketplaces"); markets && markets->is_object())
    for (const auto& [name, market] : markets->items()) {
      const Json* source = json_member(market, "source");
      // Without a "source" member the whole entry is shown, so the marketplace is listed either
      // way.
      c.address("marketplace", name, source ? text_of(*source) : text_of(market));
    }
  if (const Json* permissions = json_member(settings, "permissions"); permissions && permissions->is_object()) {
    if (const Json* allow = json_member(*permissions, "allow"); allow && allow->is_array())
      for (const auto& rule : *allow) c.permission("allow", "", text_of(rule));
    if (const std::string* mode = json_string_member(*permissions, "defaultMode"))
      c.permission("mode", "defaultMode", *mode);
    if (const Json* dirs = json_member(*permissions, "additionalDirectories"); dirs && dirs->is_array())
      for (const auto& dir : *dirs) c.permission("directory", "", text_of(dir));
  }
  if (const Json* sandbox = json_member(settings, "sandbox")) c.permission("sandbox", "sandbox", text_of(*sandbox));
  // Only a literal true is an approval; false and values of other types add nothing.
  if (const Json* all = json_member(settings, "enableAllProjectMcpServers"); all && all->is_boolean() && all->get<bool>())
    c.permission("mcp_approval", "enableAllProjectMcpServers", "true");
  if (const Json* named = json_member(settings, "enabledMcpjsonServers"); named && named->is_array())
    for (const auto& name : *named) c.permission("mcp_approval", text_of(name), "");
  if (const Json* env = json_member(settings, "env"); env && env->is_object())
    for (const auto& [name, value] : env->items()) c.variable(name, value);
}

void summarize_codex_layer(const Json& config, Collector& c) {
  if (const Json* servers = json_member(config, "mcp_servers"); servers && servers->is_object())
    for (const auto& [name, server] : servers->items()) c.mcp_server(name, server);
  // The program and its arguments become one line: ["notify-send", "done"] is shown as
  // "notify-send done". Any value other than an array is skipped.
  if (const Json* notify = json_member(config, "notify"); notify && notify->is_array()) {
    std::string line;
    for (const auto& part : *notify) line += line.empty() ? text_of(part) : fmt::format(" {}", text_of(part));
    c.program("notify", "notify", line);
  }
  // The whole hooks value becomes a single item as JSON, unlike Claude's hooks, which are listed
  // one by one.
  if (const Json* hooks = json_member(config, "hooks")) c.program("hook", "hooks", text_of(*hooks));
  if (const Json* providers = json_member(config, "model_providers"); providers && providers->is_object())
    for (const auto& [id, provider] : providers->items())
      if (const std::string* url = json_string_member(provider, "base_url")) c.address("provider", id, *url);
  for (std::string_view key : {"openai_base_url", "chatgpt_base_url"})
    if (const std::string* url = json_string_member(config, key)) c.address("provider", std::string(key), *url);
  if (const std::string* mode = json_string_member(config, "sandbox_mode")) c.permission("sandbox", "sandbox_mode", *mode);
  if (const Json* write = json_member(config, "sandbox_workspace_write"))
    c.permission("sandbox", "sandbox_workspace_write", text_of(*write));
  if (const Json* approval = json_member(config, "approval_policy"))
    c.permission("approval", "approval_policy", text_of(*approval));
  if (const Json* policy = json_member(config, "shell_environment_policy"))
    c.out.environment.push_back({"env", "shell_environment_policy", text_of(*policy), c.file});
}

// An empty path, such as a record location that could not be found, equals nothing, not even
// another empty path. Otherwise both sides are resolved first, so a link and its target are the
// same folder.
bool same_folder(const fs::path& a, const fs::path& b) {
  if (a.empty() || b.empty()) return false;
  return real_folder(a) == real_folder(b);
}

// The key is compared as text, so callers pass a real path without a trailing slash. The result
// points into `record` and is valid only as long as that lives; an entry that is not an object
// counts as absent.
const Json* project_entry(const Json& record, const fs::path& key) {
  const Json* projects = json_member(record, "projects");
  if (!projects || !projects->is_object()) return nullptr;
  const Json* entry = json_member(*projects, key.string());
  return entry && entry->is_object() ? entry : nullptr;
}

// Whether the Claude folder is on this program's list of folders declined for Claude.
bool claude_declined(const fs::path& list_file, const std::string& key) {
  // A list that is missing or cannot be read declines nothing. The check then answers Ask, which
  // leaves the configuration out just as Declined does.
  auto list = read_json_quietly(list_file);
  if (!list) return false;
  const Json* folders = json_member(*list, "claude");
  if (!folders || !folders->is_array()) return false;
  return std::any_of(folders->begin(), folders->end(), [&](const Json& f) { return f.is_string() && f == key; });
}

Status set_claude_declined(const fs::path& list_file, const std::string& key, bool declined) {
  // Locked before the read: the other way round, a change another lock holder made between this
  // read and the write would be lost.
  auto lock = lock_agent_file(list_file);
  auto current = read_json_object_file(list_file);
  Json list = current ? std::move(*current) : Json::object();
  Json folders = Json::array();
  // The key is taken out first and added back only for a decline, so declining twice leaves one
  // entry, and withdrawing a decline that was never made is harmless. The file's other members are
  // kept.
  if (const Json* old = json_member(list, "claude"); old && old->is_array())
    for (const auto& f : *old)
      if (f.is_string() && f != key) folders.push_back(f);
  if (declined) folders.push_back(key);
  list["claude"] = std::move(folders);
  return write_agent_file(list_file, dump_pretty(list) + "\n");
}

Status write_codex_trust(const fs::path& config_path, const std::string& key, std::string_view level) {
  auto lock = lock_agent_file(config_path);
  auto text = read_optional_file(config_path);
  if (!text) return errf("Read error: {}", text.error());
  std::string content = text->value_or("");
  // A file that does not parse is refused before any edit, so a broken configuration is reported
  // and not overwritten. A missing file counts as empty text and gets created by the write.
  if (auto values = toml_text_to_json(content); !values) return errf("TOML parse error: {}", values.error());
  auto doc = parse_toml_document(content);
  if (!doc) return errf("TOML parse error: {}", doc.error());
  TomlItem value;
  value.inline_text = toml_string_text(level);
  // The folder's path is one element of the key path, so the dot in "/home/u/my.app" does not
  // split it into two tables.
  if (auto set = toml_set(*doc, {"projects", key, "trust_level"}, value); !set) return set;
  std::string out = render_toml_document(*doc);
  // The rendered text is parsed again and the level looked up as codex_record_trust would find it.
  // Only a text that holds the answer reaches the disk.
  auto check = toml_text_to_json(out);
  if (!check) return errf("TOML parse error: {}", check.error());
  const Json* entry = project_entry(*check, key);
  if (!entry || json_string_or(*entry, "trust_level", "") != level)
    return errf("Could not record the folder's trust in {}", config_path.string());
  return write_agent_file(config_path, out);
}

Status write_claude_trust(const fs::path& claude_json, const std::string& key) {
  auto lock = lock_agent_file(claude_json);
  auto text = read_optional_file(claude_json);
  if (!text) return errf("Read error: {}", text.error());
  auto updated = with_claude_project_trust(text->value_or(""), key);
  if (!updated) return updated.err();
  // A folder already trusted gives the same text back, and the file is then left untouched.
  if (auto same = text->value_or(""); same == *updated) return {};
  // A value here means failure, the opposite of the Status results tested elsewhere in these
  // functions.
  if (auto failed = replace_agent_file_keeping_mode(claude_json, *updated))
    return errf("Failed to write: {}", failed->text);
  return {};
}

// Where an object's first member goes: just after its "{".
size_t object_body(std::string_view text, std::string_view object) {
  return static_cast<size_t>(object.data() - text.data()) + 1;
}

// Starts behind the opening brace and skips JSON's whitespace, so "{ }" is empty too. The answer
// decides whether an inserted member needs a comma after it.
bool object_empty(std::string_view object) {
  size_t i = 1;
  while (i < object.size() && (object[i] == ' ' || object[i] == '\n' || object[i] == '\r' || object[i] == '\t')) ++i;
  return i < object.size() && object[i] == '}';
}

Json item_json(const FolderConfigItem& item) {
  return Json{{"kind", item.kind}, {"name", item.name}, {"detail", item.detail}, {"file", item.file}};
}

Json items_json(const std::vector<FolderConfigItem>& items) {
  // Set up as an array so that an empty list becomes [] and not null.
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item_json(item));
  return out;
}

}  // namespace

Result<TrustRecords> agent_trust_records() {
  auto home = home_dir();
  if (!home) return Err{"home directory not available"};
  TrustRecords records;
  records.home = *home;
  const char* config_dir = std::getenv("CLAUDE_CONFIG_DIR");
  // A variable that is set but empty counts as not set; otherwise the path would be relative to
  // the working folder.
  records.claude_json = config_dir && *config_dir ? fs::path(config_dir) / ".claude.json" : *home / ".claude.json";
  auto codex = codex_config_path();
  // Without a Codex home the path stays empty and the call still succeeds, so Claude's records
  // remain usable. Storing a Codex answer then fails with its own message.
  if (codex) records.codex_config = *codex;
  records.claude_declined = data_dir() / "declined-folders.json";
  return records;
}

FolderConfigSummary summarize_folder_config(std::string_view agent, const fs::path& folder_in,
                                            const TrustRecords& records) {
  FolderConfigSummary out;
  fs::path folder = real_folder(folder_in);
  auto add_file = [&](const fs::path& file, auto summarize, auto read) {
    if (!is_file(file)) return;
    // Listed before it is parsed: a malformed file adds no items but still counts as
    // configuration, so the check does not report NoConfig for it.
    out.files.push_back(file.string());
    Collector c{out, file.string()};
    if (auto parsed = read(file)) summarize(*parsed, c);
  };
  if (agent == "codex") {
    for (const auto& layer : find_codex_project_layers(folder)) {
      // In some folders the project layer is the user's own configuration file, which is not
      // something the folder brings along.
      if (!records.codex_config.empty() && layer == records.codex_config) continue;
      add_file(layer, summarize_codex_layer, read_toml_quietly);
    }
    return out;
  }
  if (!same_folder(folder, records.home))
    add_file(folder / ".claude" / "settings.json", summarize_claude_settings, read_json_quietly);
  add_file(folder / ".claude" / "settings.local.json", summarize_claude_settings, read_json_quietly);
  auto summarize_mcp = [](const Json& doc, Collector& c) {
    if (const Json* servers = json_member(doc, "mcpServers"); servers && servers->is_object())
      for (const auto& [name, server] : servers->items()) c.mcp_server(name, server);
  };
  // This walk does not stop at the repository's root. For /r/src it looks in /r/src, /r and "/",
  // so a file outside the repository can be the reason for a question.
  for (fs::path dir = folder;; dir = dir.parent_path()) {
    add_file(dir / ".mcp.json", summarize_mcp, read_json_quietly);
    if (dir == dir.parent_path() || dir.empty()) break;
  }
  return out;
}

bool claude_record_trusts(const Json& claude_json, const fs::path& folder_in) {
  fs::path folder = real_folder(folder_in);
  auto trusted = [&](const fs::path& key) {
    const Json* entry = project_entry(claude_json, key);
    const Json* flag = entry ? json_member(*entry, "hasTrustDialogAccepted") : nullptr;
    return flag && flag->is_boolean() && flag->get<bool>();
  };
  auto root = repository_root(folder);
  for (fs::path dir = folder;; dir = dir.parent_path()) {
    // Tested before the stop, so the repository's root counts as well. With the root /r, the
    // folder /r/a/b is looked up as /r/a/b, /r/a and /r, and an entry for "/" has no effect.
    if (trusted(dir)) return true;
    if ((root && dir == *root) || dir == dir.parent_path() || dir.empty()) break;
  }
  if (root)
    if (auto main = main_checkout(*root)) return trusted(*main);
  return false;
}

std::optional<std::string> codex_record_trust(const Json& codex_config, const fs::path& folder_in) {
  fs::path folder = real_folder(folder_in);
  std::vector<fs::path> keys{folder};
  if (auto root = repository_root(folder)) {
    auto main = main_checkout(*root);
    keys.push_back(main ? *main : *root);
  }
  // The folder's own entry comes first, so "untrusted" there wins over "trusted" at the root. An
  // entry with any other level is passed over and the next key decides. In the root itself both
  // keys can be equal, which changes nothing.
  for (const auto& key : keys) {
    const Json* entry = project_entry(codex_config, key);
    const std::string* level = entry ? json_string_member(*entry, "trust_level") : nullptr;
    if (level && (*level == "trusted" || *level == "untrusted")) return *level;
  }
  return std::nullopt;
}

FolderTrustCheck check_folder_trust(std::string_view agent, const fs::path& folder_in, const TrustRecords& records) {
  FolderTrustCheck check;
  check.agent = std::string(agent);
  fs::path folder = real_folder(folder_in);
  check.folder = folder.string();
  fs::path key = record_key_for(folder);
  check.record_key = key.string();
  // Compares the key, not the folder: if the home folder is itself a repository, a folder inside
  // it has the home as its key, and for Claude its trust cannot be recorded either.
  check.can_record = agent == "codex" || !same_folder(key, records.home);
  check.summary = summarize_folder_config(agent, folder, records);
  // Without configuration files there is nothing to decide, so the records are not read and nobody
  // is asked.
  if (check.summary.files.empty()) {
    check.state = FolderTrustState::NoConfig;
    return check;
  }
  if (agent == "codex") {
    // A record that is missing or cannot be parsed gives no level, and so Ask.
    auto config = read_toml_quietly(records.codex_config);
    auto level = config ? codex_record_trust(*config, folder) : std::nullopt;
    check.state = !level ? FolderTrustState::Ask
                  : *level == "trusted" ? FolderTrustState::Trusted
                                        : FolderTrustState::Declined;
  } else {
    auto record = read_json_quietly(records.claude_json);
    // The CLI's own record is read before the list of declined folders, so trust given in the CLI
    // itself prevails over an older decline noted here.
    if (record && claude_record_trusts(*record, folder))
      check.state = FolderTrustState::Trusted;
    else if (claude_declined(records.claude_declined, check.record_key))
      check.state = FolderTrustState::Declined;
    else
      check.state = FolderTrustState::Ask;
  }
  LOG_DEBUG(kLog, "[folder_trust] {} in {}: {} configuration file(s), state {}", agent, check.folder,
            check.summary.files.size(), static_cast<int>(check.state));
  return check;
}

bool leaves_out_folder_config(FolderTrustState state) {
  // Ask is included, so a start that happens before the user has answered does not apply the
  // configuration.
  return state == FolderTrustState::Declined || state == FolderTrustState::Ask;
}

Status record_folder_trust(std::string_view agent, const fs::path& folder_in, bool trust,
                           const TrustRecords& records) {
  fs::path folder = real_folder(folder_in);
  std::string key = record_key_for(folder).string();
  LOG_INFO(kLog, "[folder_trust] {} {} for {} (record key {})", trust ? "trusting" : "declining", agent,
           folder.string(), key);
  if (agent == "codex") {
    if (records.codex_config.empty()) return Err{"The Codex home folder is not available"};
    return write_codex_trust(records.codex_config, key, trust ? "trusted" : "untrusted");
  }
  // Stands before the home folder test because a decline goes only on this program's own list, so
  // the home folder can be declined though never trusted.
  if (!trust) return set_claude_declined(records.claude_declined, key, true);
  if (same_folder(key, records.home)) return Err{std::string(kHomeNeverRecorded)};
  // Trust is written first and the decline withdrawn after it. If the first write fails, the
  // decline still stands; if only the second fails, the check finds the trust first and the
  // leftover entry has no effect.
  if (auto written = write_claude_trust(records.claude_json, key); !written) return written;
  return set_claude_declined(records.claude_declined, key, false);
}

Result<std::string> with_claude_project_trust(std::string_view text, const std::string& key) {
  std::string key_text;
  // The quoted and escaped form is for building text, while lookups further down take the plain
  // key.
  append_json_string(key_text, key);
  if (trim(text).empty())
    return fmt::format("{{\n  \"projects\": {{\n    {}: {{\n      \"hasTrustDialogAccepted\": true\n    }}\n  }}\n}}\n",
                       key_text);
  auto parsed = parse_json(text);
  // Also guarantees the "{" that the search for the outermost object relies on below.
  if (!parsed || !parsed->is_object()) return Err{"The Claude record is not a JSON object; it was left as it is"};
  // Spliced in place: the CLI's own members, their order and layout stay exactly as they were.
  auto insert = [&](std::string_view object, const std::string& member) {
    std::string out(text);
    // New members go first in the object, so a comma is needed only when others follow: adding "b"
    // to {"a": 1} puts `"b": 2,` right after the brace.
    out.insert(object_body(text, object), object_empty(object) ? member : fmt::format("{},", member));
    return out;
  };
  auto replace = [&](std::string_view value, std::string_view with) {
    std::string out(text);
    out.replace(static_cast<size_t>(value.data() - text.data()), value.size(), with);
    return out;
  };
  const std::string entry = R"({"hasTrustDialogAccepted": true})";
  std::string result;
  auto projects = json_member_text(text, "projects");
  if (!projects || !projects->starts_with("{")) {
    std::string object = fmt::format("{{{}: {}}}", key_text, entry);
    // A "projects" that is not an object is replaced whole; if it is absent, it is inserted into
    // the outermost object, found at the first "{" since whitespace may precede it.
    result = projects ? replace(*projects, object) : insert(text.substr(text.find('{')), fmt::format("\"projects\": {}", object));
  } else if (auto project = json_member_text(*projects, key); !project || !project->starts_with("{")) {
    // The same choice one level down: with only "/q" recorded, "/p" is inserted before it and the
    // entry of "/q" is not touched.
    result = project ? replace(*project, entry) : insert(*projects, fmt::format("{}: {}", key_text, entry));
  } else if (auto flag = json_member_text(*project, "hasTrustDialogAccepted")) {
    // Whatever value stood there becomes true. If it was true already, the text comes out
    // unchanged and the caller skips the write.
    result = replace(*flag, "true");
  } else {
    result = insert(*project, "\"hasTrustDialogAccepted\": true");
  }
  // The edit worked on raw text, so the result is parsed and looked up again before it is handed
  // out. On failure the caller gets an error and writes nothing.
  auto check = parse_json(result);
  const Json* written = check ? project_entry(*check, key) : nullptr;
  const Json* flag = written ? json_member(*written, "hasTrustDialogAccepted") : nullptr;
  if (!flag || *flag != Json(true)) return Err{"The Claude record could not be updated; it was left as it is"};
  return result;
}

Json folder_trust_json(const FolderTrustCheck& check) {
  // The state and the record key are not part of this; a caller that needs them takes them from
  // the check itself.
  return Json{{"agent", check.agent},
              {"folder", check.folder},
              {"canTrust", check.can_record},
              {"files", check.summary.files},
              {"programs", items_json(check.summary.programs)},
              {"permissions", items_json(check.summary.permissions)},
              {"addresses", items_json(check.summary.addresses)},
              {"environment", items_json(check.summary.environment)}};
}

}  // namespace qd
