// The WebSocket at "/ws" through a real client: who may connect, the session protocol with its replays
// and live events, the closes with 4401, and what a browser that stops reading costs the others.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <latch>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/runs.hpp"
#include "app/headless_shell.hpp"
#include "heap_use.hpp"
#include "storage/bus_event.hpp"
#include "storage/events.hpp"
#include "agent/launch/path_cache.hpp"
#include "storage/settings.hpp"
#include "temp_home.hpp"
#include "util/random.hpp"
#include "wait_until.hpp"
#include "web_fixture.hpp"
#include "ws_client.hpp"

namespace qd::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class WebSocketTest : public TempHomeTest {
 protected:
  void SetUp() override {
    f.ws.heartbeat_period = 100ms;
    ASSERT_TRUE(f.start());
    cookie = f.sign_in();
  }

  void TearDown() override {
    f.stop();
    EXPECT_EQ(f.channels->stored.receiver_count(), 0u) << "after the stop";
    EXPECT_EQ(f.channels->live.receiver_count(), 0u) << "after the stop";
  }

  WsConnectOptions with_cookie() const { return WsConnectOptions{"/ws", {{"Cookie", cookie}}}; }

  // Stores one message event for `run` through the emitter, as an agent's output would arrive.
  uint64_t emit(const std::string& run, const std::string& text = "x") {
    bus::MessageDelta d;
    d.run_id = run;
    d.text = text;
    auto seq = emitter.persist_and_emit(run, d);
    EXPECT_TRUE(seq) << seq.error();
    return seq ? *seq : 0;
  }

  static std::string new_run() { return "run-" + random_alphanumeric(12); }

  WebServerFixture f;
  HeadlessShell shell;
  BroadcastEmitter emitter{shell, f.event_writer, *f.channels};
  std::string cookie;
};

// The seq numbers of the stored-event frames of `run` among `frames`.
std::vector<uint64_t> seqs_of(const std::vector<WsFrame>& frames, const std::string& run) {
  std::vector<uint64_t> out;
  for (const auto& fr : frames) {
    Json j = fr.json();
    if (j.is_object() && j.value("event", "") == "bus-event" && j.value("run_id", "") == run)
      out.push_back(j["seq"].get<uint64_t>());
  }
  return out;
}

std::vector<uint64_t> one_to(uint64_t n) {
  std::vector<uint64_t> out;
  for (uint64_t i = 1; i <= n; ++i) out.push_back(i);
  return out;
}

TEST_F(WebSocketTest, WhoMayConnect) {
  const std::string own = "http://127.0.0.1:" + std::to_string(f.port);
  struct Case {
    const char* name;
    WsConnectOptions options;
    unsigned refused;  // 0: admitted
  } cases[] = {
      {"session cookie", with_cookie(), 0},
      {"access token in the query", {"/ws?token=" + std::string(kTestToken), {}}, 0},
      {"cookie and a wrong token", {"/ws?token=wrong", {{"Cookie", cookie}}}, 0},
      {"other cookies, a stale session, then the valid one",
       {"/ws", {{"Cookie", "theme=dark; session=00000000-0000-4000-8000-000000000000; " + cookie}}}, 0},
      {"a page of the server itself", {"/ws", {{"Cookie", cookie}, {"Origin", own}}}, 0},
      {"the server reached by its address on the network",
       {"/ws", {{"Cookie", cookie}, {"Origin", "http://192.168.1.5:" + std::to_string(f.port)},
                {"Host", "192.168.1.5:" + std::to_string(f.port)}}},
       0},
      // A name nobody configured: the page's own site rebound to this machine (DNS rebinding).
      {"a page reaching the server by an unlisted name",
       {"/ws", {{"Cookie", cookie}, {"Origin", "http://devbox.lan:" + std::to_string(f.port)},
                {"Host", "devbox.lan:" + std::to_string(f.port)}}},
       403},
      {"an unlisted name without any Origin", {"/ws?token=" + std::string(kTestToken), {{"Host", "evil.example"}}}, 403},
      {"an origin whose port runs on",
       {"/ws", {{"Cookie", cookie}, {"Origin", own + ".evil.example"}}}, 403},
      {"neither", {"/ws", {}}, 403},
      {"a wrong token", {"/ws?token=wrong", {}}, 403},
      {"an unknown session", {"/ws", {{"Cookie", "session=00000000-0000-4000-8000-000000000000"}}}, 403},
      {"a foreign page with a valid cookie", {"/ws", {{"Cookie", cookie}, {"Origin", "https://evil.example"}}}, 403},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient client(f.port, c.options);
    EXPECT_EQ(client.connected(), c.refused == 0);
    EXPECT_EQ(client.refused_status(), c.refused);
    if (c.refused) {
      EXPECT_EQ(client.refused_body(), "Forbidden");
      continue;
    }
    // The heartbeat's first check pings at once.
    EXPECT_TRUE(wait_until([&] { return client.pings() > 0; }));
    client.call("1", "list_runs");
    auto reply = client.until_reply("1").back().json();
    EXPECT_TRUE(reply["result"].is_array()) << reply.dump();
  }
  // A request for the path that is no WebSocket handshake is answered by the WebSocket layer.
  EXPECT_EQ(http_get(f.url("/ws"), {"Cookie: " + cookie}).status, 400);
}

