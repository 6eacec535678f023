// The write queue of one WebSocket over a real socket and a real client: frames queued together leave
// in one gathered write, whole and in order, beside the WebSocket's own control frames; a browser that
// stops reading holds the queue back without losing or splitting anything; a close queued while a
// gathered write is stuck follows it instead of cutting into it; a peer that falls silent is pinged
// through the queue, then let go.
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "util/runtime.hpp"
#include "wait_until.hpp"
#include "web_server/ws_accept.hpp"
#include "web_server/ws_connection.hpp"
#include "ws_client.hpp"

namespace qd::test {
namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

Task<std::shared_ptr<WsSocket>> accept_one(tcp::acceptor& acceptor, Executor strand, WsSocketLimits limits) {
  auto [ec, socket] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return nullptr;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> request;
  auto [read_ec, n] = co_await beast::http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
  if (read_ec) co_return nullptr;
  co_return co_await accept_websocket(std::move(stream), std::move(request), limits);
}

// A text frame in three pieces, the body shared the way a broadcast event's payload is.
std::shared_ptr<const WsText> text_of(size_t head, size_t body, size_t tail, char fill) {
  return std::make_shared<const WsText>(WsText{std::string(head, fill), std::make_shared<const std::string>(body, static_cast<char>(fill + 1)),
                                               std::string(tail, static_cast<char>(fill + 2))});
}

// One accepted WebSocket with its outbox and writer on a strand, and a client at the other end.
class WsOutboxTest : public ::testing::Test {
 protected:
  struct Owner {
    explicit Owner(const Executor& ex) : outbox(ex) {}
    WsOutbox outbox;
  };

  void connect(WsConnectOptions options = {}, WsSocketLimits limits = {}) {
    tcp::acceptor acceptor(runtime.io(), {asio::ip::make_address("127.0.0.1"), 0});
    auto accepted = asio::co_spawn(strand, accept_one(acceptor, strand, limits), asio::use_future);
    client = std::make_unique<WsClient>(acceptor.local_endpoint().port(), options);
    ASSERT_TRUE(client->connected());
    socket = accepted.get();
    ASSERT_TRUE(socket);
    owner = std::make_shared<Owner>(strand);
    writer = asio::co_spawn(strand, owner->outbox.run_writer(socket, std::weak_ptr<void>(owner)), asio::use_future);
  }

  // A browser that reads nothing until told to, with a small receive buffer.
  static WsConnectOptions frozen_browser() {
    WsConnectOptions frozen;
    frozen.read = false;
    frozen.receive_buffer = 4096;
    return frozen;
  }

  // Runs `f` on the connection's strand and returns what it returns.
  template <class F>
  auto on_strand(F f) {
    return asio::post(strand, asio::use_future(std::move(f))).get();
  }

  void TearDown() override {
    if (owner) on_strand([&] { owner->outbox.finish(); });
    if (socket) on_strand([&] { socket->shutdown(); });
    if (writer.valid()) writer.wait();
    client.reset();
  }

  // Queues `texts` in one go on the strand, as a forwarder's wake-up does.
  void push_together(const std::vector<std::shared_ptr<const WsText>>& texts) {
    on_strand([&] {
      WsOutbox::Gather gather(owner->outbox);
      for (const auto& t : texts) EXPECT_TRUE(owner->outbox.push(t));
    });
  }

  // The next `n` frames the client receives, as texts (a frame that is not text ends the list).
  std::vector<WsFrame> receive(size_t n) {
    std::vector<WsFrame> out;
    while (out.size() < n) {
      out.push_back(client->next(30s));
      if (out.back().kind != WsFrame::Kind::Text) break;
    }
    return out;
  }

