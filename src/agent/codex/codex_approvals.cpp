/*
 * Turns app-server requests that need the user into prompt events, and records each one in
 * `pending_interactive` so that a later answer can be checked against its kind. Requests naming a
 * thread that is neither the session's own nor a known subagent's are parked in per-thread queues,
 * and replay sends them through the same handler once the thread is known. Results, error replies
 * included, are appended to the caller's `CodexEffects`. Whatever takes a message out of a queue
 * must also lower `buffered_bytes` by its size, since the byte limit is judged by that total
 * alone.
 */
#include "agent/codex/codex_approvals.hpp"

#include <array>

#include "agent/codex/codex_appserver.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "agent::codex_appserver";

constexpr std::string_view kExceedsLimit = "Interactive request exceeds buffer limit";
constexpr std::string_view kBufferFull = "Interactive request buffer is full";
constexpr std::string_view kEvicted = "Interactive request evicted from buffer";
constexpr std::string_view kExpired = "Interactive request expired";

// These two methods may arrive without a thread id; `handle_codex_server_request` refuses any
// other method that lacks one.
bool is_legacy_approval(std::string_view method) {
  return method == "execCommandApproval" || method == "applyPatchApproval";
}

// The prompt's tool name for an approval method, or nothing for the other methods.
std::optional<std::string_view> approval_tool_name(std::string_view method) {
  if (method == "item/commandExecution/requestApproval" || method == "execCommandApproval") return "Bash";
  if (method == "item/fileChange/requestApproval" || method == "applyPatchApproval") return "Edit";
  if (method == "item/permissions/requestApproval") return "RequestPermissions";
  return std::nullopt;
}

// The age is cut down to whole seconds, so an entry of 29.9 s counts as 29 and stays, while one of
// 30.0 s expires. An entry stamped later than `now` counts as fresh.
bool old_enough_to_expire(const BufferedMessage& m, CodexInstant now) {
  if (now < m.created) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - m.created) >= kInteractiveRequestMaxAge;
}

// Stops at zero instead of wrapping: 5 less 8 gives 0, where plain unsigned subtraction would give
// a huge byte total that makes the buffer look full.
uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Names a buffered message by value rather than by iterator, so it stays usable while entries and
// whole queues are being erased.
struct EntryRef {
  std::string thread;
  uint64_t seq = 0;
};

// Detaches the whole queue, so that handling its messages can change the buffer without disturbing
// the loop over them. `buffered_bytes` is left alone: the caller has to subtract the size of each
// message.
std::deque<BufferedMessage> take_thread_queue(InteractiveBuffer& buffer, std::string_view thread) {
  auto it = buffer.queues.find(std::string(thread));
  if (it == buffer.queues.end()) return {};
  std::deque<BufferedMessage> queue = std::move(it->second);
  buffer.queues.erase(it);
  return queue;
}

// Removes the one entry with this seq, takes its size off the byte total and passes it to
// `send_jsonrpc_error` with `text`. Does nothing when the thread or the seq is not there.
void reject_buffered_entry(InteractiveBuffer& buffer, const std::string& thread, uint64_t seq, std::string_view text,
                           CodexEffects& effects) {
  auto it = buffer.queues.find(thread);
  if (it == buffer.queues.end()) return;
  auto& queue = it->second;
  for (auto m = queue.begin(); m != queue.end(); ++m) {
    if (m->seq != seq) continue;
    BufferedMessage removed = std::move(*m);
    queue.erase(m);
    // Empty queues must not stay in the map, because its size is what counts against the thread
    // limit. `queue` and `m` are dead after this, hence the return below instead of going on with
    // the loop.
    if (queue.empty()) buffer.queues.erase(it);
    buffer.buffered_bytes = saturating_sub(buffer.buffered_bytes, removed.size);
    send_jsonrpc_error(std::move(removed), text, effects);
    return;
  }
}

// The buffered message of `kind` with the lowest seq over all queues.
std::optional<EntryRef> oldest_buffered_entry(const InteractiveBuffer& buffer, BufferedKind kind) {
  // One counter numbers the messages of all threads, so comparing seq across queues compares their
  // order of arrival.
  std::optional<EntryRef> best;
  for (const auto& [thread, queue] : buffer.queues)
    for (const auto& m : queue)
      if (m.kind == kind && (!best || m.seq < best->seq)) best = EntryRef{thread, m.seq};
  return best;
}

