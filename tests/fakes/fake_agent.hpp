#pragma once
// The engine behind the fake agent programs (`claude`, `vq`) that tests start in place of the real
// CLIs. A fake follows a scenario file and records what it was given.
//
// Environment:
//   FAKE_AGENT_SCENARIO  scenario file: one JSON step per line (blank lines and "#" lines skipped)
//   FAKE_AGENT_LOG       file to append records to, one JSON object per line:
//                          {"event":"start","agent":..,"argv":[..],"cwd":..,"pid":..,"env":{name: value|null}}
//                          {"event":"stdin","line":..}   {"event":"stdin_eof"}   {"event":"exit","code":..}
//   FAKE_AGENT_ENV_KEYS  comma-separated variable names whose values "start" records (default below)
//   FAKE_AGENT_VERSION   what "--version" prints
//
// Steps (run in order; at the end the fake exits 0):
//   {"print": V}            one line on stdout: V itself when a string, else V as compact JSON
//   {"reply": V}            like print, with "$in" / "$in.a.b" strings replaced by (parts of) the last
//                           stdin line read as JSON (null when missing)
//   {"stderr": "text"}      one line on stderr
//   {"write": "text"}       the text on stdout as it is, without a line end
//   {"write_hex": "e282"}   the bytes written in hexadecimal on stdout (split characters, invalid bytes)
//   {"read": n}             read n stdin lines (default 1); end of input exits with code 3
//   {"expect": "text"}      read stdin lines until one contains the text; end of input exits with code 3
//   {"serve": [{"match": "text", "then": [steps]}, ...]}
//                           until end of input: for each stdin line run the steps of the first rule whose
//                           text it contains ("" matches every line); lines without a rule are only logged
//   {"drain": true}         read and log stdin until end of input
//   {"sleep_ms": n}         pause
//   {"wait_file": "path"}   pause until the file exists (a test's signal that the turn may go on)
//   {"flood": {"line": "text", "bytes": n}}
//                           print the line again and again (without reading stdin) until n bytes went out
//   {"close_stdout": true}  close standard output (the process goes on)
//   {"fork_holder": true}   start a grandchild that keeps stdout open and sleeps (it stays in the group)
//   {"hang": true}          sleep forever
//   {"exit": n}             exit with code n
//   {"signal": n}           end by signal n (its default action)
// Without a scenario the fake drains stdin and exits 0; "--version" prints the version and exits.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "util/json.hpp"

#if defined(__SANITIZE_ADDRESS__)
// A stand-in is started hundreds of times per test group; the leak scan over its whole sanitized image
// at every exit costs more than the rest of its run and looks for faults in code the tests already
// cover in-process. Each fake includes this header from its only source file.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

namespace fake {

using qd::Json;

class Agent {
 public:
  Agent(std::string name, std::string version) : name_(std::move(name)), version_(std::move(version)) {}

  int run(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (argc == 2 && args[1] == "--version") {
      const char* v = std::getenv("FAKE_AGENT_VERSION");
      out_line(v ? v : version_);
      return 0;
    }
    if (const char* p = std::getenv("FAKE_AGENT_LOG")) log_path_ = p;
    Json start = {{"event", "start"}, {"agent", name_}, {"argv", args}, {"pid", ::getpid()}};
    char cwd[4096];
    start["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
    Json env = Json::object();
    for (const auto& key : env_keys()) {
      const char* v = std::getenv(key.c_str());
      env[key] = v ? Json(v) : Json(nullptr);
    }
    start["env"] = env;
    log(start);

    std::vector<Json> steps;
    if (const char* s = std::getenv("FAKE_AGENT_SCENARIO")) {
      std::ifstream f(s);
      if (!f) {
        err_line(std::string("fake agent: cannot read scenario ") + s);
        return finish(2);
      }
      std::string line;
      while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        auto step = qd::parse_json(line);
        if (!step) {
          err_line("fake agent: bad scenario line: " + line);
          return finish(2);
        }
        steps.push_back(std::move(*step));
      }
    } else {
      steps.push_back(Json{{"drain", true}});
    }
    int code = 0;
    if (run_steps(steps, code)) return finish(code);
    return finish(0);
  }

 private:
  static std::vector<std::string> env_keys() {
    std::string list = "PATH,HOME,ANTHROPIC_API_KEY,ANTHROPIC_AUTH_TOKEN,ANTHROPIC_BASE_URL,ANTHROPIC_MODEL,"
                       "ANTHROPIC_DEFAULT_OPUS_MODEL,ANTHROPIC_DEFAULT_SONNET_MODEL,ANTHROPIC_DEFAULT_HAIKU_MODEL,"
                       "CLAUDECODE,CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING,CLAUDE_CODE_USE_BEDROCK,"
                       "AWS_BEARER_TOKEN_BEDROCK,AWS_PROFILE,VQ_DUZO_TASK_ID,VQ_DUZO_RUN_ID,VQ_CODE_TASK_ID,"
                       "VQ_CODE_RUN_ID";
    if (const char* k = std::getenv("FAKE_AGENT_ENV_KEYS")) list = k;
    std::vector<std::string> keys;
    std::stringstream ss(list);
    std::string k;
    while (std::getline(ss, k, ','))
      if (!k.empty()) keys.push_back(k);
    return keys;
  }

