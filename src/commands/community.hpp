#pragma once
// The community skill commands (search, detail, install, health), the changelog feed of the Claude
// CLI and the application's update check: the outside services they ask are settings, so a local
// mirror (or a test's fake) can stand in for them. The browser rows call the same bodies.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.hpp"
#include "util/http_client.hpp"
#include "web_server/dispatch.hpp"

namespace qd {

struct CommunityCaches;

inline constexpr std::string_view kDefaultChangelogUrl =
    "https://raw.githubusercontent.com/anthropics/claude-code/refs/heads/main/CHANGELOG.md";
inline constexpr std::string_view kDefaultUpdateApiUrl = "https://api.github.com";
inline constexpr std::string_view kUpdateRepoOwner = "quillmoor";
inline constexpr std::string_view kUpdateRepoName = "quillmoor-desktop";

struct ChangelogEntry {
  std::string version;
  std::string date;
  std::vector<std::string> changes;
};
// The versions of a Markdown changelog in file order: "## " headings ("version - date") with their
// "- " / "* " items; a heading without items gives nothing.
std::vector<ChangelogEntry> parse_changelog(std::string_view markdown);

struct ReleaseVersion {
  uint64_t major = 0, minor = 0, patch = 0;
  bool prerelease = false;
};
// "v1.2.3" or "1.2.3-rc.1"; none for anything else.
std::optional<ReleaseVersion> parse_release_version(std::string_view text);
// {hasUpdate, latestVersion, currentVersion, downloadUrl} from the release API's answer; `current` is
// the running version. A Linux package (AppImage, .deb, .tar.gz) is offered before any other asset.
OJson update_check_result(const HttpOutcome& outcome, const std::string& current);

namespace cmd {
// The community catalogue's health check: the settings' catalogue address, its retries and its
// five-minute cache, shared by all who ask at once. {available, reason}; never fails.
Task<OJson> check_community_health(Runtime& rt, CommunityCaches& caches);
}  // namespace cmd

std::span<const CommandSpec> community_commands();

}  // namespace qd
