#pragma once
// Short Claude CLI runs beside a run's session: the start of one (locally, or through ssh on the run's
// host) with standard input at its end from the first moment, and the fork run that resumes a session
// under a new session id and reports that id.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/launch/adapter.hpp"
#include "agent/process/child_process.hpp"
#include "agent/launch/credentials.hpp"
#include "storage/remote_host.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace qd {

// The longest a fork run may take, from its start to its exit with all output read. Scaled.
inline constexpr std::chrono::seconds kForkOneshotLimit{60};

// The process of a one-shot Claude run: `args` in `cwd` on this machine (the executable resolved, the
// local environment of `auth` without file checkpointing), or the ssh command that runs them there.
// Fails with the ssh builder's refusal. Blocking (binary and path look-ups).
Result<ChildSpec> claude_oneshot_spec(const std::vector<std::string>& args, const std::string& cwd,
                                      const std::optional<RemoteHost>& remote, const AuthEnv& auth);

// Starts `spec` and ends its standard input at once: a one-shot run answers its prompt argument and
// never waits for more input (over ssh the secrets preamble still goes first).
SpawnOutcome spawn_oneshot(Executor ex, const ChildSpec& spec);

struct ForkOneshotInput {
  std::string source_session_id;
  std::string cwd;  // the run's remote folder when it has one, else its folder
  AdapterSettings settings;
  std::optional<RemoteHost> remote;
  AuthEnv auth;
};

// Resumes the session as a fork with one checkpoint prompt; the new session id, or the error text.
Task<Result<std::string>> fork_oneshot(ForkOneshotInput input);

// The new session id in the fork run's output (exit status already checked): the last result object
// of a JSON array, or the single object. Fails with the "fork_oneshot: ..." texts.
Result<std::string> read_fork_output(const std::string& stdout_text);

}  // namespace qd
