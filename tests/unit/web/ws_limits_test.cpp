// What one browser's messages and unread answers may cost the server: a message is parsed only when its
// value tree stays within a small multiple of its size, and a browser that does not take its answers
// stops being read and is closed like any stalled browser, instead of having its answers pile up.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "wait_until.hpp"
#include "web_fixture.hpp"
#include "web_server/ws_connection.hpp"
#include "ws_client.hpp"

namespace qd::test {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

TEST(WebSocketMessages, AMessageThatWouldParseFarLargerThanItIsIsRefusedUnread) {
  WebServerFixture f;
  ASSERT_TRUE(f.start());
  WsClient client(f.port, WsConnectOptions{"/ws", {{"Cookie", f.sign_in()}}});
  ASSERT_TRUE(client.connected());

  // 2 MiB of empty objects: over 60 MiB once parsed.
  std::string tiny = R"({"id":"tiny","method":"list_runs","params":{"v":[{})";
  while (tiny.size() < (2u << 20)) tiny += ",{}";
  tiny += "]}}";
  client.send(tiny);
  const std::string error = client.until_reply("tiny").back().json().value("error", "");
  EXPECT_THAT(error, StartsWith("Message too complex: its 2097"));

  // As many bytes in one text are read as usual, and the connection serves on.
  client.call("long", "list_runs", {{"pad", std::string(2u << 20, 'A')}});
  EXPECT_TRUE(client.until_reply("long").back().json().contains("result"));
}

std::atomic<int> answered{0};

Task<Result<Json>> large_answer(const WsParams&, WebAppState&) {
  ++answered;
  co_return Json(std::string(1 << 20, 'r'));
}

constexpr WsMethod kLargeAnswers[] = {{"large_answer", large_answer}};

TEST(WebSocketMessages, ABrowserThatNeverReadsItsAnswersStopsBeingRead) {
  WebServerFixture f;
  f.methods = kLargeAnswers;
  f.ws.socket.write_timeout = 500ms;
  ASSERT_TRUE(f.start());
  WsConnectOptions frozen{"/ws", {{"Cookie", f.sign_in()}}};
  frozen.read = false;
  frozen.receive_buffer = 4096;
  WsClient client(f.port, frozen);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(wait_until([&] { return f.channels->stored.receiver_count() == 1; }, 5s));

  answered = 0;
  constexpr int kCalls = 100;
  for (int i = 0; i < kCalls; ++i) client.call(std::to_string(i), "large_answer");
  // The stalled write ends the connection; until then only the answers that fit on their way were made.
  ASSERT_TRUE(wait_until([&] { return f.channels->stored.receiver_count() == 0; }, 10s));
  EXPECT_LT(answered.load(), 30) << "answers of 1 MiB made for a browser that reads none";
}

// The answers a browser leaves queued are bounded: one more than the bound ends the connection, though a
// single answer larger than the bound always goes.
TEST(WsOutbox, AnswersLeftQueuedPastTheBoundEndTheConnection) {
  asio::io_context io;
  WsOutbox lone(io.get_executor());
  EXPECT_TRUE(lone.push_reply(std::string(WsOutbox::kMaxReplyBytes + 1, 'x')));
  EXPECT_FALSE(lone.finished());

  WsOutbox box(io.get_executor());
  size_t queued = 0;
  while (box.push_reply(std::string(1 << 20, 'x'))) ++queued;
  EXPECT_EQ(queued, WsOutbox::kMaxReplyBytes >> 20);
  EXPECT_TRUE(box.finished());
  EXPECT_FALSE(box.push(std::string("an event")));
}

}  // namespace
}  // namespace qd::test
