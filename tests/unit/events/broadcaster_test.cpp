#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <mutex>
#include <variant>

#include "events_home.hpp"
#include "platform/shell.hpp"
#include "storage/bus_event.hpp"
#include "bus/broadcaster.hpp"

namespace qd {
namespace {

using test::read_text;

// One event as the page received it: its name, the payload's text and that text parsed.
struct ShownEvent {
  std::string first;
  Json second;
  std::string text;
};

// Stands in for the web view: records every pushed event.
class RecordingShell : public Shell {
 public:
  void emit_json(std::string_view event, std::string_view payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), Json::parse(payload_json), std::string(payload_json)});
  }
  Status create_tray(const std::vector<MenuItem>&) override { return Err{"no tray"}; }
  std::vector<ShownEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<ShownEvent> events_;
};

BroadcastMessage numbered(uint64_t n) {
  return BroadcastMessage{n, "bus-event", "r", std::make_shared<const std::string>(dump_compact(Json{{"n", n}}))};
}

// A message's payload as the value it writes.
Json payload_of(const BroadcastRecv& r) { return r.message->payload ? Json::parse(*r.message->payload) : Json(); }

BusEvent delta(const std::string& run, const std::string& text) {
  bus::MessageDelta d;
  d.run_id = run;
  d.text = text;
  return d;
}

class BroadcasterTest : public test::EventsHomeTest {};

