#pragma once
// The `side_question` command: a question about a run answered by a separate agent process
// (agent/session/side_question), streamed to the web view without touching the run.
#include <memory>
#include <span>
#include <string>

#include "agent/session/side_question.hpp"
#include "commands/arg_source.hpp"
#include "commands/registry.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace qd {

class Shell;
class BroadcastEmitter;

namespace cmd {

// Starts the side question and its reader; the question's id once the process runs. Its events go to
// `sink`, or to the shell's page.
Task<Result<std::string>> side_question(Runtime& rt, SideQuestionSink sink, std::string run_id, std::string question);
Task<Result<std::string>> side_question(Runtime& rt, Shell& shell, std::string run_id, std::string question);

// The sink of a run's side question: the web view and the browsers following the run when the emitter
// is there, else the shell's page alone (nowhere without a shell either).
SideQuestionSink side_question_sink(std::shared_ptr<BroadcastEmitter> emitter, Shell* shell, std::string run_id);

}  // namespace cmd

// The commands' argument records.
struct SideQuestionArgs {
  std::string run_id;
  std::string question;
  template <class V>
  void visit(V& v) {
    v.text("run_id", run_id);
    v.text("question", question);
  }
};

std::span<const CommandSpec> side_question_commands();

}  // namespace qd
