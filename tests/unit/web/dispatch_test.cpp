// The dispatcher's conventions, which every browser method follows: parameter reading, the refusals and
// the slow-call log, the run-existence check, blocking work and requests to a session actor.
#include <thread>

#include <boost/asio/as_tuple.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/session_answers.hpp"
#include "agent/session/session_handle.hpp"
#include "commands/runs.hpp"
#include "storage/runs.hpp"
#include "temp_home.hpp"
#include "util/time.hpp"
#include "wait_until.hpp"
#include "web_fixture.hpp"
#include "web_server/dispatch.hpp"
#include "web_server/uploads.hpp"
#include "web_server/web_app_state.hpp"

namespace qd::test {
namespace {

using namespace std::chrono_literals;

// A reply value, or (from a string) an error text.
struct Expect {
  // Neither constructor is explicit, so a case table can write the expected outcome directly. A
  // bare string literal picks the const char* overload and means an error; a successful string
  // answer has to be wrapped, as in Json("r1").
  Expect(Json v) : value(std::move(v)) {}
  Expect(const char* e) : error(e) {}
  // The ASSERT macros return from check() alone, so after a mismatch the calling test goes on with
  // its next case.
  void check(const Result<Json>& r) const {
    if (value) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), error);
    }
  }
  // Left empty, this marks an expected failure, and then error is the text compared, even when
  // that text is empty.
  std::optional<Json> value;
  std::string error;
};

TEST(WsParams, ReadsSnakeCaseKeysByKind) {
  // UINT64_MAX does not fit a signed 64-bit integer or a double exactly, so reading it back
  // unchanged shows that u64 goes through neither.
  Json params = {{"run_id", "r1"},  {"since_seq", 3},       {"neg", -1},        {"half", 1.5},
                 {"show", true},    {"show_text", "true"},  {"big", UINT64_MAX}, {"bad_id", "../x"}};
  WsParams p(params);
  EXPECT_EQ(*p.str("run_id"), "r1");
  EXPECT_EQ(*p.u64("since_seq"), 3u);
  EXPECT_EQ(*p.u64("big"), UINT64_MAX);
  // A negative number, a fraction, a missing key and a string all fail alike: u64 reports the key
  // as missing, and opt_u64 gives no value instead of an error.
  for (const char* key : {"neg", "half", "absent", "run_id"}) {
    auto v = p.u64(key);
    ASSERT_FALSE(v) << key;
    EXPECT_EQ(v.error(), std::string("missing required param: ") + key);
    EXPECT_EQ(p.opt_u64(key), std::nullopt) << key;
  }
  EXPECT_EQ(p.str("since_seq").error(), "missing required param: since_seq");
  EXPECT_EQ(*p.opt_bool("show"), true);
  EXPECT_EQ(p.opt_str("show"), std::nullopt);
  // The value is a string, so it is not reported as missing; it fails as a run ID and gets the
  // same answer as a run that does not exist.
  EXPECT_EQ(p.run_id("bad_id").error(), "Run ../x not found");
  EXPECT_EQ(p.run_id("none").error(), "missing required param: none");
  // opt_value does no check of kind: it returns a pointer to the raw value, or null when there is
  // none, so 1.5 comes through although u64 refused it.
  EXPECT_EQ(p.opt_value("half")->get<double>(), 1.5);

  // Params need not be an object. An array, a string equal to the key and null must all read as
  // having no such key, where a plain keyed lookup in the JSON library would throw.
  for (Json other : {Json::array({"r1"}), Json("run_id"), Json()}) {
    WsParams q(other);
    EXPECT_EQ(q.str("run_id").error(), "missing required param: run_id");
    EXPECT_EQ(q.opt_value("run_id"), nullptr);
  }
}

