// Fan-out of one run's events to many browsers: the built-in web server on loopback with 1,000 WebSocket
// clients subscribed to one run, while a producer stores events through the BroadcastEmitter at a steady
// rate. Prints the delivery latency (producer's call to each client's frame) at p50 and p99, and the
// producer's append rate (the inverse of the median time one emitter call takes) with the clients beside
// the same rate with none, as a ratio. Goals: p99 under 50 ms (under 100 ms at 100 events/s or more);
// the ratio at least 0.5. A backlog that grows with the stream shows as a later tenth of the events
// arriving later than the first: both tenths' p99 are printed.
//
// QD_BENCH_WS_CLIENTS (default 1000), QD_BENCH_WS_EVENTS (default 400) and QD_BENCH_WS_RATE (events per
// second, default 20: an agent streaming its reply briskly) change the load. The clients run in this
// process too, on four threads of their own (QD_BENCH_WS_CLIENT_THREADS): they stand in for a thousand
// browsers, and on a loaded machine two threads reading all the sockets fell behind the server, so the
// latency printed was the clients' queue. Everything runs under a temporary home on 127.0.0.1.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "commands/app_state.hpp"
#include "commands/web_methods.hpp"
#include "app/headless_shell.hpp"
#include "platform/open_files.hpp"
#include "storage/bus_event.hpp"
#include "storage/events.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "bus/broadcaster.hpp"
#include "web_server/server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr double kLatencyGoalMs = 50;
constexpr double kBriskLatencyGoalMs = 100;
constexpr double kBriskRate = 100;
constexpr double kRatioGoal = 0.5;

uint64_t env_count(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 10);
}

// Room for both ends of every connection, the server's files and some slack.
size_t raise_descriptor_limit(size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, wanted);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

// When each seq left the producer, in nanoseconds of the steady clock.
struct SendTimes {
  explicit SendTimes(size_t n) : at(n) {}
  std::vector<std::atomic<int64_t>> at;
};

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

struct ClientStats {
  std::vector<uint32_t> latency_us;
  bool subscribed = false;
  bool failed = false;
};

// "…,"seq":123}" -> 123; frames keep their keys sorted, so seq comes last.
uint64_t frame_seq(std::string_view frame) {
  auto at = frame.rfind("\"seq\":");
  if (at == std::string_view::npos) return 0;
  return std::strtoull(frame.data() + at + 6, nullptr, 10);
}

asio::awaitable<void> run_client(uint16_t port, std::string token, std::string run_id, uint64_t last_seq,
                                 uint64_t final_seq, const SendTimes& sent, ClientStats& stats,
                                 std::atomic<size_t>& subscribed, std::atomic<size_t>& finished) {
  auto ex = co_await asio::this_coro::executor;
  websocket::stream<beast::tcp_stream> ws(ex);
  auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_tuple);
  if (cec) {
    stats.failed = true;
    ++subscribed;
    ++finished;
    co_return;
  }
  boost::system::error_code nodelay_ec;
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), nodelay_ec);
  auto [hec] = co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), "/ws?token=" + token, use_tuple);
  if (hec) {
    stats.failed = true;
    ++subscribed;
    ++finished;
    co_return;
  }
  std::string request = R"({"id":"s","method":"_subscribe","params":{"run_id":")" + run_id +
                        R"(","last_seq":)" + std::to_string(last_seq) + "}}";
  ws.text(true);
  co_await ws.async_write(asio::buffer(request), use_tuple);
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    (void)n;
    if (ec) {
      stats.failed = true;
      break;
    }
    int64_t arrived = now_ns();
    auto data = buffer.cdata();
    std::string_view frame(static_cast<const char*>(data.data()), data.size());
    if (!stats.subscribed && frame.starts_with(R"({"id":"s")")) {
      stats.subscribed = true;
      ++subscribed;
      continue;
    }
    uint64_t seq = frame_seq(frame);
    if (seq == 0 || seq >= sent.at.size()) continue;
    int64_t left = sent.at[seq].load(std::memory_order_acquire);
    if (left > 0) stats.latency_us.push_back(static_cast<uint32_t>((arrived - left) / 1000));
    if (seq == final_seq) break;
  }
  if (!stats.subscribed) ++subscribed;
  ++finished;
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

