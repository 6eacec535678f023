/*
 * Speaks a line protocol: one JSON request per line on standard input, one JSON reply or event per
 * line on standard output. A reader thread takes the lines and posts them to the main loop, where
 * they are handled. The count in pending_ joins the two sides, so that the reader can wait for
 * outstanding replies before it posts the close.
 */
#include "platform/stdio_shell.hpp"

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "app/app_state.hpp"
#include "commands/registry.hpp"
#include "util/log.hpp"

namespace qd {

void StdioShell::write_line(const std::string& line) {
  // Held for text, newline and flush together, so that lines from different threads do not mix.
  // The flush matters because output to a pipe is otherwise buffered.
  std::lock_guard lock(out_mutex_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void StdioShell::emit(std::string_view event, const Json& payload) {
  OJson line;
  line["event"] = event;
  line["payload"] = payload;
  write_line(dump_compact(line));
}

void StdioShell::begin_call() {
  std::lock_guard lock(pending_mutex_);
  ++pending_;
}

void StdioShell::end_call() {
  {
    std::lock_guard lock(pending_mutex_);
    --pending_;
  }
  pending_cv_.notify_all();
}

void StdioShell::handle_request_line(AppState& state, const std::string& text) {
  StdioShell& shell = *this;
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) {
    OJson reply;
    reply["id"] = nullptr;
    reply["err"] = fmt::format("invalid request: {}", parsed ? "not a JSON object" : parsed.error());
    shell.write_line(dump_compact(reply));
    return;
  }
  Json id = parsed->contains("id") ? (*parsed)["id"] : Json(nullptr);
  CommandCall call;
  if (auto it = parsed->find("cmd"); it != parsed->end() && it->is_string()) call.name = it->get<std::string>();
  if (auto it = parsed->find("args"); it != parsed->end()) call.payload = *it;
  // Counted apart from the reader's own count, as the reply may come after this function returns.
  // For one request the count goes from 1 to 2 here, then drops once when the posted work ends and
  // once on the reply, so `reply` must run exactly once.
  begin_call();
  auto reply = [&shell, id](Result<OJson> result) {
    OJson line;
    line["id"] = id;
    if (result) line["ok"] = std::move(*result);
    else line["err"] = result.error();
    shell.write_line(dump_compact(line));
    shell.end_call();
  };
  // Copied because the call is moved into the handler before the name is needed for the error.
  std::string name = call.name;
  if (!invoke_handler(state, std::move(call), reply)) reply(errf("Command {} not found", name));
}

void StdioShell::start_reader(AppState& state, std::function<void()> on_close) {
  // The thread is detached, so the shell and `state` must outlive it.
  std::thread([this, &state, on_close = std::move(on_close)] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      // Taken before posting, so that the wait below cannot see 0 while a line is still queued.
      begin_call();
      main_loop().post([this, &state, line] {
        handle_request_line(state, line);
        end_call();
      });
    }
    // A script that writes its requests and closes its input still gets every reply: the window
    // closes once the calls already made have answered (or after a generous limit).
    {
      std::unique_lock lock(pending_mutex_);
      pending_cv_.wait_for(lock, std::chrono::seconds(60), [this] { return pending_ == 0; });
    }
    main_loop().post(on_close);
  }).detach();
}

}  // namespace qd
