#pragma once
// The program itself as a benchmark drives it: `quillmoor-desktop --stdio` on a given home (its data
// folder and HOME), requests written to its standard input and replies read from its output, with its
// log silenced; or `--headless`, whose output is its login link. QD_BENCH_APP names another build of the
// program to time (the one before a change, say).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace qd::bench {

class StdioApp {
 public:
  // Starts the program; false when it could not be started.
  bool start(const std::filesystem::path& home, std::string flag = "--stdio") {
    headless_ = flag == "--headless";
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (!v.starts_with("QUILLMOOR_HOME=") && !v.starts_with("HOME=") && !v.starts_with("RUST_LOG="))
        env_text.emplace_back(v);
    }
    env_text.push_back("QUILLMOOR_HOME=" + home.string());
    // The benchmark's home is the user's home too: the agents' settings and the login shell that the
    // start asks for PATH are the empty home's, never the real user's.
    env_text.push_back("HOME=" + home.string());
    env_text.push_back("RUST_LOG=off");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = std::getenv("QD_BENCH_APP") ? std::getenv("QD_BENCH_APP") : QD_APP_BINARY;
    char* argv[] = {binary.data(), flag.data(), nullptr};
    int spawned = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (spawned != 0) pid_ = -1;
    return spawned == 0;
  }

  // Writes one request line; false when the program no longer reads.
  bool send(std::string_view line) {
    std::string text(line);
    text += '\n';
    return ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // The next output line that starts with `prefix`, or empty after 30 s without one.
  std::string reply(std::string_view prefix) {
    for (;;) {
      // Only the bytes not yet searched: a reply of megabytes arrives in many reads.
      if (auto nl = buffer_.find('\n', searched_); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        searched_ = 0;
        if (line.starts_with(prefix)) return line;
        continue;
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return {};
      char chunk[1 << 16];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return {};
      searched_ = buffer_.size();
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Closes its input (the shell's end; a headless server is sent SIGTERM) and waits for it to exit.
  void stop() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    in_ = out_ = -1;
    if (pid_ > 0) {
      if (headless_) ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  ~StdioApp() { stop(); }

 private:
  pid_t pid_ = -1;
  bool headless_ = false;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  size_t searched_ = 0;  // bytes of buffer_ known to hold no newline
};

}  // namespace qd::bench