// Stores `count` events for `run` at `rate` per second; the producer's append rate, from the median time
// one call of the emitter takes (a median, so the moments the machine runs something else do not count).
double produce(qd::BroadcastEmitter& emitter, const std::string& run, uint64_t first_seq, uint64_t count, double rate,
               SendTimes* sent) {
  std::vector<double> calls;
  calls.reserve(count);
  auto start = Clock::now();
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  for (uint64_t i = 0; i < count; ++i) {
    std::this_thread::sleep_until(start + period * static_cast<int64_t>(i));
    qd::bus::MessageDelta delta;
    delta.run_id = run;
    delta.text = "streamed text of a typical assistant reply, piece " + std::to_string(i);
    // The one producer of the run knows the seq its event will get; a browser may see it before the
    // call returns.
    const uint64_t expected = first_seq + i;
    if (sent && expected < sent->at.size()) sent->at[expected].store(now_ns(), std::memory_order_release);
    auto before = Clock::now();
    auto seq = emitter.persist_and_emit(run, delta);
    calls.push_back(std::chrono::duration<double>(Clock::now() - before).count());
    if (!seq || *seq != expected) {
      std::fprintf(stderr, "ws_fanout: append failed: %s\n", seq ? "unexpected seq" : seq.error().c_str());
      std::exit(1);
    }
  }
  std::nth_element(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(calls.size() / 2), calls.end());
  return 1.0 / calls[calls.size() / 2];
}

double percentile(std::vector<uint32_t>& v, double p) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k] / 1000.0;
}

}  // namespace

