/*
 * Takes one user message for a run and turns it into one agent process. Both entry points, the web
 * view's and the browsers', read the same arguments and call cmd::send_chat_message, which
 * prepares everything in one blocking job and then starts the process as a detached task. The job
 * hands its results over in a PreparedRun: the command line, the environment, and what must happen
 * after the process ends. The run, agent, text and folder trust are checked before anything is
 * recorded, so a message refused there, or one waiting for a trust answer, leaves no trace in the
 * run.
 */
#include "commands/chat.hpp"

#include <functional>
#include <limits>

#include <boost/asio/strand.hpp>

#include "agent/launch/adapter.hpp"
#include "agent/launch/agent_command.hpp"
#include "agent/launch/binaries.hpp"
#include "agent/launch/credentials.hpp"
#include "agent/launch/key_addresses.hpp"
#include "agent/pipe/pipe_run.hpp"
#include "commands/app_state.hpp"
#include "commands/blocking_calls.hpp"
#include "commands/command_table.hpp"
#include "commands/folder_trust.hpp"
#include "import/codex_sessions.hpp"
#include "storage/codex_config.hpp"
#include "storage/events.hpp"
#include "storage/runs.hpp"
#include "storage/settings.hpp"
#include "storage/uploads.hpp"
#include "util/attachment_name.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/media_types.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "bus/broadcaster.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::chat";
// The silence allowed to a Claude process when the user has not chosen a time limit.
constexpr std::chrono::seconds kDefaultClaudeTimeLimit{1800};

// The Claude process's time limit from the user's `timeout_minutes`: unset gives the default, 0 none.
std::optional<std::chrono::seconds> claude_time_limit(const std::optional<uint64_t>& minutes) {
  if (!minutes) return kDefaultClaudeTimeLimit;
  if (*minutes == 0) return std::nullopt;
  // The cap keeps the multiplication by 60 inside the signed range of the seconds type: 5 minutes
  // gives 300 seconds, while a huge setting ends near the type's maximum instead of overflowing.
  constexpr auto kMaxMinutes = static_cast<uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max() / 60);
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(*minutes, kMaxMinutes) * 60));
}

// What the run task gets from the checks and records of the command.
struct PreparedRun {
  std::string agent;
  std::string cwd;
  AgentCommand command;
  EnvMap env;
  // Set only when the run's conversation is a Codex thread; otherwise the process gets no thread
  // to resume.
  std::optional<std::string> resume_thread;
  // Empty both for agents other than Claude and for a Claude run whose user chose no limit.
  std::optional<std::chrono::seconds> claude_time_limit;
  std::optional<std::string> codex_model;
  std::function<void()> after_exit;  // run once the process ended
  // Set when the folder's own configuration waits for the user's answer: nothing was recorded or started.
  std::optional<Json> trust_ask;
  // Filled together with `trust_ask`: the error text for a caller that has nowhere to receive the
  // question.
  std::string trust_needed;
};

// Writes the attachments into the run's uploads folder and returns those that were written. Empty
// and oversized ones are left out and the message goes on without them, but content that cannot be
// decoded or a failed write ends the whole call with an error.
Result<std::vector<SavedAttachment>> save_attachments(const std::string& run_id,
                                                      const std::vector<ChatAttachment>& attachments) {
  std::vector<SavedAttachment> saved;
  auto dir = ensure_uploads_dir(run_id);
  if (!dir) return dir.err();
  for (const auto& a : attachments) {
    if (a.content_base64.empty()) continue;
    auto bytes = decode_base64(a.content_base64);
    if (!bytes) return bytes.err();
    if (bytes->empty()) continue;
    // The limit is held against the decoded bytes, since base64 text is about a third longer than
    // what it encodes.
    uint64_t limit = attachment_size_limit(a.type);
    if (bytes->size() > limit) {
      LOG_WARN(kLog, "[chat] skipping oversized attachment: {} ({} bytes > {} limit)", a.name, bytes->size(), limit);
      continue;
    }
    // The time and six characters of a random id keep apart two attachments that share a name,
    // even when both are written in the same millisecond.
    auto name = fmt::format("{}-{}-{}", unix_millis(std::chrono::system_clock::now()), uuid_v4().substr(0, 6),
                            attachment_file_name(a.name, upload_extension(a.type)));
    auto path = write_upload(*dir, name, *bytes);
    if (!path) return path.err();
    saved.push_back(SavedAttachment{.path = path->string(), .name = a.name, .type = a.type, .size = a.size});
  }
  return saved;
}