  Runtime runtime{2, 1};
  Executor strand = asio::make_strand(runtime.io());
  std::unique_ptr<WsClient> client;
  std::shared_ptr<WsSocket> socket;
  std::shared_ptr<Owner> owner;
  std::future<void> writer;
};

TEST_F(WsOutboxTest, FramesQueuedTogetherArriveWholeAndInOrderBesideAPing) {
  connect();
  // Every length form of the frame header (7-bit, 16-bit, 64-bit) at its edges, frames and pieces on
  // both sides of the size copied into the packed text, and empty pieces.
  struct Shape {
    size_t head, body, tail;
  };
  const std::vector<Shape> shapes = {{1, 0, 0},       {10, 100, 15},     {0, 126, 0},         {40, 65000, 495},
                                     {0, 65535, 0},   {0, 65536, 0},     {3, 16 * 1024, 4},   {16 * 1024 - 1, 0, 0},
                                     {100, 200000, 1}, {20000, 1, 20000}, {0, 0, 0},           {5, 5, 5}};
  std::vector<std::shared_ptr<const WsText>> first, second;
  for (size_t i = 0; i < shapes.size(); ++i)
    first.push_back(text_of(shapes[i].head, shapes[i].body, shapes[i].tail, static_cast<char>('a' + i)));
  for (size_t i = 0; i < 200; ++i) second.push_back(text_of(20, 30 + i, 2, static_cast<char>('A' + i % 20)));
  on_strand([&] {
    WsOutbox::Gather gather(owner->outbox);
    for (const auto& t : first) owner->outbox.push(t);
    owner->outbox.push_ping();
    for (const auto& t : second) owner->outbox.push(t);
  });
  auto frames = receive(first.size() + second.size());
  ASSERT_EQ(frames.size(), first.size() + second.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& expected = i < first.size() ? first[i] : second[i - first.size()];
    ASSERT_EQ(frames[i].kind, WsFrame::Kind::Text) << "frame " << i << ": " << frames[i].text;
    ASSERT_EQ(frames[i].text, expected->joined()) << "frame " << i;
  }
  EXPECT_EQ(client->pings(), 1);
}

TEST_F(WsOutboxTest, ABrowserThatStopsReadingLosesNothingAndFreesTheRoomOnceItReads) {
  connect(frozen_browser());
  // Far more than the two sockets' buffers hold, in wake-ups of mixed sizes.
  std::vector<std::shared_ptr<const WsText>> sent;
  for (size_t wake = 0; wake < 60; ++wake) {
    std::vector<std::shared_ptr<const WsText>> texts;
    for (size_t i = 0; i < 1 + wake % 7; ++i)
      texts.push_back(text_of(30, wake % 3 == 0 ? 70000 + i : 900 * i, 12, static_cast<char>('a' + (wake + i) % 20)));
    push_together(texts);
    sent.insert(sent.end(), texts.begin(), texts.end());
  }
  client->resume_reading();
  auto frames = receive(sent.size());
  ASSERT_EQ(frames.size(), sent.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(frames[i].kind, WsFrame::Kind::Text) << "frame " << i;
    ASSERT_EQ(frames[i].text, sent[i]->joined()) << "frame " << i;
  }
  // Everything written: the queue counts no byte still held, and a producer waiting for room goes on.
  EXPECT_TRUE(on_strand([&] { return owner->outbox.has_room(); }));
  EXPECT_TRUE(asio::co_spawn(strand, owner->outbox.wait_for_room(), asio::use_future).get());
}

TEST_F(WsOutboxTest, ACloseQueuedDuringAStuckGatheredWriteFollowsItsLastFrame) {
  connect(frozen_browser());
  // Enough that the gathered writes stall in the sockets' buffers with frames still queued behind them.
  std::vector<std::shared_ptr<const WsText>> sent;
  for (size_t i = 0; i < 1500; ++i)
    sent.push_back(text_of(10, (i % 2 ? 3000 : 17000) + i, 10, static_cast<char>('a' + i % 20)));
  push_together(sent);
  on_strand([&] { owner->outbox.push_close(4401, "token_rotated"); });
  // Frames queued after the close never go out.
  EXPECT_TRUE(on_strand([&] { return owner->outbox.push(text_of(1, 1, 1, 'z')); }));
  client->resume_reading();
  auto frames = receive(sent.size() + 1);
  ASSERT_FALSE(frames.empty());
  const WsFrame& last = frames.back();
  ASSERT_EQ(last.kind, WsFrame::Kind::Closed) << last.text;
  EXPECT_EQ(last.close_code, 4401);
  EXPECT_EQ(last.close_reason, "token_rotated");
  // What came before the close is a whole prefix of the queued frames, from the first on.
  ASSERT_LT(frames.size() - 1, sent.size()) << "frames queued behind the stuck write were dropped by the close";
  ASSERT_GE(frames.size(), 2u) << "the write in flight when the close was queued finishes first";
  for (size_t i = 0; i + 1 < frames.size(); ++i) ASSERT_EQ(frames[i].text, sent[i]->joined()) << "frame " << i;
  writer.wait();
}

TEST_F(WsOutboxTest, APeerThatNeverAnswersIsPingedThroughTheQueueThenLetGo) {
  WsConnectOptions frozen;
  frozen.read = false;
  WsSocketLimits limits;
  limits.pong_timeout = widened(std::chrono::milliseconds(400));
  connect(frozen, limits);
  // The read in progress, as the session loop keeps one, ends when the connection is let go.
  auto read = asio::co_spawn(strand, socket->read(), asio::use_future);
  EXPECT_EQ(read.get().kind, WsIncoming::Kind::Ended);
  client->resume_reading();
  EXPECT_EQ(client->next(30s).kind, WsFrame::Kind::Ended);
  EXPECT_EQ(client->pings(), 1);
}

}  // namespace
}  // namespace qd::test
