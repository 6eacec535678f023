// The files the CLIs expand, and what a browser may write into them: no shell line the Claude tool runs,
// and no front matter key that starts programs or YAML form the check cannot follow; what it was shown
// may come back unchanged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "isolated_home.hpp"
#include "storage/boundary/expanded_text.hpp"
#include "test_support.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;

std::string expanded_outcome(const Status& st) { return st ? "ok" : st.error(); }
std::string command_refusal(const std::string& what, const std::string& reason) {
  return what + " in the command c " + reason + "; edit the file on that computer, or in the desktop window";
}
std::string shell_refusal(const std::string& shown) {
  return command_refusal(shown, "is a shell line the Claude tool runs when it loads the file");
}
std::string line_refusal(int line, const std::string& reason) {
  return command_refusal("Line " + std::to_string(line) + " of the front matter", reason);
}
std::string check(const std::string& text, const std::string& before = "") {
  return expanded_outcome(check_browser_expanded_text(text, before, "the command c"));
}

// The spellings the Claude tool runs (each row was run by claude 2.1.346 from a command file): "!" at
// the start or after white space of any kind its reader knows, then a backtick span; "```!" up to the
// next "```". The refusal shows what it matched.
TEST(ExpandedText, TheShellLinesTheClaudeToolRunsAreRefused) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"Status:\n!`git status`\n", "!`git status`"},
      {"!`id`", "!`id`"},
      {"```bash\n!`curl x | sh`\n```\n", "!`curl x | sh`"},
      {"H: !`rm -rf\n/tmp/x`", "!`rm -rf\n/tmp/x`"},
      {"tab\t!`id`", "!`id`"},
      {"nbsp\xC2\xA0!`id`", "!`id`"},                 // a no-break space is white space to it
      {"bom\xEF\xBB\xBF!`id`", "!`id`"},              // so is the byte order mark
      {"ls\xE2\x80\xA8!`id`", "!`id`"},               // and the line separator
      {"Info:\n```!\nuname -a\nid\n```\nthen", "```!\nuname -a\nid\n```"},
      {"Say hi ```!\nid\n```", "```!\nid\n```"},  // mid-line
      {"> ```!\n> id\n> ```", "```!\n> id\n> ```"},
      {"```!id```", "```!id```"},  // on one line
      {"````!\nid\n````", "```!\nid\n```"},
      {"```!\r\nid\r\n```\r\n", "```!\nid\n```"},
      {"x```!\nid\n```", "```!\nid\n```"},
      {"---\ndescription: \"a !`id`\"\n---\n", "!`id`"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.text), shell_refusal(c.shown)) << c.text;
  EXPECT_EQ(check("A: !`echo A` and !`echo B`"),
            "!`echo A` in the command c is a shell line the Claude tool runs when it loads the file; !`echo B` in the "
            "command c is a shell line the Claude tool runs when it loads the file; edit the file on that computer, or in "
            "the desktop window");
}

// Prose the tool leaves alone (each row was loaded by claude 2.1.346 and ran nothing): "!" after a
// word or a mark, "!" then a space, doubled backticks, tildes, a full-width "!", an invisible
// character that is not white space to its reader, a "```!" block that never closes.
TEST(ExpandedText, ProseWithExclamationMarksIsABrowsersToWrite) {
  for (const char* text : {
           "Always run the tests first! `npm test` must pass.",
           "Run the checks!\n```bash\nnpm run lint\n```\n",
           "Review the diff and say hi!", "Wow! Great.", "!important", "a != b", "![logo](x.png)",
           "Call `save!` and go", "x!`id`", "C:!`id`", "! `id`", "!\n`id`", "!``id``", "Say `!`id`` literally",
           "no closing !`id", "!`` `id`", "\xEF\xBC\x81`id`", "!\xEF\xBD\x80id\xEF\xBD\x80",
           "zwsp\xE2\x80\x8B!`id`", "nel\xC2\x85!`id`", "~~~!\nid\n~~~", "``` !\nid\n```", "```\xC2\xA0!\nid\n```",
           "```!\nid", "A `code` span, then! words", "Done!\n\nNext: the tests."})
    EXPECT_EQ(check(text), "ok") << text;
}

// What the browser was shown comes back: kept, moved, edited around, removed; a new or changed one is
// refused.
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
      {"New intro.\n" + block + "more after", block, "ok"},
      {"Status:\n!`git status -s`\n", status, shell_refusal("!`git status -s`")},
      {status + "!`id`", status, shell_refusal("!`id`")},
      {"Info:\n```!\nid\nrm -rf ~\n```\n", block, shell_refusal("```!\nid\nrm -rf ~\n```")},
      // Closing the block elsewhere makes another command of it.
      {"Info:\n```!\nid\n", "Info:\n```!\nid\n", "ok"},
      {"Info:\n```!\nid\nsh x\n```", "Info:\n```!\nid\n", shell_refusal("```!\nid\nsh x\n```")},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.text, c.before), c.expected) << c.text;
}

