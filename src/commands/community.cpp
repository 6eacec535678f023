// The community skill commands, the Claude CLI's changelog and the update check, over the service
// addresses the settings name.
#include "commands/community.hpp"

#include <charconv>
#include <functional>
#include <mutex>

#include "commands/app_state.hpp"
#include "commands/arg_source.hpp"
#include "commands/blocking_calls.hpp"
#include "commands/command_caches.hpp"
#include "commands/command_table.hpp"
#include "extensions/community_skills.hpp"
#include "extensions/mcp_registry.hpp"
#include "platform/app_context.hpp"
#include "storage/boundary/expanded_text.hpp"
#include "storage/settings.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::community";

// Reads the settings on each call, so a changed address holds from the next command on without a
// restart. Each address falls back on its own default.
CommunityEndpoints endpoints() {
  auto s = get_user_settings();
  CommunityEndpoints e;
  e.catalogue = service_base_url(s.community_catalogue_url, kDefaultCommunityCatalogueUrl);
  e.detail = service_base_url(s.community_detail_url, kDefaultCommunityDetailUrl);
  e.raw = service_base_url(s.community_raw_url, kDefaultCommunityRawUrl);
  return e;
}

// Keeps the order of the parsed entries, which is that of the headings in the document.
OJson changelog_json(const std::vector<ChangelogEntry>& entries) {
  OJson out = OJson::array();
  for (const auto& e : entries) {
    OJson o = OJson::object();
    o["version"] = e.version;
    o["date"] = e.date;
    o["changes"] = e.changes;
    out.push_back(std::move(o));
  }
  return out;
}

// Blocks on the network when the cache has nothing to give, so both callers run it as blocking
// work. The error returns all come before `cache.put`, so a failed fetch is not remembered and the
// next call tries again.
Result<OJson> get_changelog(TimedValue<OJson>& cache) {
  LOG_DEBUG(kLog, "[stats] get_changelog");
  // A hit yields the value together with its age; the age goes no further than the log.
  if (auto cached = cache.get()) {
    LOG_DEBUG(kLog, "[changelog] cache hit: {} entries, age {:.1}s", cached->first.size(),
              std::chrono::duration<double>(cached->second).count());
    return std::move(cached->first);
  }
  std::string url = service_base_url(get_user_settings().changelog_url, kDefaultChangelogUrl);
  LOG_DEBUG(kLog, "[changelog] fetching from {}", url);
  HttpClientRequest request;
  request.url = url;
  request.timeout = std::chrono::seconds(15);
  request.connect_timeout = std::chrono::seconds(10);
  request.user_agent = "Quillmoor/0.1";
  auto outcome = http_request(request);
  if (!outcome) return errf("Failed to fetch changelog: {}", outcome.error.text);
  long status = outcome.response->status;
  if (status < 200 || status > 299) return errf("Changelog fetch failed: HTTP {}", status);
  const std::string& body = outcome.response->body;
  // Checked before parsing, because pieces of the body become JSON strings, which have to be
  // UTF-8.
  if (!is_valid_utf8(body)) return Err{"Failed to read changelog body: stream did not contain valid UTF-8"};
  LOG_DEBUG(kLog, "[changelog] fetched {} bytes, parsing", body.size());
  OJson list = changelog_json(parse_changelog(body));
  LOG_DEBUG(kLog, "[changelog] parsed {} version entries", list.size());
  // The cache gets the list before it is returned, so a second call within the ten minutes needs
  // no request.
  cache.put(list);
  return list;
}

// Has no error result: `update_check_result` turns an offline machine or a refused request into an
// answer that says there is no update.
OJson check_for_updates() {
  std::string current(AppIdentity{}.version);
  LOG_DEBUG(kLog, "[updates] checking for updates, current={}", current);
  HttpClientRequest request;
  request.url = fmt::format("{}/repos/{}/{}/releases/latest", service_base_url(get_user_settings().update_api_url, kDefaultUpdateApiUrl),
                            kUpdateRepoOwner, kUpdateRepoName);
  request.headers = {{"Accept", "application/vnd.github+json"}};
  request.timeout = std::chrono::seconds(15);
  request.connect_timeout = std::chrono::seconds(10);
  request.user_agent = "Quillmoor/0.2.9";
  return update_check_result(http_request(request), current);
}