TEST_F(WebSocketTest, RequestsAndTheirReplies) {
  WsClient client(f.port, with_cookie());
  ASSERT_TRUE(client.connected());
  std::string deep = std::string(1025, '[') + std::string(1025, ']');
  std::string just_deep_enough = std::string(1023, '[') + std::string(1023, ']');
  struct Case {
    std::string frame;
    Json id;  // of the reply
    std::optional<std::string> error_prefix;  // none: a result
  } cases[] = {
      {"hello", nullptr, "invalid JSON: "},
      {deep, nullptr, "invalid JSON: "},
      {R"({"id":"a","method":"nope"})", "a", "unknown method: nope"},
      {R"({"id":"b"})", "b", "unknown method: "},
      {R"({"id":"c","method":"load_run_data"})", "c", "unknown method"},
      {R"({"id":"d","method":"LOAD_RUN_DATA"})", "d", "unknown method: LOAD_RUN_DATA"},
      {R"({"id":"e","method":"get_web_server_token"})", "e", "desktop only"},
      {R"({"id":7,"method":"_unsubscribe"})", nullptr, std::nullopt},
      {R"({"id":"f","method":"_unsubscribe"})", "f", std::nullopt},
      {R"({"id":"g","method":"_subscribe","params":{"run_id":""}})", "g", "run_id required"},
      {R"({"id":"h","method":"_subscribe","params":{"run_id":5}})", "h", "run_id required"},
      {R"({"id":"i","method":"_subscribe","params":{"run_id":"../x"}})", "i", "Run ../x not found"},
      {R"({"id":"j","method":"get_run","params":{}})", "j", "missing required param: id"},
      {R"({"id":"k","method":"get_run","params":["id"]})", "k", "missing required param: id"},
      {R"({"id":"l","method":"get_run","params":{"id":"../../etc"}})", "l", "Run ../../etc not found"},
      {R"({"id":"m","method":"list_runs","params":"x"})", "m", std::nullopt},
      {"[" + just_deep_enough + "]", nullptr, "unknown method: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame.substr(0, 60));
    client.send(c.frame);
    auto reply = client.next().json();
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply["id"], c.id);
    if (c.error_prefix) {
      EXPECT_THAT(reply.value("error", ""), StartsWith(*c.error_prefix));
      EXPECT_FALSE(reply.contains("result"));
    } else {
      EXPECT_TRUE(reply.contains("result")) << reply.dump();
    }
  }
  // Replies keep their keys in sorted order.
  client.send(R"({"id":"z","method":"_unsubscribe","params":{"run_id":"r"}})");
  EXPECT_EQ(client.next().text, R"({"id":"z","result":{"ok":true}})");
  client.send(R"({"id":"y","method":"nope"})");
  EXPECT_EQ(client.next().text, R"({"error":"unknown method: nope","id":"y"})");
}

