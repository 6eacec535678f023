// The usage scans of both agents' own logs on a generated corpus in the real CLIs' shape, beside the
// floor of reading the same files with eight parallel readers, and after one file grew beside the floor
// of a stat pass over the corpus plus reading the new bytes. The generator keeps its own totals per day
// and model (each message once), and the scans' totals must equal them.
//
// Claude: hundreds of project folders, session files of 16 KB-1 MB, sub-agent files, tool results of tens
// of KB, one assistant line per content block repeating the message's usage, resumed sessions that start
// with a copy of an earlier one, 90 days, several models, some `<synthetic>` zero-usage lines.
// Codex: rollouts with session_meta, turn_context, response items, tool output of tens of KB and
// token_count events (some repeated, as a rate-limit update re-sends them), several providers.
//
// QD_BENCH_USAGE_MB sets each corpus's size (default 128; 1024 for the full-size run);
// QD_BENCH_USAGE_READERS the readers of both the scans and the floors (default 8); QD_BENCH_USAGE_ROUNDS
// the rounds of each figure (default 9); QD_BENCH_USAGE_ONLY=claude or codex runs one agent's rows;
// QD_BENCH_USAGE_CORPUS=folder keeps the corpus there for the next run instead of a new one each time.
// Each round measures its floor right before the scan, so both see the same load on a shared machine;
// a row prints the median of the rounds' ratios with their range and the ratio of the processor time
// both sides used. Below each full scan, a row without a target reads, marks and parses the same files
// as the scan must at least, beside the same floor, and the scan's row against that honest floor (the
// same round's) follows: the scan counts whole valid lines only, so it cannot get below it. Two rows
// without a target close each group: the scans' own walk with nothing read (what finding the files
// costs, which the honest floor is spared by being handed the list), and the scan against the honest
// floor and that walk together.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "usage/claude_usage.hpp"
#include "usage/codex_usage.hpp"
#include "usage/usage_files.hpp"
#include "util/json_simd.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Rng {
  uint64_t s = 0x9e3779b97f4a7c15ull;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  uint64_t in(uint64_t lo, uint64_t hi) { return lo + next() % (hi - lo + 1); }
  bool chance(unsigned percent) { return next() % 100 < percent; }
  std::string hex(size_t n) {
    std::string out;
    while (out.size() < n) out += fmt::format("{:016x}", next());
    out.resize(n);
    return out;
  }
  std::string uuid() { return hex(8) + "-" + hex(4) + "-" + hex(4) + "-" + hex(4) + "-" + hex(12); }
};

// Words to cut text from: no characters JSON would escape.
std::string make_filler() {
  const char* words[] = {"const", "return", "the", "value", "of", "function", "export", "import", "async", "await",
                         "if", "else", "for", "while", "cart", "page", "router", "test", "expect", "item"};
  Rng rng{42};
  std::string out;
  while (out.size() < (256u << 10)) {
    out += words[rng.next() % 20];
    out += rng.chance(10) ? "\\n" : rng.chance(10) ? "\\\"" : " ";
  }
  return out;
}
const std::string& filler() {
  static const std::string text = make_filler();
  return text;
}
// `n` bytes of filler that neither start nor end inside an escape.
std::string_view text_of(Rng& rng, size_t n) {
  const auto& f = filler();
  size_t at = rng.in(0, f.size() - n - 2);
  if (at > 0 && f[at - 1] == '\\') ++at;
  while (n > 0 && f[at + n - 1] == '\\') --n;
  return std::string_view(f).substr(at, n);
}