TEST(WsParams, FlagsPathsAndLists) {
  // The path with the NUL is built with an explicit length of 6, since a string made from the bare
  // literal would stop after "/tmp" and the case would test an ordinary path.
  Json params = {{"yes", true},         {"no", false},       {"text_false", "false"}, {"one", 1},
                 {"null", nullptr},     {"cwd", "/tmp/a"},   {"nul_cwd", std::string("/tmp\0x", 6)},
                 {"ids", {"a", "b"}},   {"mixed", {"a", 1}}, {"not_list", "a"}};
  WsParams p(params);
  // opt_bool returns a result holding an optional: the star unwraps the result, and what is
  // compared is the optional. Absent and null are therefore successes without a value, distinct
  // from the errors below.
  EXPECT_EQ(*p.opt_bool("yes"), true);
  EXPECT_EQ(*p.opt_bool("no"), false);
  EXPECT_EQ(*p.opt_bool("absent"), std::nullopt);
  EXPECT_EQ(*p.opt_bool("null"), std::nullopt);
  // A flag that arrives as a string or a number is refused, never read as set.
  EXPECT_EQ(p.opt_bool("text_false").error(), "missing required param: text_false");
  EXPECT_EQ(p.opt_bool("one").error(), "missing required param: one");

  EXPECT_EQ(*p.path("cwd"), "/tmp/a");
  EXPECT_EQ(p.path("nul_cwd").error(), "Invalid nul_cwd: file name contained an unexpected NUL byte");
  EXPECT_EQ(p.path("absent").error(), "missing required param: absent");

  // opt_strings has no way to report an error. One element of the wrong kind empties the whole
  // list: {"a", 1} gives nothing, not {"a"}.
  EXPECT_EQ(p.opt_strings("ids"), (std::vector<std::string>{"a", "b"}));
  for (const char* key : {"mixed", "not_list", "absent"}) EXPECT_TRUE(p.opt_strings(key).empty()) << key;
}

TEST(WsParams, AttachmentsThatCannotBeSentFailTheCall) {
  Json png = {{"content_base64", "iVBORw0KGgo="}, {"media_type", "image/png"}, {"filename", "shot.png"}};
  // 10 MiB of text and one byte more, estimated from the Base64 length as the session does.
  std::string big_text(((10u << 20) / 3 + 1) * 4, 'A');
  struct Case {
    const char* name;
    Json value;
    std::optional<std::string> error;  // none: read
    size_t count = 0;
  } cases[] = {
      {"absent", Json(), std::nullopt, 0},
      {"one image", Json::array({png}), std::nullopt, 1},
      {"not a list", Json("shot.png"), "Invalid attachments: expected an array of attachments"},
      {"a list of names", Json::array({"shot.png"}), "Invalid attachments: attachment 1 has no content_base64"},
      {"no file name", Json::array({png, Json{{"content_base64", "aGk="}, {"media_type", "text/plain"}}}),
       "Invalid attachments: attachment 2 has no filename"},
      {"broken Base64",
       Json::array({Json{{"content_base64", "aGk#"}, {"media_type", "text/plain"}, {"filename", "a.txt"}}}),
       "Invalid attachments: a.txt cannot be read: Invalid symbol 35, offset 3."},
      {"empty file", Json::array({Json{{"content_base64", ""}, {"media_type", "text/plain"}, {"filename", "a.txt"}}}),
       "Invalid attachments: a.txt is empty"},
      {"over the limit of its type",
       Json::array({Json{{"content_base64", big_text}, {"media_type", "text/plain"}, {"filename", "big.txt"}}}),
       "Invalid attachments: big.txt is too large (10.0MB > 10MB limit)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json params = Json::object();
    // A null value stands for leaving the key out, so the "absent" case tests missing attachments
    // rather than a null entry.
    if (!c.value.is_null()) params["attachments"] = c.value;
    auto read = WsParams(params).attachments("attachments");
    if (c.error) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->size(), c.count);
  }
  // The table compares counts alone; this read checks that the fields of an accepted attachment
  // arrive unchanged.
  auto read = WsParams(Json{{"attachments", {png}}}).attachments("attachments");
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)[0].filename, "shot.png");
  EXPECT_EQ((*read)[0].media_type, "image/png");
  EXPECT_EQ((*read)[0].content_base64, "iVBORw0KGgo=");
}