// A connection's requests are answered one after another, except the probes that wait on an agent
// program or the network: a slow `claude --version` holds back none of the page's reads after it.
TEST_F(WebSocketTest, ASlowProbeHoldsBackNoRequestAfterIt) {
  const auto program = data_dir().parent_path() / "slow-claude";
  // The version answers only once the test has seen the read's reply.
  const auto release = data_dir().parent_path() / "release-probe";
  write_text(program, "#!/bin/sh\nwhile [ ! -e '" + release.string() + "' ]; do sleep 0.05; done\n"
                      "echo '2.1.0 (Claude Code)'\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  ASSERT_TRUE(update_settings([&program](AllSettings& doc) -> Status {
    doc.user.claude_path = program.string();
    return {};
  }));
  invalidate_claude_path_cache();
  WsClient client(f.port, with_cookie());
  ASSERT_TRUE(client.connected());
  client.send(R"({"id":"probe","method":"check_agent_cli","params":{"agent":"claude"}})");
  client.send(R"({"id":"read","method":"list_runs","params":{}})");
  auto read = client.next(test::widened(5s)).json();
  ASSERT_TRUE(read.is_object()) << "no reply to the read while the probe waits";
  EXPECT_EQ(read.value("id", ""), "read");
  write_text(release, "");
  auto probe = client.next(10s).json();
  ASSERT_TRUE(probe.is_object()) << "no reply to the probe";
  EXPECT_EQ(probe.value("id", ""), "probe");
  EXPECT_EQ(probe["result"].value("version", ""), "2.1.0") << probe.dump();
  ASSERT_TRUE(update_settings([](AllSettings& doc) -> Status {
    doc.user.claude_path.reset();
    return {};
  }));
  invalidate_claude_path_cache();
}

// A catch-up page that reads little is answered where its frame was read, but only once the requests
// before it have their replies: sent behind a read that goes through the blocking pool, it follows it.
TEST_F(WebSocketTest, APageAnsweredAtOnceFollowsTheRepliesBeforeIt) {
  const std::string run = uuid_v4();
  write_text(run_dir(run) / "meta.json",
             dump_pretty(Json{{"id", run}, {"prompt", "p"}, {"cwd", "/tmp"}, {"agent", "claude"},
                              {"status", "completed"}, {"started_at", "2025-01-01T00:00:00.000Z"}}));
  for (int i = 0; i < 3; ++i) emit(run);
  WsClient client(f.port, with_cookie());
  ASSERT_TRUE(client.connected());
  for (int round = 0; round < 5; ++round) {
    client.call("list", "list_runs");
    client.call("page", "get_bus_events_page", {{"id", run}, {"since_seq", 1}});
    auto first = client.next().json();
    auto second = client.next().json();
    ASSERT_TRUE(first.is_object() && second.is_object());
    EXPECT_EQ(first.value("id", ""), "list");
    EXPECT_EQ(second.value("id", ""), "page");
    EXPECT_EQ(second["result"]["lastSeq"], 3) << second.dump();
  }
}

TEST_F(WebSocketTest, RunCommandsThroughTheSameBodies) {
  TempDir cwd;
  cmd::StartRunArgs args;
  args.prompt = "Explain the event log";
  args.cwd = cwd.path().string();
  args.agent = "claude";
  auto run = cmd::start_run(args);
  ASSERT_TRUE(run) << run.error();
  WsClient client(f.port, with_cookie());
  client.call("1", "list_runs");
  auto listed = client.until_reply("1").back().json()["result"];
  ASSERT_TRUE(listed.is_array());
  auto mine = std::find_if(listed.begin(), listed.end(), [&](const Json& r) { return r["id"] == run->id; });
  ASSERT_NE(mine, listed.end());
  EXPECT_EQ((*mine)["prompt"], "Explain the event log");
  EXPECT_EQ((*mine)["status"], "pending");

  client.call("2", "get_run", {{"id", run->id}});
  EXPECT_EQ(client.until_reply("2").back().json()["result"]["prompt"], "Explain the event log");

  // Stopping a run without a live agent still marks it stopped.
  client.call("3", "stop_run", {{"id", run->id}});
  EXPECT_EQ(client.until_reply("3").back().json()["result"], true);
  EXPECT_EQ(cmd::get_run(run->id)->status, RunStatus::Stopped);
  EXPECT_EQ(cmd::get_run(run->id)->error_message, "Stopped by user");
}

