// The memory page's candidate list and the task output reader, on a temporary home and temp folder.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "storage/dirs.hpp"
#include "storage/workspace/memory_files.hpp"
#include "temp_home.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::write_text;

// Fixture for the candidate list and the task output reader. The home folder comes from the base
// class, while tmp plays two parts: the place for working folders in the list tests, and the value
// of TMPDIR in the output test.
class MemoryFilesTest : public test::TempHomeTest {
 protected:
  test::TempDir tmp;
};

// Keeps one scope in the order the list returned it and marks a present file with a trailing "+".
// A single comparison therefore checks order, labels and presence together, including candidates
// that do not exist yet.
std::vector<std::string> labels_of(const std::vector<MemoryFileInfo>& files, std::string_view scope) {
  std::vector<std::string> out;
  for (const auto& f : files)
    if (f.scope == scope) out.push_back(f.label + (f.exists ? "+" : ""));
  return out;
}

TEST_F(MemoryFilesTest, GlobalProjectChainAndMemoryNotes) {
  auto home = home_dir().value();
  write_text(home / ".claude" / "CLAUDE.md", "g");
  // Without a working folder only the four global candidates come back, listed whether or not they
  // exist.
  auto without = list_memory_files(std::nullopt);
  EXPECT_EQ(labels_of(without, "global"),
            (std::vector<std::string>{"CLAUDE.md+", "CLAUDE.local.md", "AGENTS.override.md", "AGENTS.md"}));
  EXPECT_EQ(without.size(), 4u);

  auto repo = fs::canonical(tmp.path()) / "r";
  auto cwd = repo / "a" / "b";
  fs::create_directories(cwd);
  // The .git folder ends the upward walk here. The chain runs from r through a to a/b with two
  // AGENTS names per folder, so 4 CLAUDE entries plus 3 x 2 give the ten project labels below.
  fs::create_directories(repo / ".git");
  write_text(repo / "a" / "AGENTS.md", "x");
  fs::create_directories(cwd / "CLAUDE.md");  // a folder of that name counts as present
  auto memory = home / ".claude" / "projects" / claude_project_dir_name(cwd.string()) / "memory";
  write_text(memory / "notes.md", "n");
  write_text(memory / "MEMORY.md", "m");
  write_text(memory / "a" / "b.md", "b");
  write_text(memory / "sub" / "MEMORY.md", "s");
  write_text(memory / "README.MD", "upper-case extension is not Markdown here");
  write_text(memory / "d1" / "d2" / "d3" / "deep.md", "depth 3 is scanned");
  write_text(memory / "d1" / "d2" / "d3" / "d4" / "deeper.md", "depth 4 is not");
  // The link points at a valid note, yet link.md is missing from the expected labels: symlinks are
  // not listed.
  fs::create_symlink(memory / "notes.md", memory / "link.md");

  auto files = list_memory_files(cwd.string());
  EXPECT_EQ(labels_of(files, "project"),
            (std::vector<std::string>{"CLAUDE.md+", ".claude/CLAUDE.md", "CLAUDE.local.md", ".claude/CLAUDE.local.md",
                                      "AGENTS.override.md", "AGENTS.md", "a/AGENTS.override.md", "a/AGENTS.md+",
                                      "a/b/AGENTS.override.md", "a/b/AGENTS.md"}));
  EXPECT_EQ(labels_of(files, "memory"),
            (std::vector<std::string>{"MEMORY.md+", "a/b.md+", "d1/d2/d3/deep.md+", "notes.md+", "sub/MEMORY.md+"}));

  // A folder inside no repository is its own chain.
  auto lone = fs::canonical(tmp.path()) / "lone";
  fs::create_directories(lone);
  auto plain = list_memory_files(lone.string());
  // Four CLAUDE entries plus two AGENTS names for the single folder make 6. Index 4 is the first
  // AGENTS entry, with no folder prefix.
  EXPECT_EQ(labels_of(plain, "project").size(), 6u);
  EXPECT_EQ(labels_of(plain, "project")[4], "AGENTS.override.md");
}

TEST_F(MemoryFilesTest, MemoryScanStopsAtFiftyFiles) {
  auto home = home_dir().value();
  auto cwd = fs::canonical(tmp.path()) / "many";
  fs::create_directories(cwd);
  auto memory = home / ".claude" / "projects" / claude_project_dir_name(cwd.string()) / "memory";
  // Ten more files than the limit. Two-digit padding makes text order equal number order, as n09
  // comes before n10.
  for (int i = 0; i < 60; ++i) write_text(memory / fmt::format("n{:02}.md", i), "x");
  auto notes = labels_of(list_memory_files(cwd.string()), "memory");
  ASSERT_EQ(notes.size(), 50u);
  EXPECT_TRUE(std::is_sorted(notes.begin(), notes.end()));
}

TEST_F(MemoryFilesTest, TaskOutputWholeTailAndRefusals) {
  const auto temp = fs::canonical(tmp.path());
  ::setenv("TMPDIR", temp.c_str(), 1);
  write_text(temp / "small.output", "all of it\n");
  write_text(temp / "x.txt", "x");
  write_text(temp / "x.OUTPUT", "x");
  write_text(home_dir().value() / "x.output", "x");
  // The sizes add up: 10 for the head line, 599970 letters and 20 for the newline with the last
  // line, 600000 in all. The tail window thus begins inside the long middle line.
  std::string big = "head line\n" + std::string(600000 - 10 - 20, 'a') + "\nlast part of output";
  big.resize(600000, 'z');
  write_text(temp / "big.output", big);
  std::string exact(kTaskOutputTail, 'e');
  write_text(temp / "exact.output", exact);
  write_text(temp / "noline.output", std::string(kTaskOutputTail + 10, 'q'));

  auto small = read_task_output((temp / "small.output").string());
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, "all of it\n");
  auto whole = read_task_output((temp / "exact.output").string());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), kTaskOutputTail);
  auto tail = read_task_output((temp / "big.output").string());
  ASSERT_TRUE(tail) << tail.error();
  const std::string last = big.substr(big.size() - kTaskOutputTail);
  // The count is what lies before the window: 600000 - 75712 leaves a tail of 524288 bytes. The
  // cut line at the start of the window is dropped as well but not counted, so only "last part of
  // output" follows the notice.
  EXPECT_EQ(*tail, "... (75712 bytes truncated)\n" + last.substr(last.find('\n') + 1));
  auto noline = read_task_output((temp / "noline.output").string());
  ASSERT_TRUE(noline);
  // With no newline in the window there is no line start to skip to, so the whole tail is kept.
  EXPECT_EQ(*noline, "... (10 bytes truncated)\n" + std::string(kTaskOutputTail, 'q'));

  struct Case {
    fs::path path;
    std::string expected;
  };
  // These files all exist, so each refusal comes from the path alone. The extension check is
  // case-sensitive, and the right extension does not help outside the temp folder.
  const std::vector<Case> refusals = {
      {temp / "x.txt", "Access denied: not a task output file"},
      {temp / "x.OUTPUT", "Access denied: not a task output file"},
      {home_dir().value() / "x.output", "Access denied: task output must be in temp directory"},
  };
  for (const auto& c : refusals) {
    auto r = read_task_output(c.path.string());
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.expected);
  }
  auto missing = read_task_output((temp / "none.output").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Cannot resolve path '" + (temp / "none.output").string() + "': "));
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace qd