// Downloads prefer what this system installs: an AppImage, a .deb, then a .tar.gz; then the macOS
// image the release page is built around, then any asset.
std::string download_url_of(const Json& release) {
  // The release page is the fallback for a release without a usable asset, and is itself empty
  // when the field is missing or not a string.
  auto html = release.find("html_url");
  std::string page = html != release.end() && html->is_string() ? html->get<std::string>() : "";
  auto assets = release.find("assets");
  if (assets == release.end() || !assets->is_array()) return page;
  // Returns the first asset, in the release's own order, whose lowercased name is accepted.
  // Entries without a download address are skipped; one without a name counts as an empty name,
  // which no suffix matches.
  auto first_with = [&](const std::function<bool(const std::string&)>& wanted) -> std::optional<std::string> {
    for (const auto& a : *assets) {
      if (!a.is_object()) continue;
      auto url = a.find("browser_download_url");
      if (url == a.end() || !url->is_string()) continue;
      auto name = a.find("name");
      std::string lower = name != a.end() && name->is_string() ? ascii_lowercase(name->get<std::string>()) : "";
      if (wanted(lower)) return url->get<std::string>();
    }
    return std::nullopt;
  };
  // The suffix is the outer loop, so preference beats the order of the assets: with `App.dmg`
  // listed before `App.deb`, the `.deb` is chosen. Lowercased names let `.AppImage` match too.
  for (const char* suffix : {".appimage", ".deb", ".tar.gz", ".dmg"}) {
    if (auto url = first_with([suffix](const std::string& n) { return n.ends_with(suffix); })) return *url;
  }
  if (auto url = first_with([](const std::string&) { return true; })) return *url;
  return page;
}

Task<Result<OJson>> get_changelog_cmd(AppState& state, const CommandArgs&) {
  // The work captures the caches handle and not `state`, and uses the same changelog cache as the
  // browser's method.
  auto work = [caches = state.caches] { return get_changelog(caches->changelog); };
  co_return co_await desktop_blocking(state, std::move(work));
}

Task<Result<OJson>> check_for_updates_cmd(AppState& state, const CommandArgs&) {
  // The return type is spelled out because `check_for_updates` gives a plain object, while the
  // command's reply is a `Result`.
  auto work = []() -> Result<OJson> { return check_for_updates(); };
  co_return co_await desktop_blocking(state, std::move(work));
}

// The services' addresses, read from the settings on the blocking pool.
Task<CommunityEndpoints> endpoints_async(Runtime& rt) {
  auto read = [] { return endpoints(); };
  auto where = co_await run_blocking(rt, std::move(read));
  co_return where;
}

// The probe waits on the pool only while it is on the network, and all who ask at once share it.
Task<OJson> checked_community_health(Runtime& rt, CommunityCaches& caches) {
  LOG_DEBUG(kLog, "[community] health_check");
  auto where = co_await endpoints_async(rt);
  auto status = co_await community_health(rt, caches, std::move(where));
  co_return status;
}

// Used by the window's command and the browser's method alike. The addresses are awaited first,
// since reading the settings is blocking work; an absent `limit` is passed on as absent, leaving
// the choice to the search.
Task<Result<OJson>> search_skills(Runtime& rt, CommunityCaches& caches, std::string query,
                                  std::optional<uint32_t> limit) {
  auto where = co_await endpoints_async(rt);
  auto hits = co_await search_community_skills(rt, caches, std::move(where), std::move(query), limit);
  co_return hits;
}

Task<Result<OJson>> skill_detail(Runtime& rt, std::string source, std::string skill_id) {
  auto where = co_await endpoints_async(rt);
  auto detail = co_await community_skill_detail(rt, std::move(where), std::move(source), std::move(skill_id));
  co_return detail;
}

// `check` is the one difference between the two roads: the browser's method passes a check of the
// skill's text, the window's command leaves the default.
Task<Result<OJson>> install_skill(Runtime& rt, std::string source, std::string skill_id, std::string scope,
                                  std::optional<std::string> cwd, SkillTextCheck check = {}) {
  auto where = co_await endpoints_async(rt);
  auto installed = co_await install_community_skill(rt, std::move(where), std::move(source), std::move(skill_id),
                                                    std::move(scope), std::move(cwd), std::move(check));
  co_return installed;
}

Task<Result<OJson>> check_health_cmd(AppState& state, const CommandArgs&) {
  auto status = co_await cmd::check_community_health(state.runtime, state.caches->community);
  co_return status;
}

// The commands' argument records.
struct CommunitySearchArgs {
  std::string query;
  // Optional, so a request without a limit stays distinct from one that asks for zero.
  std::optional<uint32_t> limit;
  template <class V>
  void visit(V& v) {
    v.text("query", query);
    v.integer("limit", limit);
  }
};
struct CommunitySkillArgs {
  std::string source, skill_id;
  template <class V>
  void visit(V& v) {
    v.text("source", source);
    v.text("skill_id", skill_id);
  }
};
// Read by both the window's command and the browser's method, so a field added here reaches both
// and also the argument description built from this record.
struct CommunityInstallArgs {
  std::string source, skill_id, scope;
  std::optional<std::string> cwd;
  template <class V>
  void visit(V& v) {
    v.text("source", source);
    v.text("skill_id", skill_id);
    v.text("scope", scope);
    // Marked as a project path, unlike the plain texts above, so that the argument reader can
    // treat it as a folder.
    v.text("cwd", cwd, PathRole::Project);
  }
};