TEST_F(WebSocketTest, SubscribeReplaysThenEventsFollowLiveEachOnce) {
  const std::string run = new_run();
  for (int i = 0; i < 10; ++i) emit(run);
  WsClient client(f.port, with_cookie());
  client.call("s1", "_subscribe", {{"run_id", run}, {"last_seq", 0}});
  auto frames = client.until_reply("s1");
  ASSERT_EQ(frames.size(), 11u);
  EXPECT_EQ(seqs_of(frames, run), one_to(10));
  Json first = frames.front().json();
  EXPECT_EQ(first["payload"]["_seq"], 1);
  EXPECT_TRUE(first["payload"].contains("ts"));
  EXPECT_EQ(frames.back().json(), (Json{{"id", "s1"}, {"result", {{"ok", true}}}}));

  for (int i = 0; i < 5; ++i) emit(run);
  emit(new_run());  // another run's event is not sent
  std::vector<WsFrame> live;
  for (int i = 0; i < 5; ++i) live.push_back(client.next());
  EXPECT_EQ(seqs_of(live, run), (std::vector<uint64_t>{11, 12, 13, 14, 15}));
  EXPECT_EQ(client.next(200ms).kind, WsFrame::Kind::Timeout);

  // Subscribing again from a seq the browser holds replays only what follows it.
  client.call("s2", "_subscribe", {{"run_id", run}, {"last_seq", 13}});
  EXPECT_EQ(seqs_of(client.until_reply("s2"), run), std::vector<uint64_t>{});
  client.call("u", "_unsubscribe", {{"run_id", run}});
  client.until_reply("u");
  client.call("s3", "_subscribe", {{"run_id", run}, {"last_seq", 13}});
  EXPECT_EQ(seqs_of(client.until_reply("s3"), run), (std::vector<uint64_t>{14, 15}));
}

// A browser that keeps up costs no event memory once it has its events, and none at all once it left:
// the channel holds only what a subscriber still has to take, and each event's payload is one buffer
// shared by the web view, the channel and the frame.
TEST_F(WebSocketTest, EventMemoryIsGivenBackOnceBrowsersHaveTheirEvents) {
  const std::string run = new_run();
  const std::string big(30 * 1024, 'x');
  constexpr int kEvents = 1500;
  const size_t before = heap_bytes_in_use();
  {
    WsClient client(f.port, with_cookie());
    client.call("s", "_subscribe", {{"run_id", run}});
    client.until_reply("s");
    size_t peak_held = 0;
    for (int i = 1; i <= kEvents; ++i) {
      emit(run, big);
      auto frame = client.next();
      ASSERT_EQ(frame.kind, WsFrame::Kind::Text) << i;
      ASSERT_EQ(frame.json()["seq"], i);
      peak_held = std::max(peak_held, f.channels->stored.held());
    }
    // Taken by the browser's forwarder as soon as it was sent: nothing piles up behind a reader.
    EXPECT_LE(peak_held, 2u);
    EXPECT_EQ(f.channels->stored.held(), 0u);
  }
  ASSERT_TRUE(wait_until([&] { return f.channels->stored.receiver_count() == 0; }));
  emit(run, big);  // nobody listens: nothing kept
  EXPECT_EQ(f.channels->stored.held(), 0u);
  const size_t after = heap_bytes_in_use();
  // 1,500 events of 30 KB are 45 MB: what stays behind is a small part of one copy of them.
  EXPECT_LT(after, before + 8 * 1024 * 1024) << "before " << before << ", after " << after;
}

