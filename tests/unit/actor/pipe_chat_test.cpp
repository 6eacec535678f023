// The message command of one-process-per-message runs: its refusals (which record nothing), the
// attachments saved in the run's uploads folder and listed in the prompt, and the command lines of
// both agents.
#include <regex>

#include <sys/stat.h>
#include <utime.h>

#include "agent/launch/agent_command.hpp"
#include "commands/folder_trust.hpp"
#include "commands/runs.hpp"
#include "pipe_harness.hpp"
#include "storage/uploads.hpp"
#include "util/base64.hpp"

namespace qd {
namespace {

using test::PipeTest;

const std::string kRun = "11111111-1111-4111-8111-111111111111";

// Standard Base64 with padding, written out here so that the tests' input does not come from the
// code that the command decodes it with.
std::string b64(std::string_view bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Adding to the index instead of subtracting from the size matters: size() is unsigned, and
  // size() - 2 would wrap round for input shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // Plain char may be signed, so each byte goes through uint8_t first; otherwise a byte above
    // 127 would be sign-extended and overwrite the bits of its neighbours.
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += abc[(n >> s) & 63];
  }
  // One or two bytes are left over, or none, in which case no padding is written. "PK" leaves two
  // and becomes "UEs="; "x" leaves one and becomes "eA==".
  if (size_t rest = bytes.size() - i) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    if (rest == 2) n |= uint8_t(bytes[i + 1]) << 8;
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    out += rest == 2 ? abc[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The declared size is that of the raw bytes, not of the longer Base64 text: "PNGDATA" is declared
// as 7.
ChatAttachment attachment(std::string name, std::string type, std::string_view bytes) {
  return ChatAttachment{std::move(name), std::move(type), bytes.size(), b64(bytes)};
}

TEST_F(PipeTest, RefusedMessagesRecordNothing) {
  pipe_run(kRun, "claude");
  const std::string actor = "22222222-2222-4222-8222-222222222222";
  // With no stored path a Claude run belongs to the session actor, which is what the third case's
  // error reports. The same id is saved again as a Codex run at the end of the test.
  pipe_run(actor, "claude", std::nullopt);
  const std::string other = "33333333-3333-4333-8333-333333333333";
  pipe_run(other, "gpt");
  const std::string fresh = "44444444-4444-4444-8444-444444444444";
  pipe_run(fresh, "codex");
  // The refusal to resume needs both halves: a stored thread that the message would continue, and
  // settings that switch session persistence off.
  auto with_thread = meta(fresh);
  with_thread.conversation_ref = ConversationRef{ConversationRef::Kind::CodexThread, "T"};
  ASSERT_TRUE(save_meta(with_thread));
  ASSERT_TRUE(update_agent_settings_store("codex", Json{{"no_session_persistence", true}}).ok());

  struct Case {
    std::string run_id;
    std::string message;
    std::string error;
  };
  // The blank message ends in U+3000, an ideographic space, so the check for an empty message has
  // to know Unicode white space and not only the ASCII kind.
  const Case cases[] = {
      {kRun, " \n\t\u3000", "message is required"},
      {"55555555-5555-4555-8555-555555555555", "hi", "Run 55555555-5555-4555-8555-555555555555 not found"},
      {actor, "hi", "send_chat_message requires execution_path=pipe_exec, got SessionActor for run " + actor},
      {other, "hi", "Unsupported agent: gpt. Supported: claude, codex"},
      {fresh, "hi", "Cannot resume: session persistence is disabled"},
  };
  for (const auto& c : cases) {
    // Each message carries a valid attachment, so a missing uploads folder proves that the refusal
    // came before anything was saved.
    auto sent = send(c.run_id, c.message, std::vector<ChatAttachment>{attachment("a.txt", "text/plain", "x")});
    ASSERT_FALSE(sent) << c.error;
    EXPECT_EQ(sent.error(), c.error);
    EXPECT_FALSE(std::filesystem::exists(events_path(c.run_id))) << c.error;
    EXPECT_FALSE(std::filesystem::exists(uploads_dir(c.run_id))) << c.error;
    // The run that was not found has no metadata to read, so the status is checked only for the
    // others.
    if (auto m = read_run_meta(c.run_id)) {
      EXPECT_EQ(m->status, RunStatus::Pending) << c.error;
    }
  }
  // Checked once after the loop, since the fake agents' log gathers the starts of all cases.
  EXPECT_TRUE(agent_records("start").empty());

  // A Codex run without a stored path takes one process per message.
  pipe_run(actor, "codex", std::nullopt);
  // Waiting for the end matters even though nothing more is checked: the accepted message started
  // a run task that works on this test's state.
  EXPECT_TRUE(send(actor, "hi").ok());
  EXPECT_TRUE(wait_chat_done());
}

// A message of a one-process run reaches the model with the credentials a live session of the same
// run would use: the settings' key for Claude; Codex gets its provider's key and never Anthropic's.
TEST_F(PipeTest, ProcessesGetTheCredentialsOfTheSettings) {
  ::setenv("ANTHROPIC_AUTH_TOKEN", "inherited-token", 1);
  // The inherited token set above competes with these settings. In "api" mode the key and base URL
  // stored here must reach Claude, and the token from the environment must not.
  ASSERT_TRUE(update_user_settings_store(Json{{"auth_mode", "api"},
                                              {"anthropic_api_key", "sk-from-settings"},
                                              {"anthropic_base_url", "http://127.0.0.1:9/api"}})
                  .ok());
  pipe_run(kRun, "claude");
  ASSERT_TRUE(send(kRun, "hi").ok());
  ASSERT_TRUE(wait_chat_done());
  pipe_run("22222222-2222-4222-8222-222222222222", "codex");
  ASSERT_TRUE(send("22222222-2222-4222-8222-222222222222", "hi").ok());
  // The count covers every chat-done event since the test began. Waiting for one would return at
  // once on Claude's event, before the Codex process had finished.
  ASSERT_TRUE(wait_chat_done(2));
  ::unsetenv("ANTHROPIC_AUTH_TOKEN");

  auto starts = agent_records("start");
  // The first message was waited for before the second was sent, so the log order is fixed:
  // Claude's start comes first, Codex's second.
  ASSERT_EQ(starts.size(), 2u);
  const Json& claude = starts[0]["env"];
  EXPECT_EQ(claude["ANTHROPIC_API_KEY"], "sk-from-settings");
  EXPECT_EQ(claude["ANTHROPIC_BASE_URL"], "http://127.0.0.1:9/api");
  EXPECT_EQ(claude["ANTHROPIC_AUTH_TOKEN"], nullptr);
  // One-shot processes keep no file checkpoints.
  EXPECT_EQ(claude["CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING"], nullptr);
  EXPECT_EQ(claude["VQ_CODE_RUN_ID"], kRun);
  const Json& codex = starts[1]["env"];
  EXPECT_EQ(codex["ANTHROPIC_API_KEY"], nullptr);
  EXPECT_EQ(codex["ANTHROPIC_AUTH_TOKEN"], nullptr);
}

// A message of a one-process run in a folder with its own configuration: asked first, with nothing
// recorded or started; declined, the Claude process starts with the user's settings alone.
TEST_F(PipeTest, AFolderWithItsOwnConfigurationAsksBeforeTheFirstProcess) {
  pipe_run(kRun, "claude");
  // The run's working directory is this same temporary folder, so the file counts as the project's
  // own configuration.
  test::write_text(dir.path() / ".mcp.json", R"({"mcpServers": {"s": {"command": "server"}}})");
  std::optional<Json> ask;
  cmd::SendChatMessageArgs args;
  args.run_id = kRun;
  args.message = "hi";
  // Passing a place for the question is what allows the command to ask. It then succeeds without
  // sending the message and leaves the question in ask.
  auto asked = run(cmd::send_chat_message(cmd::chat_run_deps(app), std::move(args), &ask));
  // The outer result says that the command finished within the harness's wait, the inner one that
  // it reported no error.
  ASSERT_TRUE(asked && *asked);
  ASSERT_TRUE(ask);
  EXPECT_EQ((*ask)["folderTrust"]["programs"][0]["detail"], "server");
  EXPECT_FALSE(std::filesystem::exists(events_path(kRun)));
  EXPECT_EQ(meta(kRun).status, RunStatus::Pending);
  // The harness's send passes no place for a question, so the same message now fails instead of
  // asking.
  auto refused = send(kRun, "hi");
  EXPECT_FALSE(refused.ok()) << "nobody to ask: the message is refused";
  EXPECT_TRUE(agent_records("start").empty());

  // Declining trust does not block the run. The answer is remembered for the next message, which
  // goes through but with the project's settings left out.
  auto declined = run(cmd::answer_folder_trust(rt, {.run_id = kRun, .trust = false}));
  ASSERT_TRUE(declined && *declined);
  ASSERT_TRUE(send(kRun, "hi").ok());
  ASSERT_TRUE(wait_chat_done());
  auto argv = last_argv();
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--setting-sources=user"), argv.end());
  std::filesystem::remove(dir.path() / ".mcp.json");
}

// Six attachments go in and four come out: the empty one and the oversized one are skipped, and
// neither makes the message fail.
TEST_F(PipeTest, AttachmentsAreSavedPrivatelyAndListedInThePrompt) {
  pipe_run(kRun, "codex");
  // One byte over the limit of 10 MiB: 10485761 against 10485760.
  std::string big(10 * 1024 * 1024 + 1, 'x');
  std::vector<ChatAttachment> files = {
      attachment("my photo.png", "image/png", "PNGDATA"),
      attachment("data", "application/vnd.api+json", "{}"),
      attachment("archive.zip", "application/zip", "PK"),
      attachment("notes.md", "text/markdown", "# hi"),
      attachment("empty.txt", "text/plain", ""),
      attachment("big.txt", "text/plain", big),
  };
  // Must exist before the message is sent, or the warning about the skipped file would be missed.
  test::LogCapture logs;
  ASSERT_TRUE(send(kRun, "look", files, "c-9").ok());
  ASSERT_TRUE(wait_chat_done());
  EXPECT_TRUE(logs.contains(fmt::format("[chat] skipping oversized attachment: big.txt ({} bytes > {} limit)",
                                        big.size(), 10 * 1024 * 1024)));

  // Hides the fixture's temporary folder of the same name until the end of the test; from here on
  // dir is the run's uploads folder.
  auto dir = uploads_dir(kRun);
  EXPECT_EQ(dir.parent_path(), data_dir() / "uploads");
  // Only the owner may enter the folders or read the files, and the shared parent folder is held
  // to the same rule as the run's own.
  EXPECT_EQ(test::file_mode(dir), 0700u);
  EXPECT_EQ(test::file_mode(dir.parent_path()), 0700u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
    EXPECT_EQ(test::file_mode(entry.path()), 0600u) << names.back();
  }
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 4u);
  // Saved names start with 13 digits and six hex digits that differ from run to run, so only the
  // rest of the name is captured and compared.
  const std::regex stamp("[0-9]{13}-[0-9a-f]{6}-(.*)");
  std::vector<std::string> tails;
  for (const auto& n : names) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(n, m, stamp)) << n;
    tails.push_back(m[1]);
  }
  // Sorted again because the first sort followed the changing prefixes, which say nothing about
  // the order of the tails.
  std::sort(tails.begin(), tails.end());
  // The space in "my photo.png" becomes an underscore. "data" has no extension and gets .json from
  // its media type, while names that have one keep it unchanged.
  EXPECT_EQ(tails, (std::vector<std::string>{"archive.zip", "data.json", "my_photo.png", "notes.md"}));

