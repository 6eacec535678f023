/*
 * Checks how a run record in memory becomes a summary and then JSON, without starting the
 * application or touching the disk. Each summary test fills in a base record, passes it through
 * run_summary_from_meta with the activity values, and compares the JSON made from the result. The
 * remaining tests cover two helpers on their own: the writer for import watermarks and the
 * shortening of message previews.
 */
#include <gtest/gtest.h>

#include "commands/runs.hpp"
#include "util/json.hpp"

namespace qd {
namespace {

// Sets just the plain members, so a test sees an optional member in the output only if it set or
// passed one, or if the summary derives it.
RunMeta base_meta() {
  RunMeta m;
  m.id = "11111111-1111-4111-8111-111111111111";
  m.prompt = "hi";
  m.cwd = "/tmp";
  m.agent = "claude";
  m.status = RunStatus::Completed;
  m.started_at = "2025-03-01T09:15:27.123Z";
  return m;
}

TEST(RunSummary, MembersInDeclaredOrderAbsentOnesLeftOut) {
  RunMeta m = base_meta();
  m.ended_at = "2025-03-01T09:20:00.000Z";
  m.exit_code = -1;
  m.session_id = "sess";
  m.model = "opus";
  // The host snapshot, the deletion time and the process number are set on purpose: none of them
  // may appear in the summary.
  m.remote_host_snapshot = RemoteHost();
  m.deleted_at = "2025-03-02T00:00:00.000Z";
  m.codex_process_seq = 0;
  m.source = RunSource::CliImport;
  // The unset last member is written as null inside the watermark, whereas unset members of the
  // summary itself are left out.
  m.cli_import_watermark = ImportWatermark{10, 20, 30, std::nullopt};
  m.permission_mode = "acceptEdits";
  // Last activity, message count and preview come from the caller, not from the record.
  auto summary = run_summary_from_meta(m, std::string("2025-03-01T09:19:00.000Z"), 2, std::string("last"));
  // Compared as text so that member order counts. The conversation_ref is not stored in the
  // record; it is derived from session_id "sess".
  EXPECT_EQ(dump_compact(run_summary_to_json(summary)),
            R"({"id":"11111111-1111-4111-8111-111111111111","prompt":"hi","cwd":"/tmp","agent":"claude",)"
            R"("auth_mode":"cli","status":"completed","started_at":"2025-03-01T09:15:27.123Z",)"
            R"("ended_at":"2025-03-01T09:20:00.000Z","exit_code":-1,"last_activity_at":"2025-03-01T09:19:00.000Z",)"
            R"("message_count":2,"last_message_preview":"last","session_id":"sess","model":"opus",)"
            R"("source":"cli_import","cli_import_watermark":{"offset":10,"mtimeNs":20,"fileSize":30,"lastUuid":null},)"
            R"("no_session_persistence":false,"execution_path":"session_actor",)"
            R"("conversation_ref":{"kind":"claude_session","id":"sess"},"permission_mode":"acceptEdits"})");
  // The dispatcher's value carries the same members.
  EXPECT_EQ(run_summary_to_value(summary), Json::parse(dump_compact(run_summary_to_json(summary))));
}

TEST(RunSummary, EffectiveExecutionPathAndResumeHandle) {
  struct Case {
    const char* agent;
    std::optional<ExecutionPath> stored;
    std::optional<ConversationRef> ref;
    std::optional<std::string> session_id;
    const char* path;
    const char* conversation_ref;  // compact JSON or "" for absent
  };
  // A stored path wins; without one, claude gets session_actor and the other agents here get
  // pipe_exec. In the fifth row session id s1 alone yields a claude_session handle, even for
  // codex. In the last row both are present, and the stored reference t1 wins over s1.
  const Case cases[] = {
      {"claude", std::nullopt, std::nullopt, std::nullopt, "session_actor", ""},
      {"codex", std::nullopt, std::nullopt, std::nullopt, "pipe_exec", ""},
      {"other", std::nullopt, std::nullopt, std::nullopt, "pipe_exec", ""},
      {"claude", ExecutionPath::PipeExec, std::nullopt, std::nullopt, "pipe_exec", ""},
      {"codex", ExecutionPath::SessionActor, std::nullopt, std::string("s1"), "session_actor",
       R"({"kind":"claude_session","id":"s1"})"},
      {"codex", std::nullopt, ConversationRef{ConversationRef::Kind::CodexThread, "t1"}, std::string("s1"), "pipe_exec",
       R"({"kind":"codex_thread","id":"t1"})"},
  };
  for (const auto& c : cases) {
    RunMeta m = base_meta();
    m.agent = c.agent;
    m.execution_path = c.stored;
    m.conversation_ref = c.ref;
    m.session_id = c.session_id;
    auto json = run_summary_to_json(run_summary_from_meta(m, std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(json["execution_path"], c.path) << c.agent;
    // An empty expected string starts with its terminator, so this is false and the member must be
    // missing altogether, not null.
    if (*c.conversation_ref) {
      EXPECT_EQ(dump_compact(json["conversation_ref"]), c.conversation_ref) << c.agent;
    } else {
      EXPECT_FALSE(json.contains("conversation_ref")) << c.agent;
    }
    // None of these was given a value, so the keys themselves must be missing.
    for (const char* key : {"last_activity_at", "message_count", "last_message_preview", "permission_mode"})
      EXPECT_FALSE(json.contains(key)) << key;
  }
}

TEST(RunSummary, WatermarkWriter) {
  // A missing watermark is written as null, not as an empty object.
  EXPECT_EQ(dump_compact(watermark_to_json(std::nullopt)), "null");
  EXPECT_EQ(dump_compact(watermark_to_json(ImportWatermark{1, 2, 3, std::string("u")})),
            R"({"offset":1,"mtimeNs":2,"fileSize":3,"lastUuid":"u"})");
}

TEST(RunSummary, PreviewCutsAfterHundredCharacters) {
  const std::string hundred(100, 'a');
  const std::string e_acute = "\xC3\xA9";
  std::string multibyte;
  // 101 characters but 202 bytes, so a cut that counted bytes would stop after 50 characters.
  for (int i = 0; i < 101; ++i) multibyte += e_acute;
  std::string multibyte_100;
  for (int i = 0; i < 100; ++i) multibyte_100 += e_acute;
  struct Case {
    std::string text;
    std::string preview;
  };
  // Exactly 100 characters pass unchanged; the 101st is replaced by three dots, so 101 characters
  // in give 103 out. In the last row 99 letters and one four-byte character make up the hundred,
  // and the z is what gets cut.
  const Case cases[] = {
      {"", ""},
      {hundred, hundred},
      {hundred + "b", hundred + "..."},
      {hundred + "bcd", hundred + "..."},
      {multibyte_100, multibyte_100},
      {multibyte, multibyte_100 + "..."},
      {std::string(99, 'a') + "\xF0\x9F\x98\x80" + "z", std::string(99, 'a') + "\xF0\x9F\x98\x80" + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_text(c.text), c.preview) << c.text;
}

}  // namespace
}  // namespace qd
