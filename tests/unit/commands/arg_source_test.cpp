// One argument record read from both roads in: the window's camelCase object and a browser's snake_case
// params, each with the error texts and leniency it had before the two shared a reader.
#include <gtest/gtest.h>

#include "commands/arg_source.hpp"
#include "commands/chat.hpp"
#include "commands/cli_config.hpp"
#include "commands/clipboard.hpp"
#include "commands/git.hpp"
#include "commands/mcp.hpp"
#include "commands/plugins.hpp"
#include "commands/prompt_search.hpp"
#include "commands/remote_host_probe.hpp"
#include "commands/session_requests.hpp"
#include "commands/settings.hpp"

namespace qd {
namespace {

// Counts are unsigned, as the window's parsed calls carry them.
template <class R>
Result<R> from_window(std::string_view command, const Json& payload) {
  CommandArgs args(command, payload, false);
  return read_args<R>(args);
}

template <class R>
Result<R> from_browser(const Json& params) {
  WsParams p(params);
  return read_args<R>(p);
}

TEST(ArgSource, KeysAreSpelledForEachRoad) {
  for (auto [snake, camel] : {std::pair{"run_id", "runId"}, std::pair{"id", "id"},
                              std::pair{"content_base64", "contentBase64"}, std::pair{"sub_history_id", "subHistoryId"}})
    EXPECT_EQ(camel_key(snake), camel);

  auto window = from_window<cmd::StartRepeatLoopArgs>(
      "start_ralph_loop", {{"runId", "r1"}, {"prompt", "fix"}, {"maxIterations", 3u}, {"completionPromise", "DONE"}});
  auto browser = from_browser<cmd::StartRepeatLoopArgs>(
      {{"run_id", "r1"}, {"prompt", "fix"}, {"max_iterations", 3u}, {"completion_promise", "DONE"}});
  for (const auto* r : {&window, &browser}) {
    ASSERT_TRUE(*r) << r->error();
    EXPECT_EQ((*r)->run_id, "r1");
    EXPECT_EQ((*r)->prompt, "fix");
    EXPECT_EQ((*r)->max_iterations, 3u);
    EXPECT_EQ((*r)->completion_promise, "DONE");
  }

  // The other road's spelling is no key at all.
  EXPECT_EQ(from_window<cmd::StartRepeatLoopArgs>("start_ralph_loop", {{"run_id", "r1"}}).error(),
            "invalid args `runId` for command `start_ralph_loop`: command start_ralph_loop missing required key runId");
  EXPECT_EQ(from_browser<cmd::StartRepeatLoopArgs>({{"runId", "r1"}}).error(), "missing required param: run_id");

  // A key the window names otherwise keeps its own name there.
  auto limit = from_window<SearchPromptsArgs>("search_prompts", {{"query", "q"}, {"limit", 4u}});
  ASSERT_TRUE(limit) << limit.error();
  EXPECT_EQ(limit->max_results, 4u);
  auto max = from_browser<SearchPromptsArgs>({{"query", "q"}, {"max_results", 4u}, {"limit", 9}});
  ASSERT_TRUE(max) << max.error();
  EXPECT_EQ(max->max_results, 4u);
}

TEST(ArgSource, EachRoadKeepsItsLeniency) {
  // The window refuses an optional value of another kind; a browser reads it as absent.
  EXPECT_EQ(from_window<cmd::StartRepeatLoopArgs>(
                "start_ralph_loop", {{"runId", "r"}, {"prompt", "p"}, {"maxIterations", 1u}, {"completionPromise", 5}})
                .error(),
            "invalid args `completionPromise` for command `start_ralph_loop`: invalid type: integer `5`, expected a "
            "string");
  auto lenient = from_browser<cmd::StartRepeatLoopArgs>(
      {{"run_id", "r"}, {"prompt", "p"}, {"max_iterations", 1u}, {"completion_promise", 5}});
  ASSERT_TRUE(lenient) << lenient.error();
  EXPECT_FALSE(lenient->completion_promise);

  // A count beyond 32 bits: the window's decoder says why, a browser's is missing.
  const uint64_t too_many = uint64_t{1} << 32;
  EXPECT_NE(from_window<cmd::StartRepeatLoopArgs>("start_ralph_loop",
                                                  {{"runId", "r"}, {"prompt", "p"}, {"maxIterations", too_many}})
                .error()
                .find("invalid args `maxIterations` for command `start_ralph_loop`: "),
            std::string::npos);
  EXPECT_EQ(from_browser<cmd::StartRepeatLoopArgs>({{"run_id", "r"}, {"prompt", "p"}, {"max_iterations", too_many}})
                .error(),
            "missing required param: max_iterations");

  // A record's decoding failure, in each road's words; reading stops at the first error.
  const Json bad_skills = {{"name", "lint"}};
  EXPECT_EQ(from_browser<cmd::SendSessionMessageArgs>({{"run_id", "r"}, {"message", "m"}, {"skills", {bad_skills}}})
                .error(),
            "Invalid skills: missing field `path`");
  EXPECT_EQ(from_window<cmd::SendSessionMessageArgs>("send_session_message",
                                                     {{"runId", "r"}, {"message", "m"}, {"skills", {bad_skills}}})
                .error(),
            "invalid args `skills` for command `send_session_message`: missing field `path`");
  EXPECT_EQ(from_browser<cmd::SendSessionMessageArgs>({{"message", 1}, {"skills", {bad_skills}}}).error(),
            "missing required param: run_id");
}

// One field of a record as a road reads it: its value as JSON, or the road's error text.
template <class R, class F>
std::string read_field(const Result<R>& r, F field) {
  return r ? Json(field(*r)).dump() : r.error();
}

TEST(ArgSource, FlagsTheWindowRequiresHaveEachBrowserRule) {
  auto mcp = [](const Result<ToggleMcpServerArgs>& r) { return read_field(r, [](auto& a) { return a.enabled; }); };
  auto plugin = [](const Result<ToggleCodexPluginArgs>& r) { return read_field(r, [](auto& a) { return a.enabled; }); };
  auto clip = [](const Result<ClipboardFileArgs>& r) { return read_field(r, [](auto& a) { return a.as_text; }); };
  auto diff = [](const Result<GitDiffArgs>& r) { return read_field(r, [](auto& a) { return a.staged; }); };
  const Json mcp_call = {{"name", "srv"}, {"scope", "user"}};
  const Json plugin_call = {{"plugin_id", "p@m"}};
  const Json clip_call = {{"path", "/tmp/x"}};
  const Json diff_call = {{"cwd", "/tmp"}};
  auto with = [](Json call, const std::string& key, const Json& value) {
    call[key] = value;
    return call;
  };
  struct Case {
    std::string what;
    std::string got;
    std::string want;
  } cases[] = {
      // The MCP switch: absent is on, a text is refused in its own words.
      {"mcp absent", mcp(from_browser<ToggleMcpServerArgs>(mcp_call)), "true"},
      {"mcp null", mcp(from_browser<ToggleMcpServerArgs>(with(mcp_call, "enabled", nullptr))), "true"},
      {"mcp false", mcp(from_browser<ToggleMcpServerArgs>(with(mcp_call, "enabled", false))), "false"},
      {"mcp text", mcp(from_browser<ToggleMcpServerArgs>(with(mcp_call, "enabled", "false"))),
       "enabled (bool) is required"},
      // The plugin switch has no default.
      {"plugin absent", plugin(from_browser<ToggleCodexPluginArgs>(plugin_call)), "enabled (bool) is required"},
      {"plugin true", plugin(from_browser<ToggleCodexPluginArgs>(with(plugin_call, "enabled", true))), "true"},
      // Reading a clipboard file: absent is off, a text is refused as missing.
      {"clip absent", clip(from_browser<ClipboardFileArgs>(clip_call)), "false"},
      {"clip text", clip(from_browser<ClipboardFileArgs>(with(clip_call, "as_text", "true"))),
       "missing required param: as_text"},
      {"clip true", clip(from_browser<ClipboardFileArgs>(with(clip_call, "as_text", true))), "true"},
      // A diff: anything but a boolean is unstaged.
      {"diff text", diff(from_browser<GitDiffArgs>(with(diff_call, "staged", "true"))), "false"},
      {"diff true", diff(from_browser<GitDiffArgs>(with(diff_call, "staged", true))), "true"},
      // The window gives every one of them, as a boolean.
      {"window mcp", mcp(from_window<ToggleMcpServerArgs>("toggle_mcp_server_config", mcp_call)),
       "invalid args `enabled` for command `toggle_mcp_server_config`: command toggle_mcp_server_config missing "
       "required key enabled"},
      {"window clip", clip(from_window<ClipboardFileArgs>("read_clipboard_file", with(clip_call, "asText", "true"))),
       "invalid args `asText` for command `read_clipboard_file`: invalid type: string \"true\", expected a boolean"},
      {"window diff", diff(from_window<GitDiffArgs>("get_git_diff", with(diff_call, "staged", true))), "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(ArgSource, ValuesTheWindowRequiresHaveEachBrowserStandIn) {
  // An update's patch: a browser's absent one is the whole params, the agent's an empty object.
  auto patch = from_browser<PatchArgs>({{"model", "opus"}});
  ASSERT_TRUE(patch) << patch.error();
  EXPECT_EQ(patch->patch, (Json{{"model", "opus"}}));
  auto agent = from_browser<AgentSettingsPatchArgs>({{"agent", "claude"}, {"model", "opus"}});
  ASSERT_TRUE(agent) << agent.error();
  EXPECT_EQ(agent->patch, Json::object());
  EXPECT_EQ(from_window<PatchArgs>("update_cli_config", {{"model", "opus"}}).error(),
            "invalid args `patch` for command `update_cli_config`: command update_cli_config missing required key patch");

  // Permission rules: required on both roads, in each road's words.
  const Json rules_call = {{"scope", "user"}, {"category", "allow"}};
  EXPECT_EQ(from_browser<UpdateCliPermissionsArgs>(rules_call).error(), "Missing required parameter: rules");
  Json bad_rules = rules_call;
  bad_rules["rules"] = Json::array({"Read", 5});
  EXPECT_EQ(from_browser<UpdateCliPermissionsArgs>(bad_rules).error().rfind("Invalid rules: ", 0), 0u);
  EXPECT_EQ(from_window<UpdateCliPermissionsArgs>("update_cli_permissions", rules_call).error(),
            "invalid args `rules` for command `update_cli_permissions`: command update_cli_permissions missing "
            "required key rules");

  // A port: a browser's beyond 16 bits is refused, one of another kind is absent.
  const Json host_call = {{"host", "h"}, {"user", "u"}};
  auto port = [&](const Json& value) {
    Json call = host_call;
    call["port"] = value;
    auto r = from_browser<RemoteHostTestArgs>(call);
    return r ? Json(r->port ? Json(*r->port) : Json()).dump() : r.error();
  };
  EXPECT_EQ(port(2222), "2222");
  EXPECT_EQ(port(65536), "Invalid port: 65536");
  EXPECT_EQ(port("22"), "null");
  EXPECT_NE(from_window<RemoteHostTestArgs>("test_remote_host", {{"host", "h"}, {"user", "u"}, {"port", 65536u}})
                .error()
                .find("invalid args `port` for command `test_remote_host`: "),
            std::string::npos);

  // Objects of texts: anything else reads as empty on both roads.
  auto headers = from_browser<AddMcpServerInput>(
      {{"name", "n"}, {"transport", "http"}, {"scope", "user"}, {"headers", {{"A", "1"}, {"B", 2}}}, {"env_vars", {{"K", "v"}}}});
  ASSERT_TRUE(headers) << headers.error();
  EXPECT_TRUE(headers->headers.empty());
  EXPECT_EQ(headers->env_vars, (std::map<std::string, std::string>{{"K", "v"}}));
  auto window_headers = from_window<AddMcpServerInput>(
      "add_mcp_server", {{"name", "n"}, {"transport", "http"}, {"scope", "user"}, {"headers", {{"A", "1"}}}, {"envVars", 3}});
  ASSERT_TRUE(window_headers) << window_headers.error();
  EXPECT_EQ(window_headers->headers, (std::map<std::string, std::string>{{"A", "1"}}));
  EXPECT_TRUE(window_headers->env_vars.empty());
}

TEST(ArgSource, OneProcessMessageFilesInEachRoadsForm) {
  // The window sends its own record form (or the four-element array).
  auto window = from_window<cmd::SendChatMessageArgs>(
      "send_chat_message",
      {{"runId", "r"},
       {"message", "m"},
       {"attachments", Json::array({Json{{"name", "a.txt"}, {"type", "text/plain"}, {"size", 2u}, {"contentBase64", "aGk="}},
                                    Json::array({"b.png", "image/png", 9u, "AAAA"})})}});
  ASSERT_TRUE(window) << window.error();
  ASSERT_TRUE(window->attachments);
  ASSERT_EQ(window->attachments->size(), 2u);
  EXPECT_EQ((*window->attachments)[1].name, "b.png");
  EXPECT_EQ((*window->attachments)[1].size, 9u);
  EXPECT_EQ(from_window<cmd::SendChatMessageArgs>(
                "send_chat_message",
                {{"runId", "r"}, {"message", "m"}, {"attachments", Json::array({Json{{"content_base64", "aGk="}}})}})
                .error(),
            "invalid args `attachments` for command `send_chat_message`: missing field `name`");
  // The interface's own form, which it sends the window as it sends browsers, is read as a browser's.
  auto sent = from_window<cmd::SendChatMessageArgs>(
      "send_chat_message",
      {{"runId", "r"},
       {"message", "m"},
       {"attachments",
        Json::array({Json{{"content_base64", "aGk="}, {"media_type", "text/plain"}, {"filename", "a.txt"}}})}});
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(sent->attachments);
  ASSERT_EQ(sent->attachments->size(), 1u);
  EXPECT_EQ((*sent->attachments)[0].name, "a.txt");
  EXPECT_EQ((*sent->attachments)[0].size, 2u);

  // A browser sends attachments; each is declared at its decoded size. None at all is no list.
  auto browser = from_browser<cmd::SendChatMessageArgs>(
      {{"run_id", "r"},
       {"message", "m"},
       {"attachments",
        Json::array({Json{{"content_base64", "aGk="}, {"media_type", "text/plain"}, {"filename", "a.txt"}}})}});
  ASSERT_TRUE(browser) << browser.error();
  ASSERT_TRUE(browser->attachments);
  ASSERT_EQ(browser->attachments->size(), 1u);
  const ChatAttachment& file = (*browser->attachments)[0];
  EXPECT_EQ(file.name, "a.txt");
  EXPECT_EQ(file.type, "text/plain");
  EXPECT_EQ(file.size, 2u);
  EXPECT_EQ(file.content_base64, "aGk=");
  auto none = from_browser<cmd::SendChatMessageArgs>({{"run_id", "r"}, {"message", "m"}, {"attachments", Json::array()}});
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->attachments);
}

TEST(ArgSource, TheRecordListsItsArgumentsInReadingOrder) {
  auto fields = describe_args<cmd::StartRepeatLoopArgs>();
  ASSERT_EQ(fields.size(), 4u);
  const std::pair<std::string_view, ArgKind> want[] = {{"run_id", ArgKind::Text},
                                                       {"prompt", ArgKind::Text},
                                                       {"max_iterations", ArgKind::Integer},
                                                       {"completion_promise", ArgKind::Text}};
  for (size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(fields[i].key, want[i].first);
    EXPECT_EQ(fields[i].kind, want[i].second);
    EXPECT_EQ(fields[i].required, i < 3) << fields[i].key;
  }
}

}  // namespace
}  // namespace qd