  // The user event and the bus event list what was saved; the text stays without the note.
  auto user = legacy(kRun).front();
  ASSERT_EQ(user.first, "user");
  EXPECT_EQ(user.second["text"], "look");
  ASSERT_EQ(user.second["attachments"].size(), 4u);
  // The list keeps the order in which the files were sent, so the photo comes first. Its display
  // name keeps the space; only the name on disk was changed.
  const Json& photo = user.second["attachments"][0];
  EXPECT_EQ(photo["name"], "my photo.png");
  EXPECT_EQ(photo["type"], "image/png");
  EXPECT_EQ(photo["size"], 7);
  const std::string photo_path = photo["path"];
  EXPECT_EQ(test::read_text(photo_path), "PNGDATA");
  auto bus_user = events_of(kRun, "user_message").at(0);
  // Comparing the whole object also shows that the bus event carries no local path, unlike the
  // stored user event, and calls the type mime_type.
  EXPECT_EQ(bus_user["attachments"][0], (Json{{"name", "my photo.png"}, {"mime_type", "image/png"}, {"size", 7}}));
  EXPECT_EQ(bus_user["client_uuid"], "c-9");

  // The image goes to the CLI as an image too; the prompt, last and after "--", ends with the note.
  auto argv = last_argv();
  // The lookup uses the path from the user event, so the event and the command line must name the
  // same saved file.
  auto image = std::find(argv.begin(), argv.end(), "--image=" + photo_path);
  ASSERT_NE(image, argv.end());
  // The image is the last option before the separator, so none of the other three files was passed
  // as an image.
  EXPECT_EQ(*(image + 1), "--");
  const std::string& prompt = argv.back();
  EXPECT_TRUE(prompt.starts_with("look\n\nAttached files:\n- my photo.png (image/png, 7 bytes) => " + photo_path + "\n"))
      << prompt;
  EXPECT_TRUE(prompt.ends_with("\nUse these local file paths directly when needed.")) << prompt;

