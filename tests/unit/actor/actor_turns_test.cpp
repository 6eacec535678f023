// How turns reach the agents: the Claude user line with its inline blocks and the note of saved files,
// the Codex turn/start with skills and local images, the size limits, and the kinds of user turns.
#include "actor_harness.hpp"
#include "agent/session/session_actor_state.hpp"
#include "agent/session/turn_engine.hpp"
#include "util/attachment_name.hpp"

namespace qd {
namespace {

using namespace std::chrono_literals;

// Each actor test starts a fake agent with a scripted scenario, sends messages through a live
// session actor, and compares three traces of the result: the stdin lines the agent logged, the
// events stored for the run, and the captured log lines. The agent and the actor work at their own
// pace, so a test waits for the expected number of lines or events before it reads them. The log
// capture must exist before the first message is sent, because the size, type and queue checks
// rest on it. The last two tests need no actor and call the name and timestamp functions directly.
class ActorTurns : public test::ActorTest {};

// Encodes test bytes as padded base64, the form in which attachments are sent. Three bytes make
// one 24-bit number, cut into four 6-bit indexes: "img" is 0x696D67, which gives 26, 22, 53, 39
// and so "aW1n". Empty input gives an empty string.
std::string base64_of(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The uint8_t casts matter for bytes above 0x7F, such as the \x89 of the fake PNG: a signed
    // char would extend its sign over the other two bytes.
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    // Highest six bits first, by shifts of 18, 12, 6 and 0.
    for (int k = 3; k >= 0; --k) out += kAlphabet[(n >> (6 * k)) & 63];
  }
  // At most two bytes are left here. One byte fills two characters and takes "=="; two bytes fill
  // three and take a single "=".
  if (i + 1 == bytes.size()) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// The saved paths named by a note of saved files ("- path" lines).
std::vector<std::string> noted_paths(const std::string& text) {
  // Paths keep the order of the note, so a test can match them by index with the attachments it
  // sent.
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("- ")) out.push_back(line.substr(2));
  return out;
}

TEST_F(ActorTurns, ClaudeLinesCarryImagesAndDocumentsInlineAndNameTheSavedFiles) {
  auto run_id = new_run("claude-attach");
  auto agent = start_fake("claude", {Json{{"drain", true}}});
  auto actor = spawn_actor(run_id, agent);
  test::LogCapture log;
  std::string png_b64 = base64_of("\x89PNG fake image");
  // 30,000,000 base64 characters stand for 22,500,000 bytes, which divided by 1,048,576 is the
  // 21.5MB of the log line below.
  std::string pdf_too_big(30'000'000, 'A');
  auto reply = send_message(actor, "see files",
                            {AttachmentData{base64_of("plain notes"), "text/plain", "notes.txt"},
                             AttachmentData{png_b64, "image/png", "shot"},
                             AttachmentData{pdf_too_big, "application/pdf", "huge.pdf"},
                             AttachmentData{base64_of("a,b"), "text/csv", "table.csv"}});
  ASSERT_TRUE(reply_of(reply));
  ASSERT_TRUE(wait_until([&] { return agent.stdin_lines().size() == 1; }));
  // A named copy, because stdin_lines() returns a temporary and content refers into this value.
  const Json line = agent.stdin_lines()[0];
  const Json& content = line["message"]["content"];
  ASSERT_TRUE(content.is_array());
  // The plain text file has no block of its own either; the agent learns of it only through the
  // path in the note.
  ASSERT_EQ(content.size(), 2u);  // the text, then the one image: the PDF was too big, CSV has no block
  EXPECT_EQ(content[0]["type"], "text");
  EXPECT_EQ(content[1], (Json{{"type", "image"},
                              {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", png_b64}}}}));
  std::string text = content[0]["text"];
  EXPECT_TRUE(text.starts_with("see files\n\n[Attached files saved at:\n")) << text;
  EXPECT_TRUE(text.ends_with("\nUse these file paths with the Read tool if you need to access them later.]")) << text;
  auto paths = noted_paths(text);
  // Four attachments but three paths: the oversized PDF is left out of the note as well, while the
  // CSV is still saved and named.
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(test::read_text(paths[0]), "plain notes");
  EXPECT_TRUE(std::regex_match(std::filesystem::path(paths[0]).filename().string(),
                               std::regex(R"(\d{13}-[0-9a-f]{6}-notes\.txt)")));
  // The file was sent as "shot"; its extension comes from the MIME type. The stored event further
  // down keeps the name as sent.
  EXPECT_TRUE(paths[1].ends_with("-shot.png"));
  EXPECT_EQ(test::read_text(paths[1]), "\x89PNG fake image");
  EXPECT_TRUE(paths[2].ends_with("-table.csv"));
  EXPECT_EQ(std::filesystem::path(paths[0]).parent_path(), run_dir(run_id) / "attachments");
  EXPECT_TRUE(log.contains("[actor] skipping oversized attachment: huge.pdf (21.5MB > 20MB limit)"));
  EXPECT_TRUE(log.contains("[actor] skipping unsupported attachment type: text/csv"));
  // The stored message names the saved files, never their bytes: a page opened later shows them from disk.
  ASSERT_TRUE(wait_until([&] { return events_of(run_id, "user_message").size() == 1; }));
  const Json stored = events_of(run_id, "user_message")[0];
  // Sizes count decoded bytes, not base64 characters: "plain notes" is 11 bytes, though its
  // encoding has 16 characters.
  EXPECT_EQ(stored["attachments"],
            (Json::array({Json{{"name", "notes.txt"}, {"mime_type", "text/plain"}, {"size", 11}, {"path", paths[0]}},
                          Json{{"name", "shot"}, {"mime_type", "image/png"}, {"size", 15}, {"path", paths[1]}},
                          Json{{"name", "table.csv"}, {"mime_type", "text/csv"}, {"size", 3}, {"path", paths[2]}}})));
}

TEST_F(ActorTurns, CodexTurnsListSkillsTextAndImagesAndCountTheirIds) {
  auto run_id = new_run("codex-turns");
  Json thread_reply = {{"id", 2}, {"result", {{"thread", {{"id", "thr_9"}, {"turns", Json::array()}}}}}};
  Json started = {{"method", "turn/started"}, {"params", {{"threadId", "thr_9"}, {"turn", {{"id", "t1"}}}}}};
  Json completed = {{"method", "turn/completed"},
                    {"params", {{"threadId", "thr_9"}, {"turn", {{"id", "t1"}, {"status", "completed"}}}}}};
  // The completed line is what lets the second message out: without it the first turn would go on
  // and "again" would stay queued.
  auto agent = start_fake("vq", {Json{{"print", thread_reply}}, Json{{"expect", "turn/start"}}, Json{{"print", started}},
                                 Json{{"print", completed}}, Json{{"drain", true}}});
  CodexAppServerState codex;
  codex.approval_policy = "on-request";
  auto actor = spawn_actor(run_id, agent, {.codex = std::move(codex)});
  test::LogCapture log;
  // 14,000,000 characters decode to 10,500,000 bytes, just above 10 MiB (10,485,760), so the log
  // shows 10.0MB and still skips the file.
  std::string too_big(14'000'000, 'A');
  auto first = send_message(actor, "do it",
                            {AttachmentData{base64_of("img"), "image/jpeg", "photo.jpg"},
                             AttachmentData{too_big, "text/plain", "dump.txt"}},
                            {CodexSkillRef{"lint", "/skills/lint"}, CodexSkillRef{"test", "/skills/test"}});
  ASSERT_TRUE(reply_of(first));
  auto second = send_message(actor, "again");
  ASSERT_TRUE(reply_of(second));
  ASSERT_TRUE(wait_until([&] { return agent.stdin_lines().size() == 2; }));
  auto lines = agent.stdin_lines();
  const Json& input = lines[0]["params"]["input"];
  // Two skills, one text and one image, in that order; the oversized dump.txt adds no item.
  ASSERT_EQ(input.size(), 4u);
  EXPECT_EQ(input[0], (Json{{"type", "skill"}, {"name", "lint"}, {"path", "/skills/lint"}}));
  EXPECT_EQ(input[1]["name"], "test");
  EXPECT_EQ(input[2]["type"], "text");
  std::string text = input[2]["text"];
  EXPECT_TRUE(text.starts_with("do it\n\nAttached files:\n- photo.jpg (image/jpeg, 3 bytes) => ")) << text;
  EXPECT_TRUE(text.ends_with("\nUse these local file paths directly when needed.")) << text;
  EXPECT_EQ(input[3]["type"], "localImage");
  EXPECT_TRUE(input[3].value("path", "").ends_with("-photo.jpg"));
  EXPECT_EQ(lines[0]["params"]["approvalPolicy"], "on-request");
  // The approval policy goes out with the first turn and is not repeated on the next.
  EXPECT_FALSE(lines[1]["params"].contains("approvalPolicy"));
  EXPECT_EQ(lines[1]["id"], lines[0]["id"].get<uint64_t>() + 1);
  EXPECT_TRUE(log.contains("[actor] skipping oversized attachment: dump.txt (10.0MB > 10MB limit)"));
  ASSERT_TRUE(wait_until([&] { return events_of(run_id, "user_message").size() == 2; }));
  const Json recorded = events_of(run_id, "user_message")[0]["attachments"];
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["path"], input[3]["path"]);
  EXPECT_EQ(recorded[0]["size"], 3);
  // A message without attachments has no such key at all, rather than an empty array.
  EXPECT_FALSE(events_of(run_id, "user_message")[1].contains("attachments"));
}

// The agent never ends its first turn, so the later messages stay queued and only the log shows
// how each was classed. The turn index and seq advance for every message, the context id only for
// normal ones: 1, none, 2, 3. The slash command is trimmed, and a blank message counts as normal.
TEST_F(ActorTurns, SlashMessagesTakeNoAutomaticContextId) {
  auto run_id = new_run("slash");
  auto agent = start_fake("claude", {Json{{"drain", true}}});
  auto actor = spawn_actor(run_id, agent);
  test::LogCapture log;
  // The first message becomes the turn at once; the others queue behind it.
  for (std::string text : {"first", "   /compact   ", "  ", "next"}) (void)send_message(actor, text);
  // Messages are sent one after another, so once the fourth is logged the three before it are too.
  ASSERT_TRUE(wait_until([&] { return log.contains("turn_index=4"); }));
  EXPECT_TRUE(log.contains("[turn] enqueue user: turn_index=1, kind=Normal { auto_ctx_id: 1 }, seq=0"));
  EXPECT_TRUE(log.contains("[turn] enqueue user: turn_index=2, kind=Slash { command: \"/compact\" }, seq=1"));
  EXPECT_TRUE(log.contains("[turn] enqueue user: turn_index=3, kind=Normal { auto_ctx_id: 2 }, seq=2"));
  EXPECT_TRUE(log.contains("[turn] enqueue user: turn_index=4, kind=Normal { auto_ctx_id: 3 }, seq=3"));
}

TEST(AttachmentNames, KeepLettersDigitsAndThreeMarks) {
  struct Case {
    std::string in;
    std::string out;
  };
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += "é";
  // Replacement goes by character, not byte: "€€" is six bytes but becomes two underscores. The
  // length limit is in bytes: 200 two-byte letters are cut to 120 bytes, which is 60 whole
  // letters.
  const Case cases[] = {
      {"report-v2_final.pdf", "report-v2_final.pdf"},
      {"", "attachment.bin"},
      {"a b/c", "a_b_c"},
      {"***", "___"},
      {"€€", "__"},
      {"日本語.txt", "日本語.txt"},
      {long_name, std::string(long_name.substr(0, 120))},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_attachment_name(c.in), c.out) << c.in;
  // The type's extension is added only where the name does not end with it.
  const std::tuple<std::string, std::string, std::string> named[] = {
      {"shot.png", ".png", "shot.png"}, {"SHOT.PNG", ".png", "SHOT.PNG"}, {"shot", ".png", "shot.png"},
      {"png", ".png", "png.png"},       {"a.jpeg", ".jpg", "a.jpeg.jpg"}, {"notes.md", "", "notes.md"}};
  // The ending is compared without regard to case, and the dot counts: "png" does not end with
  // ".png". An equivalent ending is not recognised, so "a.jpeg" still gains ".jpg".
  for (const auto& [in, extension, out] : named) EXPECT_EQ(attachment_file_name(in, extension), out) << in;
}

TEST(ContextSnapshot, TimestampsShowTheFewestExactFractionDigits) {
  const int64_t base = 1'700'000'000LL * 1'000'000'000LL;
  struct Case {
    int64_t nanos;
    const char* text;
  };
  // Fractions come in groups of three digits: none, 3, 6 or 9. That is why 120,000,000 ns reads
  // .120 and not .12, and a single nanosecond needs all nine.
  const Case cases[] = {
      {base, "2023-11-14T22:13:20+00:00"},
      {base + 120'000'000, "2023-11-14T22:13:20.120+00:00"},
      {base + 123'456'000, "2023-11-14T22:13:20.123456+00:00"},
      {base + 1, "2023-11-14T22:13:20.000000001+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(context_snapshot_timestamp(c.nanos), c.text);
}

}  // namespace
}  // namespace qd