// Steps of the command that read and write files, run on the blocking pool.
Result<PreparedRun> prepare_message(const cmd::SendChatMessageArgs& args, EventWriter& writer,
                                    const BroadcastEmitter* emitter) {
  const std::string& run_id = args.run_id;
  auto meta = get_run(run_id);
  if (!meta) return errf("Run {} not found", run_id);
  if (!uses_pipe_exec(*meta))
    return errf("send_chat_message requires execution_path=pipe_exec, got {} for run {}", "SessionActor", run_id);
  // Refused here, before the message is recorded, rather than after the records it could not use.
  if (!is_supported_agent(meta->agent)) return Err{unsupported_agent_error(meta->agent)};
  auto agent_settings = get_agent_settings(meta->agent);
  // A run that already has a conversation would have to resume it, which cannot work when the
  // agent is set to keep no sessions.
  if (meta->conversation_ref && agent_settings.no_session_persistence.value_or(false))
    return Err{"Cannot resume: session persistence is disabled"};
  // The text is required even when files are attached: a message of white space alone is refused.
  std::string message(trim_unicode_white_space(args.message));
  if (message.empty()) return Err{"message is required"};
  // The trust question must come before the first write below. The user answers it and sends the
  // message again, so anything recorded here would appear twice.
  auto records = agent_trust_records();
  if (!records) return records.err();
  FolderTrustCheck folder_trust = check_folder_trust(meta->agent, meta->cwd, *records);
  if (folder_trust.state == FolderTrustState::Ask) {
    LOG_DEBUG(kLog, "[chat] folder {} waits for the user's trust, run_id={}", folder_trust.folder, run_id);
    // This is returned as a success with the process fields left empty, so the caller has to look
    // at `trust_ask` before using anything else.
    PreparedRun waiting;
    waiting.trust_ask = folder_trust_reply(folder_trust);
    waiting.trust_needed = folder_trust_needed_error(folder_trust);
    return waiting;
  }

  std::vector<SavedAttachment> saved;
  if (args.attachments && !args.attachments->empty()) {
    auto written = save_attachments(run_id, *args.attachments);
    if (!written) return written.err();
    saved = std::move(*written);
  }
  // Only the agent sees the prompt with the file list; the event log and the browsers get
  // `message` as the user wrote it.
  std::string prompt = message;
  if (!saved.empty()) {
    std::string lines;
    for (const auto& line : format_attachment_lines(saved)) lines += (lines.empty() ? "" : "\n") + line;
    prompt += fmt::format("\n\nAttached files:\n{}\nUse these local file paths directly when needed.", lines);
  }

  // Two lists of the same files: the event log's entries carry the path on disk, the ones
  // announced to the browsers do not.
  Json listed = Json::array();
  std::vector<bus::AttachmentMeta> announced;
  for (const auto& a : saved) {
    listed.push_back(Json{{"name", a.name}, {"type", a.type}, {"size", a.size}, {"path", a.path}});
    announced.push_back(bus::AttachmentMeta{.name = a.name, .mime_type = a.type, .size = a.size});
  }
  // A failed log entry, like a failed status update below, is only a warning: the message still
  // reaches the agent.
  auto logged = writer.append_event(run_id, RunEventType::User,
                                    Json{{"text", message}, {"source", "ui_chat"}, {"attachments", std::move(listed)}});
  if (!logged) LOG_WARN(kLog, "[chat] failed to log user event: {}", logged.error());
  if (emitter)
    (void)emitter->emit_bus_event(run_id, bus::UserMessage{.run_id = run_id,
                                                           .text = message,
                                                           .client_uuid = args.client_uuid,
                                                           .attachments = std::move(announced)});

  LOG_DEBUG(kLog, "[chat] spawning pipe mode: run_id={}, agent={}", run_id, meta->agent);
  if (auto running = update_status(run_id, RunStatus::Running, std::nullopt, std::nullopt); !running)
    LOG_WARN(kLog, "[chat] failed to update status to Running: {}", running.error());

  auto settings = load_settings();
  auto adapter = build_adapter_settings(agent_settings, settings.user, args.model);
  // When the folder's configuration is to be left out, Claude is limited to the user's own
  // settings; the same test decides below whether the folder's address files are read.
  if (meta->agent == "claude" && leaves_out_folder_config(folder_trust.state)) adapter.user_settings_only = true;
  if (meta->agent == "codex") keep_codex_thread_provider(adapter, imported_thread_provider(*meta));
  // Images are handed to the command builder as paths of their own, besides being listed in the
  // prompt like the other files.
  std::vector<std::string> images;
  for (const auto& a : saved)
    if (a.type.starts_with("image/")) images.push_back(a.path);
  std::optional<std::string> resume_thread;
  if (meta->conversation_ref && meta->conversation_ref->kind == ConversationRef::Kind::CodexThread)
    resume_thread = meta->conversation_ref->id;
  auto command = build_agent_command(meta->agent, adapter, prompt, resume_thread, images);
  if (!command) return command.err();
  if (meta->agent == "codex") {
    // The model is read back from the finished arguments, so the run records what the process is
    // really given; without a model argument the record stays as it was.
    if (auto model = model_argument(command->args)) {
      if (auto recorded = update_run_model(run_id, *model); !recorded)
        LOG_WARN(kLog, "[chat] failed to record codex model: {}", recorded.error());
    }
  }

  PreparedRun prepared;
  // What Codex appends to the imported thread for this message is what this run's log gets from the
  // process itself; the sync of the run must not import it a second time.
  if (meta->agent == "codex" && meta->source == RunSource::CliImport) {
    if (auto turn = note_codex_own_turn(*meta, prompt); !turn) {
      LOG_WARN(kLog, "[chat] {}", turn.error());
    } else {
      // The closure runs long after this function has returned, so it holds its own copies of the
      // run's record and the turn's id. If noting the turn failed, `after_exit` stays empty and
      // the message runs without it.
      prepared.after_exit = [noted = *meta, id = *turn] {
        if (auto ended = note_codex_own_turn_end(noted, id); !ended) LOG_WARN(kLog, "[chat] {}", ended.error());
      };
    }
  }
  // The same credentials as a live session of this run: the settings' key or the run's provider
  // platform, else what the user's shell start-up files hold.
  std::optional<std::string> platform_id;
  // In "cli" mode the run's platform is not passed on, so the lookup below gets no platform to
  // take a key from.
  if (settings.user.auth_mode != "cli") platform_id = meta->platform_id;
  auto auth = resolve_auth_env_for_platform(std::nullopt, settings.user, platform_id);
  auth = supplement_shell_auth(std::move(auth), settings.user.auth_mode, false, meta->cwd);
  auto files = read_agent_address_files(meta->agent, meta->cwd, !leaves_out_folder_config(folder_trust.state));
  // This has to stay between collecting the credentials and building the environment, because the
  // environment is made from the same `auth` and provider. Each notice is shown in the run as
  // command output.
  for (auto& notice : withhold_moved_keys(meta->agent, auth, adapter.codex_provider, files, current_environment()))
    if (emitter)
      (void)emitter->emit_bus_event(run_id, bus::CommandOutput{.run_id = run_id, .content = "[notice] " + notice});
  prepared.env = meta->agent == "codex"
                     ? build_codex_env(auth, adapter.codex_provider, current_environment(), augmented_path())
                     : build_claude_env(auth, current_environment(), augmented_path(), false);
  if (meta->agent == "codex") set_codex_home(prepared.env);
  prepared.agent = meta->agent;
  prepared.cwd = meta->cwd;
  // `command` is moved from here on; the model lookup below must read the arguments from
  // `prepared.command`.
  prepared.command = std::move(*command);
  prepared.resume_thread = std::move(resume_thread);
  if (meta->agent == "codex") {
    // A configuration that cannot be read is passed as null, so the model is then worked out from
    // the arguments and the project's configuration.
    auto [user_config, unreadable] = load_codex_config();
    prepared.codex_model = codex_exec_model(prepared.command.args, unreadable ? Json(nullptr) : user_config,
                                            get_project_codex_config(meta->cwd));
  }
  if (meta->agent == "claude") prepared.claude_time_limit = claude_time_limit(settings.user.timeout_minutes);
  return prepared;
}