TEST_F(BroadcasterTest, ReceiversThatFallBehindAreToldHowManyTheyMissed) {
  struct Case {
    const char* name;
    size_t capacity;
    uint64_t sent;
    uint64_t missed;
  };
  std::vector<Case> cases = {
      {"channel A within capacity", kStoredChannelCapacity, kStoredChannelCapacity, 0},
      {"channel A one over", kStoredChannelCapacity, kStoredChannelCapacity + 1, 1},
      {"channel B one over", kLiveChannelCapacity, kLiveChannelCapacity + 1, 1},
      {"channel B far behind", kLiveChannelCapacity, 5000, 5000 - kLiveChannelCapacity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BroadcastSender sender(c.capacity);
    auto slow = sender.subscribe();
    for (uint64_t n = 1; n <= c.sent; ++n) ASSERT_TRUE(sender.send(numbered(n)));
    auto first = slow.try_recv();
    uint64_t expect_next = 1;
    if (c.missed > 0) {
      ASSERT_EQ(first.kind, BroadcastRecv::Kind::Lagged);
      EXPECT_EQ(first.missed, c.missed);
      first = slow.try_recv();
      expect_next = c.missed + 1;
    }
    // Then the oldest message still held, and the rest in order.
    for (uint64_t n = expect_next;; ++n) {
      ASSERT_EQ(first.kind, BroadcastRecv::Kind::Message);
      ASSERT_EQ(first.message->seq, n);
      first = slow.try_recv();
      if (n == c.sent) break;
    }
    EXPECT_EQ(first.kind, BroadcastRecv::Kind::Empty);
  }
}

// The channel keeps a message only while some receiver still has to take it; a receiver that leaves
// gives back what it never read.
TEST_F(BroadcasterTest, MessagesAreDroppedOnceNoReceiverNeedsThem) {
  BroadcastSender sender(kStoredChannelCapacity);
  auto fast = sender.subscribe();
  auto slow = std::make_unique<BroadcastReceiver>(sender.subscribe());
  for (uint64_t n = 1; n <= 100; ++n) ASSERT_TRUE(sender.send(numbered(n)));
  EXPECT_EQ(sender.held(), 100u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(fast.try_recv().kind, BroadcastRecv::Kind::Message);
  EXPECT_EQ(sender.held(), 100u);  // the slow one still needs them all
  for (int i = 0; i < 60; ++i) ASSERT_EQ(slow->try_recv().kind, BroadcastRecv::Kind::Message);
  EXPECT_EQ(sender.held(), 40u);
  slow.reset();
  EXPECT_EQ(sender.held(), 0u);

  // A receiver that keeps up holds at most what it has not taken yet.
  for (uint64_t n = 101; n <= 10000; ++n) {
    ASSERT_TRUE(sender.send(numbered(n)));
    auto got = fast.try_recv();
    ASSERT_EQ(got.kind, BroadcastRecv::Kind::Message);
    ASSERT_EQ(got.message->seq, n);
    ASSERT_EQ(sender.held(), 0u);
  }
  // A lagging receiver still learns what it missed, and nothing it left behind stays.
  auto late = sender.subscribe();
  for (uint64_t n = 1; n <= kStoredChannelCapacity + 5; ++n) ASSERT_TRUE(sender.send(numbered(n)));
  EXPECT_EQ(sender.held(), kStoredChannelCapacity);
  auto lag = late.try_recv();
  ASSERT_EQ(lag.kind, BroadcastRecv::Kind::Lagged);
  EXPECT_EQ(lag.missed, 5u);
  while (fast.try_recv().kind != BroadcastRecv::Kind::Empty) {
  }
  { auto gone = std::move(late); }
  EXPECT_EQ(sender.held(), 0u);
}

TEST_F(BroadcasterTest, ChannelSubscriptionSendAndClose) {
  auto channels = new_broadcast_channels();
  EXPECT_EQ(channels.stored.capacity(), 8192u);
  EXPECT_EQ(channels.live.capacity(), 1024u);
  EXPECT_FALSE(channels.stored.send(numbered(1)));  // nobody listens: dropped

  auto early = channels.stored.subscribe();
  ASSERT_TRUE(channels.stored.send(numbered(2)));
  auto late = channels.stored.subscribe();
  ASSERT_TRUE(channels.stored.send(numbered(3)));
  EXPECT_EQ(channels.stored.receiver_count(), 2u);

  EXPECT_EQ(early.try_recv().message->seq, 2u);
  EXPECT_EQ(early.try_recv().message->seq, 3u);
  EXPECT_EQ(late.try_recv().message->seq, 3u);  // a late subscriber never sees older messages
  EXPECT_EQ(late.try_recv().kind, BroadcastRecv::Kind::Empty);

  // Closed only once every sender is gone, and only after what is still held was read.
  auto copy = channels.stored;
  ASSERT_TRUE(copy.send(numbered(4)));
  channels.stored = BroadcastSender(1);
  EXPECT_EQ(late.try_recv().message->seq, 4u);
  EXPECT_EQ(late.try_recv().kind, BroadcastRecv::Kind::Empty);
  { auto gone = std::move(copy); }
  EXPECT_EQ(late.try_recv().kind, BroadcastRecv::Kind::Closed);
}

TEST_F(BroadcasterTest, AsyncReceiveWakesOnSendAndCanBeCancelled) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt(2, 1);
  BroadcastSender sender(4);
  auto rx = std::make_shared<BroadcastReceiver>(sender.subscribe());
  // What is posted to the strand after a receive has started runs once the receive has parked: its
  // first step finds nothing and parks without leaving the strand.
  auto strand = asio::make_strand(rt.executor());

  auto waiting = asio::co_spawn(strand, rx->recv(), asio::use_future);
  auto sent = asio::post(strand, asio::use_future([&sender] { return sender.send(numbered(7)); }));
  ASSERT_TRUE(sent.get());
  auto got = waiting.get();
  ASSERT_EQ(got.kind, BroadcastRecv::Kind::Message);
  EXPECT_EQ(got.message->seq, 7u);

  // A wait that loses a race is withdrawn; the receiver still gets the next message.
  auto raced = asio::co_spawn(
      rt.executor(), [rx]() -> Task<size_t> { co_return (co_await (rx->recv() || sleep_for(std::chrono::milliseconds(30)))).index(); },
      asio::use_future);
  EXPECT_EQ(raced.get(), 1u);
  ASSERT_TRUE(sender.send(numbered(8)));
  auto after = asio::co_spawn(rt.executor(), rx->recv(), asio::use_future).get();
  EXPECT_EQ(after.message->seq, 8u);

  // Dropping the last sender wakes a waiting receiver with Closed.
  auto closing = asio::co_spawn(strand, rx->recv(), asio::use_future);
  asio::post(strand, asio::use_future([&sender] { auto gone = std::move(sender); })).get();
  EXPECT_EQ(closing.get().kind, BroadcastRecv::Kind::Closed);
  rt.shutdown();
}

// The seqs of the next three receives (0 for anything but a message).
Task<std::vector<uint64_t>> take_three(std::shared_ptr<BroadcastReceiver> rx) {
  std::vector<uint64_t> seqs;
  for (int n = 0; n < 3; ++n) {
    auto got = co_await rx->recv();
    seqs.push_back(got.kind == BroadcastRecv::Kind::Message ? got.message->seq.value_or(0) : 0);
  }
  co_return seqs;
}

TEST_F(BroadcasterTest, ManyParkedReceiversEachGetEveryMessageOnceAndInOrder) {
  // More receivers than one waking task resumes, each on a strand of its own, as browser connections are.
  constexpr size_t kReceivers = 300;
  Runtime rt(4, 1);
  BroadcastSender sender(16);
  std::vector<std::future<std::vector<uint64_t>>> taken;
  std::vector<asio::strand<asio::io_context::executor_type>> strands;
  for (size_t i = 0; i < kReceivers; ++i) {
    auto rx = std::make_shared<BroadcastReceiver>(sender.subscribe());
    strands.push_back(asio::make_strand(rt.io()));
    taken.push_back(asio::co_spawn(strands.back(), take_three(rx), asio::use_future));
  }
  // What is posted to a strand after its receive started runs once the receive has parked.
  for (auto& strand : strands) asio::post(strand, asio::use_future([] {})).get();
  for (uint64_t seq : {7, 8, 9}) ASSERT_TRUE(sender.send(numbered(seq)));
  for (auto& seqs : taken) EXPECT_EQ(seqs.get(), (std::vector<uint64_t>{7, 8, 9}));
  rt.shutdown();
}

TEST_F(BroadcasterTest, StoredEventsReachTheWebViewAndChannelAWithTheirSeq) {
  const auto run = uuid_v4();
  RecordingShell shell;
  BroadcastEmitter emitter(shell, std::make_shared<EventWriter>(), new_broadcast_channels());
  auto a = emitter.channels().stored.subscribe();
  auto b = emitter.channels().live.subscribe();

  test::LogCapture logs;
  auto first = emitter.persist_and_emit(run, delta(run, "one"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, 1u);
  auto second = emitter.emit_bus_event(run, delta(run, "two"));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 2u);

  auto stored = test::parsed_lines(log_of(run));
  auto shown = shell.events();
  ASSERT_EQ(stored.size(), 2u);
  ASSERT_EQ(shown.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    Json expected = stored[i]["event"];
    expected["_seq"] = i + 1;
    EXPECT_EQ(shown[i].first, "bus-event");
    EXPECT_EQ(shown[i].second, expected);
    auto msg = a.try_recv();
    ASSERT_EQ(msg.kind, BroadcastRecv::Kind::Message);
    EXPECT_EQ(msg.message->seq, i + 1);
    EXPECT_EQ(msg.message->event, "bus-event");
    EXPECT_EQ(msg.message->run_id, run);
    EXPECT_EQ(payload_of(msg), expected);
  }
  EXPECT_EQ(b.try_recv().kind, BroadcastRecv::Kind::Empty);
  EXPECT_TRUE(logs.contains("[emitter] persist_and_emit: run_id=" + run + ", seq=2, type=message_delta"));
}

TEST_F(BroadcasterTest, AFailedStoreIsReportedAndReachesOnlyTheWebView) {
  const auto run = uuid_v4();
  test::write_text(runs_dir() / run, "a file where the run folder should be");
  RecordingShell shell;
  BroadcastEmitter emitter(shell, std::make_shared<EventWriter>(), new_broadcast_channels());
  auto a = emitter.channels().stored.subscribe();
  auto b = emitter.channels().live.subscribe();

  test::LogCapture logs;
  auto result = emitter.emit_bus_event(run, delta(run, "lost?"));
  ASSERT_FALSE(result);
  const std::string error =
      "create event log directory " + (runs_dir() / run).string() + " failed: Not a directory (os error 20)";
  EXPECT_EQ(result.error(), error);
  EXPECT_TRUE(logs.contains("[emitter] persist failed for run_id=" + run + ": " + error));
  auto shown = shell.events();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "bus-event");
  // The fallback shows the event as the catalogue declares it: "type" first, then the fields in order.
  EXPECT_EQ(shown[0].text, bus_event_to_json(delta(run, "lost?")));
  EXPECT_TRUE(shown[0].text.starts_with(R"({"type":"message_delta","run_id":)")) << shown[0].text;
  EXPECT_EQ(a.try_recv().kind, BroadcastRecv::Kind::Empty);
  EXPECT_EQ(b.try_recv().kind, BroadcastRecv::Kind::Empty);

  // persist_and_emit delivers nothing at all when storing fails.
  auto direct = emitter.persist_and_emit(run, delta(run, "x"));
  ASSERT_FALSE(direct);
  EXPECT_EQ(shell.events().size(), 1u);
}