// A file too large for a WebSocket message is sent ahead through "/upload"; the message names it, and the
// reader takes it out of the table (once), moving a message's own Base64 rather than copying it.
TEST(WsParams, AttachmentsSentAheadAreTakenFromTheUploads) {
  UploadTable uploads;
  // The table takes the time as an argument, so expiry can be tested by backdating an entry
  // instead of waiting.
  const auto now = std::chrono::system_clock::now();
  const std::string pdf(26 * 1024 * 1024, 'A');  // a PDF of nearly 20 MB as Base64
  auto id = uploads.put(pdf, now);
  ASSERT_TRUE(id) << id.error();
  Json params = {{"attachments",
                  {{{"upload_id", *id}, {"media_type", "application/pdf"}, {"filename", "report.pdf"}},
                   {{"content_base64", "aGk="}, {"media_type", "text/plain"}, {"filename", "a.txt"}}}}};
  // The copy must be made before the first read, which moves Base64 out of params. It keeps the
  // same upload ID, so reading it later is a second attempt to take one upload.
  Json again = params;
  auto read = WsParams(params, &uploads).attachments("attachments");
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_TRUE((*read)[0].content_base64 == pdf);
  EXPECT_EQ((*read)[0].filename, "report.pdf");
  EXPECT_EQ((*read)[1].content_base64, "aGk=");
  EXPECT_EQ(params["attachments"][1]["content_base64"], "");  // moved on, not copied
  // Taking an upload gives its room back at once, so the bytes held return to zero.
  EXPECT_EQ(uploads.bytes(), 0u);

  EXPECT_EQ(WsParams(again, &uploads).attachments("attachments").error(),
            "Invalid attachments: the upload of report.pdf is unknown or has expired; attach it again");
  // put accepts an entry that is already one second past its lifetime; it is take, comparing with
  // the time it is given, that refuses it.
  auto expired = uploads.put("aGk=", now - UploadTable::kLifetime - std::chrono::seconds(1));
  ASSERT_TRUE(expired);
  EXPECT_FALSE(uploads.take(*expired, now));
  // The table refuses what would pass its bound instead of growing without one.
  UploadTable small(10);
  // The bound counts Base64 characters, not decoded bytes: 8 of 10 fit, then 4 more would make 12
  // and are refused. The message gives the 8 already held, without the refused 4.
  EXPECT_TRUE(small.put("aGVsbG8=", now));
  EXPECT_EQ(small.put("aGk=", now).error(), "Upload refused: 8 bytes of uploads already wait for their messages");
}

// The 150 ms are long enough for dispatch to log the call as slow, which the log checks below rely
// on.
Task<Result<Json>> slow_method(const WsParams&, WebAppState&) {
  co_await sleep_for(150ms);
  co_return Json(true);
}
// It takes as long as slow_method but ends in an error, which shows that the slow-call line
// depends on the outcome as well as on the time.
Task<Result<Json>> slow_failure(const WsParams&, WebAppState&) {
  co_await sleep_for(150ms);
  co_return Err{"it failed"};
}
Task<Result<Json>> quick_method(const WsParams& p, WebAppState&) {
  auto id = p.run_id("run_id");
  if (!id) co_return id.err();
  co_return Json(*id);
}
Task<Result<Json>> blocking_method(const WsParams& p, WebAppState& app) {
  auto what = p.str("what");
  if (!what) co_return what.err();
  // The closure owns a copy of the string, so the work does not depend on the params or on this
  // coroutine's locals.
  auto work = [what = *what]() -> Result<Json> {
    if (what == "throw") throw std::runtime_error("boom");
    if (what == "fail") return Err{"invalid history cursor"};
    return Json("done");
  };
  // The two ways to fail differ: a returned error passes through unchanged, while an exception's
  // text is put into the format, so "boom" becomes "history page task failed: boom".
  co_return co_await blocking_method_task(*app.context.runtime, "history page task failed: {}", std::move(work));
}

