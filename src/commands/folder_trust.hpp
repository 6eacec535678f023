#pragma once
// The user's answer about a folder's own agent configuration: a session or a message that would start an
// agent in a folder whose configuration the user has not answered for yet starts nothing and replies
// with what that configuration would do; the page asks, and `answer_folder_trust` stores the answer
// where the CLI keeps its own before the page starts again.
#include <optional>
#include <span>
#include <string>

#include "storage/boundary/folder_trust.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace qd {

struct CommandSpec;

// The reply of a start that waits for the answer: {"folderTrust": what the page shows}.
Json folder_trust_reply(const FolderTrustCheck& check);
// The error of such a start where nobody can be asked (a caller that takes no reply).
std::string folder_trust_needed_error(const FolderTrustCheck& check);

struct AnswerFolderTrustArgs {
  std::string run_id;
  bool trust = false;
  template <class V>
  void visit(V& v) {
    v.text("run_id", run_id);
    v.flag("trust", trust);
  }
};

namespace cmd {
// Trust (or decline) the configuration of the run's folder for the run's agent. A remote run's folder is
// not read here and has nothing to answer.
Task<Status> answer_folder_trust(Runtime& rt, AnswerFolderTrustArgs args);
}  // namespace cmd

std::span<const CommandSpec> folder_trust_commands();

}  // namespace qd