int main() {
  const size_t wanted_clients = env_count("QD_BENCH_WS_CLIENTS", 1000);
  const uint64_t events = env_count("QD_BENCH_WS_EVENTS", 400);
  const double rate = static_cast<double>(env_count("QD_BENCH_WS_RATE", 20));
  const uint64_t client_thread_count = std::max<uint64_t>(1, env_count("QD_BENCH_WS_CLIENT_THREADS", 4));
  size_t fd_limit = raise_descriptor_limit(2 * wanted_clients + 256);
  size_t clients = std::min(wanted_clients, fd_limit > 256 ? (fd_limit - 256) / 2 : 0);
  if (clients < wanted_clients)
    std::printf("descriptor limit %zu: running %zu clients instead of %zu\n", fd_limit, clients, wanted_clients);

  auto home = std::filesystem::temp_directory_path() / ("qd-bench-ws-" + qd::random_alphanumeric(8));
  std::filesystem::create_directories(home);
  ::setenv("QUILLMOOR_HOME", home.c_str(), 1);
  qd::log::set_filter("warn");

  qd::Runtime runtime(static_cast<unsigned>(env_count("QD_BENCH_WS_WORKERS", 0)));
  qd::HeadlessShell shell;
  qd::AppState state(runtime, shell);
  state.broadcast_senders = std::make_shared<qd::BroadcastSenders>(qd::new_broadcast_channels());
  qd::BroadcastEmitter emitter(shell, state.event_writer, *state.broadcast_senders);
  const std::string token = qd::random_alphanumeric(32);
  qd::replace_token(state.web, token);

  qd::WebServerContext context;
  context.runtime = &runtime;
  context.web = &state.web;
  context.shell = &shell;
  context.event_writer = state.event_writer;
  context.processes = &state.processes;
  context.sessions = &state.sessions;
  context.app_cancel = state.app_cancel;
  context.broadcast_senders = state.broadcast_senders;
  context.ws_methods = qd::web_methods();
  // Every client comes from 127.0.0.1: the per-address cap that guards against one flooding client would
  // refuse the bench's own.
  qd::raise_open_file_limit();
  qd::HttpServerLimits limits;
  limits.max_connections = limits.max_per_address = 8192;
  context.http_limits = limits;
  // Wrapped: a task's result must be default-constructible.
  auto start = [&context]() -> asio::awaitable<std::optional<qd::Result<uint16_t>>> {
    co_return co_await qd::web_server::start(context, std::nullopt, "127.0.0.1", 0);
  };
  auto started = *asio::co_spawn(runtime.executor(), start(), asio::use_future).get();
  if (!started) {
    std::fprintf(stderr, "ws_fanout: server did not start: %s\n", started.error().c_str());
    return 1;
  }
  const uint16_t port = *started;

  // The producer alone.
  const std::string run = "bench-" + qd::random_alphanumeric(8);
  const double rate_alone = produce(emitter, run, 1, events, rate, nullptr);

  // The clients connect and subscribe from the seq the run has reached.
  const uint64_t last_seq = events;
  const uint64_t final_seq = last_seq + events;
  SendTimes sent(final_seq + 1);
  std::vector<ClientStats> stats(clients);
  std::atomic<size_t> subscribed{0}, finished{0};
  asio::io_context client_io;
  auto work = asio::make_work_guard(client_io);
  std::vector<std::thread> client_threads;
  for (uint64_t i = 0; i < client_thread_count; ++i) client_threads.emplace_back([&] { client_io.run(); });
  for (size_t i = 0; i < clients; ++i) {
    asio::co_spawn(client_io, run_client(port, token, run, last_seq, final_seq, sent, stats[i], subscribed, finished),
                   asio::detached);
    // Connections are opened in batches the listener's backlog can take.
    if (i % 100 == 99)
      while (subscribed.load() + 50 < i) std::this_thread::sleep_for(1ms);
  }
  auto wait_until = Clock::now() + 60s;
  while (subscribed.load() < clients && Clock::now() < wait_until) std::this_thread::sleep_for(5ms);

  const double rate_loaded = produce(emitter, run, last_seq + 1, events, rate, &sent);
  wait_until = Clock::now() + 60s;
  while (finished.load() < clients && Clock::now() < wait_until) std::this_thread::sleep_for(5ms);

  work.reset();
  client_io.stop();
  for (auto& t : client_threads) t.join();

  std::vector<uint32_t> all, first_tenth, last_tenth;
  size_t failed = 0, complete = 0;
  const size_t tenth = std::max<size_t>(1, events / 10);
  for (auto& s : stats) {
    failed += s.failed;
    // Frames arrive in the order of their events: a client that has them all has the i-th event's at i.
    if (s.latency_us.size() == events) {
      ++complete;
      first_tenth.insert(first_tenth.end(), s.latency_us.begin(), s.latency_us.begin() + tenth);
      last_tenth.insert(last_tenth.end(), s.latency_us.end() - tenth, s.latency_us.end());
    }
    all.insert(all.end(), s.latency_us.begin(), s.latency_us.end());
  }
  const double goal_ms = rate >= kBriskRate ? kBriskLatencyGoalMs : kLatencyGoalMs;
  const double p50 = percentile(all, 0.50);
  const double p99 = percentile(all, 0.99);
  const double ratio = rate_loaded / rate_alone;
  std::printf("clients: %zu subscribed, %zu received all %llu events, %zu failed\n", subscribed.load() - failed,
              complete, static_cast<unsigned long long>(events), failed);
  std::printf("delivery latency: p50 %.2f ms, p99 %.2f ms (goal p99 < %.0f ms) over %zu frames\n", p50, p99,
              goal_ms, all.size());
  std::printf("backlog: p99 %.2f ms over the first tenth of the events, %.2f ms over the last tenth\n",
              percentile(first_tenth, 0.99), percentile(last_tenth, 0.99));
  std::printf("producer append rate: %.0f/s with %zu clients, %.0f/s without, ratio %.2f (goal >= %.1f)\n",
              rate_loaded, clients, rate_alone, ratio, kRatioGoal);
  std::printf("goals: latency %s, producer %s\n", p99 < goal_ms ? "met" : "MISSED",
              ratio >= kRatioGoal ? "met" : "MISSED");

  asio::co_spawn(runtime.executor(), qd::web_server::stop(state.web), asio::use_future).get();
  runtime.shutdown();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
