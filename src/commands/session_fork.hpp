#pragma once
// Forks of a session: a new run that continues an existing run's conversation on a branch of its own.
// It gets a copy of the source's content events and a handle on a forked agent conversation, and stays
// pending until the interface starts its session. A Claude run is forked by a one-shot CLI run (its
// live session is stopped first); a Codex run through its live app-server session, which stays live.
#include <span>
#include <string>

#include "commands/arg_source.hpp"
#include "commands/registry.hpp"
#include "commands/session.hpp"

namespace qd {

namespace cmd {

// The new run's id, or the error text. Holds the source run's spawn lock throughout.
Task<Result<std::string>> fork_session(SessionContext ctx, std::string run_id);

}  // namespace cmd

std::span<const CommandSpec> session_fork_commands();

}  // namespace qd