// A message over the size limit is read to its end and answered with an error naming the request; the
// connection goes on serving. Files that large travel through the upload, and the message names them.
TEST(WebSocketMessages, AnOverSizeMessageIsAnsweredAndLargeFilesGoThroughTheUpload) {
  WebServerFixture f;
  f.ws.socket.max_message = 64 * 1024;
  ASSERT_TRUE(f.start());
  const std::string cookie = f.sign_in();
  WsClient client(f.port, WsConnectOptions{"/ws", {{"Cookie", cookie}}});
  ASSERT_TRUE(client.connected());

  const std::string pad(200 * 1024, 'A');
  client.send(Json{{"id", "big"}, {"method", "send_session_message"}, {"params", {{"pad", pad}}}}.dump());
  Json refused = client.until_reply("big").back().json();
  EXPECT_THAT(refused.value("error", ""), StartsWith("Message too large: 204"));
  EXPECT_THAT(refused.value("error", ""), HasSubstr("(limit 65536 bytes)"));
  client.call("after", "list_runs");
  EXPECT_TRUE(client.until_reply("after").back().json().contains("result"));

  // The upload takes bodies far over the general limit, from a signed-in page only.
  const std::string pdf(3 * 1024 * 1024, 'Q');
  auto anonymous = http_post(f.url("/upload"), pdf, {"Content-Type: text/plain"});
  EXPECT_EQ(anonymous.status, 401);
  auto uploaded = http_post(f.url("/upload"), pdf, {"Content-Type: text/plain", "Cookie: " + cookie});
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  const std::string id = Json::parse(uploaded.body).value("upload_id", "");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(http_post(f.url("/auth"), pdf, {"Content-Type: application/json"}).status, 413);
  auto rebound = http_post(f.url("/upload"), "aGk=", {"Cookie: " + cookie, "Host: evil.example"});
  EXPECT_EQ(rebound.status, 403);

  // The message that names it gets the file (here the run has no session, which is the next check).
  const Json attachment = {{"upload_id", id}, {"media_type", "application/pdf"}, {"filename", "r.pdf"}};
  client.call("send", "send_session_message",
              {{"run_id", "run-1"}, {"message", "read it"}, {"attachments", Json::array({attachment})}});
  EXPECT_EQ(client.until_reply("send").back().json().value("error", ""), "Session run-1 not found");
  client.call("again", "send_session_message",
              {{"run_id", "run-1"}, {"message", "read it"}, {"attachments", Json::array({attachment})}});
  EXPECT_EQ(client.until_reply("again").back().json().value("error", ""),
            "Invalid attachments: the upload of r.pdf is unknown or has expired; attach it again");
}

TEST_F(WebSocketTest, EventsArrivingDuringTheReplayAreNeitherDoubledNorSkipped) {
  const std::string run = new_run();
  constexpr int kBefore = 600;
  constexpr int kPerProducer = 700;
  for (int i = 0; i < kBefore; ++i) emit(run);
  WsClient client(f.port, with_cookie());
  // Two producers of the same run at once, while the browser subscribes.
  std::atomic<int> started{0};
  auto produce = [&] {
    ++started;
    for (int i = 0; i < kPerProducer; ++i) emit(run);
  };
  std::thread a(produce), b(produce);
  while (started.load() < 2) std::this_thread::yield();
  client.call("s", "_subscribe", {{"run_id", run}});
  a.join();
  b.join();
  const uint64_t last = kBefore + 2 * kPerProducer;
  std::vector<WsFrame> frames;
  for (;;) {
    frames.push_back(client.next());
    if (frames.back().kind != WsFrame::Kind::Text) break;
    auto seqs = seqs_of({frames.back()}, run);
    if (!seqs.empty() && seqs[0] == last) break;
  }
  EXPECT_EQ(seqs_of(frames, run), one_to(last));
}

