#pragma once
// The files the agents' CLIs expand as they load them (slash commands, skills, agents, output styles,
// Codex prompts and skills, a plugin's parts) and what a signed-in browser may write into them. The
// Claude tool runs a shell line of such a file ("!`…`", a block opened with "```!") as it loads it, and
// its front matter may add hooks and servers; nothing else a browser writes (a README, docs, CLAUDE.md, AGENTS.md,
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

// A browser's text for an expanded file against the text it replaces (empty for a new file), read as
// the Claude tool reads it. Refused, naming every finding and why ("{finding} in {what} {reason}",
// joined by "; ", then "; edit the file on that computer, or in the desktop window"):
// - a shell line the tool runs: "!" at the start or after white space, a backtick, text, a backtick;
//   or "```!" up to the next "```" ("is a shell line the Claude tool runs when it loads the file");
//   prose with "!" anywhere else ("Run the tests first! `npm test`", "`save!`", "```bash") is not one;
// - in the front matter (the block the tool finds: optional white space, "---", up to a line "---"), a
//   key that makes the agent start programs (`hooks` "adds a hook", `mcpServers` "adds an MCP server
//   that runs a program", `lspServers`), and any YAML form that could make a reader see other keys than
//   the check does: anchors, aliases, merge keys, tags, explicit or escaped keys, a key written twice, a
//   quoted text or bracketed list that goes on past its line, a tab that indents, controls, a second
//   document ("Line {n} of the front matter {is a YAML anchor the check cannot follow}"). Everything else the
//   CLIs accept passes: folded and literal texts, "[a] [b]" hints, ": " in a description, nested maps
//   such as `metadata`, `allowed-tools` (the agent's own permission flow).
// What the browser was shown passes when sent back: the front matter as it was, a refused key with the
// lines it had, and each shell line exactly as it was matched.
Status check_browser_expanded_text(std::string_view text, std::string_view before, std::string_view what);

}  // namespace qd
