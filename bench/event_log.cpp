// The event log beside the same machine's raw file I/O:
// - appends to one run, and to 64 runs at once from 64 threads (throughput and the 99th percentile of
//   one append's time), against plain write() of the same bytes to files kept open;
// - catch-up pages read from offsets spread over a large log, against the fair floor of reading the
//   same bytes, splitting them into lines and validating each line as JSON; also shaped into the
//   browser's WebSocket reply and its frame;
// - the first page after a sequence number taken at random, with no offset (found from the sequence
//   index beside the log); also through `quillmoor-desktop --stdio` and through the WebSocket of
//   `quillmoor-desktop --headless`, request written to reply read, beside the page floor and, for the
//   shell, beside its fair floor: a C child echoing a reply of the same size through a pipe, plus the
//   page in process.
//
// QD_BENCH_LOG_EVENTS sets the size of the paged log (default 1,000,000 events). The log is built once
// under the system's temporary folder and reused by later runs; QD_BENCH_HOME moves that folder.
#include <benchmark/benchmark.h>

#include "rate_collector.hpp"
#include "stdio_app.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <simdjson.h>

#include "commands/web_methods.hpp"
#include "storage/bus_event.hpp"
#include "storage/dirs.hpp"
#include "storage/events.hpp"
#include "storage/runs.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/time.hpp"

namespace {

namespace fs = std::filesystem;
using qd::Json;
using Clock = std::chrono::steady_clock;

constexpr int kManyRuns = 64;
constexpr size_t kSampledPages = 256;
constexpr const char* kTs = "2025-03-01T09:15:27.123Z";

uint64_t env_count(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 10);
}

Json sample_event(const std::string& run, uint64_t n) {
  return Json{{"type", "message_delta"},
              {"run_id", run},
              {"text", "streamed text of a typical assistant reply, piece " + std::to_string(n)}};
}

std::string sample_line(const std::string& run, uint64_t seq) {
  return qd::dump_compact(Json{{"_bus", true}, {"event", sample_event(run, seq)}, {"seq", seq}, {"ts", kTs}}) + "\n";
}

// Folders of appending runs, removed when the program ends.
std::vector<fs::path> g_scratch;
std::mutex g_scratch_mutex;

std::string scratch_run() {
  auto id = qd::uuid_v4();
  std::lock_guard lock(g_scratch_mutex);
  g_scratch.push_back(qd::runs_dir() / id);
  fs::create_directories(g_scratch.back());
  return id;
}

int open_append(const fs::path& path) { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644); }

// ---- appends ----------------------------------------------------------------------------------------