// The co_return is not reached, but it makes this function a coroutine. The exception thus ends up
// in the Task, as in a real method, instead of leaving the call that creates it.
Task<Result<Json>> throwing_method(const WsParams&, WebAppState&) {
  throw std::runtime_error("[json.exception.type_error.316] invalid UTF-8 byte");
  co_return Json(true);
}

// The desktop rows have no handler, so dispatch has to refuse them by their flag before it would
// call one. The array has static storage because the context refers to it.
constexpr WsMethod kTestMethods[] = {
    {"throws", throwing_method},
    {"slow", slow_method},
    {"slow_failure", slow_failure},
    {"quick", quick_method},
    {"blocking", blocking_method},
    {"list_runs", quick_method},
    {"capture_screenshot", nullptr, nullptr, true},
    {"get_web_server_token", nullptr, nullptr, true},
};

class DispatchTest : public TempHomeTest {
 protected:
  // The initializer calls context(), which takes the addresses of other members, so this depends
  // on the order in which they are declared.
  DispatchTest() : app(context(), "127.0.0.1", std::nullopt, new_broadcast_channels()) {}
  WebServerContext context() {
    WebServerContext c;
    c.runtime = &rt;
    c.web = &web;
    c.ws_methods = kTestMethods;
    c.sessions = &sessions;
    return c;
  }
  // run_task delivers the result before this returns, so params, even the default temporary,
  // outlives the coroutine that reads it.
  Result<Json> call(const std::string& method, const Json& params = Json::object()) {
    return run_task(rt, dispatch(params, method, app));
  }

  // Keep app last: members are built in declaration order and destroyed in reverse, so the
  // runtime, web state and session map that app points to exist for its whole life.
  Runtime rt{2, 1};
  WebServerState web;
  SessionMap sessions;
  WebAppState app;
};

