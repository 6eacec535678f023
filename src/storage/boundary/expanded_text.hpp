#pragma once
// The files the agents' CLIs expand as they load them (slash commands, skills, agents, output styles,
// Codex prompts and skills, a plugin's parts) and what a signed-in browser may write into them. The
// Claude tool runs a shell line of such a file ("!`…`", a block opened with "```!") before any turn, and
// its front matter grants tools; nothing else a browser writes (a README, docs, CLAUDE.md, AGENTS.md,
// memory and rules files) is expanded, so prose there is a browser's to write freely.
#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace qd {

// Whether the CLIs expand the file: Markdown (".md", any letter case) below a `.claude` folder's
// `commands`, `skills`, `agents`, `output-styles` or `plugins`, a `.codex` or `.agents` folder's `skills`
// or `prompts`, or the same folders of the home's Claude folder and of the Codex folder wherever links
// put them. `resolved` is the link-free path; `input` the path as sent (a link on its way counts too).
bool is_expanded_file(const std::filesystem::path& resolved, std::string_view input = {});

// A browser's text for an expanded file against the text it replaces (empty for a new file). Refused,
// with "{what} runs programs on this computer; change it in the desktop app" naming the first finding:
// - a shell line anywhere: "!" then a backtick, or a run of three or more backticks (or tildes) then "!",
//   whatever white space, line ends or invisible characters stand between, and the full-width forms;
// - front matter that is not a plain mapping read exactly as written: one "---" line at the very start,
//   keys of letters, digits, "-" and "_" each once, values that are one-line plain or quoted scalars,
//   "[a, b]" lists or block lists of such scalars (no BOM or blank before it, no anchors, aliases, tags,
//   merge or explicit keys, block scalars, nested mappings, a second document or a "---" inside);
// - a front-matter key outside the keys the interface and the CLIs' documented plain fields use, which
//   leaves out every grant of tools (`allowed-tools` in any spelling), `hooks` and `mcpServers`.
// What the browser was shown passes when sent back: the front matter up to its closing line as it was,
// a key with the value it had, and a shell line with the text from its line's start to its closing
// backtick as it was (to the end of the file for a block or any line whose end is not plain).
Status check_browser_expanded_text(std::string_view text, std::string_view before, std::string_view what);

}  // namespace qd