  // Runs steps; true when an exit code was decided (stored in `code`).
  bool run_steps(const std::vector<Json>& steps, int& code) {
    for (const auto& step : steps) {
      if (run_step(step, code)) return true;
    }
    return false;
  }

  bool run_step(const Json& step, int& code) {
    if (step.contains("print")) out_line(text_of(step["print"]));
    if (step.contains("reply")) out_line(text_of(substitute(step["reply"])));
    if (step.contains("stderr")) err_line(text_of(step["stderr"]));
    if (step.contains("write")) write_raw(1, step["write"].get<std::string>());
    if (step.contains("write_hex")) write_raw(1, from_hex(step["write_hex"].get<std::string>()));
    if (step.contains("sleep_ms")) ::usleep(static_cast<useconds_t>(step["sleep_ms"].get<long>() * 1000));
    if (step.contains("wait_file"))
      while (::access(step["wait_file"].get<std::string>().c_str(), F_OK) != 0) ::usleep(5000);
    if (step.contains("read")) {
      long n = step["read"].is_number() ? step["read"].get<long>() : 1;
      for (long i = 0; i < n; ++i)
        if (!read_line()) return eof_exit(code);
    }
    if (step.contains("expect")) {
      std::string want = step["expect"].get<std::string>();
      for (;;) {
        auto line = read_line();
        if (!line) return eof_exit(code);
        if (line->find(want) != std::string::npos) break;
      }
    }
    if (step.contains("serve")) {
      while (auto line = read_line()) {
        for (const auto& rule : step["serve"]) {
          if (line->find(rule.value("match", "")) == std::string::npos) continue;
          std::vector<Json> then = rule.value("then", std::vector<Json>{});
          if (run_steps(then, code)) return true;
          break;
        }
      }
    }
    if (step.contains("drain"))
      while (read_line()) {
      }
    if (step.contains("flood")) {
      std::string line = text_of(step["flood"]["line"]);
      long long total = step["flood"]["bytes"].get<long long>();
      for (long long sent = 0; sent < total; sent += static_cast<long long>(line.size()) + 1) out_line(line);
    }
    if (step.contains("close_stdout")) ::close(1);
    if (step.contains("fork_holder")) {
      if (::fork() == 0) {
        ::sleep(1000);
        _exit(0);
      }
    }
    if (step.contains("hang"))
      for (;;) ::pause();
    if (step.contains("signal")) {
      std::fflush(stdout);
      int sig = step["signal"].get<int>();
      ::signal(sig, SIG_DFL);
      ::raise(sig);
    }
    if (step.contains("exit")) {
      code = step["exit"].get<int>();
      return true;
    }
    return false;
  }

  bool eof_exit(int& code) {
    code = 3;
    return true;
  }

  Json substitute(const Json& v) const {
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      if (s == "$in") return last_json_;
      if (s.rfind("$in.", 0) == 0) {
        const Json* cur = &last_json_;
        std::stringstream ss(s.substr(4));
        std::string part;
        while (std::getline(ss, part, '.')) {
          if (!cur->is_object() || !cur->contains(part)) return nullptr;
          cur = &(*cur)[part];
        }
        return *cur;
      }
      return v;
    }
    if (v.is_object()) {
      Json out = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = substitute(it.value());
      return out;
    }
    if (v.is_array()) {
      Json out = Json::array();
      for (const auto& e : v) out.push_back(substitute(e));
      return out;
    }
    return v;
  }

  static std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : qd::dump_compact(v); }

  std::optional<std::string> read_line() {
    if (eof_) return std::nullopt;
    std::string line;
    for (;;) {
      char c;
      ssize_t n = ::read(0, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        if (!line.empty()) break;
        log(Json{{"event", "stdin_eof"}});
        return std::nullopt;
      }
      if (c == '\n') break;
      line += c;
    }
    log(Json{{"event", "stdin"}, {"line", line}});
    auto parsed = qd::parse_json(line);
    last_json_ = parsed ? *parsed : Json(nullptr);
    return line;
  }

  static std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
  }

  static void write_line(int fd, std::string text) { write_raw(fd, text + '\n'); }
  static void write_raw(int fd, const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  static void out_line(const std::string& text) { write_line(1, text); }
  static void err_line(const std::string& text) { write_line(2, text); }

  void log(const Json& record) const {
    if (log_path_.empty()) return;
    // One append per record: concurrent fakes writing the same log never interleave within a line.
    int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string text = qd::dump_compact(record) + "\n";
    ssize_t n = ::write(fd, text.data(), text.size());
    (void)n;
    ::close(fd);
  }

  int finish(int code) {
    log(Json{{"event", "exit"}, {"code", code}});
    return code;
  }

  std::string name_;
  std::string version_;
  std::string log_path_;
  bool eof_ = false;
  Json last_json_;
};

}  // namespace fake