TEST_F(WebSocketTest, ReplayBufferOverflowOrdersOneFullReload) {
  const std::string run = new_run();
  emit(run);
  WsClient client(f.port, with_cookie());
  // The replay cannot read its first page until the blocking pool is free again; meanwhile more events
  // arrive than the replay buffer holds.
  std::latch release(1);
  for (int thread = 0; thread < 2; ++thread) asio::post(f.runtime.blocking_pool(), [&release] { release.wait(); });
  LogCapture logs;
  client.call("s", "_subscribe", {{"run_id", run}});
  // Once an event is held back for the replay, every later one is, until the replay can read.
  ASSERT_TRUE(wait_until([&] {
    emit(run);
    return logs.contains("[ws] a_forward: buffered event");
  }));
  for (int i = 0; i < 4100; ++i) emit(run);
  release.count_down();
  auto frames = client.until_reply("s", 20s);
  int reloads = 0;
  for (const auto& fr : frames) reloads += fr.json().value("event", "") == "_full_reload";
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(frames.back().json(),
            (Json{{"error", "replay buffer overflow; full reload required"}, {"id", "s"}}));
  EXPECT_EQ(frames[frames.size() - 2].json(), (Json{{"event", "_full_reload"}, {"run_id", run}}));
  EXPECT_TRUE(logs.contains("[ws] a_forward: replay buffer overflow for run=" + run + ", will trigger _full_reload"));
  // The run stays subscribed: live events keep coming.
  uint64_t next = emit(run);
  EXPECT_EQ(seqs_of({client.next()}, run), std::vector<uint64_t>{next});
}

TEST_F(WebSocketTest, UnreadableLogOrdersAFullReloadBeforeTheError) {
  const std::string run = new_run();
  emit(run);
  {
    std::ofstream log(events_path(run), std::ios::app);
    Json big = {{"_bus", true}, {"seq", 2}, {"ts", "2025-01-01T00:00:00.000Z"},
                {"event", {{"type", "message_delta"}, {"run_id", run}, {"text", std::string(3 << 20, 'x')}}}};
    log << big.dump() << "\n";
  }
  WsClient client(f.port, with_cookie());
  client.call("s", "_subscribe", {{"run_id", run}});
  auto frames = client.until_reply("s");
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[frames.size() - 2].json(), (Json{{"event", "_full_reload"}, {"run_id", run}}));
  EXPECT_THAT(frames.back().json().value("error", ""), StartsWith("HISTORY_PROJECTION_REQUIRED"));
  // The connection goes on.
  client.call("2", "list_runs");
  EXPECT_TRUE(client.until_reply("2").back().json().contains("result"));
}

TEST_F(WebSocketTest, LiveOnlyMessagesOfSubscribedRunsWithoutSeq) {
  const std::string run = new_run();
  WsClient client(f.port, with_cookie());
  client.call("s", "_subscribe", {{"run_id", run}});
  client.until_reply("s");
  emitter.emit_status_changed(Json{{"run_id", "other"}, {"status", "idle"}}, "other");
  emitter.emit_status_changed(Json{{"run_id", run}, {"status", "running"}}, run);
  EXPECT_EQ(client.next().json(),
            (Json{{"event", "qrl:status-changed"}, {"payload", {{"run_id", run}, {"status", "running"}}}}));
}

// A browser that lags is caught up from the log, not disconnected: here it reads nothing while every
// event is written, and on a loaded machine with a sanitized build that takes longer than the default
// write deadline, which would end the test's connection before it could catch up.
class LaggingBrowserTest : public WebSocketTest {
 protected:
  void SetUp() override {
    f.ws.socket.write_timeout = widened(120s);
    f.ws.socket.pong_timeout = widened(240s);
    WebSocketTest::SetUp();
  }
};