// Evicts the oldest notification; a request only makes room for another request. False when
// nothing could be evicted.
bool evict_oldest_buffered(InteractiveBuffer& buffer, BufferedKind incoming, CodexEffects& effects) {
  auto victim = oldest_buffered_entry(buffer, BufferedKind::Notification);
  // When only requests are buffered, an incoming notification finds no victim here and its caller
  // refuses it, so a notification never pushes out a request.
  if (!victim && incoming == BufferedKind::Request) victim = oldest_buffered_entry(buffer, BufferedKind::Request);
  if (!victim) return false;
  reject_buffered_entry(buffer, victim->thread, victim->seq, kEvicted, effects);
  return true;
}

// Reshapes the questions into the input of an AskUserQuestion tool call. A missing or non-array
// "questions" gives an empty list, and a question without options gets an empty options array.
Json user_input_questions(const Json& params) {
  Json questions = Json::array();
  const Json* list = json_member(params, "questions");
  if (!list || !list->is_array()) return Json{{"questions", questions}};
  for (const Json& q : *list) {
    Json options = Json::array();
    if (const Json* opts = json_member(q, "options"); opts && opts->is_array())
      for (const Json& o : *opts)
        options.push_back(Json{{"label", json_string_or(o, "label", "")}, {"description", json_string_or(o, "description", "")}});
    questions.push_back(Json{{"id", json_string_or(q, "id", "")},
                             {"header", json_string_or(q, "header", "")},
                             {"question", json_string_or(q, "question", "")},
                             {"options", std::move(options)},
                             {"multiSelect", false}});
  }
  return Json{{"questions", std::move(questions)}};
}

// The command of an approval: a string, or the older form's argument list joined by spaces (an
// argument with a space or a quote shown in single quotes).
std::optional<std::string> approval_command(const Json& params) {
  const Json* command = json_member(params, "command");
  if (!command) return std::nullopt;
  if (command->is_string()) return command->get<std::string>();
  if (!command->is_array()) return std::nullopt;
  std::string joined;
  for (const Json& arg : *command) {
    // Arguments that are not texts are skipped; an empty list therefore gives an empty command,
    // not none.
    if (!arg.is_string()) continue;
    const auto& text = arg.get_ref<const std::string&>();
    if (!joined.empty()) joined += ' ';
    // An empty argument becomes '' so that it stays visible and the next one still gets its
    // separating space. The list git, commit, -m, "a b" comes out as git commit -m 'a b'.
    if (text.empty() || text.find_first_of(" \t\n'\"") != std::string::npos) {
      joined += '\'';
      // A single quote inside closes the quoting, adds an escaped quote and opens it again: it's
      // becomes 'it'\''s'.
      for (char c : text) joined += c == '\'' ? std::string("'\\''") : std::string(1, c);
      joined += '\'';
    } else {
      joined += text;
    }
  }
  return joined;
}

// The older approval's {path: change} object as the list that file-change items carry:
// [{"path", "kind": {"type"}, "diff"}], the diff being the change's unified diff or added content.
Json legacy_file_changes(const Json& changes) {
  Json list = Json::array();
  if (!changes.is_object()) return list;
  for (const auto& [path, change] : changes.items()) {
    Json entry{{"path", path}, {"kind", Json{{"type", json_string_or(change, "type", "update")}}}};
    // The unified diff wins over the content; a change with neither gets an entry without "diff".
    if (const std::string* diff = json_string_member(change, "unified_diff"))
      entry["diff"] = *diff;
    else if (const std::string* content = json_string_member(change, "content"))
      entry["diff"] = *content;
    list.push_back(std::move(entry));
  }
  return list;
}

