// The check of a remote host before it is saved (an SSH login, then the Claude CLI on the far side) and
// the user's SSH key pair.
#include "commands/remote_host_probe.hpp"

#include <filesystem>

#include "agent/launch/ssh.hpp"
#include "agent/process/captured_run.hpp"
#include "commands/blocking_calls.hpp"
#include "commands/cli_checks.hpp"
#include "commands/command_table.hpp"
#include "storage/dirs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

namespace fs = std::filesystem;

constexpr const char* kLog = "commands::diagnostics";
// The placeholder takes the missing tool's name, `ssh` or `ssh-keygen`.
constexpr const char* kNotFound =
    "{} not found. Please install OpenSSH (e.g. apt install openssh-client / brew install openssh).";

// The path keeps its tilde, because replies show it in that form; code that touches the disk
// expands it first.
struct KeyCandidate {
  const char* path;
  const char* type;
};
// The order is the order of preference, and the first entry is also the one reported when no key
// exists. check_ssh_key_with walks this table with a fixed length of 2, so a new entry needs a
// change there too.
constexpr KeyCandidate kKeyCandidates[] = {{"~/.ssh/id_ed25519", "ed25519"}, {"~/.ssh/id_rsa", "rsa"}};

std::string trimmed_output(std::string_view raw) { return std::string(trim_unicode_white_space(lossy_utf8(raw))); }

// A status may carry no exit code; the message then says "unknown" instead of a number.
std::string exit_text(const ExitStatus& status) {
  return status.code ? std::to_string(*status.code) : std::string("unknown");
}

// Unset values are left out of the object rather than written as null, so a reader must test
// whether the key is there.
OJson remote_result(bool ssh_ok, bool cli_found, const std::optional<std::string>& version,
                    const std::optional<std::string>& path, const std::optional<std::string>& error) {
  OJson out = OJson::object();
  out["ssh_ok"] = ssh_ok;
  out["cli_found"] = cli_found;
  if (version) out["cli_version"] = *version;
  if (path) out["cli_path"] = *path;
  if (error) out["error"] = *error;
  return out;
}

// The ssh arguments of both runs (ssh_arguments: nothing the user typed is read as an option).
Result<std::vector<std::string>> ssh_args(const RemoteHostTestArgs& args, bool accept_new, const std::string& command) {
  // BatchMode makes ssh fail instead of asking for a password or pass phrase that nobody could
  // type. The 10 second connect limit is below kSshTestLimit, so an unreachable host can end with
  // ssh's own error text before the run is cut off.
  std::vector<std::string> options = {"-o", "BatchMode=yes", "-o", "ConnectTimeout=10"};
  // With accept-new, ssh records the key of a host it has not met but still refuses one whose key
  // has changed. Only the login run asks for this; the CLI probe that follows finds the key
  // already recorded.
  if (accept_new) options.insert(options.end(), {"-o", "StrictHostKeyChecking=accept-new"});
  return ssh_arguments(std::move(options), SshTarget{args.host, args.user, args.port.value_or(22), args.key_path},
                       command);
}

// The error_code form does not throw: a path that cannot be examined, for instance for lack of
// permission, counts as absent.
bool exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Looks at no file itself: the caller passes in what it found. The public key's path is the
// private one plus ".pub", with the tilde kept.
OJson key_info(const KeyCandidate& key, bool priv, bool pub, bool copy_id) {
  OJson out = OJson::object();
  out["key_path"] = key.path;
  out["key_path_expanded"] = expand_tilde(key.path);
  out["pub_key_path"] = std::string(key.path) + ".pub";
  out["key_type"] = key.type;
  out["exists"] = priv;
  out["pub_exists"] = pub;
  out["ssh_copy_id_available"] = copy_id;
  return out;
}

Task<Result<OJson>> test_remote_host_command(AppState&, const CommandArgs& args) {
  auto a = read_args<RemoteHostTestArgs>(args);
  if (!a) co_return a.err();
  // Only unreadable arguments make this command fail; a refused login is a normal reply with
  // `ssh_ok` false.
  auto result = co_await test_remote_host_with(std::move(*a), system_tool_search());
  co_return result;
}

Task<Result<OJson>> check_ssh_key_command(AppState&, const CommandArgs&) {
  co_return check_ssh_key_with(system_tool_search());
}

Task<Result<OJson>> generate_ssh_key_command(AppState&, const CommandArgs&) {
  auto generated = co_await generate_ssh_key_with(system_tool_search());
  co_return generated;
}

}  // namespace