TEST_F(DispatchTest, RefusalsRowsAndTheSlowCallLog) {
  LogCapture logs;
  struct Case {
    std::string method;
    Json params;
    Expect expected;
  } cases[] = {
      {"", Json::object(), "unknown method: "},
      {"load_run_data", Json::object(), "unknown method"},
      {"Load_Run_Data", Json::object(), "unknown method: Load_Run_Data"},
      {"capture_screenshot", Json::object(), "desktop only"},
      {"get_web_server_token", Json::object(), "desktop only"},
      {"quick", Json{{"run_id", "r1"}}, Json("r1")},
      {"quick", Json::array(), "missing required param: run_id"},
      {"blocking", Json{{"what", "ok"}}, Json("done")},
      {"blocking", Json{{"what", "fail"}}, "invalid history cursor"},
      {"blocking", Json{{"what", "throw"}}, "history page task failed: boom"},
      {"slow", Json::object(), Json(true)},
      {"slow_failure", Json::object(), "it failed"},
      // A body that throws fails its own call; the next one is served.
      {"throws", Json::object(), "[json.exception.type_error.316] invalid UTF-8 byte"},
      {"quick", Json{{"run_id", "r2"}}, Json("r2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto r = call(c.method, c.params);
    c.expected.check(r);
  }
  EXPECT_TRUE(logs.contains("[dispatch] method=slow took "));
  EXPECT_FALSE(logs.contains("[dispatch] method=slow_failure took"));
  EXPECT_FALSE(logs.contains("[dispatch] method=quick took"));
  // The refusal of load_run_data is the bare "unknown method", so the log is where the name can be
  // found.
  EXPECT_TRUE(logs.contains("[dispatch] method=load_run_data"));
}

TEST_F(DispatchTest, RunExistence) {
  TempDir cwd;
  cmd::StartRunArgs args;
  args.prompt = "p";
  args.cwd = cwd.path().string();
  args.agent = "claude";
  auto run = cmd::start_run(args);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(require_run(run->id));
  EXPECT_EQ(require_run("nothing-here").error(), "Run nothing-here not found");
  EXPECT_EQ(require_run("nothing-here", "run {} not found").error(), "run nothing-here not found");
  EXPECT_EQ(require_run("../etc").error(), "Run ../etc not found");
  // Deletion here is a mark in the metadata: the run can still be read from storage, yet
  // require_run must answer as if it had never existed.
  auto meta = read_run_meta(run->id);
  meta->deleted_at = now_rfc3339();
  ASSERT_TRUE(save_meta(*meta));
  EXPECT_EQ(require_run(run->id).error(), "Run " + run->id + " not found");
}

// A stand-in session actor: answers, fails, or ends without answering.
enum class ActorMode { Answer, Fail, Vanish };

// The channel pointer is taken by value so that the coroutine frame shares ownership; a reference
// could dangle once the code that spawned the actor has returned.
Task<void> fake_actor(std::shared_ptr<ActorCommandChannel> commands, ActorMode mode) {
  for (;;) {
    // as_tuple turns a closed channel into an error code instead of an exception, which lets the
    // loop end quietly.
    auto [ec, command] = co_await commands->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto* answer = std::get_if<actor_cmd::RespondPermission>(&command);
    if (!answer) continue;
    switch (mode) {
      case ActorMode::Answer:
        answer->reply.send(Status{});
        break;
      case ActorMode::Fail:
        answer->reply.send(Err{"Permission request not found"});
        break;
      case ActorMode::Vanish:
        // Returning destroys the received command with its reply unsent, and that is what the
        // caller gets as "Actor dropped reply". The channel itself stays open, since the test
        // holds it too.
        co_return;
    }
  }
}

// Whatever becomes of the request, an actor that answers, refuses, drops it or is gone answers at once.
TEST_F(DispatchTest, RequestsToASessionActor) {
  std::vector<std::shared_ptr<ActorCommandChannel>> channels;
  auto add_actor = [&](const std::string& run, ActorMode mode) {
    auto commands = std::make_shared<ActorCommandChannel>(rt.executor(), kActorQueueCapacity);
    auto task = spawn_with_handle(rt.executor(), fake_actor(commands, mode), "actor");
    SessionActorHandle handle;
    handle.run_id = run;
    handle.commands = ActorCommandSender(commands);
    handle.task = task;
    sessions.actors[run] = std::move(handle);
    channels.push_back(commands);
    return commands;
  };
  add_actor("answers", ActorMode::Answer);
  add_actor("fails", ActorMode::Fail);
  add_actor("vanishes", ActorMode::Vanish);
  // The handle stays in the session map while its channel is closed, so the answer is "Actor
  // dead"; "nobody" has no entry at all and is answered as not found.
  add_actor("closed", ActorMode::Answer)->close();

  struct Case {
    std::string run;
    std::optional<std::string> error;  // none: success
  } cases[] = {
      {"answers", std::nullopt},
      {"fails", "Permission request not found"},
      {"nobody", "Session nobody not found"},
      {"closed", "Actor dead"},
      {"vanishes", "Actor dropped reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    auto started = std::chrono::steady_clock::now();
    // The answer is moved into the request, so each case needs a new one.
    cmd::PermissionAnswer answer;
    answer.behavior = "allow";
    auto call = cmd::respond_permission(sessions, c.run, "req-1", std::move(answer));
    Status r = run_task(rt, std::move(call));
    // The bound shows that a lost reply is noticed when it is dropped, not after a long timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, widened(2s));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
  // The actors that answer and fail are still waiting for a command; closing their channels ends
  // those loops. Closing the "closed" one again has no effect.
  for (auto& channel : channels) channel->close();
}

}  // namespace
}  // namespace qd::test