// Builds the prompt events of a request whose thread is known; returns its kind.
InteractiveRequestKind map_server_request(const CodexAppServerState& state, std::string_view run_id,
                                          std::string_view method, const std::string& request_id, const Json& params,
                                          const std::optional<std::string>& parent, CodexEffects& effects) {
  std::string run(run_id);
  if (auto tool = approval_tool_name(method)) {
    Json input = Json::object();
    if (auto command = approval_command(params)) input["command"] = std::move(*command);
    for (const char* key : {"cwd", "permissions", "changes"})
      if (const Json* v = json_member(params, key)) input[key] = *v;
    // The older "fileChanges" form is converted only when the request has no "changes" of its own,
    // which were copied just above.
    if (const Json* legacy = json_member(params, "fileChanges"); legacy && !input.contains("changes"))
      input["changes"] = legacy_file_changes(*legacy);
    if (const std::string* item = json_string_member(params, "itemId")) add_item_input(state, *item, input);
    effects.events.push_back(bus::PermissionPrompt{.run_id = run,
                                                   .request_id = request_id,
                                                   .tool_name = std::string(*tool),
                                                   .tool_use_id = json_string_or(params, "itemId", request_id),
                                                   .tool_input = std::move(input),
                                                   .decision_reason = json_string_or(params, "reason", ""),
                                                   .parent_tool_use_id = parent,
                                                   .suggestions = {}});
    return InteractiveRequestKind::Permission;
  }
  if (method == "item/tool/requestUserInput") {
    Json q = user_input_questions(params);
    // The question is shown as a tool call that starts and ends at once, both events carrying the
    // request id as tool use id. The start takes a copy of `q` because the end moves it away.
    effects.events.push_back(bus::ToolStart{.run_id = run,
                                            .tool_use_id = request_id,
                                            .tool_name = "AskUserQuestion",
                                            .input = q,
                                            .parent_tool_use_id = parent});
    effects.events.push_back(bus::ToolEnd{.run_id = run,
                                          .tool_use_id = request_id,
                                          .tool_name = "AskUserQuestion",
                                          .output = std::move(q),
                                          .status = "error",
                                          .duration_ms = std::nullopt,
                                          .parent_tool_use_id = parent, .tool_use_result = std::nullopt});
    return InteractiveRequestKind::UserInput;
  }
  // Any method not matched above ends up here as an elicitation; the name is not checked again, so
  // callers must pass only methods that `is_codex_interactive_method` accepts.
  const Json* schema = json_member(params, "requestedSchema");
  effects.events.push_back(bus::ElicitationPrompt{.run_id = run,
                                                  .request_id = request_id,
                                                  .mcp_server_name = json_string_or(params, "serverName", ""),
                                                  .message = json_string_or(params, "message", ""),
                                                  .elicitation_id = json_opt_string(params, "elicitationId"),
                                                  .mode = json_opt_string(params, "mode"),
                                                  .url = json_opt_string(params, "url"),
                                                  .requested_schema = schema ? std::optional<Json>(*schema)
                                                                             : std::nullopt});
  return InteractiveRequestKind::Elicitation;
}

}  // namespace

std::string_view interactive_request_kind_name(InteractiveRequestKind kind) {
  switch (kind) {
    case InteractiveRequestKind::Permission: return "Permission";
    case InteractiveRequestKind::Hook: return "Hook";
    case InteractiveRequestKind::Elicitation: return "Elicitation";
    case InteractiveRequestKind::UserInput: return "UserInput";
  }
  return "Permission";
}

// Covers the five methods of `approval_tool_name` plus the question and elicitation requests. A
// new approval method has to be added in both places, or `map_server_request` would present it as
// an elicitation.
bool is_codex_interactive_method(std::string_view method) {
  static constexpr std::array<std::string_view, 7> kMethods{
      "item/commandExecution/requestApproval", "item/fileChange/requestApproval", "item/permissions/requestApproval",
      "item/tool/requestUserInput",            "mcpServer/elicitation/request",   "applyPatchApproval",
      "execCommandApproval"};
  for (auto m : kMethods)
    if (m == method) return true;
  return false;
}