TEST_F(LaggingBrowserTest, CatchesUpFromTheLog) {
  const std::string run = new_run();
  WsConnectOptions stalled = with_cookie();
  stalled.read = false;
  stalled.receive_buffer = 4096;
  WsClient client(f.port, stalled);
  client.call("s", "_subscribe", {{"run_id", run}});
  LogCapture logs;
  // More than the sockets' buffers, the write queue and channel A hold while the browser reads nothing.
  const int count = static_cast<int>(kStoredChannelCapacity) + 6000;
  const std::string text(1024, 'y');
  for (int i = 0; i < count; ++i) emit(run, text);
  client.resume_reading();
  std::vector<WsFrame> frames;
  for (;;) {
    frames.push_back(client.next(10s));
    if (frames.back().kind != WsFrame::Kind::Text) break;
    auto seqs = seqs_of({frames.back()}, run);
    if (!seqs.empty() && seqs[0] == static_cast<uint64_t>(count)) break;
  }
  EXPECT_EQ(seqs_of(frames, run), one_to(count));
  EXPECT_TRUE(logs.contains("[ws] A-channel lagged by"));
}

TEST_F(WebSocketTest, ClosesWith4401) {
  // The token is replaced.
  {
    WsClient client(f.port, with_cookie());
    replace_token(f.web, "Tk0123456789abcdefghijABCDEFGHIZ");
    auto closed = client.next();
    EXPECT_EQ(closed.kind, WsFrame::Kind::Closed);
    EXPECT_EQ(closed.close_code, 4401);
    EXPECT_EQ(closed.close_reason, "token_rotated");
    replace_token(f.web, std::string(kTestToken));
  }
  // The token version moved without the broadcast: the next heartbeat check sees it.
  {
    cookie = f.sign_in();
    WsClient client(f.port, with_cookie());
    ASSERT_TRUE(client.connected());
    f.web.token_version.fetch_add(1);
    auto closed = client.next();
    EXPECT_EQ(closed.close_code, 4401);
    EXPECT_EQ(closed.close_reason, "token_version_mismatch");
  }
  // The session leaves the table (the oldest gives way when it is full); a connection admitted by the
  // token has no session and stays.
  {
    cookie = f.sign_in();
    LogCapture logs;
    WsClient by_cookie(f.port, with_cookie());
    WsClient by_token(f.port, {"/ws?token=" + std::string(kTestToken), {}});
    ASSERT_TRUE(by_cookie.connected());
    for (size_t i = 0; i < kMaxWebSessions; ++i) f.sign_in();
    WsFrame closed;
    do closed = by_cookie.next(); while (closed.kind == WsFrame::Kind::Text);
    EXPECT_EQ(closed.close_code, 4401);
    EXPECT_EQ(closed.close_reason, "session_expired");
    EXPECT_EQ(by_token.next(300ms).kind, WsFrame::Kind::Timeout);
    EXPECT_TRUE(wait_until([&] { return logs.contains("[ws] connection closed"); }));
    auto lines = logs.lines();
    auto has = [](std::string_view text) { return [text](const std::string& l) { return l.find(text) != l.npos; }; };
    auto heartbeat = std::find_if(lines.begin(), lines.end(), has("[ws] heartbeat/shutdown triggered connection close"));
    ASSERT_NE(heartbeat, lines.end());
    EXPECT_NE(std::find_if(heartbeat, lines.end(), has("[ws] connection closed")), lines.end());
  }
  // Stopping the server (disabling it, or restarting it on another address) closes its connections.
  {
    WsClient client(f.port, {"/ws?token=" + std::string(kTestToken), {}});
    ASSERT_TRUE(client.connected());
    f.stop();
    auto closed = client.next();
    EXPECT_EQ(closed.close_code, 4401);
    EXPECT_EQ(closed.close_reason, "server_stopped");
  }
}

TEST_F(WebSocketTest, BrowserClosingItsSocketEndsTheConnectionQuietly) {
  LogCapture logs;
  {
    WsClient client(f.port, with_cookie());
    client.close();
  }
  EXPECT_TRUE(wait_until([&] { return logs.contains("[ws] connection closed"); }));
  EXPECT_TRUE(logs.contains("[ws] client sent close frame"));
  EXPECT_FALSE(logs.contains("heartbeat/shutdown"));
}