  // Invalid Base64 ends the command with the decoder's text; what was saved before stays.
  auto bad = send(kRun, "again", std::vector<ChatAttachment>{attachment("ok.txt", "text/plain", "fine"),
                                                             ChatAttachment{"bad.txt", "text/plain", 3, "#@!"}});
  ASSERT_FALSE(bad);
  // The expected text comes from the decoder itself, so the test holds that the error is passed on
  // unchanged, not how it is worded.
  EXPECT_EQ(bad.error(), decode_base64("#@!").error());

  // The uploads go with the run.
  ASSERT_TRUE(update_status(kRun, RunStatus::Completed, 0, std::nullopt));
  auto deleted = cmd::soft_delete_runs({kRun});
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// An attachment may arrive as an object with named fields or as an array in the order name, type,
// size, content. Both must give the same value, and an unknown key such as "extra" is ignored.
TEST(ChatAttachment, ObjectAndArrayForms) {
  auto object = chat_attachment_from_json(
      Json::parse(R"({"name":"a.png","type":"image/png","size":3,"contentBase64":"YWJj","extra":1})"));
  ASSERT_TRUE(object) << object.error();
  auto array = chat_attachment_from_json(Json::parse(R"(["a.png","image/png",3,"YWJj"])"));
  ASSERT_TRUE(array) << array.error();
  // Pointers to the two parsed values let one set of checks cover both forms.
  for (const auto* a : {&*object, &*array}) {
    EXPECT_EQ(a->name, "a.png");
    EXPECT_EQ(a->type, "image/png");
    EXPECT_EQ(a->size, 3u);
    EXPECT_EQ(a->content_base64, "YWJj");
  }
  // The wording of both errors is fixed here, so a change to the parser's messages has to be made
  // in this test too.
  EXPECT_EQ(chat_attachment_from_json(Json::parse(R"({"name":"a","size":1,"contentBase64":""})")).error(),
            "missing field `type`");
  EXPECT_EQ(chat_attachment_from_json(Json::parse(R"(["a","b",1])")).error(),
            "invalid length 3, expected struct Attachment with 4 elements");
  // The saved path is the first field of the entry but the last part of the line, after the name,
  // type and size that the user sees.
  EXPECT_EQ(format_attachment_lines({{"/u/1-a.png", "a.png", "image/png", 3}}),
            (std::vector<std::string>{"- a.png (image/png, 3 bytes) => /u/1-a.png"}));
}

// Parameters after a semicolon are ignored and a +json suffix counts as JSON. A type without a
// known extension gives an empty string, so the saved name stays without one.
TEST(ChatAttachment, ExtensionFollowsTheMediaType) {
  const std::pair<const char*, const char*> cases[] = {
      {"image/png", ".png"},          {"image/gif", ".gif"},   {"image/jpeg", ".jpg"},
      {"image/webp", ".webp"},        {"application/pdf", ".pdf"}, {"text/markdown; charset=utf-8", ".md"},
      {"text/plain", ".txt"},         {"application/vnd.api+json", ".json"}, {"application/zip", ""},
      {"text/html", ""},
  };
  for (auto [type, ext] : cases) EXPECT_EQ(upload_extension(type), ext) << type;
}

class UploadsAge : public test::TempHomeTest {};

// A file is judged by its own age, not by its folder's: the mixed folder loses c.txt but stays
// because b.txt is recent, while the other folder is left empty and goes too.
TEST_F(UploadsAge, OldUploadsAndEmptyFoldersGo) {
  clear_data_dir();
  const auto now = std::chrono::system_clock::now();
  auto old_dir = ensure_uploads_dir("old-run");
  auto mixed_dir = ensure_uploads_dir("mixed-run");
  ASSERT_TRUE(old_dir && mixed_dir);
  auto old_file = write_upload(*old_dir, "a.txt", "a");
  auto kept_file = write_upload(*mixed_dir, "b.txt", "b");
  auto aged_file = write_upload(*mixed_dir, "c.txt", "c");
  ASSERT_TRUE(old_file && kept_file && aged_file);
  // The extra hour keeps the files clearly past the limit, as time_t commonly holds whole seconds
  // and drops the fraction.
  const auto back = std::chrono::system_clock::to_time_t(now - kUploadMaxAge - std::chrono::hours(1));
  // The first value is the access time and the second the modification time; both are set back, so
  // the result does not depend on which one is read.
  struct utimbuf times {back, back};
  ASSERT_EQ(::utime(old_file->c_str(), &times), 0);
  ASSERT_EQ(::utime(aged_file->c_str(), &times), 0);
  // The result counts the two files removed; the emptied folder is not added to it.
  EXPECT_EQ(prune_old_uploads(now, kUploadMaxAge), 2u);
  EXPECT_FALSE(std::filesystem::exists(*old_dir));
  EXPECT_TRUE(std::filesystem::exists(*kept_file));
  EXPECT_FALSE(std::filesystem::exists(*aged_file));
}

// The command builders resolve the programs through the settings of the test home.
class AgentCommandLine : public test::TempHomeTest {};

TEST_F(AgentCommandLine, CodexArgumentsInOrder) {
  // This provider brings its own model, gpt-x, which replaces the gpt-5.5 of the settings whenever
  // the provider is used.
  CodexProviderCredential provider{.id = "fake", .name = "Fake", .base_url = "http://127.0.0.1:1/v1",
                                   .env_key = "FAKE_KEY", .wire_api = "responses", .model = "gpt-x", .api_key = "k"};
  struct Case {
    const char* what;
    AdapterSettings settings;
    std::optional<std::string> resume;
    std::vector<std::string> images;
    std::vector<std::string> args;
  };
  // Sets every flag at once to fix their order. --search has to stand before the exec subcommand,
  // the others after it.
  AdapterSettings full;
  full.web_search = true;
  full.ephemeral = true;
  full.ignore_user_config = true;
  full.ignore_rules = true;
  full.profile = "work";
  full.effort = "high";
  full.model = "gpt-5.5";
  full.permission_mode = "bypassPermissions";
  full.add_dirs = {"/a", "/b"};
  // Plan mode turns into a read-only sandbox, and the extra folder is left out. When a thread is
  // resumed, the profile and the sandbox option are left out as well.
  AdapterSettings plan;
  plan.permission_mode = "plan";
  plan.add_dirs = {"/a"};
  plan.profile = "work";
  AdapterSettings claude_model;
  claude_model.model = "claude-sonnet-4";
  AdapterSettings with_provider;
  with_provider.codex_provider = provider;
  with_provider.model = "gpt-5.5";
  // A thread the CLI made with its own provider continues with it, not with the managed one (the CLI
  // refuses to move a thread to another provider); one made with the managed provider keeps it.
  AdapterSettings imported_thread = with_provider;
  // The ids differ, so the managed provider is dropped and only the thread's own id is passed. The
  // model then falls back to the settings' gpt-5.5, as gpt-x belonged to the managed provider.
  keep_codex_thread_provider(imported_thread, "fake-cli");
  AdapterSettings own_thread = with_provider;
  keep_codex_thread_provider(own_thread, "fake");
  AdapterSettings odd_thread = with_provider;
  // The id goes into a quoted configuration value, where its quotation mark would end the value
  // early. It is not used, and the managed provider stays.
  keep_codex_thread_provider(odd_thread, "x\" -c sandbox=\"y");
  const Case cases[] = {
      {"every flag", full, std::nullopt, {"/u/i.png"},
       {"--search", "exec", "--json", "--skip-git-repo-check", "--ephemeral", "--ignore-user-config", "--ignore-rules",
        "--profile=work", "--config=model_reasoning_effort=\"high\"", "--model=gpt-5.5",
        "--dangerously-bypass-approvals-and-sandbox", "--add-dir=/a", "--add-dir=/b", "--image=/u/i.png", "--", "-p"}},
      {"plan mode", plan, std::nullopt, {}, {"exec", "--json", "--skip-git-repo-check", "--profile=work", "--sandbox", "read-only", "--", "-p"}},
      {"plan mode resumed", plan, "T", {}, {"exec", "resume", "--json", "--skip-git-repo-check", "--", "T", "-p"}},
      {"a Claude model is never passed", claude_model, std::nullopt, {}, {"exec", "--json", "--skip-git-repo-check", "--", "-p"}},
      {"a provider with its model", with_provider, std::nullopt, {},
       {"exec", "--json", "--skip-git-repo-check", "--config=model_provider=\"fake\"",
        "--config=model_providers.fake.name=\"Fake\"", "--config=model_providers.fake.base_url=\"http://127.0.0.1:1/v1\"",
        "--config=model_providers.fake.env_key=\"FAKE_KEY\"", "--config=model_providers.fake.wire_api=\"responses\"",
        "--config=model_providers.fake.requires_openai_auth=false", "--model=gpt-x", "--", "-p"}},
      {"a thread made with the CLI's own provider", imported_thread, "T", {},
       {"exec", "resume", "--json", "--skip-git-repo-check", "--config=model_provider=\"fake-cli\"", "--model=gpt-5.5",
        "--", "T", "-p"}},
  };
  EXPECT_TRUE(own_thread.codex_provider && !own_thread.codex_thread_provider);
  EXPECT_TRUE(odd_thread.codex_provider && !odd_thread.codex_thread_provider) << "an id that is no plain name is not used";
  for (const auto& c : cases) {
    // The prompt looks like an option on purpose. It must come out after "--", so that the CLI
    // reads it as text; a resumed thread's id stands between the two.
    auto command = build_agent_command("codex", c.settings, "-p", c.resume, c.images);
    ASSERT_TRUE(command) << c.what;
    EXPECT_EQ(command->args, c.args) << c.what;
  }
  EXPECT_EQ(model_argument(build_agent_command("codex", with_provider, "x", std::nullopt, {})->args), "gpt-x");
  // Whatever follows the separator is prompt text, so a model option there does not count.
  EXPECT_EQ(model_argument({"exec", "--", "--model=m"}), std::nullopt);
}

// Which model a Codex exec command line runs on, as the CLI chooses it; none where it cannot be told.
TEST(CodexExecModel, TheCommandLineThenTheProfileThenTheConfiguration) {
  const Json config = Json::parse(
      R"({"model":"gpt-5.5","profiles":{"fast":{"model":"gpt-5.5-mini"},"bare":{"approval_policy":"never"}}})");
  const Json with_profile = Json::parse(R"({"model":"gpt-5.5","profile":"fast","profiles":{"fast":{"model":"gpt-5.5-mini"}}})");
  const Json none = Json::object();
  // The text after the separator looks like a model option. Cases using this line expect the
  // configuration's model or none, never "from-the-prompt".
  const std::vector<std::string> plain = {"exec", "--json", "--", "--model=from-the-prompt"};
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Json user, project;
    std::optional<std::string> model;
  };
  // No value means that the model cannot be told, which is better than a wrong one. This covers a
  // missing profile, a profile set by an override and a project with its own model, even where the
  // user's configuration names one.
  const Case cases[] = {
      {"the configuration's", plain, config, none, "gpt-5.5"},
      {"the option before the configuration", {"exec", "--model=o9", "--", "x"}, config, none, "o9"},
      {"an override before the configuration", {"exec", "--config=model=\"o8\"", "--", "x"}, config, none, "o8"},
      {"the profile the command line names", {"exec", "--profile=fast", "--", "x"}, config, none, "gpt-5.5-mini"},
      {"the profile the configuration names", plain, with_profile, none, "gpt-5.5-mini"},
      {"a profile without a model", {"exec", "--profile=bare", "--", "x"}, config, none, "gpt-5.5"},
      {"a profile that is not there", {"exec", "--profile=gone", "--", "x"}, config, none, std::nullopt},
      {"no model anywhere", plain, none, none, std::nullopt},
      {"an unreadable configuration", plain, Json(nullptr), none, std::nullopt},
      {"the configuration ignored", {"exec", "--ignore-user-config", "--", "x"}, config, none, std::nullopt},
      {"a profile chosen by an override", {"exec", "--config=profile=\"fast\"", "--", "x"}, config, none, std::nullopt},
      {"a project that chooses its own", plain, config, Json{{"model", "o3"}}, std::nullopt},
      {"a project that sets something else", plain, config, Json{{"approval_policy", "never"}}, "gpt-5.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_exec_model(c.args, c.user, c.project), c.model) << c.what;
}

TEST_F(AgentCommandLine, ClaudePrintModeAndRefusals) {
  AdapterSettings s;
  s.allowed_tools = {"Read"};
  s.add_dirs = {"/x"};
  // Set but empty is different from not set: it gives a bare --debug with no value.
  s.cli_debug = "";
  s.json_schema = R"({"type":"object"})";
  // Claude's command line takes no image option, so the image given here leaves no trace in the
  // expected arguments. The prompt again looks like an option and stays behind the separator.
  auto command = build_agent_command("claude", s, "--help", std::nullopt, {"/u/i.png"});
  ASSERT_TRUE(command);
  EXPECT_EQ(command->args, (std::vector<std::string>{"--print", "--allowedTools=Read", "--add-dir=/x", "--debug",
                                                     R"(--json-schema={"type":"object"})", "--", "--help"}));
  // The builder refuses an unknown agent with the same text that the message command returns for
  // such a run.
  auto refused = build_agent_command("gpt", s, "x", std::nullopt, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Unsupported agent: gpt. Supported: claude, codex");
}

}  // namespace
}  // namespace qd