void handle_codex_server_request(CodexAppServerState& state, std::string_view run_id, std::string_view method,
                                 const Json& request, CodexInstant now, CodexEffects& effects) {
  const Json* idp = json_member(request, "id");
  Json id = idp ? *idp : Json(nullptr);
  // The key is always a text: a string id is used as it is, the number 7 becomes "7" and an absent
  // id "null". The id itself is kept beside it, so a reply can carry it with its original type.
  std::string request_id = id.is_string() ? id.get<std::string>() : dump_compact(id);
  const Json* paramsp = json_member(request, "params");
  Json params = paramsp ? *paramsp : Json(nullptr);
  const std::string* thread = json_string_member(params, "threadId");

  if (!(thread && !thread->empty()) && !is_legacy_approval(method)) {
    LOG_WARN(kLog, "[codex_appserver] interactive request missing thread id: method={}", method);
    effects.frames.push_back(jsonrpc_error_reply(id, -32602, "Interactive request is missing threadId"));
    return;
  }

  std::optional<std::string> parent;
  if (thread && !thread->empty()) {
    if (auto it = state.subagent_parents.find(*thread); it != state.subagent_parents.end()) parent = it->second;
  }
  // While the session has no thread id yet, a request that names a thread with no known parent is
  // buffered here. A legacy approval without a thread id goes straight on to the prompt, with no
  // parent.
  if (thread && !parent && !(state.thread_id && *thread == *state.thread_id)) {
    std::string thread_id = *thread;
    // The whole request is stored, not just its params, because replay hands it to this same
    // function and needs the id again.
    BufferedMessage message{.kind = BufferedKind::Request, .value = request, .method = std::string(method)};
    if (!buffer_unclaimed_message(state, thread_id, std::move(message), now, effects))
      LOG_WARN(kLog, "[codex_appserver] unclaimed interactive request rejected at buffer limit: method={}, thread_id={}",
               method, thread_id);
    return;
  }

  LOG_DEBUG(kLog, "[codex_appserver] interactive request: method={}, request_id={}", method, request_id);
  InteractiveRequestKind kind = map_server_request(state, run_id, method, request_id, params, parent, effects);
  CodexPendingRequest pending{.method = std::string(method), .id = id, .requested_permissions = std::nullopt, .kind = kind};
  if (method == "item/permissions/requestApproval")
    if (const Json* permissions = json_member(params, "permissions")) pending.requested_permissions = *permissions;
  // A second request with the same id string replaces the first entry.
  state.pending_interactive[request_id] = std::move(pending);
  effects.new_interactive.emplace_back(request_id, kind);
}

// Only looks: the pending entry stays in place whether or not the kind matches.
Status check_interactive_request_kind(const CodexAppServerState& state, InteractiveRequestKind kind,
                                      std::string_view request_id) {
  auto it = state.pending_interactive.find(std::string(request_id));
  if (it == state.pending_interactive.end()) return errf("unknown Codex interactive request_id {}", request_id);
  if (it->second.kind != kind)
    return errf("Codex interactive request kind mismatch for {}: expected {}, got {}", request_id,
                interactive_request_kind_name(it->second.kind), interactive_request_kind_name(kind));
  return {};
}