TEST_F(BroadcasterTest, LiveOnlyEventsGoToTheWebViewAndChannelB) {
  const auto run = uuid_v4();
  RecordingShell shell;
  BroadcastEmitter emitter(shell, std::make_shared<EventWriter>(), new_broadcast_channels());
  auto a = emitter.channels().stored.subscribe();
  auto b = emitter.channels().live.subscribe();

  bus::Raw raw;
  raw.run_id = run;
  raw.source = "mcp_message";
  raw.data = Json{{"k", 1}};
  emitter.emit_realtime(raw, run);
  const Json status{{"run_id", run}, {"status", "idle"}};
  emitter.emit_status_changed(status, run);

  auto shown = shell.events();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].first, "bus-event");
  EXPECT_EQ(shown[0].text, bus_event_to_json(raw));
  EXPECT_TRUE(shown[0].text.starts_with(R"({"type":"raw",)")) << shown[0].text;
  EXPECT_EQ(shown[1].first, "qrl:status-changed");
  EXPECT_EQ(shown[1].second, status);

  auto live_event = b.try_recv();
  ASSERT_EQ(live_event.kind, BroadcastRecv::Kind::Message);
  EXPECT_EQ(live_event.message->seq, std::nullopt);
  EXPECT_EQ(live_event.message->event, "bus-event");
  EXPECT_EQ(payload_of(live_event), bus_event_to_value(raw));
  auto status_event = b.try_recv();
  EXPECT_EQ(status_event.message->event, "qrl:status-changed");
  EXPECT_EQ(status_event.message->run_id, run);
  EXPECT_EQ(payload_of(status_event), status);
  EXPECT_EQ(a.try_recv().kind, BroadcastRecv::Kind::Empty);
  EXPECT_FALSE(std::filesystem::exists(log_of(run)));
}

}  // namespace
}  // namespace qd
