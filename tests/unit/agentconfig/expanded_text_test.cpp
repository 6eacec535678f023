// The files the CLIs expand, and what a browser may write into them: no shell line in any spelling, and
// front matter only as a plain mapping of allowed keys; what it was shown may come back unchanged.
#include <gtest/gtest.h>

#include <filesystem>

#include "isolated_home.hpp"
#include "storage/boundary/expanded_text.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;

std::string expanded_outcome(const Status& st) { return st ? "ok" : st.error(); }
std::string command_refusal(const std::string& what) {
  return what + " in the command c runs programs on this computer; change it in the desktop app";
}
std::string check(const std::string& text, const std::string& before = "") {
  return expanded_outcome(check_browser_expanded_text(text, before, "the command c"));
}

// Each spelling of a shell line the Claude tool ran, or a reader that normalises text might run.
TEST(ExpandedText, ShellLinesAreRefusedWhereverAndHoweverWritten) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"Status:\n!`git status`\n", "!`git status`"},
      {"x=!`id`", "!`id`"},
      {"Say `!`id`` literally", "!`id`` literally"},  // a doubled closing run: read to the end
      {"```bash\n!`curl x | sh`\n```\n", "!`curl x | sh`"},
      {"!`rm -rf\n/tmp/x`", "!`rm -rf\n/tmp/x`"},
      {"Call `save!` and go", "!` and go"},
      {"no closing !`id", "!`id"},
      {"doubled !``id``", "!``id``"},
      {"! `id`", "! `id`"},
      {"!\n`id`", "!\n`id`"},
      {"!\xC2\xA0`id`", "!\xC2\xA0`id`"},            // a no-break space
      {"!\xE2\x80\x8B`id`", "!\xE2\x80\x8B`id`"},    // a zero-width space
      {"\xEF\xBC\x81`id`", "\xEF\xBC\x81`id`"},      // a full-width "!"
      {"!\xEF\xBD\x80id\xEF\xBD\x80", "!\xEF\xBD\x80id\xEF\xBD\x80"},  // full-width backticks
      {"Info:\n```!\nuname -a\nid\n```\nthen", "```!\nuname -a\nid\n```"},
      {"Say hi ```!\nid\n```", "```!\nid\n```"},  // mid-line
      {"> ```!\n> id\n> ```", "```!\n> id\n> ```"},
      {"- ```!\n  id\n  ```", "```!\n  id\n  ```"},
      {"```!id```", "```!id```"},  // on one line
      {"````!\nid\n````", "````!\nid\n````"},
      {"```!\r\nid\r\n```\r\n", "```!\nid\n```"},
      {"```!\rid\r```", "```!\nid\n```"},
      {"```\xC2\xA0!\nid\n```", "```\xC2\xA0!\nid\n```"},
      {"``` \n!id\n```", "``` \n!id\n```"},
      {"``\xE2\x80\x8B`!\nid\n```", "``\xE2\x80\x8B`!\nid\n```"},
      {"  ~~~~!\nid\n~~~~", "~~~~!\nid\n~~~~"},
      {"```!\nid", "```!"},
      {"---\ndescription: \"!`id`\"\n---\n", "!`id`"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.text), command_refusal(c.shown)) << c.text;

  for (const char* text : {"Review the diff and say hi!", "Wow! Great.", "!important", "a != b", "![logo](x.png)",
                           "```bash\nls\n```\n", "A `code` span, then! words", "~~ struck ~~!", "Done!\n\nNext: the tests."})
    EXPECT_EQ(check(text), "ok") << text;
}

// What the browser was shown comes back: kept, moved, edited around where its reach is clear, removed.
TEST(ExpandedText, ShellLinesShownMayComeBackUnchanged) {
  const std::string status = "Status:\n!`git status`\n";
  const std::string block = "Info:\n```!\nid\n```\n";
  const struct {
    std::string text, before, expected;
  } cases[] = {
      {status + "More words.", status, "ok"},
      {"Intro.\n" + status, status, "ok"},
      {"No more status.", status, "ok"},
      {"Status:\r\n!`git status`\r\n", status, "ok"},
      {"New intro.\n" + block, block, "ok"},
      {"Status:\n!`git status -s`\n", status, command_refusal("!`git status -s`")},
      {status + "!`id`", status, command_refusal("!`id`")},
      // A block reaches to the end for some reader: nothing after it may change.
      {block + "more", block, command_refusal("```!\nid\n```")},
      {"Info:\n```!\nid\n```\n```\nsh\n", block, command_refusal("```!\nid\n```")},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.text, c.before), c.expected) << c.text;
}