// Expires old entries first, so that stale ones do not cost newer ones their place, then makes
// room under the thread, per-thread and byte limits in turn. The message is queued only when all
// of them hold.
bool buffer_unclaimed_message(CodexAppServerState& state, std::string_view thread_id, BufferedMessage message,
                              CodexInstant now, CodexEffects& effects) {
  expire_interactive_requests(state, now, effects);
  InteractiveBuffer& buffer = state.buffer;
  const std::string thread(thread_id);
  message.size = message.method.size() + dump_compact(message.value).size();

  // Moves `message` away, so each use has to return at once.
  auto refuse = [&](std::string_view text) {
    send_jsonrpc_error(std::move(message), text, effects);
    return false;
  };
  // A message larger than the whole buffer could never fit; without this test the byte loop below
  // would evict other messages for nothing. Exactly 524288 bytes still passes.
  if (message.size > kInteractiveBufferMaxBytes) return refuse(kExceedsLimit);

  // Matters only for a thread without a queue. One eviction may leave its queue non-empty, so this
  // repeats until a queue disappears and the count drops below 32.
  while (buffer.queues.size() >= kInteractiveBufferMaxThreads && !buffer.queues.contains(thread))
    if (!evict_oldest_buffered(buffer, message.kind, effects)) return refuse(kBufferFull);

  // A full thread makes room from its own queue: its oldest notification goes first, and its
  // oldest request only for an incoming request. The queue is looked up anew each round because
  // the removal may erase it.
  while (true) {
    auto it = buffer.queues.find(thread);
    if (it == buffer.queues.end() || it->second.size() < kInteractiveBufferMaxPerThread) break;
    const auto& queue = it->second;
    std::optional<uint64_t> victim;
    for (const auto& m : queue)
      if (m.kind == BufferedKind::Notification) {
        victim = m.seq;
        break;
      }
    if (!victim) {
      if (message.kind != BufferedKind::Request) return refuse(kBufferFull);
      victim = queue.front().seq;
    }
    reject_buffered_entry(buffer, thread, *victim, kEvicted, effects);
  }

  // Example: with 524000 bytes held and 1000 coming in, entries are evicted until at most 523288
  // remain. This ends because the message alone fits, as tested above.
  while (buffer.buffered_bytes + message.size > kInteractiveBufferMaxBytes)
    if (!evict_oldest_buffered(buffer, message.kind, effects)) return refuse(kBufferFull);

  buffer.buffered_bytes += message.size;
  // Seq and time are set only on acceptance and replace what the caller passed; the age runs from
  // here.
  message.seq = buffer.next_seq++;
  message.created = now;
  // Looked up only after the evictions, which may have erased this thread's queue; the index
  // creates it again when needed.
  auto& queue = buffer.queues[thread];
  queue.push_back(std::move(message));
  LOG_DEBUG(kLog, "[codex_appserver] unclaimed thread message deferred: thread_id={}, queued={}, total_bytes={}",
            thread, queue.size(), buffer.buffered_bytes);
  return true;
}

// The thread must already be in `subagent_parents` or be the session's own `thread_id`; otherwise
// each replayed request would go back into the buffer with a new age.
void replay_deferred_thread_messages(CodexAppServerState& state, std::string_view run_id, std::string_view thread_id,
                                     CodexInstant now, CodexEffects& effects) {
  std::deque<BufferedMessage> queue = take_thread_queue(state.buffer, thread_id);
  if (queue.empty()) return;
  LOG_DEBUG(kLog, "[codex_appserver] replaying deferred thread messages: thread_id={}, count={}", thread_id,
            queue.size());
  for (auto& m : queue) {
    // Done before the message is handled, so that anything buffered meanwhile is measured against
    // a total without it.
    state.buffer.buffered_bytes = saturating_sub(state.buffer.buffered_bytes, m.size);
    // Age is tested again here, since a message can pass the limit between two expiry runs.
    if (old_enough_to_expire(m, now)) {
      send_jsonrpc_error(std::move(m), kExpired, effects);
      continue;
    }
    if (m.kind == BufferedKind::Notification) {
      handle_codex_notification(state, run_id, m.method, m.value, now, effects);
      continue;
    }
    // Request effects are gathered apart and then appended, which keeps them in replay order. Just
    // these three lists are carried over, so another output of the request handler would need its
    // own line here.
    CodexEffects inner;
    handle_codex_server_request(state, run_id, m.method, m.value, now, inner);
    for (auto& ev : inner.events) effects.events.push_back(std::move(ev));
    for (auto& ni : inner.new_interactive) effects.new_interactive.push_back(std::move(ni));
    for (auto& f : inner.frames) effects.frames.push_back(std::move(f));
  }
}

void expire_interactive_requests(CodexAppServerState& state, CodexInstant now, CodexEffects& effects) {
  // Collects first and rejects afterwards, because a rejection erases from the queues and may drop
  // a whole thread from the map being walked.
  std::vector<EntryRef> expired;
  for (const auto& [thread, queue] : state.buffer.queues)
    for (const auto& m : queue)
      if (old_enough_to_expire(m, now)) expired.push_back(EntryRef{thread, m.seq});
  for (const auto& e : expired) reject_buffered_entry(state.buffer, e.thread, e.seq, kExpired, effects);
}

}  // namespace qd