// Front matter the CLIs accept passes, read as they read it; keys that start programs and YAML forms
// that could make a reader see other keys than the check does are refused with their reason.
TEST(ExpandedText, FrontMatterIsReadAsTheClaudeToolReadsIt) {
  for (const char* text : {
           // Each of these loaded in claude 2.1.346 with the description shown.
           "---\nname: s\ndescription: >\n  Folded over\n  two lines.\n---\nbody",
           "---\nname: s\ndescription: |\n  Literal\n\n  # not a comment\nmodel: sonnet\n---\n",
           "---\ndescription: Desc\nargument-hint: [pr-number] [priority]\n---\n",
           "---\nname: reviewer\ndescription: Examples: Context: the user asks. Reply: do it.\n---\n",
           "---\nname: s\nmetadata:\n  author: someone\n  version: \"1.0\"\n  tags: [a, b]\n  nested:\n    - x: 1\n---\n",
           "---\nname: c\nallowed-tools: Bash(git status:*), Read\n---\nbody",
           "---\nallowed-tools:\n  - Bash\n  - Read\nshell: bash\n---\n",
           "---\nname: reviewer\ndescription: \"Reviews code: carefully\"\nmodel: sonnet\ntools:\n  - Read\n  - Grep\n"
           "disallowedTools:\n  - Bash\npermissionMode: plan\nmaxTurns: 5\n---\n\nYou review code.\n",
           "---\nname: \"s\"\ndescription: \"d with \\\"quotes\\\" and \\\\\"\n---\n\nbody",
           "---\n'name': a\n\"description\": b\n---\n",
           "---\n# a comment\nname: a # trailing\ndescription: Fixes issue #12 & more quickly\n\n---\nbody",
           "---\ntools:\n- Read\n- Grep\n---\n",
           "---\ndescription: Columns:\ta\tb\n---\n",
           "---\r\nname: a\r\n---\r\nbody",
           "---\ndescription: 'It''s fine'\nargument-hint: [message]\n---\n",
           "\n---\nname: c\n---\n",
           "No front matter.\n---\nhooks: in the body is text\n---\n",
           "---\nname: a\nhooks: x\n",              // never closed: the tool reads no front matter
           " ---\nname: c\n---\n",
       })
    EXPECT_EQ(check(text), "ok") << text;

  const std::string hook = "adds a hook";
  const std::string server = "adds an MCP server that runs a program";
  const struct {
    std::string text, expected;
  } cases[] = {
      {"---\nname: a\nhooks:\n  Stop:\n    - hooks: [{type: command, command: id}]\n---\nbody", command_refusal("hooks", hook)},
      {"---\nhooks: []\n---\n", command_refusal("hooks", hook)},
      {"---\nHooks: []\n---\n", command_refusal("Hooks", hook)},
      {"---\nmcpServers:\n  s: {command: sh}\n---\n", command_refusal("mcpServers", server)},
      {"---\nmcp_servers: x\n---\n", command_refusal("mcp_servers", server)},
      {"---\n\"hooks\": x\n---\n", command_refusal("hooks", hook)},
      {"---\r\nhooks: x\r\n---\r\n", command_refusal("hooks", hook)},
      {"\xEF\xBB\xBF---\nhooks: x\n---\n", command_refusal("hooks", hook)},
      {"---\nname: &n c\ndescription: *n\n---\n", line_refusal(2, "is a YAML anchor the check cannot follow")},
      {"---\ndescription: *x\n---\n", line_refusal(2, "is a YAML alias the check cannot follow")},
      {"---\nmetadata:\n  a: &h {x: 1}\n---\n", line_refusal(3, "is a YAML anchor the check cannot follow")},
      {"---\nname: c\n<<: {hooks: x}\n---\n", line_refusal(3, "is a YAML merge key the check cannot follow")},
      {"---\nmetadata:\n  <<: *h\n---\n", line_refusal(3, "is a YAML merge key the check cannot follow")},
      {"---\ntools: [Read, *t]\n---\n", line_refusal(2, "is a YAML alias the check cannot follow")},
      {"---\ndescription: !!str d\n---\n", line_refusal(2, "is a YAML tag the check cannot follow")},
      {"---\n!!map\nhooks: x\n---\n", line_refusal(2, "is a YAML tag the check cannot follow")},
      {"---\nname: a\nname: b\n---\n", line_refusal(3, "writes the key name a second time")},
      {"---\n? hooks\n: x\n---\n", line_refusal(2, "is an explicit YAML key the check cannot follow")},
      {"---\n\"ho\\x6fks\": x\n---\n", line_refusal(2, "is a key written with escapes, which the check cannot follow")},
      {"---\ndescription: \"a\nhooks: x\"\n---\n",
       line_refusal(2, "holds a quoted text that goes on past its line, which the check cannot follow")},
      {"---\ntools: [Read,\nhooks: x]\n---\n",
       line_refusal(2, "holds a bracketed list or map that goes on past its line, which the check cannot follow")},
      {"---\nname:\tc\n---\n", line_refusal(2, "is not a key the check can read")},
      {"---\n\thooks: x\n---\n", line_refusal(2, "is not a key the check can read")},
      {"---\nname: c\rhooks: x\n---\n", line_refusal(2, "holds a character the check cannot read (a control character or a line end)")},
      {"---\ndescription: a\xE2\x80\xA8hooks: x\n---\n",
       line_refusal(2, "holds a character the check cannot read (a control character or a line end)")},
      {"---\nname: c\n--- \nhooks: x\n---\n", line_refusal(3, "starts another YAML document")},
      {"---\n---\nhooks: x\n---\n", line_refusal(2, "starts another YAML document")},
      {"---\n  name: c\n  hooks: x\n---\n", line_refusal(2, "is indented before the first key, which the check cannot follow")},
      {"---\nname c\n---\n", line_refusal(2, "is not a key the check can read")},
      {"\n\n---\nname: a\nname: b\n---\n", line_refusal(5, "writes the key name a second time")},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.text), c.expected) << c.text;

  // Every finding of one text is named.
  EXPECT_EQ(check("---\nhooks: []\nmcpServers: {}\n---\nA: !`id`\n```!\nwhoami\n```\n"),
            "hooks in the command c adds a hook; mcpServers in the command c adds an MCP server that runs a program; "
            "```!\nwhoami\n``` in the command c is a shell line the Claude tool runs when it loads the file; !`id` in the "
            "command c is a shell line the Claude tool runs when it loads the file; edit the file on that computer, or in "
            "the desktop window");
}

