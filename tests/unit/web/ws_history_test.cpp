// A long run read the way a browser reads it: the history summary, every page back from the newest
// without a gap or a repeat, a truncated tool output fetched whole in chunks, a sub-agent's own
// history, and the same cursors again over a new connection.
#include <gtest/gtest.h>

#include "storage/dirs.hpp"
#include "storage/events.hpp"
#include "temp_home.hpp"
#include "util/base64.hpp"
#include "util/random.hpp"
#include "web_fixture.hpp"
#include "ws_client.hpp"

namespace qd::test {
namespace {

// Seeds a finished run straight onto disk, then checks what the history methods return for it over
// a real WebSocket. The test writes the run's metadata and a generated event log before any client
// connects. Requests go through `result`, which pairs each reply with its request by id, and the
// cursors, content id and sub-history id in one reply become the parameters of later requests. The
// server in `f` outlives the clients, which are locals of the test.
class WsHistoryTest : public TempHomeTest {
 protected:
  // A fatal failure here makes gtest skip the test body, so the helpers can rely on a started
  // server.
  void SetUp() override { ASSERT_TRUE(f.start()); }

  // Signs in afresh each time, so a second client shares neither the socket nor the sign-in of the
  // first.
  std::unique_ptr<WsClient> connect() {
    auto c = std::make_unique<WsClient>(f.port, WsConnectOptions{"/ws", {{"Cookie", f.sign_in()}}});
    EXPECT_TRUE(c->connected());
    return c;
  }
  // An error reply is recorded as a failure but doesn't stop the test; the caller then gets a null
  // value.
  Json result(WsClient& c, const std::string& method, const Json& params) {
    const std::string id = std::to_string(++next_id);
    c.call(id, method, params);
    Json reply = c.until_reply(id).back().json();
    EXPECT_TRUE(reply.contains("result")) << method << ": " << reply.dump().substr(0, 300);
    return reply.value("result", Json());
  }

  WebServerFixture f;
  // Counts on across connections, so no request id is used twice in a test.
  int next_id = 0;
};

// One log record per line, all with the same timestamp, so only `seq` tells their order.
std::string line(uint64_t seq, const Json& event) {
  return dump_compact(Json{{"_bus", true}, {"event", event}, {"seq", seq}, {"ts", "2025-01-01T00:00:00.000Z"}}) + "\n";
}

TEST_F(WsHistoryTest, ALongRunOpensAtItsNewestPageAndPagesBackWithoutGaps) {
  const std::string run = uuid_v4();
  write_text(runs_dir() / run / "meta.json",
             dump_pretty(Json{{"id", run}, {"prompt", "p"}, {"cwd", "/tmp"}, {"agent", "claude"},
                              {"status", "completed"}, {"started_at", "2025-01-01T00:00:00.000Z"}}));
  const uint64_t events = 20000;
  const std::string big_output(300000, 'o');
  std::string log;
  for (uint64_t seq = 1; seq <= events; ++seq) {
    if (seq == 5000) {
      log += line(seq, {{"type", "tool_start"}, {"tool_use_id", "big"}, {"tool_name", "Read"}, {"input", Json::object()}});
    } else if (seq == 5001) {
      log += line(seq, {{"type", "tool_end"}, {"tool_use_id", "big"}, {"output", big_output}});
    } else if (seq == 9000) {
      log += line(seq, {{"type", "tool_start"}, {"tool_use_id", "task"}, {"tool_name", "Task"}, {"input", Json::object()}});
    } else if (seq > 9000 && seq < 9010) {
      // Seqs 9001 to 9009 name the Task call as their parent, which puts them in its sub-history.
      log += line(seq, {{"type", "user_message"}, {"text", "sub " + std::to_string(seq)}, {"parent_tool_use_id", "task"}});
    } else if (seq == 9010) {
      log += line(seq, {{"type", "tool_end"}, {"tool_use_id", "task"}, {"output", "done"}});
    } else {
      log += line(seq, {{"type", "command_output"}, {"content", std::to_string(seq)}});
    }
  }
  write_text(events_path(run), log);

  auto client = connect();
  Json summary = result(*client, "get_history_summary", {{"run_id", run}});
  const std::string gen = summary["generationId"];
  EXPECT_EQ(summary["latestCursor"], gen + ":" + std::to_string(summary["pageCount"].get<uint64_t>()));

  std::vector<uint64_t> seqs;
  Json big, task;
  Json page = result(*client, "get_history_page", {{"run_id", run}});
  std::vector<std::string> cursors;
  for (;;) {
    std::vector<uint64_t> here;
    for (const auto& e : page["entries"]) {
      here.push_back(e["firstSeq"]);
      if (e.value("toolUseId", "") == "big") big = e;
      if (e.value("toolUseId", "") == "task") task = e;
    }
    // Pages arrive newest first but each runs oldest first, so a page goes in front: [3,4] then
    // [1,2] gives [1,2,3,4].
    seqs.insert(seqs.begin(), here.begin(), here.end());
    if (page["previousCursor"].is_null()) break;
    cursors.push_back(page["previousCursor"]);
    page = result(*client, "get_history_page", {{"run_id", run}, {"generation_id", gen}, {"before_cursor", cursors.back()}});
  }
  // Every main entry once, in order: the sub-agent's nine prompts live in their own history.
  ASSERT_EQ(seqs.size(), events - 9 - 2);
  // Strictly rising seqs rule out repeats; with the count of 20000 - 9 - 2 = 19989, where each
  // tool's start and end form one entry, none is missing.
  for (size_t i = 1; i < seqs.size(); ++i) ASSERT_LT(seqs[i - 1], seqs[i]) << i;

  ASSERT_TRUE(big.contains("outputContent"));
  std::string joined;
  uint64_t offset = 0;
  for (;;) {
    Json chunk = result(*client, "get_history_content_chunk",
                        {{"run_id", run}, {"generation_id", gen}, {"content_id", big["outputContent"]["contentId"]},
                         {"offset", offset}, {"max_bytes", 100000}});
    joined += *decode_base64(chunk["dataBase64"].get<std::string>());
    // The server says where the next chunk starts, as one may hold fewer bytes than asked for.
    offset = chunk["nextOffset"];
    if (chunk["eof"].get<bool>()) break;
  }
  // The content is the output as JSON text, quotes included: 300002 bytes, so at least four
  // chunks.
  EXPECT_EQ(joined, "\"" + big_output + "\"");

  Json sub = result(*client, "get_subhistory_page",
                    {{"run_id", run}, {"generation_id", gen}, {"sub_history_id", task["subHistoryId"]}});
  ASSERT_EQ(sub["entries"].size(), 9u);
  EXPECT_EQ(sub["entries"][0]["content"]["preview"], "sub 9001");

  // A browser that reconnects keeps paging with the cursors it holds.
  client.reset();
  auto again = connect();
  Json same = result(*again, "get_history_page", {{"run_id", run}, {"before_cursor", cursors.front()}});
  // The first cursor kept leads to the second newest page: with 40 pages, the one numbered 39.
  EXPECT_EQ(same["pageCursor"], cursors.front().substr(0, cursors.front().find(':')) + ":" +
                                    std::to_string(summary["pageCount"].get<uint64_t>() - 1));
  EXPECT_EQ(result(*again, "get_history_summary", {{"run_id", run}})["generationId"], gen) << "reused, not rebuilt";
}

}  // namespace
}  // namespace qd::test
