/*
 * Builds the ssh invocation that starts the Claude CLI on a remote host, keeping secret values out
 * of the command line. build_remote_claude_command turns settings into quoted shell words, while
 * Forwarded moves keys, tokens and extra variables into a preamble for standard input.
 * build_ssh_command then wraps that line with ssh_arguments, which checks the destination and key
 * path, and places the preamble in the child's specification. The preamble has to reach standard
 * input before any agent input, because the remote line reads its values from there first.
 */
#include "agent/launch/ssh.hpp"

#include <algorithm>

#include "agent/launch/credentials.hpp"
#include "storage/dirs.hpp"
#include "util/log.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "agent::ssh";

std::string show_ssh_value(const std::optional<std::string>& v) { return v ? fmt::format("Some(\"{}\")", *v) : "None"; }

// Upper-case ASCII letters, digits and "_", not starting with a digit: a name the remote shell reads as
// an assignment (anything else would become the command word).
bool valid_env_key(std::string_view key) {
  if (key.empty() || (key.front() >= '0' && key.front() <= '9')) return false;
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Collects the secret values the remote line reads from standard input before it starts the CLI.
struct Forwarded {
  // The read commands and the preamble lines must grow together: the first command consumes the
  // first line, the second command the second.
  std::vector<std::string> reads;
  std::string preamble;

  // The word that assigns the next forwarded value to `name`, or none when the value cannot travel as
  // one line.
  std::optional<std::string> assign(std::string_view name, const std::string& value) {
    // Refusing before anything is recorded keeps the numbering intact, so the next value takes the
    // number this one would have had.
    if (value.find('\n') != std::string::npos || value.find('\r') != std::string::npos ||
        value.find('\0') != std::string::npos) {
      LOG_WARN(kLog, "[ssh] not forwarding {}: its value holds a line break", name);
      return std::nullopt;
    }
    std::string var = fmt::format("QRL_FWD_{}", reads.size() + 1);
    // An empty IFS keeps blanks at both ends of the value, and -r keeps its backslashes.
    reads.push_back(fmt::format("IFS= read -r {}", var));
    // The value goes in unquoted, since read takes it as data and quotes would become part of it.
    preamble += value;
    preamble += '\n';
    // The shell does not parse an expanded value again, so quotes or dollar signs inside it stay
    // literal. The first value for ANTHROPIC_API_KEY gives ANTHROPIC_API_KEY="$QRL_FWD_1".
    return fmt::format("{}=\"${}\"", name, var);
  }
};

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

// ~/my dir becomes ~/'my dir', which expands and still stays one word. A form such as ~bob/x is
// quoted whole and therefore not expanded.
std::string shell_quote_remote_path(std::string_view path) {
  if (path == "~") return "~";
  if (path.starts_with("~/")) return "~/" + shell_quote(path.substr(2));
  return shell_quote(path);
}

std::string expand_tilde(std::string_view path) {
  if (path.size() > 1 && path.starts_with("~/")) {
    // Without a known home folder the path is returned as given, tilde included.
    if (auto home = home_dir()) return (*home / std::string(path.substr(2))).string();
  }
  return std::string(path);
}

Status check_ssh_destination(std::string_view host, std::string_view user) {
  // A setting must never turn into an ssh option ("-oProxyCommand=..." runs a local command).
  if (host.starts_with("-")) return errf("Invalid SSH host '{}': must not begin with '-'", host);
  // The user comes first in user@host, so its leading dash would be the first character of that
  // argument.
  if (user.starts_with("-")) return errf("Invalid SSH user '{}': must not begin with '-'", user);
  return {};
}

RemoteCommand build_remote_claude_command(const RemoteHost& host, const std::string& cwd,
                                          const std::vector<std::string>& args,
                                          const std::optional<std::string>& api_key,
                                          const std::optional<std::string>& auth_token,
                                          const std::optional<std::string>& base_url,
                                          const std::optional<std::vector<std::string>>& models,
                                          const std::optional<std::map<std::string, std::string>>& extra_env) {
  Forwarded fwd;
  std::vector<std::string> words;
  if (api_key) {
    if (auto w = fwd.assign("ANTHROPIC_API_KEY", *api_key)) words.push_back(*w);
    // The other variable is emptied so that a value from the remote environment cannot compete
    // with this credential.
    words.emplace_back("ANTHROPIC_AUTH_TOKEN=");
  }
  if (auth_token) {
    if (auto w = fwd.assign("ANTHROPIC_AUTH_TOKEN", *auth_token)) words.push_back(*w);
    words.emplace_back("ANTHROPIC_API_KEY=");
  }
  // The URL and the model names stay readable in the command line; only values sent through
  // Forwarded are hidden.
  if (base_url) words.push_back("ANTHROPIC_BASE_URL=" + shell_quote(*base_url));
  if (models)
    for (const auto& [name, value] : resolve_model_tiers(*models)) words.push_back(name + "=" + shell_quote(value));
  if (extra_env) {
    // Extra variables follow the settings above, and the shell applies assignments from left to
    // right, so an extra variable of the same name wins.
    for (const auto& [key, value] : *extra_env) {
      if (!valid_env_key(key)) {
        LOG_WARN(kLog, "[ssh] skipping extra_env key with invalid chars: {}", key);
        continue;
      }
      // Extra variables can carry credentials (a Bedrock token), so their values travel like keys.
      if (auto w = fwd.assign(key, value)) words.push_back(*w);
    }
  }
  // Placed after the extra variables, so this value holds even if one of them has the same name.
  words.emplace_back("CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING=1");
  std::string program = host.remote_claude_path.value_or("claude");
  // The first word that is not an assignment is the command, so the program must follow every
  // variable and precede its arguments.
  words.push_back(shell_quote_remote_path(program));
  for (const auto& a : args) words.push_back(shell_quote(a));

  RemoteCommand out;
  // The && keeps the CLI from starting in the wrong folder when cd fails, and -- lets a folder
  // name begin with a dash.
  out.line = "cd -- " + shell_quote_remote_path(cwd) + " && ";
  // The reads run in preamble order before the CLI starts, which leaves the rest of standard input
  // to it. A read that meets the end of input fails and stops the chain.
  for (const auto& r : fwd.reads) out.line += r + " && ";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out.line += ' ';
    out.line += words[i];
  }
  out.stdin_preamble = std::move(fwd.preamble);

  LOG_DEBUG(kLog,
            "[ssh] build_remote_claude_command: cwd={}, bin={}, args={}, has_key={}, has_token={}, has_url={}, "
            "has_model={}, extra_env_count={}",
            cwd, program, args.size(), api_key.has_value(), auth_token.has_value(), base_url.has_value(),
            models.has_value(), extra_env ? extra_env->size() : 0);
  return out;
}

