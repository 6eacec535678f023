#pragma once
// Process-wide caches of the resolved agent executables. The resolvers fill them; a settings patch
// that changes `claude_path` or `agent_binary_path` empties them so the next start resolves again.
#include <optional>
#include <string>

namespace qd {

std::optional<std::string> cached_claude_path();
void store_claude_path(std::string path);
// Empties the claude cache and logs "[claude_stream] claude path cache invalidated".
void invalidate_claude_path_cache();

std::optional<std::string> cached_codex_path();
void store_codex_path(std::string path);
// Empties the codex cache and logs "[claude_stream] codex path cache invalidated".
void invalidate_codex_path_cache();

}  // namespace qd