// A stopped server has ended everything its connections started: a task still parked on a channel
// would keep its connection, and the app state the connection holds, alive for good.
TEST_F(WebSocketTest, AStoppedServerLeavesNoConnectionTaskBehind) {
  const std::string run = new_run();
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 12; ++i) {
    clients.push_back(std::make_unique<WsClient>(f.port, with_cookie()));
    ASSERT_TRUE(clients.back()->connected());
    clients.back()->call("s", "_subscribe", {{"run_id", run}, {"last_seq", 0}});
    clients.back()->until_reply("s");
  }
  emit(run);
  // Half of them leave on their own just before the stop; the others are closed by it.
  for (size_t i = 0; i < clients.size(); i += 2) clients[i]->close();
  f.stop();
  EXPECT_EQ(f.channels->stored.receiver_count(), 0u);
  EXPECT_EQ(f.channels->live.receiver_count(), 0u);
}

// A browser that never answers the server's close frame still lets a stop end its connection and every
// task of it, within the stop's own bound.
TEST_F(WebSocketTest, AStoppedServerEndsAConnectionWhoseBrowserNeverAnswersTheClose) {
  WsConnectOptions silent = with_cookie();
  silent.read = false;
  WsClient client(f.port, silent);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(wait_until([&] { return f.channels->stored.receiver_count() > 0; }));
  ASSERT_EQ(f.channels->stored.receiver_count(), 1u);
  LogCapture logs;
  f.stop();
  EXPECT_EQ(f.channels->stored.receiver_count(), 0u);
  EXPECT_EQ(f.channels->live.receiver_count(), 0u);
  EXPECT_FALSE(logs.contains("serve task did not exit"));
}

// The write deadline is the server's, so it holds for the healthy browser too: long enough that a
// healthy reader on a loaded machine never meets it, and the pong's longer still, so that the stalled
// browser is caught by the write deadline.
class StalledBrowserTest : public WebSocketTest {
 protected:
  void SetUp() override {
    f.ws.socket.write_timeout = widened(2s);
    f.ws.socket.pong_timeout = widened(20s);
    WebSocketTest::SetUp();
  }
};

TEST_F(StalledBrowserTest, IsDisconnectedWhileAnotherKeepsReceivingEveryEvent) {
  const std::string run = new_run();
  WsConnectOptions frozen = with_cookie();
  frozen.read = false;
  frozen.receive_buffer = 4096;
  WsClient stalled(f.port, frozen);
  WsClient healthy(f.port, with_cookie());
  stalled.call("s", "_subscribe", {{"run_id", run}});
  healthy.call("s", "_subscribe", {{"run_id", run}});
  healthy.until_reply("s");

  LogCapture logs;
  const std::string text(16 * 1024, 'z');
  constexpr uint64_t kEvents = 600;  // far more than the two sockets' buffers hold
  std::vector<WsFrame> frames;
  std::thread reader([&] {
    for (;;) {
      frames.push_back(healthy.next(10s));
      if (frames.back().kind != WsFrame::Kind::Text) return;
      auto seqs = seqs_of({frames.back()}, run);
      if (!seqs.empty() && seqs[0] == kEvents) return;
    }
  });
  for (uint64_t i = 0; i < kEvents; ++i) emit(run, text);
  reader.join();
  EXPECT_EQ(seqs_of(frames, run), one_to(kEvents));
  // The stalled browser's write gives up once its buffers stayed full past the deadline; the bound only
  // keeps a broken time-out from hanging the test. It is generous because storing 10 MB of events takes
  // seconds in the sanitized build on a loaded machine.
  EXPECT_TRUE(wait_until([&] { return logs.contains("[ws] write timed out, closing connection"); }, 30s));
}

}  // namespace
}  // namespace qd::test
