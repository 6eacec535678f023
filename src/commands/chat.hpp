#pragma once
// The message command of runs that start one agent process per message: it checks the run, saves the
// attached files in the run's uploads folder and lists them in the prompt, records the message, marks
// the run running and starts the run task that owns the message's process.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/arg_source.hpp"
#include "commands/registry.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

class BroadcastEmitter;
class EventWriter;
class Runtime;
class Shell;
struct AppState;
struct ProcessMap;

// One attachment after it was written.
struct SavedAttachment {
  std::string path;
  std::string name;
  std::string type;
  uint64_t size = 0;
};
// "- {name} ({type}, {size} bytes) => {path}", one line per attachment.
std::vector<std::string> format_attachment_lines(const std::vector<SavedAttachment>& saved);
// The extension a saved upload gets for its media type, whatever its name ends with; "" for none.
std::string_view upload_extension(std::string_view media_type);

namespace cmd {

struct SendChatMessageArgs {
  std::string run_id;
  std::string message;
  std::optional<std::vector<ChatAttachment>> attachments;
  std::optional<std::string> model;
  std::optional<std::string> client_uuid;
  template <class V>
  void visit(V& v) {
    v.text("run_id", run_id);
    v.text("message", message);
    v.attachments("attachments", attachments);
    v.text("model", model);
    v.text("client_uuid", client_uuid);
  }
};
// What the message's run task works with; the web view's command and the browsers' row hand over the
// same shared objects.
struct ChatRunDeps {
  Runtime& runtime;
  Shell& shell;
  ProcessMap& processes;
  std::shared_ptr<EventWriter> event_writer;
  std::shared_ptr<BroadcastEmitter> emitter;
};
ChatRunDeps chat_run_deps(AppState& state);

// Checks and records the message, then starts its process as a detached task; returns once the task
// is started. The interface learns the rest from "run-event", "chat-delta", "chat-done" and bus events.
// In a folder whose own agent configuration the user has not answered for, nothing is recorded or
// started: `trust_ask` (when given) receives what to ask, else the message fails with
// folder_trust_needed_error's text.
Task<Status> send_chat_message(ChatRunDeps deps, SendChatMessageArgs args, std::optional<Json>* trust_ask = nullptr);

}  // namespace cmd

// The chat command for the command registry.
std::span<const CommandSpec> chat_commands();

}  // namespace qd