// The emitter's road: the event rendered once as text, appended with its number and time stamp.
void BM_AppendOneRun(benchmark::State& state) {
  qd::EventWriter writer;
  auto run = scratch_run();
  const auto text = qd::dump_compact(sample_event(run, 1));
  for (auto _ : state) {
    auto seq = writer.write_bus_text_with_ts(run, text, kTs);
    if (!seq) state.SkipWithError(seq.error().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// The same from an in-memory value (rendered at every append), for comparison.
void BM_AppendOneRunFromValue(benchmark::State& state) {
  qd::EventWriter writer;
  auto run = scratch_run();
  auto event = sample_event(run, 1);
  for (auto _ : state) {
    auto seq = writer.write_bus_value_with_ts(run, event, kTs);
    if (!seq) state.SkipWithError(seq.error().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawWriteOneRun(benchmark::State& state) {
  auto run = scratch_run();
  int fd = open_append(qd::runs_dir() / run / "raw.jsonl");
  auto line = sample_line(run, 1000000);
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

// The write plus the one fstat the writer makes per append to find a log removed or replaced behind
// it. Where a system call costs as much as the write itself (a virtual machine with page-table
// isolation) this alone halves the raw rate; it shows how much of the gap is that check.
void BM_RawWriteCheckedOneRun(benchmark::State& state) {
  auto run = scratch_run();
  int fd = open_append(qd::runs_dir() / run / "raw.jsonl");
  auto line = sample_line(run, 1000000);
  struct stat st {};
  for (auto _ : state) {
    benchmark::DoNotOptimize(::fstat(fd, &st));
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

std::shared_ptr<qd::EventWriter> g_many_writer = std::make_shared<qd::EventWriter>();
std::vector<std::string> g_many_runs;

// Append times of the threads of the last many-runs benchmark, in nanoseconds.
std::mutex g_latency_mutex;
std::map<std::string, std::vector<int64_t>> g_latencies;

void keep_latencies(const char* name, std::vector<int64_t>& mine) {
  std::lock_guard lock(g_latency_mutex);
  auto& all = g_latencies[name];
  all.insert(all.end(), mine.begin(), mine.end());
}

template <bool held>
void many_runs(benchmark::State& state, const char* name) {
  const auto& run = g_many_runs[static_cast<size_t>(state.thread_index()) % g_many_runs.size()];
  const auto text = qd::dump_compact(sample_event(run, 1));
  std::vector<int64_t> times;
  times.reserve(1 << 16);
  // A live session holds its run for as long as it lives.
  std::shared_ptr<const void> hold = held ? g_many_writer->hold(run) : nullptr;
  for (auto _ : state) {
    auto start = Clock::now();
    auto seq = g_many_writer->write_bus_text_with_ts(run, text, kTs);
    times.push_back((Clock::now() - start).count());
    if (!seq) state.SkipWithError(seq.error().c_str());
  }
  hold.reset();
  keep_latencies(name, times);
  state.SetItemsProcessed(state.iterations());
}

// 64 live sessions, each holding its run (as the session actor's run is held while it lives).
void BM_AppendManyRunsHeld(benchmark::State& state) { many_runs<true>(state, "BM_AppendManyRunsHeld"); }
// The same without holds: the writer keeps 50 idle runs and forgets the least recently used.
void BM_AppendManyRunsUnheld(benchmark::State& state) { many_runs<false>(state, "BM_AppendManyRunsUnheld"); }

template <bool checked>
void raw_many_runs(benchmark::State& state, const char* name) {
  const auto& run = g_many_runs[static_cast<size_t>(state.thread_index()) % g_many_runs.size()];
  int fd = open_append(qd::runs_dir() / run / "raw.jsonl");
  auto line = sample_line(run, 1000000);
  std::vector<int64_t> times;
  times.reserve(1 << 16);
  struct stat st {};
  for (auto _ : state) {
    auto start = Clock::now();
    if constexpr (checked) benchmark::DoNotOptimize(::fstat(fd, &st));
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    times.push_back((Clock::now() - start).count());
  }
  ::close(fd);
  keep_latencies(name, times);
  state.SetItemsProcessed(state.iterations());
}

void BM_RawWriteManyRuns(benchmark::State& state) { raw_many_runs<false>(state, "BM_RawWriteManyRuns"); }
// With the writer's per-append fstat, as BM_RawWriteCheckedOneRun.
void BM_RawWriteCheckedManyRuns(benchmark::State& state) { raw_many_runs<true>(state, "BM_RawWriteCheckedManyRuns"); }

// ---- page reads -------------------------------------------------------------------------------------

struct PagedLog {
  std::string run;
  fs::path path;
  uint64_t events = 0;
  std::vector<uint64_t> offsets;  // line starts spread over the log
  std::vector<uint64_t> lengths;  // bytes each page read consumed
};
PagedLog g_log;

// Writes the log directly (a million appends through the writer would be measured, not built).
void build_paged_log(uint64_t events) {
  g_log.events = events;
  g_log.run = "bbbbbbbb-0000-4000-8000-" + fmt::format("{:012d}", events);
  g_log.path = qd::events_path(g_log.run);
  auto done = g_log.path.parent_path() / "complete";
  if (!fs::exists(done)) {
    std::fprintf(stderr, "building a log of %llu events in %s ...\n", static_cast<unsigned long long>(events),
                 g_log.path.parent_path().c_str());
    fs::create_directories(g_log.path.parent_path());
    std::ofstream out(g_log.path, std::ios::binary | std::ios::trunc);
    for (uint64_t seq = 1; seq <= events; ++seq) out << sample_line(g_log.run, seq);
    out.close();
    std::ofstream(done) << "ok\n";
  }
  // The sequence index that the writer keeps beside a log it writes (built from the log here, since the
  // log was written directly; a log whose index is whole is only checked).
  const auto index_start = Clock::now();
  qd::EventWriter().refresh_seq_index(g_log.run, false);
  std::fprintf(stderr, "sequence index brought up to the log in %.1f ms\n",
               std::chrono::duration<double, std::milli>(Clock::now() - index_start).count());
  const auto size = fs::file_size(g_log.path);
  int fd = ::open(g_log.path.c_str(), O_RDONLY | O_CLOEXEC);
  for (size_t i = 0; i < kSampledPages; ++i) {
    uint64_t at = size * i / kSampledPages;
    if (at > 0) {
      char buf[4096];
      auto n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(at - 1));
      auto* nl = static_cast<char*>(std::memchr(buf, '\n', static_cast<size_t>(std::max<ssize_t>(n, 0))));
      if (!nl) continue;
      at = at - 1 + static_cast<uint64_t>(nl - buf) + 1;
    }
    auto page = qd::list_bus_events_page_text(g_log.run, 0, at);
    if (!page || page->events.empty()) continue;
    g_log.offsets.push_back(at);
    g_log.lengths.push_back(page->next_offset - at);
  }
  ::close(fd);
}

void BM_ReadPage(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    auto page = qd::list_bus_events_page_text(g_log.run, 0, g_log.offsets[i]);
    if (!page) state.SkipWithError(page.error().c_str());
    benchmark::DoNotOptimize(page);
    i = (i + 1) % g_log.offsets.size();
  }
  state.SetItemsProcessed(state.iterations());
}

// The browser's road: the same page shaped into the WebSocket method's reply and written as its frame.
void BM_ReadPageBrowser(benchmark::State& state) {
  size_t i = 0;
  std::string frame;
  for (auto _ : state) {
    auto page = qd::list_bus_events_page_text(g_log.run, 0, g_log.offsets[i]);
    if (!page) state.SkipWithError(page.error().c_str());
    auto reply = qd::bus_events_page_browser_reply(*page);
    frame.assign(R"({"id":"1","result":)");
    qd::append_json_compact(frame, reply);
    frame += '}';
    benchmark::DoNotOptimize(frame);
    i = (i + 1) % g_log.offsets.size();
  }
  state.SetItemsProcessed(state.iterations());
}

// The older interface (items as values), for comparison.
void BM_ReadPageValues(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    auto page = qd::list_bus_events_page(g_log.run, 0, g_log.offsets[i]);
    if (!page) state.SkipWithError(page.error().c_str());
    benchmark::DoNotOptimize(page);
    i = (i + 1) % g_log.offsets.size();
  }
  state.SetItemsProcessed(state.iterations());
}

// The fair floor: open the log, read the page's bytes, split them into lines, validate each as JSON.
void BM_PageFloor(benchmark::State& state) {
  simdjson::dom::parser parser;
  std::string buf;
  size_t i = 0;
  for (auto _ : state) {
    int fd = ::open(g_log.path.c_str(), O_RDONLY | O_CLOEXEC);
    buf.resize(g_log.lengths[i] + simdjson::SIMDJSON_PADDING);
    auto n = ::pread(fd, buf.data(), g_log.lengths[i], static_cast<off_t>(g_log.offsets[i]));
    ::close(fd);
    std::string_view text(buf.data(), static_cast<size_t>(std::max<ssize_t>(n, 0)));
    while (!text.empty()) {
      auto nl = text.find('\n');
      auto line = text.substr(0, nl);
      simdjson::dom::element doc;
      if (parser.parse(line.data(), line.size(), false).get(doc) != simdjson::SUCCESS) state.SkipWithError("bad line");
      benchmark::DoNotOptimize(doc);
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    i = (i + 1) % g_log.offsets.size();
  }
  state.SetItemsProcessed(state.iterations());
}

std::vector<int64_t> g_first_page_times;

// The first page after a number taken at random, with no offset: found by halving the log.
void BM_FirstPageFromSeq(benchmark::State& state) {
  std::mt19937_64 rng(7);
  g_first_page_times.clear();
  for (auto _ : state) {
    uint64_t since = 1 + rng() % g_log.events;
    auto start = Clock::now();
    auto page = qd::list_bus_events_page_text(g_log.run, since, std::nullopt);
    g_first_page_times.push_back((Clock::now() - start).count());
    if (!page) state.SkipWithError(page.error().c_str());
    else if (since < g_log.events && (page->events.empty() || page->last_seq <= since))
      state.SkipWithError("the page does not continue after the number");
    benchmark::DoNotOptimize(page);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_AppendOneRun)->MinTime(0.3);
BENCHMARK(BM_AppendOneRunFromValue)->MinTime(0.3);
BENCHMARK(BM_RawWriteOneRun)->MinTime(0.3);
BENCHMARK(BM_RawWriteCheckedOneRun)->MinTime(0.3);
BENCHMARK(BM_AppendManyRunsHeld)->Threads(kManyRuns)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_AppendManyRunsUnheld)->Threads(kManyRuns)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_RawWriteManyRuns)->Threads(kManyRuns)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_RawWriteCheckedManyRuns)->Threads(kManyRuns)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_ReadPage)->MinTime(0.3);
BENCHMARK(BM_ReadPageBrowser)->MinTime(0.3);
BENCHMARK(BM_ReadPageValues)->MinTime(0.3);
BENCHMARK(BM_PageFloor)->MinTime(0.3);
BENCHMARK(BM_FirstPageFromSeq)->MinTime(0.3);

// Bytes of the shell's last page replies, for the echo floor's reply size.
std::vector<size_t> g_shell_reply_bytes;

// The floor of a request through a pipe: a forked C child that reads a request line and writes back a
// reply line of `reply_bytes`, request written to reply read the way the shell's benchmark does it.
// Each round trip's time in nanoseconds; empty when the child could not be started.
std::vector<int64_t> pipe_echo_times(size_t reply_bytes, size_t calls) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return {};
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  // Made before the fork: the child only reads and writes.
  std::string reply(std::max<size_t>(reply_bytes, 1), 'x');
  reply.back() = '\n';
  const pid_t child = ::fork();
  if (child < 0) return {};
  if (child == 0) {
    // Its own copies of the parent's ends would keep it from ever seeing the end of its input.
    ::close(in[1]);
    ::close(out[0]);
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(in[0], buf, sizeof buf);
      if (n <= 0) ::_exit(0);
      if (!std::memchr(buf, '\n', static_cast<size_t>(n))) continue;
      for (size_t at = 0; at < reply.size();) {
        ssize_t w = ::write(out[1], reply.data() + at, reply.size() - at);
        if (w <= 0) ::_exit(1);
        at += static_cast<size_t>(w);
      }
    }
  }
  ::close(in[0]);
  ::close(out[1]);
  std::vector<int64_t> times;
  std::string request(120, 'r');
  request.back() = '\n';
  char chunk[1 << 16];
  for (size_t i = 0; i <= calls; ++i) {
    auto start = Clock::now();
    if (::write(in[1], request.data(), request.size()) != static_cast<ssize_t>(request.size())) break;
    for (bool whole = false; !whole;) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      ssize_t n = ::read(out[0], chunk, sizeof chunk);
      if (n <= 0) break;
      whole = chunk[n - 1] == '\n';
    }
    if (i > 0) times.push_back((Clock::now() - start).count());
  }
  ::close(in[1]);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return times;
}

// The first page after a random number through the program's shell, each call's time in nanoseconds;
// empty when the program gave no reply.
std::vector<int64_t> first_pages_through_shell(const fs::path& home, size_t calls) {
  // The shell serves only runs that have a record.
  const auto meta = qd::run_dir(g_log.run) / "meta.json";
  if (!fs::exists(meta)) {
    qd::RunMeta m;
    m.id = g_log.run;
    m.prompt = "a long run";
    m.cwd = "/tmp";
    m.agent = "claude";
    m.status = qd::RunStatus::Completed;
    m.started_at = qd::now_rfc3339();
    std::ofstream(meta, std::ios::binary) << qd::serialize_run_meta(m);
  }
  qd::bench::StdioApp app;
  if (!app.start(home)) return {};
  std::mt19937_64 rng(11);
  std::vector<int64_t> times;
  for (size_t i = 0; i <= calls; ++i) {
    uint64_t since = 1 + rng() % g_log.events;
    auto start = Clock::now();
    if (!app.send(fmt::format(R"({{"id":{},"cmd":"get_bus_events_page","args":{{"id":"{}","sinceSeq":{}}}}})", i,
                              g_log.run, since)))
      return {};
    auto reply = app.reply(fmt::format(R"({{"id":{},)", i));
    auto took = (Clock::now() - start).count();
    if (!reply.starts_with(fmt::format(R"({{"id":{},"ok":{{"events":[)", i))) return {};
    // The first call also starts the process's own work (the record read, the log opened).
    if (i > 0) {
      times.push_back(took);
      g_shell_reply_bytes.push_back(reply.size() + 1);
    }
  }
  return times;
}

// A port that nobody listens on right now.
uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// The same through the WebSocket of `quillmoor-desktop --headless` (the browsers' road), on a free port
// stored in the home's settings the way the settings page stores it.
std::vector<int64_t> first_pages_through_websocket(const fs::path& home, size_t calls) {
  namespace websocket = boost::beast::websocket;
  const uint16_t port = free_port();
  {
    qd::bench::StdioApp setup;
    if (!setup.start(home)) return {};
    setup.send(fmt::format(R"({{"id":1,"cmd":"restart_web_server","args":{{"config":{{"enabled":true,"port":{},)"
                           R"("bind":"127.0.0.1","allowed_origins":null,"tunnel_url":null}}}}}})",
                           port));
    if (setup.reply(R"({"id":1,)").find(R"("config_saved":true)") == std::string::npos) return {};
  }
  qd::bench::StdioApp app;
  if (!app.start(home, "--headless")) return {};
  const auto url = app.reply("http://");
  const auto token_at = url.find("#token=");
  if (token_at == std::string::npos) return {};
  boost::asio::io_context io;
  websocket::stream<boost::asio::ip::tcp::socket> ws(io);
  boost::system::error_code ec;
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {};
  ws.next_layer().set_option(boost::asio::ip::tcp::no_delay(true), ec);
  ws.handshake(fmt::format("127.0.0.1:{}", port), "/ws?token=" + url.substr(token_at + 7), ec);
  if (ec) return {};
  ws.text(true);
  std::mt19937_64 rng(13);
  std::vector<int64_t> times;
  boost::beast::flat_buffer buffer;
  for (size_t i = 0; i <= calls; ++i) {
    uint64_t since = 1 + rng() % g_log.events;
    const auto request = fmt::format(R"({{"id":"{}","method":"get_bus_events_page","params":{{"id":"{}","since_seq":{}}}}})",
                                     i, g_log.run, since);
    const auto expected = fmt::format(R"({{"id":"{}","result":{{"events":[)", i);
    auto start = Clock::now();
    ws.write(boost::asio::buffer(request), ec);
    if (ec) return {};
    // Frames of the server's own (its start-up events) are passed over.
    for (;;) {
      buffer.clear();
      ws.read(buffer, ec);
      if (ec) return {};
      const std::string_view frame(static_cast<const char*>(buffer.cdata().data()), buffer.cdata().size());
      if (frame.starts_with(fmt::format(R"({{"id":"{}",)", i))) {
        if (!frame.starts_with(expected)) return {};
        break;
      }
    }
    auto took = (Clock::now() - start).count();
    if (i > 0) times.push_back(took);
  }
  ws.close(websocket::close_code::normal, ec);
  return times;
}

double percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))]);
}

}  // namespace

