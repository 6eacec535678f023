#include "app/stdio_shell.hpp"

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "commands/app_state.hpp"
#include "commands/registry.hpp"
#include "util/log.hpp"

namespace qd {

void StdioShell::write_line(const std::string& line) {
  std::lock_guard lock(out_mutex_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void StdioShell::write_pieces(std::initializer_list<std::string_view> pieces) {
  std::lock_guard lock(out_mutex_);
  for (auto piece : pieces) std::fwrite(piece.data(), 1, piece.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void StdioShell::emit_json(std::string_view event, std::string_view payload_json) {
  std::string line = "{\"event\":";
  append_json_string(line, event);
  line += ",\"payload\":";
  line += payload_json;
  line += '}';
  write_line(line);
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

namespace {

// The request's id as the caller wrote it, so that the reply matches it byte for byte (a parsed number
// beyond 64 bits would come back as a float); "null" without a usable one.
std::string request_id_text(std::string_view request) {
  auto id = json_member_text(request, "id");
  if (!id || !parse_json(*id)) return "null";
  return std::string(*id);
}

// {"id":…,"ok":…} or {"id":…,"err":"text"}.
std::string reply_line(std::string_view id_text, const Result<OJson>& result) {
  std::string line = "{\"id\":";
  line += id_text;
  if (result) {
    line += ",\"ok\":";
    line += dump_compact(*result);
  } else {
    line += ",\"err\":";
    append_json_string(line, result.error());
  }
  line += '}';
  return line;
}

// A reply whose value is text already written (a listing of thousands of runs) goes out around it.
void write_reply(StdioShell& shell, std::string_view id_text, const Result<OJson>& result) {
  if (auto raw = result ? raw_json_text(*result) : std::nullopt) {
    shell.write_pieces({"{\"id\":", id_text, ",\"ok\":", *raw, "}"});
    return;
  }
  shell.write_line(reply_line(id_text, result));
}

}  // namespace

void StdioShell::handle_request_line(AppState& state, const std::string& text) {
  StdioShell& shell = *this;
  // A request nested too deep is refused unread (and answered under its id when it has one readable).
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) {
    std::string id = parsed ? "null" : request_id_text(text);
    shell.write_line(reply_line(id, errf("invalid request: {}", parsed ? "not a JSON object" : parsed.error())));
    return;
  }
  std::string id = request_id_text(text);
  CommandCall call;
  if (auto it = parsed->find("cmd"); it != parsed->end() && it->is_string()) call.name = it->get<std::string>();
  if (auto it = parsed->find("args"); it != parsed->end()) call.payload = *it;
  begin_call();
  auto reply = [&shell, id = std::move(id)](Result<OJson> result) {
    write_reply(shell, id, result);
    shell.end_call();
  };
  std::string name = call.name;
  if (!invoke_handler(state, std::move(call), reply)) reply(errf("Command {} not found", name));
}

void StdioShell::start_reader(AppState& state, std::function<void()> on_close) {
  std::thread([this, &state, on_close = std::move(on_close)] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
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
