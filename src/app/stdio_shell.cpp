#include "app/stdio_shell.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "commands/app_state.hpp"
#include "commands/registry.hpp"
#include "platform/heap_release.hpp"
#include "util/json_pieces.hpp"
#include "util/json_size.hpp"
#include "util/log.hpp"
#include "util/spare_bytes.hpp"

namespace qd {

namespace {

// Writes the pieces to standard output whole, in as few system calls as the kernel allows.
void write_out(std::vector<iovec>& pieces) {
  size_t at = 0;
  while (at < pieces.size()) {
    const int count = static_cast<int>(std::min<size_t>(pieces.size() - at, IOV_MAX));
    ssize_t n = ::writev(STDOUT_FILENO, pieces.data() + at, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the reader is gone: nothing is left to answer
    }
    auto left = static_cast<size_t>(n);
    while (at < pieces.size() && left >= pieces[at].iov_len) left -= pieces[at++].iov_len;
    if (left > 0) {
      pieces[at].iov_base = static_cast<char*>(pieces[at].iov_base) + left;
      pieces[at].iov_len -= left;
    }
  }
}

void add_piece(std::vector<iovec>& pieces, std::string_view piece) {
  if (!piece.empty()) pieces.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
}

}  // namespace

void StdioShell::write_line(const std::string& line) { write_pieces({line}); }

void StdioShell::write_pieces(std::initializer_list<std::string_view> pieces) {
  write_pieces(std::span<const std::string_view>(pieces.begin(), pieces.size()));
}

void StdioShell::write_pieces(std::span<const std::string_view> pieces) {
  std::vector<iovec> out;
  out.reserve(pieces.size() + 1);
  for (auto piece : pieces) add_piece(out, piece);
  add_piece(out, "\n");
  std::lock_guard lock(out_mutex_);
  write_out(out);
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

// A reply goes out as its pieces: texts already written (a listing of thousands of runs, the items of a
// catch-up page, a whole log) are sent from where they are kept, not copied into the line first. The
// bytes written.
size_t write_reply(StdioShell& shell, std::string_view id_text, const Result<OJson>& result) {
  if (!result) {
    const std::string line = reply_line(id_text, result);
    shell.write_line(line);
    return line.size();
  }
  std::string scratch;
  std::vector<std::string_view> pieces{"{\"id\":", id_text, ",\"ok\":"};
  for (auto piece : compact_text_pieces(*result, scratch)) pieces.push_back(piece);
  pieces.push_back("}");
  shell.write_pieces(pieces);
  size_t bytes = 0;
  for (auto piece : pieces) bytes += piece.size();
  return bytes;
}

}  // namespace

void StdioShell::handle_request_line(AppState& state, const std::string& text) {
  StdioShell& shell = *this;
  // A request nested too deep, or whose value tree would cost many times its size, is refused unread
  // (and answered under its id when it has one readable), as a browser's message is.
  if (auto error = json_text_too_complex(text)) {
    shell.write_line(reply_line(request_id_text(text), Err{*error}));
    return;
  }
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
    size_t freed = 0;
    {
      // Let go of before the release, which only returns what is free.
      Result<OJson> sent = std::move(result);
      freed = write_reply(shell, id, sent);
      // A listing's buffer is kept for the next one, so its reply leaves nothing large to hand back
      // (and the walk over every arena would cost half as much as the listing).
      if (sent) freed -= std::min(freed, run_list_spare_bytes().take_back(*sent));
    }
    release_memory_after_reply(freed);
    shell.end_call();
  };
  std::string name = call.name;
  if (!invoke_handler(state, std::move(call), reply)) reply(errf("Command {} not found", name));
}

bool StdioShell::answered_at_once(AppState& state, const std::string& text) {
  // The command's name is looked at before the request is parsed: most calls go the ordinary way.
  auto name = json_member_text(text, "cmd");
  if (!name || name->size() < 2 || name->front() != '"' || name->find('\\') != std::string_view::npos) return false;
  const CommandSpec* spec = find_command(name->substr(1, name->size() - 2));
  if (!spec || !spec->quick) return false;
  {
    std::lock_guard lock(pending_mutex_);
    if (pending_ > 0) return false;
  }
  if (json_text_too_complex(text)) return false;
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->find("cmd");
  if (it == parsed->end() || !it->is_string() || it->get_ref<const std::string&>() != spec->name) return false;
  static const Json no_args;
  auto args_at = parsed->find("args");
  CommandArgs args(spec->name, args_at != parsed->end() ? *args_at : no_args, false);
  std::optional<Result<OJson>> result;
  try {
    result = spec->quick(state, args);
  } catch (const std::exception&) {
    return false;
  }
  if (!result) return false;
  write_reply(*this, request_id_text(text), *result);
  return true;
}

void StdioShell::start_reader(AppState& state, std::function<void()> on_close) {
  // A reply of megabytes (a run listing, a whole log) goes over a pipe of 64 KiB in a hundred turns
  // between this process and its reader, and on a busy machine each turn waits for a processor; with
  // a pipe of 1 MiB (the most an unprivileged process may ask for by default) it takes a few. Nothing
  // changes when the output is not a pipe or the system refuses the size.
  (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
  std::thread([this, &state, on_close = std::move(on_close)] {
    auto dispatch = [&](std::string line) {
      if (line.empty() || answered_at_once(state, line)) return;
      begin_call();
      main_loop().post([this, &state, line = std::move(line)] {
        handle_request_line(state, line);
        end_call();
      });
    };
    // Read in blocks straight from the descriptor: a request costs one read, not the synced
    // std::cin's character-wise work.
    std::string pending;
    size_t searched = 0;
    char chunk[1 << 16];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', searched)) != std::string::npos; searched = start) {
        dispatch(pending.substr(start, nl - start));
        start = nl + 1;
      }
      pending.erase(0, start);
      searched = pending.size();
    }
    // A last request without its newline is still a request.
    dispatch(std::move(pending));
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