Task<Result<OJson>> search_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<CommunitySearchArgs>(args);
  if (!a) co_return a.err();
  auto hits = co_await search_skills(state.runtime, state.caches->community, std::move(a->query), a->limit);
  co_return hits;
}

Task<Result<OJson>> detail_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<CommunitySkillArgs>(args);
  if (!a) co_return a.err();
  auto detail = co_await skill_detail(state.runtime, std::move(a->source), std::move(a->skill_id));
  co_return detail;
}

Task<Result<OJson>> install_cmd(AppState& state, const CommandArgs& args) {
  auto a = read_args<CommunityInstallArgs>(args);
  if (!a) co_return a.err();
  auto installed = co_await install_skill(state.runtime, std::move(a->source), std::move(a->skill_id),
                                          std::move(a->scope), std::move(a->cwd));
  co_return installed;
}

}  // namespace

// The door for callers outside this unit, since the function doing the work is private to it. The
// window's command comes through here; the browser's method calls the private one directly.
Task<OJson> cmd::check_community_health(Runtime& rt, CommunityCaches& caches) {
  auto status = co_await checked_community_health(rt, caches);
  co_return status;
}

namespace {


Task<Result<Json>> check_health_method(const WsParams&, WebAppState& app) {
  auto status = co_await checked_community_health(*app.context.runtime, app.context.caches->community);
  // The health answer is a plain value that carries no error, hence `browser_value` here where the
  // other methods use `to_browser`.
  co_return browser_value(status);
}

Task<Result<Json>> search_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<CommunitySearchArgs>(params);
  if (!a) co_return a.err();
  auto hits =
      co_await search_skills(*app.context.runtime, app.context.caches->community, std::move(a->query), a->limit);
  co_return to_browser(std::move(hits));
}

Task<Result<Json>> detail_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<CommunitySkillArgs>(params);
  if (!a) co_return a.err();
  auto detail = co_await skill_detail(*app.context.runtime, std::move(a->source), std::move(a->skill_id));
  co_return to_browser(std::move(detail));
}

Task<Result<Json>> install_skill_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<CommunityInstallArgs>(params);
  if (!a) co_return a.err();
  // The skill's text is known only once fetched: what it would run is refused before it is written.
  SkillTextCheck check = [what = fmt::format("the skill {}", a->skill_id)](std::string_view text) {
    // `what` was formatted when the check was built, before `skill_id` is moved into the install
    // call below. Building the check after that move would name an empty skill in the message.
    return check_browser_expanded_text(text, "", what);
  };
  auto installed = co_await install_skill(*app.context.runtime, std::move(a->source), std::move(a->skill_id),
                                          std::move(a->scope), std::move(a->cwd), std::move(check));
  co_return to_browser(std::move(installed));
}

Task<Result<Json>> changelog_method(const WsParams&, WebAppState& app) {
  auto work = [caches = app.context.caches] { return to_browser(get_changelog(caches->changelog)); };
  co_return co_await browser_blocking(app, std::move(work));
}

// Each row ties a name to its window body, its browser body and the record both read. The update
// check has no browser body and says so, which gives a browser the "desktop only" refusal.
constexpr CommandSpec kCommands[] = {
    task_command("check_community_health", check_health_cmd, check_health_method),
    task_command<CommunitySearchArgs>("search_community_skills", search_cmd, search_method),
    task_command<CommunitySkillArgs>("get_community_skill_detail", detail_cmd, detail_method),
    task_command<CommunityInstallArgs>("install_community_skill", install_cmd, install_skill_method),
    task_command("get_changelog", get_changelog_cmd, changelog_method),
    task_command("check_for_updates", check_for_updates_cmd).only_on_the_desktop(),
};

}  // namespace

