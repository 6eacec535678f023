#pragma once
// A home folder with the agents' logs copied from tests/fixtures/usage, a data folder of its own and a
// clock the test moves.
#include <chrono>
#include <filesystem>

#include "usage/claude_usage.hpp"
#include "usage/codex_usage.hpp"
#include "test_support.hpp"

namespace qd::test {

struct UsageTree {
  TempDir dir;
  std::filesystem::path home = dir / "home";
  std::filesystem::path data = dir / "data";
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  CalendarDate today{std::chrono::year(2025), std::chrono::March, std::chrono::day(15)};

  UsageTree() {
    std::filesystem::create_directories(home / ".claude");
    std::filesystem::copy(fixture("usage/claude/projects"), home / ".claude" / "projects",
                          std::filesystem::copy_options::recursive);
    std::filesystem::copy(fixture("usage/codex"), home / ".codex", std::filesystem::copy_options::recursive);
  }
  std::filesystem::path claude_cache() const { return data / "usage-scan-cache.json"; }
  std::filesystem::path codex_cache() const { return data / "codex-usage-scan-cache.json"; }

  ClaudeUsageEnv claude_env() {
    ClaudeUsageEnv env;
    env.home = [this] { return std::optional(home); };
    env.cache_path = [this] { return claude_cache(); };
    env.monotonic_now = [this] { return now; };
    env.today = [this] { return today; };
    return env;
  }
  CodexUsageEnv codex_env() {
    CodexUsageEnv env;
    env.codex_home = [this]() -> Result<std::filesystem::path> { return home / ".codex"; };
    env.cache_path = [this] { return codex_cache(); };
    env.today = [this] { return today; };
    return env;
  }
};

}  // namespace qd::test
