// The writer keeps each live run's log open: the bytes it appends are the ones it wrote when it
// opened the file for every line, a log removed or replaced behind it is found again, runs in use are
// never forgotten, and idle ones are forgotten least recently used first.
#include <fstream>
#include <random>
#include <thread>

#include "events_home.hpp"
#include "platform/shell.hpp"
#include "bus/broadcaster.hpp"

namespace qd {
namespace {

using test::read_text;

class OpenLogsTest : public test::EventsHomeTest {};

// The line as the writer always stored it: the sorted value of the whole line.
std::string old_line(uint64_t seq, const Json& value, std::string_view ts) {
  return dump_compact(Json{{"_bus", true}, {"event", value}, {"seq", seq}, {"ts", std::string(ts)}}) + "\n";
}

std::vector<BusEvent> sample_events(const std::string& run) {
  return {
      bus::MessageDelta{.run_id = run, .text = "h\u00e9llo \"quoted\"\n\t\x01 \xff", .parent_tool_use_id = "p"},
      bus::ToolStart{.run_id = run, .tool_use_id = "t", .tool_name = "Read", .input = Json{{"z", 1}, {"a", {1.5, nullptr}}}},
      bus::RunState{.run_id = run, .state = "failed", .exit_code = -3, .error = std::nullopt},
      bus::UsageUpdate{.run_id = run,
                       .input_tokens = 1,
                       .output_tokens = 2,
                       .total_cost_usd = std::numeric_limits<double>::quiet_NaN(),
                       .turn_index = 3,
                       .model_usage = std::map<std::string, bus::ModelUsageEntry>{{"b", {.cost_usd = 0.1}}, {"a", {}}}},
      bus::SessionInit{.run_id = run,
                       .session_id = "s",
                       .tools = {"Read"},
                       .cwd = "/w",
                       .mcp_servers = {{.name = "m", .status = "ok", .server_type = "stdio"}},
                       .permissionMode = "default"},
      bus::UserMessage{.run_id = run, .text = "u", .attachments = {{.name = "f", .mime_type = "text/plain", .size = 3}}},
      bus::RepeatLoopComplete{.run_id = run, .reason = bus::RepeatLoopStopReason::FailStopped, .iteration = 2},
      bus::Raw{.run_id = run, .source = "s", .data = Json::parse(R"({"_seq":1,"A":2,"ts":3})")},
  };
}

TEST_F(OpenLogsTest, EveryFormOfAnEventIsStoredAsTheSameBytes) {
  const auto ts = "2025-03-01T09:15:27.123Z";
  EventWriter writer;
  const auto by_event = uuid_v4(), by_value = uuid_v4(), by_text = uuid_v4();
  std::string expected_event, expected_value, expected_text;
  uint64_t seq = 0;
  for (const auto& ev : sample_events("r")) {
    ++seq;
    const Json value = bus_event_to_value(ev);
    ASSERT_EQ(writer.write_bus_event_with_ts(by_event, ev, ts).value(), seq);
    ASSERT_EQ(writer.write_bus_value_with_ts(by_value, value, ts).value(), seq);
    ASSERT_EQ(writer.write_bus_text_with_ts(by_text, bus_event_value_text(ev), ts).value(), seq);
    expected_event += old_line(seq, value, ts);
  }
  EXPECT_EQ(read_text(log_of(by_event)), expected_event);
  EXPECT_EQ(read_text(log_of(by_value)), expected_event);
  EXPECT_EQ(read_text(log_of(by_text)), expected_event);

  auto legacy = writer.append_event(by_event, RunEventType::Assistant, Json::parse(R"({"text":"\u00e9","n":[1,-2,0.5]})"));
  ASSERT_TRUE(legacy);
  EXPECT_EQ(read_text(log_of(by_event)), expected_event + dump_compact(run_event_to_json(*legacy)) + "\n");
}

class LogRecordingShell : public Shell {
 public:
  void emit_json(std::string_view event, std::string_view payload) override {
    shown.emplace_back(std::string(event), std::string(payload));
  }
  Status create_tray(const std::vector<MenuItem>&) override { return {}; }
  std::vector<std::pair<std::string, std::string>> shown;
};

TEST_F(OpenLogsTest, TheEmitterShowsAndSendsTheTextItStored) {
  const auto run = uuid_v4();
  LogRecordingShell shell;
  BroadcastEmitter emitter(shell, std::make_shared<EventWriter>(), new_broadcast_channels());
  auto stored = emitter.channels().stored.subscribe();
  auto live = emitter.channels().live.subscribe();
  uint64_t seq = 0;
  for (const auto& ev : sample_events(run)) {
    ASSERT_EQ(emitter.persist_and_emit(run, ev).value(), ++seq);
    Json with_seq = bus_event_to_value(ev);
    with_seq["_seq"] = seq;
    EXPECT_EQ(shell.shown.back().second, dump_compact(with_seq));
    auto msg = stored.try_recv();
    ASSERT_EQ(msg.kind, BroadcastRecv::Kind::Message);
    ASSERT_TRUE(msg.message->payload);
    EXPECT_EQ(*msg.message->payload, dump_compact(with_seq));

    emitter.emit_realtime(ev, run);
    auto realtime = live.try_recv();
    ASSERT_EQ(realtime.kind, BroadcastRecv::Kind::Message);
    ASSERT_TRUE(realtime.message->payload);
    EXPECT_EQ(*realtime.message->payload, dump_compact(bus_event_to_value(ev)));
  }
  emitter.emit_status_changed(Json{{"run_id", run}, {"status", "idle"}}, run);
  auto status = live.try_recv();
  ASSERT_EQ(status.kind, BroadcastRecv::Kind::Message);
  EXPECT_EQ(*status.message->payload, R"({"run_id":")" + run + R"(","status":"idle"})");
}

TEST_F(OpenLogsTest, ALogRemovedOrReplacedBehindTheWriterIsFoundAgain) {
  EventWriter writer;
  const auto run = uuid_v4();
  auto delta = [&](const char* text) { return test::delta_event(run, text); };
  ASSERT_EQ(writer.write_bus_value_with_ts(run, delta("a"), "t").value(), 1u);

  // The whole run folder removed: the next line makes it again and goes on numbering.
  std::filesystem::remove_all(runs_dir() / run);
  test::let_the_recheck_interval_pass();
  ASSERT_EQ(writer.write_bus_value_with_ts(run, delta("b"), "t").value(), 2u);
  EXPECT_EQ(read_text(log_of(run)), old_line(2, delta("b"), "t"));

  // The log replaced by another file: lines go to the file now at the path.
  const auto other = runs_dir() / run / "other.jsonl";
  test::write_text(other, "replacement\n");
  std::filesystem::rename(other, log_of(run));
  test::let_the_recheck_interval_pass();
  ASSERT_EQ(writer.write_bus_value_with_ts(run, delta("c"), "t").value(), 3u);
  EXPECT_EQ(read_text(log_of(run)), "replacement\n" + old_line(3, delta("c"), "t"));

  // Appended to by someone else meanwhile: both lines stay whole, in order.
  std::ofstream(log_of(run), std::ios::app) << "outside\n";
  ASSERT_EQ(writer.write_bus_value_with_ts(run, delta("d"), "t").value(), 4u);
  EXPECT_EQ(read_text(log_of(run)), "replacement\n" + old_line(3, delta("c"), "t") + "outside\n" + old_line(4, delta("d"), "t"));
}

TEST_F(OpenLogsTest, RunsInUseAreKeptAndIdleOnesForgottenLeastRecentlyUsedFirst) {
  EventWriter writer;
  std::vector<std::string> runs;
  for (int i = 0; i < 60; ++i) runs.push_back(uuid_v4());
  // Held runs (live sessions) are never forgotten, however many there are.
  {
    std::vector<std::shared_ptr<const void>> holds;
    for (int i = 0; i < 55; ++i) holds.push_back(writer.hold(runs[static_cast<size_t>(i)]));
    for (const auto& run : runs) ASSERT_TRUE(writer.write_bus_value_with_ts(run, test::delta_event(run, "a"), "t"));
    EXPECT_GE(writer.cached_runs(), 55u);
    EXPECT_EQ(writer.hold(".."), nullptr);
  }
  // Released, they are forgotten down to 50 as new runs come, the least recently used first.
  for (int i = 0; i < 60; ++i) {
    const auto& run = runs[static_cast<size_t>(i)];
    ASSERT_TRUE(writer.write_bus_value_with_ts(run, test::delta_event(run, "b"), "t"));
  }
  ASSERT_TRUE(writer.write_bus_value_with_ts(uuid_v4(), test::delta_event("x", "new"), "t"));
  EXPECT_EQ(writer.cached_runs(), 50u);
  // A number written into the file behind the writer's back shows which runs it still remembers: a
  // remembered run goes on with its own count, a forgotten one reads the file again.
  for (const auto& run : {runs.front(), runs.back()}) std::ofstream(log_of(run), std::ios::app) << old_line(100, test::delta_event(run, "x"), "t");
  EXPECT_EQ(writer.write_bus_value_with_ts(runs.back(), test::delta_event(runs.back(), "c"), "t").value(), 3u);
  EXPECT_EQ(writer.write_bus_value_with_ts(runs.front(), test::delta_event(runs.front(), "c"), "t").value(), 101u);
}

TEST_F(OpenLogsTest, ManyRunsAppendedFromManyThreadsKeepWholeGapFreeLogs) {
  auto writer = std::make_shared<EventWriter>();
  std::vector<std::string> runs;
  for (int i = 0; i < 80; ++i) runs.push_back(uuid_v4());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 400; ++i) {
        const auto& run = runs[rng() % runs.size()];
        if (i % 7 == 0) {
          ASSERT_TRUE(writer->append_event(run, RunEventType::Stdout, Json{{"text", std::string(i, 'x')}}));
        } else {
          ASSERT_TRUE(writer->write_bus_value_with_ts(run, test::delta_event(run, std::string(i % 300, 'y')), "t"));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  size_t total = 0;
  for (const auto& run : runs) {
    if (!std::filesystem::exists(log_of(run))) continue;
    auto lines = test::parsed_lines(log_of(run));
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i]["seq"], i + 1) << run;
    total += lines.size();
  }
  EXPECT_EQ(total, 8u * 400u);
  EXPECT_LE(writer->cached_runs(), 50u);
}

}  // namespace
}  // namespace qd
