// The application killed with SIGKILL at random moments while it rewrites the agents' files through
// `--stdio`: every file is afterwards the old or a whole new version, never a mix or a truncated one.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "isolated_home.hpp"
#include "test_support.hpp"
#include "util/toml_json.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kBlob = 300'000;
const std::string kCodexHeader = "# hand-written header\n\n[tui] # keep\nnotifications = true\n";

std::string request(int id, const std::string& cmd, const Json& args) {
  return dump_compact(Json{{"id", id}, {"cmd", cmd}, {"args", args}});
}

// Whether `text` is `letter` repeated `size` times.
bool uniform(const std::string& text, char letter, size_t size) {
  return text.size() == size && text.find_first_not_of(letter) == std::string::npos;
}

// One whole version written by a request, or nothing written yet; counts the rounds that found each file.
std::map<std::string, int> rounds_written;
void expect_whole(const fs::path& path, const std::function<bool(const std::string&)>& whole_version) {
  if (!fs::exists(path)) return;
  ++rounds_written[path.filename().string()];
  std::string text = test::read_text(path);
  EXPECT_TRUE(whole_version(text)) << path << " holds a torn version of " << text.size() << " bytes";
  EXPECT_EQ(test::file_mode(path), 0600u) << path;
}

TEST(CrashSafety, AKilledWriterLeavesOldOrNewFilesNeverAMix) {
  std::signal(SIGPIPE, SIG_IGN);
  const uint32_t seed = test::random_seed();
  SCOPED_TRACE("QD_TEST_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_ms(0, 800);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    test::TempDir home, codex, project;
    test::write_text(codex / "config.toml", kCodexHeader);
    fs::permissions(codex / "config.toml", fs::perms(0600));
    test::AppProcess app(home.path(), {"CODEX_HOME=" + codex.path().string()});
    ASSERT_GT(app.pid(), 0);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (int i = 0; !stop; ++i) {
        const char letter = static_cast<char>('a' + i % 26);
        const std::string blob(kBlob, letter);
        std::vector<std::string> rules;
        for (int r = 0; r < 100; ++r) rules.push_back(std::string(1500, letter) + std::to_string(r));
        app.send_line(request(4 * i, "update_cli_config", {{"patch", {{"model", std::string(1, letter)}, {"blob", blob}}}}));
        app.send_line(request(4 * i + 1, "update_codex_config", {{"patch", {{"model", std::string(1, letter)}, {"blob", blob}}}}));
        app.send_line(request(4 * i + 2, "update_codex_hooks", {{"hooks", {{"Stop", blob}}}}));
        app.send_line(request(4 * i + 3, "update_cli_permissions",
                              {{"scope", "project"}, {"category", "allow"}, {"rules", rules}, {"cwd", project.path().string()}}));
      }
    });
    // The kill lands at a random moment once every file has been written once, so that on a slow
    // machine (a sanitized build) it still lands while they are rewritten, not before the first write.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    auto all_written = [&] {
      return fs::exists(home / ".claude/settings.json") && fs::exists(codex / "hooks.json") &&
             fs::exists(project / ".claude/settings.local.json");
    };
    while (!all_written() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    app.send_signal(SIGKILL);
    app.wait_exit(20);
    stop = true;
    app.close_stdin();
    writer.join();

    expect_whole(home / ".claude/settings.json", [](const std::string& text) {
      auto v = parse_json(text);
      if (!v || !v->is_object() || !(*v)["model"].is_string()) return false;
      char letter = (*v)["model"].get<std::string>()[0];
      return uniform((*v)["blob"].get<std::string>(), letter, kBlob);
    });
    expect_whole(codex / "config.toml", [](const std::string& text) {
      auto v = toml_text_to_json(text);
      if (!v) return false;
      if (!v->contains("model")) return text == kCodexHeader;
      char letter = (*v)["model"].get<std::string>()[0];
      return text.starts_with("# hand-written header\n") && uniform((*v)["blob"].get<std::string>(), letter, kBlob);
    });
    expect_whole(codex / "hooks.json", [](const std::string& text) {
      auto v = parse_json(text);
      if (!v) return false;
      std::string blob = (*v)["hooks"]["Stop"].get<std::string>();
      return uniform(blob, blob[0], kBlob);
    });
    expect_whole(project / ".claude/settings.local.json", [](const std::string& text) {
      auto v = parse_json(text);
      if (!v) return false;
      const Json& allow = (*v)["permissions"]["allow"];
      if (allow.size() != 100) return false;
      char letter = allow[0].get<std::string>()[0];
      for (const auto& rule : allow)
        if (rule.get<std::string>().substr(0, 1500) != std::string(1500, letter)) return false;
      return true;
    });
  }
  // The kills must have landed while the files were being rewritten, not only before the first write.
  for (const char* name : {"settings.json", "hooks.json", "settings.local.json"})
    EXPECT_GE(rounds_written[name], 1) << name;
}

}  // namespace
}  // namespace qd