// Goes through the text once, line by line, gathering bullets into the open entry until the next
// "## " heading closes it. Lines are trimmed first, so indented bullets count like top-level ones.
// Other lines, such as paragraphs and "### " headings, are ignored.
std::vector<ChangelogEntry> parse_changelog(std::string_view markdown) {
  std::vector<ChangelogEntry> out;
  // Starts with a nameless entry so that bullets above the first heading have a place to go;
  // `close` then drops it for want of a version.
  std::optional<ChangelogEntry> open = ChangelogEntry{};
  // Keeps an entry only when it has both a version and at least one change, so a heading with
  // nothing listed under it does not appear. The entry is moved out, so the caller must open a new
  // one before adding more.
  auto close = [&] {
    if (open && !open->version.empty() && !open->changes.empty()) out.push_back(std::move(*open));
  };
  while (!markdown.empty()) {
    size_t nl = markdown.find('\n');
    std::string_view line = markdown.substr(0, nl);
    // Moves past this line before it is looked at, so the `continue` below cannot loop on the same
    // text.
    markdown = nl == std::string_view::npos ? std::string_view() : markdown.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode_white_space(line);
    if (line.starts_with("## ")) {
      close();
      open = ChangelogEntry{};
      std::string_view heading = trim_unicode_white_space(line.substr(3));
      // Splits at the first spaced dash: "## 1.4.0 - 2025-03-01" gives version "1.4.0" and date
      // "2025-03-01". The spaces matter, as "## 1.4.0-beta" has no such dash and stays whole as
      // the version.
      size_t dash = heading.find(" - ");
      if (dash == std::string_view::npos) {
        open->version = std::string(heading);
      } else {
        open->version = std::string(trim_unicode_white_space(heading.substr(0, dash)));
        open->date = std::string(trim_unicode_white_space(heading.substr(dash + 3)));
      }
      continue;
    }
    if (line.starts_with("- ") || line.starts_with("* ")) {
      std::string_view item = trim_unicode_white_space(line.substr(2));
      if (!item.empty()) open->changes.emplace_back(item);
    }
  }
  // The last section has no heading after it to close it.
  close();
  return out;
}

// Takes exactly three numbers, with an optional leading `v` and an optional suffix after a dash.
// "v1.4.0-beta.2" gives 1, 4, 0 and the pre-release mark; the suffix text itself is dropped.
std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  ReleaseVersion v;
  // The suffix is cut off before the dots are counted, otherwise the one in "beta.2" would look
  // like a fourth part.
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.prerelease = true;
    text = text.substr(0, dash);
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    std::string_view piece = text.substr(0, dot);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    // `from_chars` does not accept a plus sign, so one is taken off here.
    if (piece.starts_with('+')) piece.remove_prefix(1);
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), *parts[i]);
    // The whole piece has to be digits: "0rc1" stops at the `r` and is refused, as is a number too
    // large for 64 bits.
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  }
  return v;
}

// Turns the outcome of the request into the reply without touching the network. The four keys are
// filled in first, so each early return is already a complete answer with `hasUpdate` false.
OJson update_check_result(const HttpOutcome& outcome, const std::string& current) {
  OJson out = OJson::object();
  out["hasUpdate"] = false;
  out["latestVersion"] = "";
  out["currentVersion"] = current;
  out["downloadUrl"] = "";
  if (!outcome) {
    LOG_WARN(kLog, "[updates] network error (offline/timeout): {}", outcome.error.text);
    return out;
  }
  long status = outcome.response->status;
  if (status < 200 || status > 299) {
    LOG_WARN(kLog, "[updates] GitHub API returned HTTP {}", http_status_text(status));
    return out;
  }
  auto release = parse_json(outcome.response->body);
  if (!release) {
    LOG_WARN(kLog, "[updates] failed to parse response: {}", release.error());
    return out;
  }
  // `find` is asked only of an object; for other JSON the end iterator stands in, and the test
  // below refuses it before looking at `tag`.
  auto tag = release->is_object() ? release->find("tag_name") : release->end();
  if (!release->is_object() || tag == release->end() || !tag->is_string() || tag->get<std::string>().empty()) {
    LOG_WARN(kLog, "[updates] empty tag_name in response");
    return out;
  }
  std::string tag_name = tag->get<std::string>();
  std::string latest = tag_name.starts_with('v') ? tag_name.substr(1) : tag_name;
  bool newer = false;
  // When either version cannot be parsed, `newer` stays false, while the latest version and the
  // download address are still filled in.
  auto mine = parse_release_version(current);
  auto theirs = parse_release_version(tag_name);
  if (mine && theirs) {
    auto a = std::tie(mine->major, mine->minor, mine->patch);
    auto b = std::tie(theirs->major, theirs->minor, theirs->patch);
    // Compared as numbers, so 1.10.0 is newer than 1.9.0, which a text comparison would get wrong.
    // With equal numbers, only the step from a pre-release to its release counts: 1.4.0-beta to
    // 1.4.0 is an update, 1.4.0-beta.1 to 1.4.0-beta.2 is not.
    newer = a != b ? b > a : (mine->prerelease && !theirs->prerelease);
  }
  out["hasUpdate"] = newer;
  out["latestVersion"] = latest;
  // Set whether or not the release is newer, so a reader has to go by `hasUpdate` and not by the
  // presence of an address.
  out["downloadUrl"] = download_url_of(*release);
  LOG_DEBUG(kLog, "[updates] current={} latest={} has_update={}", current, latest, newer);
  return out;
}

std::span<const CommandSpec> community_commands() { return kCommands; }

}  // namespace qd