// One message's process, then what its end must note.
Task<void> run_agent_then(PipeRunInput input, std::function<void()> after_exit) {
  // Both parameters are taken by value so that the coroutine owns them after its starter has
  // returned. `after_exit` runs only once run_agent has finished.
  co_await run_agent(std::move(input));
  after_exit();
}

// The web view's entry: replies null once the process task is started, or the trust question when
// the folder still needs an answer.
Task<Result<OJson>> send_chat_message_command(AppState& state, const CommandArgs& args) {
  auto a = read_args<cmd::SendChatMessageArgs>(args);
  if (!a) co_return a.err();
  // Named first: g++ 12 destroys a temporary that owns data twice inside a co_await expression.
  cmd::ChatRunDeps deps = cmd::chat_run_deps(state);
  std::optional<Json> trust_ask;
  auto sent = co_await cmd::send_chat_message(deps, std::move(*a), &trust_ask);
  if (!sent) co_return sent.err();
  // The question is a Json while this side replies with OJson, so it is carried over as text and
  // parsed again.
  if (trust_ask) co_return OJson::parse(dump_compact(*trust_ask));
  co_return OJson(nullptr);
}

// A message of a run that starts one agent process per message; its output reaches the browsers
// following the run as "run-event", "chat-delta" and "chat-done".
Task<Result<Json>> send_chat_message_method(const WsParams& params, WebAppState& app) {
  auto args = read_args<cmd::SendChatMessageArgs>(params);
  if (!args) co_return args.err();
  const auto& c = app.context;
  // These pointers may be null in a browser context, and ChatRunDeps holds references, so they are
  // tested before being dereferenced.
  if (!c.runtime || !c.shell || !c.processes) co_return Err{"one-process runs are not served here"};
  // Named first: g++ 12 destroys a temporary that owns data twice inside a co_await expression.
  cmd::ChatRunDeps deps{*c.runtime, *c.shell, *c.processes, c.event_writer, c.emitter};
  std::optional<Json> trust_ask;
  auto sent = co_await cmd::send_chat_message(deps, std::move(*args), &trust_ask);
  if (!sent) co_return sent.err();
  if (trust_ask) co_return std::move(*trust_ask);
  co_return Json(nullptr);
}