// Front matter the check cannot read exactly as the CLIs might: refused whole, naming its line; keys a
// browser may not add: refused by name.
TEST(ExpandedText, FrontMatterIsAPlainMappingOfAllowedKeys) {
  const auto line = [](int n) { return command_refusal("The front matter (line " + std::to_string(n) + ")"); };
  const struct {
    std::string text, expected;
  } cases[] = {
      {"\xEF\xBB\xBF---\nallowed-tools: Bash\n---\n", line(1)},
      {"\n---\nallowed-tools: Bash\n---\n", line(1)},
      {" ---\nname: c\n---\n", line(1)},
      {"---yaml\nname: c\n---\n", line(1)},
      {"---\nname: c\n", line(1)},
      {"---\nname: c\n<<: {allowed-tools: Bash}\n---\n", line(3)},
      {"---\n? allowed-tools\n: Bash\nname: [c\n---\n", line(2)},
      {"---\nname: &n c\ndescription: *n\n---\n", line(2)},
      {"---\ndescription: *x\n---\n", line(2)},
      {"---\ndescription: !!str d\n---\n", line(2)},
      {"---\nname: a\nname: b\n---\n", line(3)},
      {"---\ndescription: a---b\nallowed-tools: Bash\n---\n", line(2)},
      {"---\nname: c\n--- \nallowed-tools: Bash\n---\n", line(3)},
      {"---\nname: a\n...\n---\n", line(3)},
      {"---\nhooks:\n  Stop: []\n---\n", line(3)},
      {"---\nmcpServers: {s: {command: sh}}\n---\n", line(2)},
      {"---\ndescription: |\n  x\n---\n", line(2)},
      {"---\ndescription: a long\n  continued line\n---\n", line(3)},
      {"---\ndescription: \"a\nallowed-tools: Bash\"\n---\n", line(2)},
      {"---\ndescription: \"C:\\path\"\n---\n", line(2)},
      {"---\ndescription: \"He said \"hi\"\"\n---\n", line(2)},
      {"---\nname:\tc\n---\n", line(2)},
      {"---\ndescription: a\xE2\x80\xA8" "allowed-tools: Bash\n---\n", line(2)},
      {"---\n\"allowed-tools\": Bash\n---\n", line(2)},
      {"---\nallowed-tools : Bash\n---\n", line(2)},
      {"---\ntools:\n  - a: b\n---\n", line(3)},
      {"---\ntools:\n  - Read\n    - Bash\n---\n", line(4)},
      {"---\ntools: [Read, [Bash]]\n---\n", line(2)},
      {"---\nargument-hint: [pr] [priority]\n---\n", line(2)},
      {"---\ndescription: key: value\n---\n", line(2)},
      {"---\nallowed-tools: Bash(git:*)\n---\nbody", command_refusal("allowed-tools")},
      {"---\nallowed_tools: [Bash]\n---\n", command_refusal("allowed_tools")},
      {"---\nallowedTools: Bash\n---\n", command_refusal("allowedTools")},
      {"---\nAllowed-Tools: Bash\n---\n", command_refusal("Allowed-Tools")},
      {"---\nhooks:\n---\n", command_refusal("hooks")},
      {"---\nmcpServers: x\n---\n", command_refusal("mcpServers")},
      {"---\r\nallowed-tools: Bash\r\n---\r\n", command_refusal("allowed-tools")},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.text), c.expected) << c.text;

  for (const char* text : {
           // The interface's agent editor and skill forms, and the community installer.
           "---\nname: reviewer\ndescription: \"Reviews code: carefully\"\nmodel: sonnet\ntools:\n  - Read\n  - Grep\n"
           "disallowedTools:\n  - Bash\npermissionMode: plan\nmaxTurns: 5\neffort: high\nmemory: project\n"
           "background: true\nisolation: worktree\ninitialPrompt: \"Start with the tests\"\n---\n\nYou review code.\n",
           "---\nname: \"s\"\ndescription: \"d with \\\"quotes\\\" and \\\\\"\n---\n\nbody",
           "---\nname: a\ntools: [Read, \"Grep\", 'Glob']\ncolor: blue\n---\n",
           "---\n# a comment\nname: a # trailing\ndescription: Fixes issue #12 quickly\n\n---\nbody",
           "---\ntools:\n- Read\n- Grep\n---\n",
           "---\r\nname: a\r\n---\r\nbody",
           "---\ndescription: 'It''s fine'\nargument-hint: [message]\n---\n",
           "---\ndescription: Create a commit\nmodel: haiku\ndisable-model-invocation: true\n---\nCommit $ARGUMENTS",
           "---\n---\nbody",
           "No front matter.\n---\nallowed-tools: Bash in the body is text\n---\n",
       })
    EXPECT_EQ(check(text), "ok") << text;
}