int main(int argc, char** argv) {
  auto home = std::getenv("QD_BENCH_HOME") ? fs::path(std::getenv("QD_BENCH_HOME"))
                                           : fs::temp_directory_path() / "qd-bench-event-log";
  fs::create_directories(home);
  ::setenv("QUILLMOOR_HOME", home.c_str(), 1);
  qd::log::set_filter("off");

  build_paged_log(env_count("QD_BENCH_LOG_EVENTS", 1000000));
  if (g_log.offsets.empty()) {
    std::fprintf(stderr, "the paged log holds no pages\n");
    return 1;
  }
  for (int i = 0; i < kManyRuns; ++i) g_many_runs.push_back(scratch_run());

  benchmark::Initialize(&argc, argv);
  qd::bench::RateCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-40s %14s %14s %8s %8s\n", "", "ours /s", "baseline /s", "ratio", "target");
  struct Pair {
    const char* label;
    const char* ours;
    const char* base;
    const char* target;
  };
  for (const auto& p : {Pair{"append, one run", "BM_AppendOneRun", "BM_RawWriteOneRun", ">= 0.5"},
                        Pair{"append, one run vs write + fstat", "BM_AppendOneRun", "BM_RawWriteCheckedOneRun", ""},
                        Pair{"append, one run (from a value)", "BM_AppendOneRunFromValue", "BM_RawWriteOneRun", ""},
                        Pair{"append, 64 runs held", "BM_AppendManyRunsHeld", "BM_RawWriteManyRuns", ">= 0.5"},
                        Pair{"append, 64 runs held vs write + fstat", "BM_AppendManyRunsHeld", "BM_RawWriteCheckedManyRuns", ""},
                        Pair{"append, 64 runs not held", "BM_AppendManyRunsUnheld", "BM_RawWriteManyRuns", ""},
                        Pair{"catch-up page (text items)", "BM_ReadPage", "BM_PageFloor", ">= 0.5"},
                        Pair{"catch-up page (WebSocket reply)", "BM_ReadPageBrowser", "BM_PageFloor", ">= 0.5"},
                        Pair{"catch-up page (value items)", "BM_ReadPageValues", "BM_PageFloor", ""}}) {
    auto ours = reporter.rates.find(p.ours), base = reporter.rates.find(p.base);
    if (ours == reporter.rates.end() || base == reporter.rates.end() || base->second <= 0) continue;
    std::printf("%-40s %14.0f %14.0f %8.3f %8s\n", p.label, ours->second, base->second, ours->second / base->second,
                p.target);
  }
  std::printf("\n%-40s %12s %12s %12s\n", "one append's time, 64 threads", "p50 us", "p99 us", "target");
  for (const char* name :
       {"BM_AppendManyRunsHeld", "BM_AppendManyRunsUnheld", "BM_RawWriteManyRuns", "BM_RawWriteCheckedManyRuns"}) {
    auto it = g_latencies.find(name);
    if (it == g_latencies.end()) continue;
    std::printf("%-40s %12.1f %12.1f %12s\n", name, percentile(it->second, 0.50) / 1e3, percentile(it->second, 0.99) / 1e3,
                std::string_view(name).starts_with("BM_Raw") ? "" : "p99 <= 50");
  }
  std::printf("\n%-40s %12s %12s %12s %12s\n", "first page after a random seq", "mean us", "p99 us", "max us",
              "target");
  if (!g_first_page_times.empty()) {
    double sum = 0;
    for (auto t : g_first_page_times) sum += static_cast<double>(t);
    std::printf("%-40s %12.1f %12.1f %12.1f %12s\n", fmt::format("{} events", g_log.events).c_str(),
                sum / static_cast<double>(g_first_page_times.size()) / 1e3, percentile(g_first_page_times, 0.99) / 1e3,
                percentile(g_first_page_times, 1.0) / 1e3, "<= 1000");
  }
  if (!g_first_page_times.empty() || std::getenv("QD_BENCH_SHELL_PAGES")) {
    const size_t calls = env_count("QD_BENCH_SHELL_PAGES", 300);
    auto floor = reporter.rates.find("BM_PageFloor");
    struct Road {
      const char* name;
      std::vector<int64_t> times;
    };
    for (const auto& road : {Road{"shell", first_pages_through_shell(home, calls)},
                             Road{"WebSocket", first_pages_through_websocket(home, calls)}}) {
      if (road.times.empty()) {
        std::printf("first page through the %s: no reply\n", road.name);
        continue;
      }
      const double p50 = percentile(road.times, 0.50), p99 = percentile(road.times, 0.99);
      const double ratio = floor != reporter.rates.end() && floor->second > 0 ? 1e9 / floor->second / p50 : 0;
      std::printf("%-40s %12.1f %12.1f %12.1f %12s\n", fmt::format("through the {} (p50, p99, max)", road.name).c_str(),
                  p50 / 1e3, p99 / 1e3, percentile(road.times, 1.0) / 1e3, "p99 <= 1000");
      if (ratio > 0) std::printf("%-40s %12.3f %12s\n", fmt::format("  page floor / {} p50", road.name).c_str(), ratio, "");
      if (std::string_view(road.name) != "shell" || g_shell_reply_bytes.empty() || g_first_page_times.empty()) continue;
      // The fair floor of a page through the pipe: a C echo of a reply of the same size plus the page
      // in process (both p50).
      size_t bytes = 0;
      for (auto b : g_shell_reply_bytes) bytes += b;
      bytes /= g_shell_reply_bytes.size();
      const auto echo = pipe_echo_times(bytes, calls);
      if (echo.empty()) continue;
      const double echo_p50 = percentile(echo, 0.50), page_p50 = percentile(g_first_page_times, 0.50);
      std::printf("%-40s %12.1f %12.1f %12.1f %12s\n", fmt::format("  C pipe echo of {} bytes", bytes).c_str(),
                  echo_p50 / 1e3, percentile(echo, 0.99) / 1e3, percentile(echo, 1.0) / 1e3, "");
      std::printf("%-40s %12.1f %12s\n", "  fair floor (echo + page, p50 us)", (echo_p50 + page_p50) / 1e3, "");
      std::printf("%-40s %12.3f %12s\n", "  fair floor / shell p50", (echo_p50 + page_p50) / p50, ">= 0.5");
    }
  }
  std::error_code ec;
  for (const auto& dir : g_scratch) fs::remove_all(dir, ec);
  return 0;
}