std::string timestamp(int64_t ms) {
  using namespace std::chrono;
  sys_time<milliseconds> tp{milliseconds(ms)};
  auto day = floor<days>(tp);
  year_month_day ymd(day);
  hh_mm_ss hms(tp - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

// 90 days up to the end of June 2025.
int64_t corpus_start_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>((sys_days(year(2025) / June / 30) - days(89)).time_since_epoch()).count();
}

struct Counts {
  uint64_t input = 0, output = 0, cache_read = 0, cache_create = 0;
  bool operator==(const Counts&) const = default;
};
using Truth = std::map<std::string, std::map<std::string, Counts>>;

// Set when the corpus is kept between runs: a file that already holds its text (by its size) is not
// written again.
bool reuse_corpus = false;

void write_text(const fs::path& p, const std::string& text, bool append = false) {
  std::error_code ec;
  if (reuse_corpus && !append && fs::file_size(p, ec) == text.size() && !ec) return;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << text;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string out(fs::file_size(p), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

// ---- Claude corpus ----------------------------------------------------------------------------------------

struct ClaudeCorpus {
  Rng rng;
  Truth truth;
  std::vector<fs::path> files;
  uint64_t bytes = 0;
  uint64_t messages = 0;
  uint64_t lines = 0;

  const char* model() {
    static const char* models[] = {"claude-sonnet-4-5-20250929", "claude-opus-4-1-20250805", "claude-haiku-4-5-20251001",
                                   "claude-3-5-haiku-20241022"};
    uint64_t r = rng.next() % 10;
    return models[r < 5 ? 0 : r < 7 ? 1 : r < 9 ? 2 : 3];
  }

  std::string head(const std::string& session, const std::string& cwd, bool sidechain, std::string& parent) {
    std::string uuid = rng.uuid();
    std::string out = fmt::format(R"({{"parentUuid":{},"isSidechain":{},"userType":"external","cwd":"{}","sessionId":"{}",)"
                                  R"("version":"2.0.14","gitBranch":"main",)",
                                  parent.empty() ? "null" : "\"" + parent + "\"", sidechain ? "true" : "false", cwd, session);
    parent = uuid;
    return out;
  }

  // One session's lines, from `t` on, until the text reaches `target` bytes.
  void session_lines(std::string& out, const std::string& session, const std::string& cwd, bool sidechain,
                     size_t target, int64_t& t) {
    std::string parent;
    while (out.size() < target) {
      t += static_cast<int64_t>(rng.in(2'000, 40'000));
      out += head(session, cwd, sidechain, parent);
      out += fmt::format(R"("type":"user","message":{{"role":"user","content":"{}"}},"uuid":"{}","timestamp":"{}"}})" "\n",
                         text_of(rng, rng.in(20, 400)), parent, timestamp(t));
      ++lines;
      for (int turn = 0, turns = static_cast<int>(rng.in(1, 6)); turn < turns && out.size() < target; ++turn) {
        t += static_cast<int64_t>(rng.in(1'000, 20'000));
        if (rng.chance(3)) {
          out += head(session, cwd, sidechain, parent);
          out += fmt::format(
              R"("message":{{"id":"{}","model":"<synthetic>","role":"assistant","stop_reason":"stop_sequence","stop_sequence":"",)"
              R"("type":"message","usage":{{"input_tokens":0,"output_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,)"
              R"("server_tool_use":{{"web_search_requests":0}},"service_tier":null}},"content":[{{"type":"text","text":"No response requested."}}]}},)"
              R"("type":"assistant","uuid":"{}","timestamp":"{}","isApiErrorMessage":false}})" "\n",
              rng.uuid(), parent, timestamp(t));
          truth[timestamp(t).substr(0, 10)]["<synthetic>"];
          ++lines;
          break;
        }
        const char* m = model();
        Counts u{rng.in(1, 5000), rng.in(1, 3000), rng.in(0, 200'000), rng.in(0, 20'000)};
        std::string id = "msg_01" + rng.hex(22);
        std::string request = "req_011C" + rng.hex(20);
        int blocks = static_cast<int>(rng.in(1, 3));
        bool tool = rng.chance(70);
        std::string tool_id = "toolu_01" + rng.hex(22);
        auto& c = truth[timestamp(t).substr(0, 10)][m];
        c.input += u.input;
        c.output += u.output;
        c.cache_read += u.cache_read;
        c.cache_create += u.cache_create;
        ++messages;
        for (int b = 0; b < blocks; ++b) {
          std::string block;
          if (b == blocks - 1 && tool) {
            block = fmt::format(R"({{"type":"tool_use","id":"{}","name":"Read","input":{{"file_path":"{}/src/{}.ts"}}}})", tool_id,
                                cwd, rng.hex(8));
          } else if (b == 0 && blocks > 1) {
            block = fmt::format(R"({{"type":"thinking","thinking":"{}","signature":"{}"}})", text_of(rng, rng.in(200, 2000)),
                                rng.hex(400));
          } else {
            block = fmt::format(R"({{"type":"text","text":"{}"}})", text_of(rng, rng.in(50, 1500)));
          }
          out += head(session, cwd, sidechain, parent);
          out += fmt::format(
              R"("message":{{"id":"{}","type":"message","role":"assistant","model":"{}","content":[{}],"stop_reason":{},)"
              R"("stop_sequence":null,"usage":{{"input_tokens":{},"cache_creation_input_tokens":{},"cache_read_input_tokens":{},)"
              R"("cache_creation":{{"ephemeral_5m_input_tokens":{},"ephemeral_1h_input_tokens":0}},"output_tokens":{},)"
              R"("service_tier":"standard"}}}},"requestId":"{}","type":"assistant","uuid":"{}","timestamp":"{}"}})" "\n",
              id, m, block, b == blocks - 1 && tool ? "\"tool_use\"" : "null", u.input, u.cache_create, u.cache_read,
              u.cache_create, u.output, request, parent, timestamp(t + b * 700));
          ++lines;
        }
        if (!tool) break;
        t += static_cast<int64_t>(rng.in(500, 30'000));
        auto result = text_of(rng, rng.chance(30) ? rng.in(10'000, 60'000) : rng.in(100, 3000));
        out += head(session, cwd, sidechain, parent);
        out += fmt::format(
            R"("type":"user","message":{{"role":"user","content":[{{"tool_use_id":"{}","type":"tool_result","content":"{}"}}]}},)"
            R"("uuid":"{}","timestamp":"{}","toolUseResult":{{"type":"text","file":{{"filePath":"{}/src/x.ts","content":"{}","numLines":{}}}}}}})"
            "\n",
            tool_id, result, parent, timestamp(t), cwd, result, result.size() / 40);
        ++lines;
      }
    }
  }

  void generate(const fs::path& projects, uint64_t want_bytes) {
    std::vector<fs::path> resumable;
    size_t projects_count = std::max<size_t>(want_bytes / (2u << 20), 20);
    int64_t start = corpus_start_ms();
    while (bytes < want_bytes) {
      std::string cwd = fmt::format("/home/dev/project-{}", rng.in(0, projects_count - 1));
      std::string folder = cwd;
      for (char& c : folder)
        if (c == '/') c = '-';
      std::string session = rng.uuid();
      fs::path file = projects / folder / (session + ".jsonl");
      int64_t t = start + static_cast<int64_t>(rng.in(0, 89)) * 86'400'000 + static_cast<int64_t>(rng.in(8, 23)) * 3'600'000;
      std::string text;
      // A resumed session opens with the whole of an earlier one, its lines as they were.
      if (!resumable.empty() && rng.chance(5)) {
        const auto& from = resumable[rng.next() % resumable.size()];
        text = read_all(from);
      }
      // Sizes spread evenly on a log scale from 16 KB to 1 MB.
      size_t target = static_cast<size_t>(16384.0 * std::pow(64.0, static_cast<double>(rng.next() % 1000) / 1000.0));
      session_lines(text, session, cwd, false, text.size() + target, t);
      write_text(file, text);
      files.push_back(file);
      bytes += text.size();
      if (resumable.size() < 200) resumable.push_back(file);
      if (rng.chance(20)) {
        for (int k = 0, n = static_cast<int>(rng.in(1, 2)); k < n; ++k) {
          std::string sub;
          int64_t st = t - 600'000;
          session_lines(sub, session, cwd, true, rng.in(16 << 10, 128 << 10), st);
          fs::path agent = projects / folder / session / "subagents" / ("agent-" + rng.hex(8) + ".jsonl");
          write_text(agent, sub);
          files.push_back(agent);
          bytes += sub.size();
        }
      }
    }
  }

  // One more turn at the end of one file.
  void grow(const fs::path& file) {
    std::string text;
    int64_t t = corpus_start_ms() + 89 * int64_t{86'400'000} + 12 * int64_t{3'600'000};
    size_t target = 4096;
    session_lines(text, "grown", "/home/dev/project-0", false, target, t);
    write_text(file, text, true);
  }
};

// ---- Codex corpus -----------------------------------------------------------------------------------------

struct CodexCorpus {
  Rng rng{0x5bd1e995u};
  Truth truth;
  std::vector<fs::path> files;
  uint64_t bytes = 0;
  uint64_t turns = 0;

  struct Provider {
    const char* name;
    const char* key;
    const char* models[2];
  };
  static constexpr Provider kProviders[] = {{"openai", "codex", {"gpt-5-codex", "gpt-5"}},
                                            {"azure", "azure", {"gpt-5", "gpt-5-mini"}},
                                            {"openrouter", "openrouter", {"anthropic/claude-sonnet-4.5", "openai/gpt-5"}},
                                            {"deepseek", "deepseek", {"deepseek-chat", "deepseek-reasoner"}}};

  struct Thread {
    const Provider* provider;
    std::string model;
    Counts total;
    uint64_t reasoning = 0;
  };

  std::string line(int64_t t, std::string_view type, const std::string& payload) {
    return fmt::format(R"({{"timestamp":"{}","type":"{}","payload":{}}})" "\n", timestamp(t), type, payload);
  }

  std::string token_count(int64_t t, const Thread& th, const Counts& last, uint64_t last_reasoning, double used) {
    auto usage = [](const Counts& c, uint64_t reasoning) {
      return fmt::format(R"({{"input_tokens":{},"cached_input_tokens":{},"output_tokens":{},"reasoning_output_tokens":{},"total_tokens":{}}})",
                         c.input, c.cache_read, c.output, reasoning, c.input + c.output);
    };
    return line(t, "event_msg",
                fmt::format(R"({{"type":"token_count","info":{{"total_token_usage":{},"last_token_usage":{},"model_context_window":272000}},)"
                            R"("rate_limits":{{"primary":{{"used_percent":{:.1f},"window_minutes":300,"resets_in_seconds":9000}}}}}})",
                            usage(th.total, th.reasoning), usage(last, last_reasoning), used));
  }

  // Turns from `t` on until the text reaches `target` bytes.
  void turns_until(std::string& out, Thread& th, size_t target, int64_t& t, const std::string& cwd) {
    while (out.size() < target) {
      t += static_cast<int64_t>(rng.in(5'000, 120'000));
      out += line(t, "turn_context",
                  fmt::format(R"({{"cwd":"{}","approval_policy":"on-request","sandbox_policy":{{"mode":"workspace-write"}},)"
                              R"("model":"{}","effort":"medium","summary":"auto"}})",
                              cwd, th.model));
      auto prompt = text_of(rng, rng.in(20, 600));
      out += line(t, "response_item",
                  fmt::format(R"({{"type":"message","role":"user","content":[{{"type":"input_text","text":"{}"}}]}})", prompt));
      out += line(t, "event_msg", fmt::format(R"({{"type":"user_message","message":"{}","images":[]}})", prompt));
      for (int step = 0, steps = static_cast<int>(rng.in(1, 4)); step < steps; ++step) {
        t += static_cast<int64_t>(rng.in(1'000, 30'000));
        out += line(t, "response_item",
                    fmt::format(R"({{"type":"reasoning","summary":[{{"type":"summary_text","text":"{}"}}],"content":null,"encrypted_content":"{}"}})",
                                text_of(rng, rng.in(50, 400)), rng.hex(rng.in(1000, 4000))));
        bool call = step + 1 < steps;
        std::string call_id = "call_" + rng.hex(24);
        if (call) {
          out += line(t, "response_item",
                      fmt::format(R"({{"type":"function_call","name":"shell","arguments":"{{\"command\":[\"bash\",\"-lc\",\"cat src/{}.ts\"]}}","call_id":"{}"}})",
                                  rng.hex(6), call_id));
        } else {
          auto answer = text_of(rng, rng.in(100, 2000));
          out += line(t, "event_msg", fmt::format(R"({{"type":"agent_message","message":"{}"}})", answer));
          out += line(t, "response_item",
                      fmt::format(R"({{"type":"message","role":"assistant","content":[{{"type":"output_text","text":"{}"}}]}})", answer));
        }
        Counts last{rng.in(500, 60'000), 0, 0, 0};
        last.cache_read = rng.in(0, last.input);
        uint64_t reasoning = rng.in(0, 2000);
        last.output = reasoning + rng.in(1, 2000);
        th.total.input += last.input;
        th.total.output += last.output;
        th.total.cache_read += last.cache_read;
        th.reasoning += reasoning;
        auto& c = truth[timestamp(t).substr(0, 10)][std::string(th.provider->key) + '\x1f' + th.model];
        c.input += last.input;
        c.output += last.output;
        c.cache_read += last.cache_read;
        ++turns;
        out += token_count(t, th, last, reasoning, static_cast<double>(rng.in(0, 900)) / 10);
        // A rate-limit update re-sends the same figures.
        if (rng.chance(30)) out += token_count(t + 80, th, last, reasoning, static_cast<double>(rng.in(0, 900)) / 10);
        if (call) {
          t += static_cast<int64_t>(rng.in(200, 20'000));
          out += line(t, "response_item",
                      fmt::format(R"({{"type":"function_call_output","call_id":"{}","output":"{{\"output\":\"{}\",\"metadata\":{{\"exit_code\":0}}}}"}})",
                                  call_id, text_of(rng, rng.chance(60) ? rng.in(10'000, 60'000) : rng.in(100, 3000))));
        }
      }
    }
  }

  void generate(const fs::path& sessions, uint64_t want_bytes) {
    int64_t start = corpus_start_ms();
    while (bytes < want_bytes) {
      int64_t t = start + static_cast<int64_t>(rng.in(0, 89)) * 86'400'000 + static_cast<int64_t>(rng.in(8, 23)) * 3'600'000;
      std::string stamp = timestamp(t);
      std::string id = rng.uuid();
      std::string name = "rollout-" + stamp.substr(0, 10) + "T" + stamp.substr(11, 2) + "-" + stamp.substr(14, 2) + "-" +
                         stamp.substr(17, 2) + "-" + id + ".jsonl";
      fs::path file = sessions / stamp.substr(0, 4) / stamp.substr(5, 2) / stamp.substr(8, 2) / name;
      Thread th{&kProviders[rng.next() % 4], "", {}, 0};
      th.model = th.provider->models[rng.next() % 2];
      std::string cwd = fmt::format("/home/dev/project-{}", rng.in(0, 200));
      std::string text = line(t, "session_meta",
                              fmt::format(R"({{"id":"{}","timestamp":"{}","cwd":"{}","originator":"codex_cli_rs","cli_version":"0.46.0",)"
                                          R"("instructions":"{}","source":"cli","model_provider":"{}",)"
                                          R"("git":{{"commit_hash":"{}","branch":"main"}}}})",
                                          id, stamp, cwd, text_of(rng, 8000), th.provider->name, rng.hex(40)));
      size_t target = static_cast<size_t>(16384.0 * std::pow(64.0, static_cast<double>(rng.next() % 1000) / 1000.0));
      turns_until(text, th, target, t, cwd);
      write_text(file, text);
      files.push_back(file);
      bytes += text.size();
      threads.emplace_back(file, th);
    }
  }

  void grow(size_t which) {
    auto& [file, th] = threads[which];
    std::string text;
    int64_t t = corpus_start_ms() + 89 * int64_t{86'400'000} + 12 * int64_t{3'600'000};
    turns_until(text, th, 2048, t, "/home/dev/project-0");
    write_text(file, text, true);
  }

  std::vector<std::pair<fs::path, Thread>> threads;
};

// ---- Floors and figures -----------------------------------------------------------------------------------

// The scans read through buffers of this size, and so does the floor: the same number of system calls.
constexpr size_t kReadBuffer = 256 * 1024;

double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Wall and processor time of one call.
struct Timing {
  double wall = 0;
  double cpu = 0;
};

template <class F>
Timing timed(F&& f) {
  double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  f();
  return {seconds_since(t0), cpu_seconds() - cpu0};
}

// Every file read whole by `readers` threads taking the next file in turn.
void parallel_read(const std::vector<fs::path>& files, unsigned readers) {
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> sink{0};
  std::vector<std::jthread> pool;
  for (unsigned r = 0; r < readers; ++r)
    pool.emplace_back([&] {
      std::vector<char> buffer(kReadBuffer);
      uint64_t local = 0;
      for (size_t i; (i = next.fetch_add(1)) < files.size();) {
        int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) local += static_cast<unsigned char>(buffer[0]);
        ::close(fd);
      }
      sink += local;
    });
}

// What any scan that keeps the rule "a line that is not JSON does not count" does at least, on top of the
// floor: every file read by `readers` threads as the floor reads it, each buffer marked in the scans'
// one pass, and every marked line that the scan would parse parsed in full; nothing counted, no folder
// listed, no cache. Its ratio to the floor is the least the full-scan row can come to on this machine.
void parallel_mark_and_parse(const std::vector<fs::path>& files, unsigned readers,
                             std::initializer_list<std::string_view> needles, unsigned parse_when) {
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> sink{0};
  std::vector<std::jthread> pool;
  for (unsigned r = 0; r < readers; ++r)
    pool.emplace_back([&] {
      auto& parser = qd::simd::thread_parser();
      uint64_t local = 0;
      for (size_t i; (i = next.fetch_add(1)) < files.size();)
        qd::for_each_marked_line(files[i], "[bench]", needles, [&](const qd::MarkedLine& line) {
          if ((line.found & parse_when) == 0) return;
          if (!line.ascii && !simdjson::validate_utf8(line.text.data(), line.text.size())) return;
          if (qd::simd::parse_padded(parser, line.text)) ++local;
        });
      sink += local;
    });
}

// The scans' own walk of the tree with nothing read: the listing and the stat per file any scan must do
// before it can read, which the honest floor, handed the file list, does not. Not a floor of its own.
void walk_only(const fs::path& root, const std::function<bool(std::string_view)>& enter_dir,
               const std::function<bool(std::string_view)>& take_file, unsigned readers) {
  qd::walk_and_read_usage_files(root, enter_dir, take_file, readers, [](qd::UsageFileEntry&&) { return qd::FileJob{}; });
}

Timing sum(const Timing& a, const Timing& b) { return {a.wall + b.wall, a.cpu + b.cpu}; }

// A stat of every entry below `dir`, relative to the open folder as the scans' walk does it.
void stat_pass(const std::string& dir, uint64_t& entries) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (auto* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0) continue;
    ++entries;
    if (S_ISDIR(st.st_mode)) stat_pass(dir + "/" + e->d_name, entries);
  }
  ::closedir(d);
}

// The stat pass plus reading the last `new_bytes` of `grown`.
void stat_pass_and_new_bytes(const fs::path& root, const fs::path& grown, uint64_t new_bytes) {
  uint64_t entries = 0;
  stat_pass(root.string(), entries);
  int fd = ::open(grown.c_str(), O_RDONLY | O_CLOEXEC);
  std::string buffer(new_bytes, '\0');
  struct stat st {};
  ::fstat(fd, &st);
  (void)::pread(fd, buffer.data(), new_bytes, st.st_size - static_cast<off_t>(new_bytes));
  ::close(fd);
}

long peak_rss_mb() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one.empty() ? "unknown" : one + " " + five + " " + fifteen;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Rounds of the scan, each beside its floor measured right before it, so both see the same load.
struct Rounds {
  std::vector<Timing> scan, floor;
  void add(Timing s, Timing f) {
    scan.push_back(s);
    floor.push_back(f);
  }
};

// The median of each round's ratio with its range, the medians of both sides, and the ratio of the
// processor time (all threads) each side used.
bool row(const char* name, const Rounds& r, const char* floor_name, double target) {
  std::vector<double> ratios, scan_ms, floor_ms, cpu_ratios;
  for (size_t i = 0; i < r.scan.size(); ++i) {
    ratios.push_back(r.scan[i].wall / r.floor[i].wall);
    scan_ms.push_back(r.scan[i].wall * 1e3);
    floor_ms.push_back(r.floor[i].wall * 1e3);
    cpu_ratios.push_back(r.scan[i].cpu / std::max(r.floor[i].cpu, 1e-6));
  }
  double ratio = median(ratios);
  auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  // No target: a row that shows where a target stands, not one that is held to it.
  std::string target_text = target > 0 ? fmt::format("; target <= {:g}", target) : "";
  std::printf("%-30s %8.1f ms  floor %8.1f ms (%s)  ratio %.2f (%.2f-%.2f over %zu rounds%s)  cpu ratio %.2f%s\n",
              name, median(scan_ms), median(floor_ms), floor_name, ratio, *lo, *hi, ratios.size(),
              target_text.c_str(), median(cpu_ratios), target <= 0 || ratio <= target ? "" : "   MISSED");
  return target <= 0 || ratio <= target;
}

// Compares per day and model; prints the first differences.
bool same_totals(const char* what, const Truth& truth, const Truth& got) {
  size_t rows = 0, wrong = 0;
  std::map<std::string, std::map<std::string, Counts>> all = truth;
  for (const auto& [d, models] : got)
    for (const auto& [m, c] : models) all[d][m];
  for (const auto& [d, models] : all) {
    for (const auto& [m, _] : models) {
      ++rows;
      Counts want, have;
      if (auto it = truth.find(d); it != truth.end())
        if (auto mt = it->second.find(m); mt != it->second.end()) want = mt->second;
      if (auto it = got.find(d); it != got.end())
        if (auto mt = it->second.find(m); mt != it->second.end()) have = mt->second;
      bool in_both = truth.count(d) && truth.at(d).count(m) && got.count(d) && got.at(d).count(m);
      if (want == have && in_both) continue;
      if (++wrong <= 5)
        std::printf("  %s %s %s: want %llu/%llu/%llu/%llu, got %llu/%llu/%llu/%llu\n", what, d.c_str(), m.c_str(),
                    (unsigned long long)want.input, (unsigned long long)want.output, (unsigned long long)want.cache_read,
                    (unsigned long long)want.cache_create, (unsigned long long)have.input, (unsigned long long)have.output,
                    (unsigned long long)have.cache_read, (unsigned long long)have.cache_create);
    }
  }
  std::printf("%-34s %s: %zu day-model rows over %zu days%s\n", what, wrong == 0 ? "equal to the generator's" : "DIFFERENT", rows,
              all.size(), wrong == 0 ? "" : fmt::format(" ({} wrong)", wrong).c_str());
  return wrong == 0;
}

Truth claude_totals(const fs::path& cache) {
  Truth out;
  auto loaded = qd::load_claude_usage_disk_cache(cache);
  if (!loaded) return out;
  qd::ClaudeUsageSnapshot snap;
  qd::merge_claude_file_data(loaded->per_file, snap);
  for (const auto& [d, models] : snap.tokens_by_day)
    for (const auto& [m, t] : models) out[d][m] = {t.input, t.output, t.cache_read, t.cache_create};
  return out;
}

Truth codex_totals(const fs::path& cache) {
  Truth out;
  auto text = qd::read_file(cache);
  if (!text) return out;
  auto loaded = qd::parse_codex_disk_cache(*text);
  if (!loaded) return out;
  for (const auto& [_, f] : loaded->manifest)
    for (const auto& [d, keys] : f.data.daily)
      for (const auto& [k, t] : keys) {
        auto& c = out[d][k];
        c.input += t.input;
        c.output += t.output;
        c.cache_read += t.cache_read;
      }
  return out;
}

// The overview's per-model and per-day sums against the generator's.
template <class Key>
bool overview_matches(const char* what, const qd::UsageOverview& o, const Truth& truth, Key model_of) {
  std::map<std::string, std::pair<uint64_t, uint64_t>> models, want_models, days, want_days;
  for (const auto& r : o.by_model) models[r.model] = {r.input_tokens, r.output_tokens};
  for (const auto& d : o.daily) days[d.date] = {d.input_tokens, d.output_tokens};
  for (const auto& [d, ms] : truth)
    for (const auto& [m, c] : ms) {
      auto& wm = want_models[model_of(m)];
      wm.first += c.input;
      wm.second += c.output;
      auto& wd = want_days[d];
      wd.first += c.input;
      wd.second += c.output;
    }
  bool ok = models == want_models && days == want_days;
  std::printf("%-34s %s\n", what, ok ? "per model and per day equal to the generator's" : "DIFFERENT per model or per day");
  return ok;
}

}  // namespace

int main() {
  ::setenv("RUST_LOG", "warn", 0);
  qd::log::init_from_env();
  const char* mb_env = std::getenv("QD_BENCH_USAGE_MB");
  uint64_t megabytes = mb_env && *mb_env ? std::strtoull(mb_env, nullptr, 10) : 128;
  const char* readers_env = std::getenv("QD_BENCH_USAGE_READERS");
  unsigned readers = readers_env && *readers_env ? static_cast<unsigned>(std::strtoul(readers_env, nullptr, 10)) : 8;
  const std::string readers_name = fmt::format("{} readers", readers);
  const char* rounds_env = std::getenv("QD_BENCH_USAGE_ROUNDS");
  int rounds = rounds_env && *rounds_env ? std::max(1, std::atoi(rounds_env)) : 9;
  std::printf("load average at the start: %s (%u processors)\n", load_average().c_str(), std::thread::hardware_concurrency());
  // QD_BENCH_USAGE_CORPUS keeps the corpus in that folder for the next run, which writes only the files
  // that differ (a file an earlier run grew); a corpus of another size there is removed first.
  const char* corpus_env = std::getenv("QD_BENCH_USAGE_CORPUS");
  reuse_corpus = corpus_env && *corpus_env;
  fs::path root = reuse_corpus ? fs::path(corpus_env) : fs::temp_directory_path() / ("qd-bench-usage-" + std::to_string(::getpid()));
  fs::path home = root / "home";
  fs::path data = root / "data";
  if (reuse_corpus) {
    std::ifstream size_in(root / "corpus-mb");
    uint64_t kept_mb = 0;
    if (!(size_in >> kept_mb) || kept_mb != megabytes) fs::remove_all(root);
    fs::remove_all(data);
  }
  fs::create_directories(data);
  if (reuse_corpus) std::ofstream(root / "corpus-mb") << megabytes;
  bool ok = true;
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  const qd::CalendarDate today{std::chrono::year(2025), std::chrono::June, std::chrono::day(30)};

  const char* only_env = std::getenv("QD_BENCH_USAGE_ONLY");
  std::string only = only_env ? only_env : "";
  if (only != "codex") {
    ClaudeCorpus corpus;
    auto t0 = Clock::now();
    corpus.generate(home / ".claude/projects", megabytes << 20);
    std::printf("claude corpus: %.0f MB, %zu files, %llu lines, %llu messages, %zu days, generated in %.1f s\n",
                static_cast<double>(corpus.bytes) / (1 << 20), corpus.files.size(), (unsigned long long)corpus.lines,
                (unsigned long long)corpus.messages, corpus.truth.size(), seconds_since(t0));
    qd::ClaudeUsageEnv env;
    env.home = [&] { return std::optional(home); };
    env.cache_path = [&] { return data / "usage-scan-cache.json"; };
    env.monotonic_now = [&] { return now; };
    env.today = [&] { return today; };
    env.readers = readers;
    qd::ClaudeUsageScanner scanner(env);

    parallel_read(corpus.files, readers);  // warms the page cache
    std::optional<qd::UsageOverview> overview;
    Rounds full, least, honest, walked, with_walk;
    for (int round = 0; round < rounds; ++round) {
      scanner.clear();
      auto floor = timed([&] { parallel_read(corpus.files, readers); });
      least.add(timed([&] {
        parallel_mark_and_parse(corpus.files, readers,
                                {"\"cache_read_input_tokens\"", "\"role\":\"user\"", "\"role\":\"assistant\"", "\"timestamp\":\""}, 1);
      }), floor);
      walked.add(timed([&] {
        walk_only(home / ".claude/projects", [](std::string_view name) { return name != "memory"; },
                  [](std::string_view name) { return name.ends_with(".jsonl"); }, readers);
      }), least.scan.back());
      Timing scan = timed([&] { overview = *scanner.scan(std::nullopt); });
      full.add(scan, floor);
      honest.add(scan, least.scan.back());
      with_walk.add(scan, sum(least.scan.back(), walked.scan.back()));
    }
    row("claude full scan", full, readers_name.c_str(), 1.5);
    row("  read, mark and parse only", least, readers_name.c_str(), 0);
    row("  full scan / honest floor", honest, "read, mark and parse", 1.15);
    row("  the walk alone, nothing read", walked, "read, mark and parse", 0);
    row("  full scan / floor + walk", with_walk, "read, mark, parse + walk", 0);
    if (overview->scan_mode != "full") std::printf("  scan mode %s, not full\n", overview->scan_mode.value_or("").c_str()), ok = false;
    ok &= same_totals("claude totals", corpus.truth, claude_totals(data / "usage-scan-cache.json"));
    ok &= overview_matches("claude overview", *overview, corpus.truth, [](const std::string& m) { return m; });

    // Rounds of one append and the next scan (the snapshot has expired).
    const auto& grown = corpus.files[corpus.files.size() / 2];
    Rounds incremental;
    for (int round = 0; round < rounds; ++round) {
      uint64_t before = fs::file_size(grown);
      corpus.grow(grown);
      uint64_t added = fs::file_size(grown) - before;
      now += std::chrono::seconds(120);
      auto floor = timed([&] { stat_pass_and_new_bytes(home / ".claude/projects", grown, added); });
      incremental.add(timed([&] { overview = *scanner.scan(std::nullopt); }), floor);
      if (overview->scan_mode != "incremental") std::printf("  scan mode %s, not incremental\n", overview->scan_mode.value_or("").c_str()), ok = false;
    }
    row("claude scan after one append", incremental, "stat pass + new bytes", 2.0);
    ok &= same_totals("claude totals after the append", corpus.truth, claude_totals(data / "usage-scan-cache.json"));
    std::printf("%-34s %ld MB (the corpus is %.0f MB)\n", "peak RSS so far", peak_rss_mb(),
                static_cast<double>(corpus.bytes) / (1 << 20));
  }

  if (only != "claude") {
    CodexCorpus corpus;
    auto t0 = Clock::now();
    corpus.generate(home / ".codex/sessions", megabytes << 20);
    std::printf("codex corpus: %.0f MB, %zu rollouts, %llu turns, %zu days, generated in %.1f s\n",
                static_cast<double>(corpus.bytes) / (1 << 20), corpus.files.size(), (unsigned long long)corpus.turns,
                corpus.truth.size(), seconds_since(t0));
    qd::CodexUsageEnv env;
    env.codex_home = [&]() -> qd::Result<fs::path> { return home / ".codex"; };
    env.cache_path = [&] { return data / "codex-usage-scan-cache.json"; };
    env.today = [&] { return today; };
    env.readers = readers;
    qd::CodexUsageScanner scanner(env);

    parallel_read(corpus.files, readers);  // warms the page cache
    std::optional<qd::UsageOverview> overview;
    Rounds full, least, honest, walked, with_walk;
    for (int round = 0; round < rounds; ++round) {
      fs::remove(data / "codex-usage-scan-cache.json");
      auto floor = timed([&] { parallel_read(corpus.files, readers); });
      least.add(timed([&] {
        parallel_mark_and_parse(corpus.files, readers, {"\"token_count\"", "\"session_meta\"", "\"turn_context\""}, 7);
      }), floor);
      walked.add(timed([&] {
        walk_only(home / ".codex/sessions", [](std::string_view) { return true; },
                  [](std::string_view name) { return name.starts_with("rollout-") && name.ends_with(".jsonl"); }, readers);
      }), least.scan.back());
      Timing scan = timed([&] { overview = *scanner.scan(std::nullopt); });
      full.add(scan, floor);
      honest.add(scan, least.scan.back());
      with_walk.add(scan, sum(least.scan.back(), walked.scan.back()));
    }
    row("codex full scan", full, readers_name.c_str(), 1.5);
    row("  read, mark and parse only", least, readers_name.c_str(), 0);
    row("  full scan / honest floor", honest, "read, mark and parse", 1.15);
    row("  the walk alone, nothing read", walked, "read, mark and parse", 0);
    row("  full scan / floor + walk", with_walk, "read, mark, parse + walk", 0);
    ok &= same_totals("codex totals", corpus.truth, codex_totals(data / "codex-usage-scan-cache.json"));
    ok &= overview_matches("codex overview", *overview, corpus.truth,
                           [](const std::string& key) { return key.substr(key.find('\x1f') + 1); });

    size_t which = corpus.threads.size() / 2;
    const fs::path grown = corpus.threads[which].first;
    Rounds incremental;
    for (int round = 0; round < rounds; ++round) {
      uint64_t before = fs::file_size(grown);
      corpus.grow(which);
      uint64_t added = fs::file_size(grown) - before;
      auto floor = timed([&] { stat_pass_and_new_bytes(home / ".codex/sessions", grown, added); });
      incremental.add(timed([&] { overview = *scanner.scan(std::nullopt); }), floor);
      if (scanner.last_files_read() != 1) std::printf("  %zu rollouts read, not 1\n", scanner.last_files_read()), ok = false;
    }
    row("codex scan after one append", incremental, "stat pass + new bytes", 2.0);
    ok &= same_totals("codex totals after the append", corpus.truth, codex_totals(data / "codex-usage-scan-cache.json"));
  }
  std::printf("%-34s %ld MB\n", "peak RSS", peak_rss_mb());
  std::printf("load average at the end: %s\n", load_average().c_str());

  std::error_code ec;
  if (!reuse_corpus) fs::remove_all(root, ec);
  return ok ? 0 : 1;
}