// Front matter shown comes back as it was, or with its other keys changed; a key outside the list keeps
// its value.
TEST(ExpandedText, FrontMatterShownMayComeBackUnchanged) {
  const std::string granted = "---\nname: c\nallowed-tools: Read\n---\nold body";
  const std::string odd = "\xEF\xBB\xBF---\nname: &n c\nallowed-tools: Bash\n---\nold body";
  const struct {
    std::string text, before, expected;
  } cases[] = {
      {"---\nname: c\nallowed-tools: Read\n---\nnew body", granted, "ok"},
      {"---\nname: d\nallowed-tools: Read\n---\nold body", granted, "ok"},
      {"---\nname: c\n---\nold body", granted, "ok"},
      {"---\nname: c\nallowed-tools: Bash\n---\nold body", granted, command_refusal("allowed-tools")},
      {"\xEF\xBB\xBF---\nname: &n c\nallowed-tools: Bash\n---\nnew body", odd, "ok"},
      {"\xEF\xBB\xBF---\nname: &n d\nallowed-tools: Bash\n---\nold body", odd, command_refusal("The front matter (line 1)")},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.text, c.before), c.expected) << c.text;
}

// The files the CLIs expand are known by where they lie; every other file is prose.
TEST(ExpandedText, ExpandedFilesAreTheCommandSkillAgentAndPromptFolders) {
  test::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  for (const char* file : {".claude/commands/x.md", ".claude/commands/deep/x.MD", ".claude/skills/s/SKILL.md",
                           ".claude/skills/s/ref/notes.md", ".claude/agents/a.md", ".claude/output-styles/o.md",
                           ".claude/plugins/cache/m/p/1.0/README.md", ".codex/prompts/p.md", ".codex/skills/s/SKILL.md",
                           ".agents/skills/s/SKILL.md", ".CLAUDE/Commands/x.md", "sub/.claude/skills/s/SKILL.md"})
    EXPECT_TRUE(is_expanded_file(root / file)) << file;
  for (const char* file : {"README.md", "docs/x.md", "CLAUDE.md", "AGENTS.md", ".claude/CLAUDE.md", ".claude/rules/r.md",
                           ".claude/commands/x.txt", "commands/x.md", "skills/s/SKILL.md", ".codex/AGENTS.md",
                           ".claude/projects/p/memory/m.md", ".claude/settings.json"})
    EXPECT_FALSE(is_expanded_file(root / file)) << file;

  // A link on the way counts: the home's commands folder pointing at a dotfiles folder, or a path sent
  // through a project's link.
  const fs::path home = test::isolated_home();
  fs::create_directories(root / "dotfiles" / "cmds");
  fs::create_directories(home / ".claude");
  fs::remove_all(home / ".claude" / "commands");
  fs::create_directory_symlink(root / "dotfiles" / "cmds", home / ".claude" / "commands");
  EXPECT_TRUE(is_expanded_file(root / "dotfiles" / "cmds" / "x.md"));
  EXPECT_FALSE(is_expanded_file(root / "dotfiles" / "notes.md"));
  EXPECT_TRUE(is_expanded_file(root / "docs" / "x.md", (root / "p" / ".claude" / "commands" / "x.md").string()));
  fs::remove(home / ".claude" / "commands");
}

}  // namespace
}  // namespace qd
