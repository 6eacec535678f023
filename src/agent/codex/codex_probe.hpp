#pragma once
// Whether the installed Codex-protocol CLI can be driven as an app server (otherwise Codex runs use
// one process per message).

namespace qd {

// Runs "<agent> app-server --help" on the first call and keeps the answer for the life of the process;
// concurrent first callers wait for the one run. Never fails: every problem answers false.
bool probe_codex_app_server_once();

}  // namespace qd