// Nothing is returned unless the host, user and key path all pass, so a caller cannot get a
// partial list.
Result<std::vector<std::string>> ssh_arguments(std::vector<std::string> options, const SshTarget& target,
                                                std::string command_line) {
  auto destination = check_ssh_destination(target.host, target.user);
  if (!destination) return destination.err();
  std::vector<std::string> args = std::move(options);
  if (target.port) {
    args.emplace_back("-p");
    args.push_back(std::to_string(*target.port));
  }
  if (target.key_path) {
    // ssh takes the next argument as the key whatever it holds; one that looks like an option is
    // never a key the user meant.
    std::string key = expand_tilde(*target.key_path);
    // The check follows the tilde expansion, so it judges the exact text ssh receives.
    if (key.starts_with("-")) return errf("Invalid SSH key path '{}': must not begin with '-'", key);
    args.emplace_back("-i");
    args.push_back(std::move(key));
  }
  // After "--" ssh reads neither the destination nor the command as options.
  args.emplace_back("--");
  args.push_back(target.user + "@" + target.host);
  // The whole line is one argument, already quoted for the remote shell; no local shell takes
  // part.
  args.push_back(std::move(command_line));
  return args;
}

Result<ChildSpec> build_ssh_command(const RemoteHost& host, const RemoteCommand& command) {
  SshTarget target{host.host, host.user, std::nullopt, host.key_path};
  // Port 22 is not passed, which leaves a port from the user's ssh configuration in force.
  if (host.port != 22) target.port = host.port;
  // BatchMode makes ssh fail instead of prompting, as nobody could answer. accept-new admits a
  // host seen for the first time but still refuses one whose key has changed.
  std::vector<std::string> options = {"-o", "BatchMode=yes", "-o", "ServerAliveInterval=30", "-o",
                                      "StrictHostKeyChecking=accept-new"};
  auto args = ssh_arguments(std::move(options), target, command.line);
  if (!args) return args.err();
  ChildSpec spec;
  spec.program = "ssh";
  spec.args = std::move(*args);
  spec.stdin_mode = StdinMode::Pipe;
  spec.stdin_preamble = command.stdin_preamble;
  std::optional<std::string> key;
  if (host.key_path) key = expand_tilde(*host.key_path);
  // Only the length of the command is logged, not its text.
  LOG_DEBUG(kLog, "[ssh] build_ssh_command: target={}@{}, port={}, key={}, cmd_len={}", host.user, host.host, host.port,
            show_ssh_value(key), command.line.size());
  return spec;
}

// The empty preamble means nothing is sent ahead of the caller's input, so the line must not
// contain reads that expect forwarded values.
Result<ChildSpec> build_ssh_command(const RemoteHost& host, const std::string& command_line) {
  return build_ssh_command(host, RemoteCommand{command_line, {}});
}

}  // namespace qd
