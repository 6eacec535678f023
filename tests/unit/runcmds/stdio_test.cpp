/*
 * Starts the application against a temporary home and talks to it as a client would, one JSON
 * request per line on standard input and replies on standard output. The tests lay down files
 * first, send requests in batches, and wait until each id has answered before going on. They then
 * close standard input, check the exit code, and compare the collected replies and the files on
 * disk. Replies are matched by id, so their order of arrival does not matter.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <regex>
#include <sstream>

#include "runcmds_home.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// Replies by request id from the application's standard output.
std::map<int, Json> replies_by_id(const std::string& out) {
  std::map<int, Json> replies;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions off, a line that is not JSON gives a discarded value, which is no object and
    // so is skipped below.
    auto j = Json::parse(line, nullptr, false);
    // A second reply with the same id would overwrite the first, so the size of the map counts
    // distinct ids.
    if (j.is_object() && j.contains("id") && j["id"].is_number_integer()) replies[j["id"].get<int>()] = j;
  }
  return replies;
}

// The newline ends the request, so requests can be joined into one batch; the caller drops the
// last newline before send_line.
std::string request(int id, const char* cmd, const Json& args) {
  return dump_compact(Json{{"id", id}, {"cmd", cmd}, {"args", args}}) + "\n";
}

// Writes the JSON by hand instead of going through the storage code, so the application must cope
// with a record holding just these six members.
void write_meta(const fs::path& runs, const std::string& id, const char* status, const std::string& started_at) {
  write_text(runs / id / "meta.json",
             dump_pretty(Json{{"id", id}, {"prompt", "p"}, {"cwd", "/tmp"}, {"agent", "claude"}, {"status", status},
                              {"started_at", started_at}}));
}

TEST(RunCommandsStdio, RunLifeThroughTheShell) {
  test::TempDir home;
  const auto runs = home / ".da-deva-gui" / "runs";
  const std::string stale = "11111111-1111-4111-8111-111111111111";
  const std::string fresh = "22222222-2222-4222-8222-222222222222";
  const std::string chat = "33333333-3333-4333-8333-333333333333";
  // The age is taken before the application starts, so it is at least two hours by the time of the
  // listing. With no messages either, this run must be hidden.
  write_meta(runs, stale, "completed", test::started_seconds_ago(7200));
  // Well inside the two hours: the exact edge is pinned by the listing test with a fixed clock, and a
  // shell start on a loaded machine takes longer than a second.
  write_meta(runs, fresh, "completed", test::started_seconds_ago(7080));
  write_meta(runs, chat, "stopped", test::started_seconds_ago(60));
  // One user and one assistant message: the listing must count 2 and preview the later text, and
  // the export must show both in this order.
  write_text(runs / chat / "events.jsonl",
             R"({"id":"aaaaaaaa-aaa","task_id":"r","seq":1,"type":"user","payload":{"text":"Hello"},"timestamp":"T1"})"
             "\n"
             R"({"id":"bbbbbbbb-bbb","task_id":"r","seq":2,"type":"assistant","payload":{"text":"Hi!"},"timestamp":"T2"})"
             "\n");
  // The upper-case extension checks that the .html rule ignores case.
  const auto html = home / "Export.HTML";

  // Request 1 is valid; requests 2 to 4 each spoil one argument of it and must be refused without
  // leaving a run folder behind.
  std::string in;
  in += request(1, "start_run", {{"prompt", "hi"}, {"cwd", "/tmp"}, {"agent", "claude"}});
  in += request(2, "start_run", {{"prompt", "hi"}, {"cwd", "/tmp"}, {"agent", "gpt"}});
  in += request(3, "start_run", {{"prompt", "hi"}, {"cwd", "/tmp"}, {"agent", "claude"}, {"executionPath", "PIPE_EXEC"}});
  in += request(4, "start_run", {{"prompt", "hi"}, {"cwd", "/tmp"}, {"agent", "claude"}, {"remoteHostName", "nowhere"}});
  in += request(5, "list_runs", Json::object());
  in += request(6, "export_conversation", {{"runId", chat}});
  in += request(7, "write_html_export", {{"path", (home / "a.txt").string()}, {"content", "x"}});
  in += request(8, "write_html_export", {{"path", html.string()}, {"content", "<p>hi</p>"}});
  std::string later;  // sent once the listing has answered, so that the deletion cannot race it
  // The same id is given twice, and the expected reply is 1: a run counts once however often it is
  // named.
  later += request(9, "soft_delete_runs", {{"ids", {chat, chat}}});
  // Expects "not found", so the deletion just before it in the batch must already have taken
  // effect.
  later += request(10, "get_run", {{"id", chat}});
  later += request(11, "get_run_artifacts", {{"id", fresh}});
  // This run has already completed. Stopping it still answers true, and the stored status must
  // stay "completed".
  later += request(12, "stop_run", {{"id", fresh}});
  // A second listing, shorter than the first, is written into the buffer the first one gave back.
  later += request(13, "list_runs", Json::object());
  // Task commands reply after the at-once ones; standard input stays open until every reply is in,
  // since its end closes the application.
  test::AppProcess app(home.path());
  in.pop_back();  // send_line ends the last request
  app.send_line(in);
  // The comma in the awaited text matters: {"id":1, cannot match the reply to id 10. It also
  // relies on id being the first member of a reply.
  for (int id = 1; id <= 8; ++id) ASSERT_TRUE(app.wait_for_stdout(fmt::format("{{\"id\":{},", id))) << id << app.out();
  later.pop_back();
  app.send_line(later);
  for (int id = 9; id <= 13; ++id) ASSERT_TRUE(app.wait_for_stdout(fmt::format("{{\"id\":{},", id))) << id << app.out();
  app.close_stdin();
  ASSERT_EQ(app.wait_exit(), 0) << app.err();
  auto replies = replies_by_id(app.out());
  ASSERT_EQ(replies.size(), 13u) << app.out();

  const auto& started = replies[1]["ok"];
  EXPECT_EQ(started["status"], "pending") << replies[1];
  // The request named no execution path, so this is the default for the claude agent.
  EXPECT_EQ(started["execution_path"], "session_actor");
  const std::string id = started["id"];
  // The fixed 4 and the [89ab] are the version and variant digits of a random (version 4) UUID.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // Only the owner may read or write the record.
  EXPECT_EQ(test::file_mode(runs / id / "meta.json"), 0600u);

  EXPECT_EQ(replies[2]["err"], "unknown agent 'gpt': supported agents are 'claude' and 'codex'");
  EXPECT_EQ(replies[3]["err"], "invalid execution_path 'PIPE_EXEC': expected 'session_actor' or 'pipe_exec'");
  EXPECT_EQ(replies[4]["err"], "Remote host 'nowhere' not found in settings");
  // Counted after the soft deletion, so 4 also shows that the deleted run keeps its folder and
  // that the three refused starts made none.
  size_t folders = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(runs)) ++folders;
  EXPECT_EQ(folders, 4u);  // the three fixtures and the one started run

  std::map<std::string, Json> listed;
  for (const auto& s : replies[5]["ok"]) listed[s["id"]] = s;
  EXPECT_FALSE(listed.count(stale)) << replies[5];
  // Has to be an assertion: operator[] on the map would quietly add an empty entry for a run that
  // was not listed.
  ASSERT_TRUE(listed.count(fresh)) << replies[5];
  EXPECT_EQ(listed[fresh]["message_count"], 0);
  EXPECT_EQ(listed[chat]["message_count"], 2);
  EXPECT_EQ(listed[chat]["last_message_preview"], "Hi!");

  // The escaped bytes are an em dash in UTF-8. A rule follows each message, the last one included.
  EXPECT_EQ(replies[6]["ok"], "# Conversation \xE2\x80\x94 " + chat +
                                  "\n\n## User\n\nHello\n\n---\n\n## Assistant\n\nHi!\n\n---\n\n");
  EXPECT_EQ(replies[7]["err"], "write_html_export: only .html/.htm paths allowed");
  // Indexing a missing member creates it as null, so without the contains check an error reply
  // would pass as a null result.
  EXPECT_TRUE(replies[8].contains("ok") && replies[8]["ok"].is_null()) << replies[8];
  EXPECT_EQ(read_text(html), "<p>hi</p>");
  EXPECT_EQ(replies[9]["ok"], 1);
  EXPECT_EQ(replies[10]["err"], "Run " + chat + " not found");
  EXPECT_EQ(replies[11]["ok"]["task_id"], fresh);
  EXPECT_EQ(replies[12]["ok"], true);
  EXPECT_EQ(Json::parse(read_text(runs / fresh / "meta.json"))["status"], "completed");
  std::set<std::string> relisted;
  // Compared as a whole set: the deleted chat is gone, the old run stays hidden, and the run just
  // started appears although it has no messages.
  for (const auto& s : replies[13]["ok"]) relisted.insert(s["id"].get<std::string>());
  EXPECT_EQ(relisted, (std::set<std::string>{id, fresh})) << replies[13];
}

// A NUL byte ends a path for the operating system: "victim.txt\0.html" passed the extension check and
// then wrote victim.txt. Every command that takes a path refuses one holding NUL, and writes nothing.
TEST(RunCommandsStdio, PathsHoldingNulAreRefused) {
  test::TempDir home;
  const auto victim = home / "victim.txt";
  write_text(victim, "keep");
  // The NUL is built as a one-character string because a "\0" literal would be read as an empty C
  // string and add nothing.
  const auto nul = [](const std::string& a, const std::string& b) { return a + std::string(1, '\0') + b; };
  const std::string refusal = "file name contained an unexpected NUL byte";
  // Kept in id order starting at 1, since the check below looks up the error for an id at calls[id
  // - 1]. The settings commands word their refusal differently from the other two.
  const std::pair<std::string, std::string> calls[] = {
      {request(1, "write_html_export", {{"path", nul(victim.string(), ".html")}, {"content", "x"}}),
       "invalid args `path` for command `write_html_export`: " + refusal},
      {request(2, "start_run", {{"prompt", "p"}, {"cwd", nul("/tmp", "/x")}, {"agent", "claude"}}),
       "invalid args `cwd` for command `start_run`: " + refusal},
      {request(3, "update_user_settings", {{"patch", {{"claude_path", nul("/bin/sh", "claude")}}}}),
       "Invalid claude_path: " + refusal},
      {request(4, "update_agent_settings", {{"agent", "claude"}, {"patch", {{"add_dirs", {nul("/a", "b")}}}}}),
       "Invalid add_dirs: " + refusal},
  };
  test::AppProcess app(home.path());
  std::string in;
  for (const auto& [line, error] : calls) in += line;
  in.pop_back();
  app.send_line(in);
  for (int id = 1; id <= 4; ++id) ASSERT_TRUE(app.wait_for_stdout(fmt::format("{{\"id\":{},", id))) << id << app.out();
  app.close_stdin();
  ASSERT_EQ(app.wait_exit(), 0) << app.err();
  auto replies = replies_by_id(app.out());
  for (int id = 1; id <= 4; ++id) EXPECT_EQ(replies[id]["err"], calls[id - 1].second) << id;
  EXPECT_EQ(read_text(victim), "keep");
  // The refused start_run must not even have created the runs folder.
  EXPECT_FALSE(fs::exists(home / ".da-deva-gui" / "runs"));
  // The settings file is expected on disk although both patches were refused; neither refused
  // value may have reached it.
  auto settings = Json::parse(read_text(home / ".da-deva-gui" / "settings.json"));
  EXPECT_FALSE(settings["user"].contains("claude_path"));
  EXPECT_FALSE(settings["agents"]["claude"].contains("add_dirs"));
}

}  // namespace
}  // namespace qd