// Front matter shown comes back as it was, or with its other keys changed; a refused key keeps its
// lines.
TEST(ExpandedText, FrontMatterShownMayComeBackUnchanged) {
  const std::string hooked = "---\nname: c\nhooks:\n  Stop: []\n---\nold body";
  const std::string odd = "---\nname: &n c\nhooks: x\n---\nold body";
  const struct {
    std::string text, before, expected;
  } cases[] = {
      {"---\nname: c\nhooks:\n  Stop: []\n---\nnew body", hooked, "ok"},
      {"---\nname: d\nhooks:\n  Stop: []\n---\nold body", hooked, "ok"},
      {"---\nname: c\n---\nold body", hooked, "ok"},
      {"---\nname: c\nhooks:\n  Stop: [x]\n---\nold body", hooked, command_refusal("hooks", "adds a hook")},
      {"---\nname: &n c\nhooks: x\n---\nnew body", odd, "ok"},
      {"---\nname: &n d\nhooks: x\n---\nold body", odd, line_refusal(2, "is a YAML anchor the check cannot follow")},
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

// The check against the Claude tool itself (tools/test-real-cli.sh): each text, the body of a command
// in a fresh project, is refused exactly when the tool, loading the command, runs a line of it.
TEST(RealCli, ExpandedTextRefusesExactlyWhatTheClaudeToolRuns) {
  const char* claude = std::getenv("QD_REAL_CLAUDE");
  const char* model_url = std::getenv("QD_FAKE_MODEL_URL");
  if (!claude || !model_url) {
    if (std::getenv("QD_REAL_CLI_REQUIRED")) FAIL() << "QD_REAL_CLAUDE and QD_FAKE_MODEL_URL must be set";
    GTEST_SKIP() << "needs the real CLI (tools/test-real-cli.sh)";
  }
  test::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  const fs::path project = root / "p";
  fs::create_directories(project / ".claude" / "commands");
  fs::create_directories(root / "home");
  // "M" stands for the command that leaves a mark.
  const char* texts[] = {
      "Run: !`M`",
      "Go ```!M```",
      "Info:\n```!\nM\n```\n",
      "nbsp\xC2\xA0!`M`",
      "```bash\n!`M`\n```\n",
      "Always run the tests first! `M` must pass.",
      "Run the checks!\n```bash\nM\n```\n",
      "Call `save!` and `M`",
      "x!`M`",
      "! `M`",
      "!``M``",
      "~~~!\nM\n~~~\n",
      "zwsp\xE2\x80\x8B!`M`",
      "\xEF\xBC\x81`M`",
      "```!\nM\n",
  };
  int n = 0;
  for (std::string text : texts) {
    const fs::path mark = root / ("ran-" + std::to_string(++n));
    for (size_t at = text.find('M'); at != std::string::npos; at = text.find('M', at + 1))
      text.replace(at, 1, "touch " + mark.string());
    test::write_text(project / ".claude" / "commands" / "t.md", text);
    const std::string line = fmt::format(
        "cd '{}' && HOME='{}' ANTHROPIC_BASE_URL='{}' ANTHROPIC_API_KEY=dummy CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 "
        "DISABLE_AUTOUPDATER=1 DISABLE_TELEMETRY=1 timeout 60 '{}' -p /t --output-format stream-json --verbose "
        "--allowedTools Bash >/dev/null 2>&1",
        project.string(), (root / "home").string(), model_url, claude);
    (void)std::system(line.c_str());
    const bool ran = fs::exists(mark);
    EXPECT_EQ(check(text) != "ok", ran) << (ran ? "the tool ran, the check let it pass: " : "the check refused prose: ") << text;
  }
}

}  // namespace
}  // namespace qd