// Runs ssh twice, and the second time only if the login worked. Each early return therefore tells
// how far the test got: `ssh_ok` is false up to the end of the login and true after the probe has
// run. The parameters are taken by value because they must outlive the suspensions.
Task<OJson> test_remote_host_with(RemoteHostTestArgs args, ToolSearch tools) {
  if (!tools.which("ssh")) co_return remote_result(false, false, {}, {}, fmt::format(fmt::runtime(kNotFound), "ssh"));
  auto destination = check_ssh_destination(args.host, args.user);
  if (!destination) co_return remote_result(false, false, {}, {}, destination.error());
  uint16_t port = args.port.value_or(22);
  std::string target = args.user + "@" + args.host;
  LOG_DEBUG(kLog, "[diagnostics] test_remote_host: target={}, port={}, key={}", target, port,
            args.key_path ? *args.key_path : "None");

  // The text "ok" is never looked at; the exit status alone decides whether the login worked.
  auto login_args = ssh_args(args, true, "echo ok");
  if (!login_args) co_return remote_result(false, false, {}, {}, login_args.error());
  ChildSpec login;
  login.program = "ssh";
  login.env = tools.env();
  login.args = std::move(*login_args);
  auto first = co_await run_captured(std::move(login), kSshTestLimit, "ssh test limit");
  // The "(15s)" in this message and in the CLI one below is plain text and must be changed
  // together with kSshTestLimit.
  std::optional<std::string> failure;
  if (!first.started())
    failure = fmt::format("SSH spawn failed: {}", first.spawn_error->text);
  else if (first.timed_out)
    failure = "SSH connection timed out (15s)";
  else if (!first.status.success())
    failure = fmt::format("SSH failed (exit {}): {}", exit_text(first.status), trimmed_output(first.err));
  if (failure) {
    LOG_DEBUG(kLog, "[diagnostics] test_remote_host: SSH failed: {}", *failure);
    co_return remote_result(false, false, {}, {}, failure);
  }

  // Quoted for the remote shell, so a path with a space in it stays one word. Without a configured
  // path the remote side looks up plain `claude`.
  std::string cli = shell_quote(args.remote_claude_path.value_or("claude"));
  // On success the first output line is the path from `command -v` and the next is the version;
  // the parsing below depends on that order. `&&` keeps the second half from running when the
  // command is not found.
  auto probe_args = ssh_args(args, false, fmt::format("command -v -- {} && {} --version", cli, cli));
  if (!probe_args) co_return remote_result(false, false, {}, {}, probe_args.error());
  ChildSpec probe;
  probe.program = "ssh";
  probe.env = tools.env();
  probe.args = std::move(*probe_args);
  auto second = co_await run_captured(std::move(probe), kSshTestLimit, "ssh cli probe limit");
  std::optional<std::string> error, path, version;
  bool cli_found = false;
  if (!second.started()) {
    error = fmt::format("CLI check failed: {}", second.spawn_error->text);
  } else if (second.timed_out) {
    error = "CLI check timed out (15s)";
  } else if (!second.status.success()) {
    // A non-zero exit from either half of the `&&` chain ends up here.
    error = fmt::format("CLI not found: {}", trimmed_output(second.err));
  } else {
    cli_found = true;
    std::string text = trimmed_output(second.out);
    // Takes at most two lines. For "/usr/bin/claude\n1.2.3\nmore", the first newline is at 15, so
    // the path is the first 15 characters and the version is read from 16 on; "more" is ignored.
    // With one line only, the version stays unset.
    size_t start = 0;
    for (int n = 0; n < 2 && start < text.size(); ++n) {
      size_t end = text.find('\n', start);
      std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // The trimming above touched only the ends of the whole text, so a carriage return can still
      // stand at the end of the first line.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      (n == 0 ? path : version) = line;
      // Needed before the step below: npos + 1 wraps to 0, and the path line would be read again
      // as the version.
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  LOG_DEBUG(kLog, "[diagnostics] test_remote_host result: ssh_ok=true, cli_found={}, path={}, version={}", cli_found,
            path.value_or("None"), version.value_or("None"));
  co_return remote_result(true, cli_found, version, path, error);
}

// A complete pair beats a better key type: with only the private half of ed25519 but both halves
// of rsa, the rsa pair is reported. The second loop runs when no pair is complete and settles for
// a private key alone.
OJson check_ssh_key_with(const ToolSearch& tools) {
  bool copy_id = tools.which("ssh-copy-id").has_value();
  LOG_DEBUG(kLog, "[diagnostics] check_ssh_key: ssh_copy_id_available={}", copy_id);
  bool priv[2] = {false, false};
  for (size_t i = 0; i < 2; ++i) {
    std::string expanded = expand_tilde(kKeyCandidates[i].path);
    priv[i] = exists(expanded);
    bool pub = exists(expanded + ".pub");
    LOG_DEBUG(kLog, "[diagnostics] check_ssh_key: {} priv={} pub={}", kKeyCandidates[i].path, priv[i], pub);
    if (priv[i] && pub) return key_info(kKeyCandidates[i], true, true, copy_id);
  }
  for (size_t i = 0; i < 2; ++i)
    if (priv[i]) return key_info(kKeyCandidates[i], true, false, copy_id);
  // With no private key at all, the reply names the ed25519 path, the same one
  // generate_ssh_key_with creates.
  return key_info(kKeyCandidates[0], false, false, copy_id);
}

Task<Result<OJson>> generate_ssh_key_with(ToolSearch tools) {
  if (!tools.which("ssh-keygen")) co_return Err{fmt::format(fmt::runtime(kNotFound), "ssh-keygen")};
  fs::path dir = expand_tilde("~/.ssh");
  fs::path key = expand_tilde("~/.ssh/id_ed25519");
  std::error_code ec;
  // symlink_status does not follow links, so even a link to a missing file counts as an existing
  // key. Stopping here also means ssh-keygen never reaches its question about overwriting.
  if (fs::exists(fs::symlink_status(key, ec))) co_return Err{"Key already exists at ~/.ssh/id_ed25519"};
  fs::create_directories(dir, ec);
  if (ec) co_return errf("Failed to create ~/.ssh: {}", ec.message());
  // Mode 0700 replaces whatever was set, also on a folder that was there before, so group and
  // other lose their access.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) co_return errf("Failed to set ~/.ssh permissions: {}", ec.message());

  ChildSpec hostname;
  hostname.program = "hostname";
  hostname.env = tools.env();
  auto named = co_await run_captured(std::move(hostname), kHostnameLimit, "hostname limit");
  // The host name only labels the key, so a missing, failing or slow `hostname` falls back to
  // "localhost" instead of ending the command.
  std::string host = named.succeeded() ? trimmed_output(named.out) : "localhost";
  std::string comment = "da-deva@" + host;
  LOG_DEBUG(kLog, "[diagnostics] generate_ssh_key: path={}, comment={}", key.string(), comment);

  ChildSpec keygen;
  keygen.program = "ssh-keygen";
  keygen.env = tools.env();
  // Giving both -N and -f on the command line keeps ssh-keygen from prompting for them.
  keygen.args = {"-t", "ed25519", "-N", "", "-C", comment, "-f", key.string()};
  auto run = co_await run_captured(std::move(keygen), kKeygenLimit, "ssh-keygen limit");
  if (!run.started()) co_return errf("Failed to run ssh-keygen: {}", run.spawn_error->text);
  if (run.timed_out) co_return errf("ssh-keygen timed out after {} seconds", kKeygenLimit.count());
  if (!run.status.success()) co_return errf("ssh-keygen failed: {}", lossy_utf8(run.err));
  LOG_DEBUG(kLog, "[diagnostics] generate_ssh_key: success");
  // The reply comes from looking at the disk again, not from ssh-keygen's output. The new pair is
  // first in the table, so it is the one reported once both files are there.
  co_return check_ssh_key_with(tools);
}

namespace {

Task<Result<Json>> test_remote_host_method(const WsParams& params, WebAppState&) {
  auto a = read_args<RemoteHostTestArgs>(params);
  if (!a) co_return a.err();
  auto tools = system_tool_search();
  auto result = co_await test_remote_host_with(std::move(*a), std::move(tools));
  // A failed test is still a successful reply here; the only error return is the one for
  // unreadable arguments.
  co_return browser_value(result);
}

Task<Result<Json>> check_ssh_key_method(const WsParams&, WebAppState&) {
  co_return browser_value(check_ssh_key_with(system_tool_search()));
}

Task<Result<Json>> generate_ssh_key_method(const WsParams&, WebAppState&) {
  auto tools = system_tool_search();
  auto generated = co_await generate_ssh_key_with(std::move(tools));
  if (!generated) co_return generated.err();
  co_return browser_value(*generated);
}

}  // namespace

std::span<const CommandSpec> remote_host_probe_commands() {
  // The static table outlives the call, which the returned span relies on. The two key commands
  // name no argument record because their handlers read none.
  static const CommandSpec table[] = {
      task_command<RemoteHostTestArgs>("test_remote_host", test_remote_host_command, test_remote_host_method),
      task_command("check_ssh_key", check_ssh_key_command, check_ssh_key_method),
      task_command("generate_ssh_key", generate_ssh_key_command, generate_ssh_key_method),
  };
  return table;
}

}  // namespace qd
