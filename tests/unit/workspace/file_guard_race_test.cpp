// The file guard against a folder swapped for a link while a request runs, as it was found: a thread
// exchanges a project's folder with a link to a folder outside every root (renameat2 RENAME_EXCHANGE, so
// the path always exists) while the file commands read and write below it. Nothing outside is ever read,
// written, or left behind as a temporary file, with openat2 and with the walk that stands in for it.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include "storage/boundary/project_folders.hpp"
#include "storage/workspace/workspace_files.hpp"
#include "temp_home.hpp"
#include "util/fs.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

class FileGuardRaceTest : public test::TempHomeTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    use_open_beneath_walk(GetParam());
    project = fs::canonical(place.path()) / "proj";
    fs::create_directories(project / "sub");
    write_text(project / "sub" / "secret.txt", "inside");
    outside = fs::canonical(elsewhere.path()) / "outside";
    fs::create_directories(outside);
    write_text(outside / "secret.txt", "OUTSIDE");
    fs::create_symlink(outside, project / "alt");
    ASSERT_TRUE(open_project_folder(project.string()));
  }
  void TearDown() override {
    use_open_beneath_walk(false);
    clear_data_dir();
  }
  TempDir place, elsewhere;
  fs::path project, outside;
};

TEST_P(FileGuardRaceTest, AFolderSwappedForALinkNeverLeadsOutside) {
  const std::string cwd = project.string();
  const std::string sub = (project / "sub").string(), alt = (project / "alt").string();
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load(std::memory_order_relaxed))
      ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE);
  });
  int outside_reads = 0, inside_reads = 0, writes = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
  for (int i = 0; i < 400 && std::chrono::steady_clock::now() < deadline; ++i) {
    // The window's user is trusted with the project, not with a link swapped in by someone else.
    const FileAsker asker = i % 2 ? FileAsker::Window : FileAsker::Browser;
    auto text = read_text_file(sub + "/secret.txt", cwd, asker);
    if (text && *text == "OUTSIDE") ++outside_reads;
    if (text && *text == "inside") ++inside_reads;
    auto b64 = read_file_base64(sub + "/secret.txt", cwd, asker);
    if (b64 && b64->first == "T1VUU0lERQ==") ++outside_reads;
    if (write_text_file(sub + "/written.txt", "from a browser", cwd, asker)) ++writes;
  }
  stop = true;
  swapper.join();

  EXPECT_EQ(outside_reads, 0);
  std::vector<std::string> outside_names;
  for (const auto& e : fs::directory_iterator(outside)) outside_names.push_back(e.path().filename().string());
  EXPECT_EQ(outside_names, std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(test::read_text(outside / "secret.txt"), "OUTSIDE");
  // The race did not stop the commands from working whenever the folder was in its place.
  EXPECT_GT(inside_reads + writes, 0);
}

INSTANTIATE_TEST_SUITE_P(OpenAt2AndWalk, FileGuardRaceTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "OpenAt2"; });

}  // namespace
}  // namespace qd