constexpr CommandSpec kChatCommands[] = {
    task_command<cmd::SendChatMessageArgs>("send_chat_message", send_chat_message_command, send_chat_message_method),
};

}  // namespace

std::vector<std::string> format_attachment_lines(const std::vector<SavedAttachment>& saved) {
  std::vector<std::string> lines;
  for (const auto& a : saved) lines.push_back(fmt::format("- {} ({}, {} bytes) => {}", a.name, a.type, a.size, a.path));
  return lines;
}

// Types are matched by their beginning, so "text/plain; charset=utf-8" still gives ".txt". JSON is
// looked for anywhere, so "application/ld+json" gives ".json". The comparison is case-sensitive,
// and an unlisted type such as "image/svg+xml" gives no extension.
std::string_view upload_extension(std::string_view type) {
  if (type.starts_with("image/png")) return ".png";
  if (type.starts_with("image/gif")) return ".gif";
  if (type.starts_with("image/jpeg")) return ".jpg";
  if (type.starts_with("image/webp")) return ".webp";
  if (type.starts_with("application/pdf")) return ".pdf";
  if (type.starts_with("text/markdown")) return ".md";
  if (type.starts_with("text/plain")) return ".txt";
  if (type.find("json") != std::string_view::npos) return ".json";
  return "";
}

namespace cmd {

ChatRunDeps chat_run_deps(AppState& state) {
  return ChatRunDeps{state.runtime, state.shell, state.processes, state.event_writer, state.emitter};
}

Task<Status> send_chat_message(ChatRunDeps state, SendChatMessageArgs args, std::optional<Json>* trust_ask) {
  LOG_DEBUG(kLog, "[chat] send_chat_message: run_id={}, msg_len={}, attachments={}, client_uuid={}", args.run_id,
            args.message.size(), args.attachments ? args.attachments->size() : 0, debug_optional(args.client_uuid));
  // `args` moves into the job below, so what the process task needs later, the writer and the run
  // id, is copied out first.
  auto writer = state.event_writer;
  std::string run_id = args.run_id;
  // The job owns what it reads: a browser that goes away drops this call while the job still runs.
  auto job = [request = std::move(args), writer, emitter = state.emitter] {
    return std::optional(prepare_message(request, *writer, emitter.get()));
  };
  auto prepared = co_await run_blocking(state.runtime, std::move(job));
  // Two layers are opened here: the optional that carries the job's result, then the Result
  // itself, whose error ends the call before anything is started.
  if (!*prepared) co_return prepared->err();
  auto& run = **prepared;
  if (run.trust_ask) {
    if (!trust_ask) co_return Err{std::move(run.trust_needed)};
    *trust_ask = std::move(run.trust_ask);
    co_return Status{};
  }

  // The runtime, shell and process map go in as plain pointers and must outlive the detached task;
  // the writer and emitter are shared and kept alive by the input.
  PipeRunInput input;
  input.runtime = &state.runtime;
  input.shell = &state.shell;
  input.writer = writer;
  input.emitter = state.emitter;
  input.processes = &state.processes;
  input.run_id = std::move(run_id);
  input.agent = std::move(run.agent);
  input.cwd = std::move(run.cwd);
  input.command = std::move(run.command);
  input.base_env = std::move(run.env);
  input.resume_thread = std::move(run.resume_thread);
  input.claude_time_limit = run.claude_time_limit;
  input.codex_model = std::move(run.codex_model);
  // A run with something to note at its end is wrapped in run_agent_then and given its own strand,
  // so its steps never run at the same time on two threads. Other runs go straight to
  // spawn_run_agent.
  if (run.after_exit) {
    auto task = run_agent_then(std::move(input), std::move(run.after_exit));
    spawn_detached(asio::make_strand(state.runtime.executor()), std::move(task), "run_agent");
  } else {
    spawn_run_agent(state.runtime.executor(), std::move(input));
  }
  // Success means the task was started, not that the agent has answered or even launched.
  co_return Status{};
}

}  // namespace cmd

std::span<const CommandSpec> chat_commands() { return kChatCommands; }

}  // namespace qd
