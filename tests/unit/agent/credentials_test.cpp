/*
 * Checks how credentials for an agent process are chosen, turned into environment variables and
 * probed before use. Settings and an optional platform id give an AuthEnv, which a key from a
 * shell start-up file may supplement in "cli" mode; the environment builders then merge it over
 * the inherited variables. One test follows that path into a spawned child and reads back what the
 * child saw. The preflight tests talk to loopback sockets opened here. Log lines are checked as
 * well, both for the decision taken and for the absence of keys.
 */
#include "agent/launch/credentials.hpp"

#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "isolated_home.hpp"
#include "test_support.hpp"
#include "wait_until.hpp"

namespace qd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

// An absent key and an empty one are different inputs: below, ollama gets an empty key and
// deepseek none.
PlatformCredential credential(std::string id, std::optional<std::string> key, std::optional<std::string> var = {}) {
  PlatformCredential c;
  c.platform_id = std::move(id);
  c.api_key = std::move(key);
  c.auth_env_var = std::move(var);
  return c;
}

// The settings differ between cases only in auth_mode, so each result follows from the mode, the
// remote host and the platform id.
TEST(Credentials, ChoiceOfCredentials) {
  UserSettings api;
  api.auth_mode = "api";
  api.anthropic_api_key = "global-key";
  api.anthropic_base_url = "https://global.example";
  // Naming ANTHROPIC_AUTH_TOKEN as the variable makes the key come out as auth_token, with api_key
  // left unset.
  auto bearer = credential("custom", "cred-key", "ANTHROPIC_AUTH_TOKEN");
  bearer.base_url = "https://custom.example";
  bearer.models = Strings{"m1", "m2"};
  bearer.extra_env = Env{{"X_EXTRA", "1"}};
  // For bedrock the key fills neither api_key nor auth_token. It joins the extra variables as
  // AWS_BEARER_TOKEN_BEDROCK, next to the profile and region given here.
  auto bedrock = credential("bedrock", "aws-key");
  bedrock.extra_env = Env{{"AWS_PROFILE", "work"}, {"AWS_REGION", "eu-west-1"}};
  api.platform_credentials = {bearer, bedrock, credential("ollama", ""), credential("deepseek", std::nullopt)};

  // The copy keeps the global key and URL, so the empty result in "cli" mode comes from the mode
  // and not from missing data.
  UserSettings cli = api;
  cli.auth_mode = "cli";
  UserSettings other = api;
  other.auth_mode = "oauth";

  // This host is paired with a platform that does have a key, to show that the refusal to forward
  // comes before any lookup result is used.
  RemoteHost no_forward;
  no_forward.forward_api_key = false;
  RemoteHost forward = no_forward;
  forward.forward_api_key = true;

  struct Case {
    const char* name;
    std::optional<RemoteHost> remote;
    const UserSettings* user;
    std::optional<std::string> platform;
    AuthEnv want;
    // When empty, no particular log line is looked for; the search for leaked keys still runs.
    std::string log;
  } cases[] = {
      {"remote without forwarding", no_forward, &api, "custom", {},
       "[session] resolve_auth_env_for_platform: remote forward_api_key=false, no credentials forwarded"},
      {"bearer credential", forward, &api, "custom",
       {std::nullopt, "cred-key", "https://custom.example", Strings{"m1", "m2"}, Env{{"X_EXTRA", "1"}},
        "the provider custom in Settings → Connection"},
       "[session] resolve_auth_env_for_platform: platform=custom, use_bearer=true, has_base_url=true, "
       "models=Some([\"m1\", \"m2\"]), extra_env_count=1"},
      {"bedrock with key",
       std::nullopt,
       &api,
       "bedrock",
       {std::nullopt, std::nullopt, std::nullopt,
        Strings{"us.anthropic.claude-opus-4-8", "us.anthropic.claude-sonnet-4-6",
                "us.anthropic.claude-haiku-4-5-20251001-v1:0"},
        Env{{"AWS_BEARER_TOKEN_BEDROCK", "aws-key"},
            {"AWS_PROFILE", "work"},
            {"AWS_REGION", "eu-west-1"},
            {"CLAUDE_CODE_USE_BEDROCK", "1"}},
        "the provider bedrock in Settings → Connection"},
       "[session] platform 'bedrock': using AWS credential chain (api_key=true, profile=true)"},
      {"key-optional credential without key",
       std::nullopt,
       &api,
       "ollama",
       {std::nullopt, "PROXY_MANAGED", "http://localhost:11434", std::nullopt, std::nullopt, std::nullopt},
       "[session] platform 'ollama': key_optional, credential config with placeholder "
       "(base_url=Some(\"http://localhost:11434\"))"},
      {"key-optional preset without credential",
       std::nullopt,
       &api,
       "ccr",
       {std::nullopt, "PROXY_MANAGED", "http://127.0.0.1:3456", Strings{"claude-sonnet-4-6"}, Env{}, std::nullopt},
       "[session] platform 'ccr': no credential, using known defaults (key_optional, "
       "base_url=Some(\"http://127.0.0.1:3456\"))"},
      {"credential without key falls back to global", std::nullopt, &api, "deepseek",
       {"global-key", std::nullopt, "https://global.example", std::nullopt, std::nullopt, "Settings → Connection"},
       "[session] resolve_auth_env_for_platform: credential for platform 'deepseek' has no api_key, falling back to "
       "global"},
      {"unknown platform falls back to global", std::nullopt, &api, "nowhere",
       {"global-key", std::nullopt, "https://global.example", std::nullopt, std::nullopt, "Settings → Connection"},
       "[session] resolve_auth_env_for_platform: no credential found for platform 'nowhere', falling back to global"},
      {"cli mode: nothing", std::nullopt, &cli, std::nullopt, {}, ""},
      {"other mode: base URL only", std::nullopt, &other, std::nullopt,
       {std::nullopt, std::nullopt, "https://global.example", std::nullopt, std::nullopt, std::nullopt}, ""},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so a line logged by an earlier one cannot satisfy the check.
    test::LogCapture logs;
    auto got = resolve_auth_env_for_platform(c.remote, *c.user, c.platform);
    EXPECT_EQ(got.api_key, c.want.api_key) << c.name;
    EXPECT_EQ(got.auth_token, c.want.auth_token) << c.name;
    EXPECT_EQ(got.base_url, c.want.base_url) << c.name;
    EXPECT_EQ(got.models, c.want.models) << c.name;
    // An absent map and an empty one count as equal here.
    EXPECT_EQ(got.extra_env.value_or(Env{}), c.want.extra_env.value_or(Env{})) << c.name;
    // Only a key this program stores has a place where it was entered (a placeholder has none).
    EXPECT_EQ(got.stored_key_place, c.want.stored_key_place) << c.name;
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.contains(c.log)) << c.name;
    }
    // No key may show up in any line, whichever credential the case selected.
    for (const auto& l : logs.lines())
      for (const char* secret : {"global-key", "cred-key", "aws-key"})
        EXPECT_EQ(l.find(secret), std::string::npos) << c.name << ": " << l;
  }

  // The global key follows the same rule as a platform key: the variable name decides which of the
  // two fields it fills, and the other stays unset.
  UserSettings token_global = api;
  token_global.auth_env_var = "ANTHROPIC_AUTH_TOKEN";
  auto g = resolve_auth_env_for_platform(std::nullopt, token_global, std::nullopt);
  EXPECT_EQ(g.auth_token, "global-key");
  EXPECT_EQ(g.api_key, std::nullopt);
}

// One model serves every tier. Of two, the second is used for haiku only. From three on, the order
// is opus, sonnet, haiku, with the second also the main model and a fourth ignored. Blanks keep
// their position: {"", "B", ""} has B in the main place and gives B throughout, while {"A", "",
// "C"} has a blank there and gives no variables at all.
TEST(Credentials, ModelTiers) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The arguments are the main model, then opus, sonnet and haiku. The result is a vector, so the
  // order of the pairs is compared too.
  auto tiers = [](std::string m, std::string o, std::string s, std::string h) {
    return Pairs{{"ANTHROPIC_MODEL", m},
                 {"ANTHROPIC_DEFAULT_OPUS_MODEL", o},
                 {"ANTHROPIC_DEFAULT_SONNET_MODEL", s},
                 {"ANTHROPIC_DEFAULT_HAIKU_MODEL", h}};
  };
  struct Case {
    Strings models;
    Pairs want;
  } cases[] = {
      {{}, {}},
      {{"A"}, tiers("A", "A", "A", "A")},
      {{"A", "B"}, tiers("A", "A", "A", "B")},
      {{"A", "B", "C", "D"}, tiers("B", "A", "B", "C")},
      {{"", "B", ""}, tiers("B", "B", "B", "B")},
      {{"A", "", "C"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_model_tiers(c.models), c.want) << c.models.size();
}

TEST(Credentials, ClaudeEnvironment) {
  // The inherited variables hold a key, a token and a URL at once, so each case below shows which
  // of them survive the chosen credential.
  Env inherited = {{"PATH", "/old"},     {"CLAUDECODE", "1"},          {"ANTHROPIC_API_KEY", "inherited-key"},
                   {"HOME", "/h"},       {"ANTHROPIC_BASE_URL", "old"}, {"ANTHROPIC_AUTH_TOKEN", "inherited-token"}};
  AuthEnv token;
  token.auth_token = "tok";
  token.models = Strings{"A", "B"};
  token.extra_env = Env{{"API_TIMEOUT_MS", "600000"}};
  auto env = build_claude_env(token, inherited, "/new:/bin");
  // The whole map is compared, so a leftover variable fails the test. The inherited API key must
  // go, or the child would hold two credentials; the inherited URL stays because the AuthEnv names
  // none. PATH is the third argument, not the inherited one.
  EXPECT_EQ(env, (Env{{"PATH", "/new:/bin"},
                      {"HOME", "/h"},
                      {"ANTHROPIC_BASE_URL", "old"},
                      {"ANTHROPIC_AUTH_TOKEN", "tok"},
                      {"CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING", "1"},
                      {"ANTHROPIC_MODEL", "A"},
                      {"ANTHROPIC_DEFAULT_OPUS_MODEL", "A"},
                      {"ANTHROPIC_DEFAULT_SONNET_MODEL", "A"},
                      {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "B"},
                      {"API_TIMEOUT_MS", "600000"}}));

  // The reverse case: a chosen key removes the inherited token, and its own URL replaces the
  // inherited one.
  AuthEnv key;
  key.api_key = "k";
  key.base_url = "http://127.0.0.1:9";
  env = build_claude_env(key, inherited, "/p");
  EXPECT_EQ(env["ANTHROPIC_API_KEY"], "k");
  EXPECT_EQ(env.count("ANTHROPIC_AUTH_TOKEN"), 0u);
  EXPECT_EQ(env["ANTHROPIC_BASE_URL"], "http://127.0.0.1:9");

  // With bedrock switched on, all three ANTHROPIC variables go, including the inherited URL that
  // the token case kept and the api_key set here.
  AuthEnv bedrock;
  bedrock.extra_env = Env{{"CLAUDE_CODE_USE_BEDROCK", "1"}, {"AWS_BEARER_TOKEN_BEDROCK", "b"}};
  bedrock.api_key = "ignored";
  env = build_claude_env(bedrock, inherited, "/p");
  for (const char* gone : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "CLAUDECODE"})
    EXPECT_EQ(env.count(gone), 0u) << gone;
  EXPECT_EQ(env["AWS_BEARER_TOKEN_BEDROCK"], "b");
  EXPECT_EQ(env["CLAUDE_CODE_USE_BEDROCK"], "1");
  EXPECT_TRUE(uses_bedrock(bedrock.extra_env));
  // The switch counts as on for "1", but not for "true".
  EXPECT_FALSE(uses_bedrock(Env{{"CLAUDE_CODE_USE_BEDROCK", "true"}}));
  EXPECT_FALSE(uses_bedrock(std::nullopt));
}

TEST(Credentials, CodexEnvironmentAndProviderOverrides) {
  CodexProviderCredential p{"fake", "Fake Co", "http://127.0.0.1:1/v1", "FAKE_OPENAI_API_KEY", "responses", "", "sk"};
  // The key "sk" appears in none of these arguments; they carry only the name of the variable that
  // holds it. Texts are quoted as TOML strings, while the last value is a boolean and stays bare.
  EXPECT_EQ(codex_provider_overrides(p),
            (Strings{"--config=model_provider=\"fake\"", "--config=model_providers.fake.name=\"Fake Co\"",
                     "--config=model_providers.fake.base_url=\"http://127.0.0.1:1/v1\"",
                     "--config=model_providers.fake.env_key=\"FAKE_OPENAI_API_KEY\"",
                     "--config=model_providers.fake.wire_api=\"responses\"",
                     "--config=model_providers.fake.requires_openai_auth=false"}));
  AuthEnv auth;
  auth.extra_env = Env{{"X", "y"}};
  Env inherited = {{"ANTHROPIC_API_KEY", "a"}, {"ANTHROPIC_AUTH_TOKEN", "t"}, {"CLAUDECODE", "1"}, {"HOME", "/h"}};
  // Both Anthropic credentials and CLAUDECODE are dropped, and the provider key is stored under
  // the name given in env_key.
  EXPECT_EQ(build_codex_env(auth, p, inherited, "/p"),
            (Env{{"PATH", "/p"}, {"HOME", "/h"}, {"X", "y"}, {"FAKE_OPENAI_API_KEY", "sk"}}));
  // Without a variable name the env_key override is left out, making five instead of six, and the
  // key is no longer put in the environment under its former name.
  p.env_key = "";
  auto overrides = codex_provider_overrides(p);
  EXPECT_EQ(overrides.size(), 5u);
  EXPECT_EQ(build_codex_env(auth, p, inherited, "/p").count("FAKE_OPENAI_API_KEY"), 0u);
}

// A key that lives only in the user's shell start-up file reaches a local CLI in "cli" mode.
TEST(Credentials, ShellStartupKeyReachesTheChildWithoutBeingLogged) {
  const auto& home = test::isolated_home();
  // The empty assignment must not end the search, or the key in .bashrc would never be found.
  test::write_text(home / ".zshrc", "# nothing here\nexport ANTHROPIC_API_KEY=\n");
  test::write_text(home / ".bashrc", "alias ll='ls -l'\nexport ANTHROPIC_API_KEY=\"sk-shell-secret-123\"\n");
  test::TempDir project;
  // The home folder is shared with other tests, so the files are removed even when a failed ASSERT
  // leaves this one early.
  struct Cleanup {
    fs::path home;
    ~Cleanup() {
      fs::remove(home / ".zshrc");
      fs::remove(home / ".bashrc");
      fs::remove(home / ".claude/settings.json");
    }
  } cleanup{home};

  test::LogCapture logs;
  // The arguments after the AuthEnv are the mode, whether the session is remote, and the project
  // folder whose own configuration may already hold a key.
  auto env = supplement_shell_auth(AuthEnv{}, "cli", false, project.path());
  EXPECT_EQ(env.api_key, "sk-shell-secret-123");
  EXPECT_TRUE(logs.contains("[session] shell_auth: ANTHROPIC_API_KEY from " + (home / ".bashrc").string()));
  EXPECT_TRUE(logs.contains("[session] CLI+local: supplementing auth from shell config (key=true, token=false)"));

  auto inherited = current_environment();
  inherited["CLAUDECODE"] = "1";  // set when the application itself runs inside a Claude session
  auto child_env = build_claude_env(env, inherited, "/usr/bin:/bin");
  // The spawned test program writes its record to this path; the first line describes its start
  // and includes the environment it saw.
  child_env["FAKE_AGENT_LOG"] = (project / "log.jsonl").string();
  asio::io_context ctx;
  auto spawned = spawn_child(ctx.get_executor(), {.program = test::built_program("claude").string(), .env = child_env});
  ASSERT_TRUE(spawned);
  // The coroutine refers to locals of this test, which is sound because the context runs below
  // while they are alive. run_for returns as soon as the child has ended, or after ten seconds at
  // the latest.
  asio::co_spawn(ctx, [&]() -> Task<void> { co_await spawned.child->wait(); }, asio::detached);
  ctx.run_for(10s);
  std::string log_text = test::read_text(project / "log.jsonl");
  auto start = Json::parse(log_text.substr(0, log_text.find('\n')));
  EXPECT_EQ(start["env"]["ANTHROPIC_API_KEY"], "sk-shell-secret-123");
  // Null means that the child did not see the variable, although it was set in the inherited
  // environment above.
  EXPECT_EQ(start["env"]["CLAUDECODE"], nullptr);
  EXPECT_EQ(start["env"]["CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING"], "1");
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("sk-shell-secret-123"), std::string::npos) << l;

  // Not applied when remote, in another mode, with a key already chosen, or when the CLI has its own key.
  AuthEnv chosen;
  // A token alone is enough to count as chosen: the start-up file's API key must not be added
  // beside it.
  chosen.auth_token = "t";
  EXPECT_EQ(supplement_shell_auth(AuthEnv{}, "cli", true, project.path()).api_key, std::nullopt);
  EXPECT_EQ(supplement_shell_auth(AuthEnv{}, "api", false, project.path()).api_key, std::nullopt);
  EXPECT_EQ(supplement_shell_auth(chosen, "cli", false, project.path()).api_key, std::nullopt);
  // From here on .bashrc still offers its key, so an empty result means that the CLI's own
  // configuration took precedence. This first file covers the project level and the primaryApiKey
  // name.
  test::write_text(project / ".claude/settings.json", R"({"primaryApiKey": "  own  "})");
  EXPECT_EQ(supplement_shell_auth(AuthEnv{}, "cli", false, project.path()).api_key, std::nullopt);
  EXPECT_TRUE(logs.contains("[session] shell_auth: project-level CLI config has auth key, skip"));
  // The project file still has its key, so this also shows that the user-level one is reported
  // when both exist.
  test::write_text(home / ".claude/settings.json", R"({"apiKey": "own"})");
  EXPECT_EQ(supplement_shell_auth(AuthEnv{}, "cli", false, project.path()).api_key, std::nullopt);
  EXPECT_TRUE(logs.contains("[session] shell_auth: user-level CLI config has auth key, skip"));
  fs::remove(home / ".claude/settings.json");

  ::setenv("ANTHROPIC_API_KEY", "from-process", 1);
  // The key in .bashrc is still present, yet nothing is returned, because a variable in the
  // process environment stops the search. It is unset right after the call so that later tests do
  // not inherit it.
  auto found = read_shell_auth();
  ::unsetenv("ANTHROPIC_API_KEY");
  EXPECT_EQ(found.api_key, std::nullopt);
  EXPECT_TRUE(logs.contains("[session] shell_auth: process env has auth var, skip injection"));
}

TEST(Credentials, LocalUrls) {
  struct Case {
    const char* url;
    bool local;
  } cases[] = {{"http://localhost:8080", true},     {"http://LOCALHOST/x", true},   {"http://127.0.0.1:1", true},
               {"https://127.200.3.4/", true},      {"http://0.0.0.0:9", true},     {"http://[::1]:8/v1", true},
               {"http://[::]/", true},              {"http://128.0.0.1/", false},   {"https://api.example.com", false},
               {"http://localhost.example.com", false}, {"not a url", false},       {"http://[::2]/", false}};
  for (const auto& c : cases) EXPECT_EQ(is_local_url(c.url), c.local) << c.url;
}

// A one-shot HTTP responder on loopback that records the request line it got.
struct OneShotServer {
  int fd = -1;
  int port = 0;
  // Written by the server thread, so it may be read only after that thread has been joined.
  std::string request_line;
  std::thread thread;

  explicit OneShotServer(std::string reply) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which lets the system pick a free one; getsockname then reads it back.
    // Listening starts before the thread does, so a client can connect as soon as the constructor
    // returns.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::listen(fd, 1);
    thread = std::thread([this, reply] {
      int c = ::accept(fd, nullptr, nullptr);
      // Reached when the destructor shuts the socket down before any client has connected.
      if (c < 0) return;
      char buf[4096];
      ssize_t n = ::read(c, buf, sizeof buf);
      std::string req(buf, n > 0 ? static_cast<size_t>(n) : 0);
      // Without a line end the whole text is kept, and a failed read leaves it empty.
      request_line = req.substr(0, req.find("\r\n"));
      ssize_t w = ::write(c, reply.data(), reply.size());
      (void)w;
      ::close(c);
    });
  }
  // The shutdown wakes a thread still blocked in accept; without it the join could wait forever
  // when no client came.
  ~OneShotServer() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
  }
};

// The socket is bound to find a free port but never listens, and it is closed before the return,
// so a connection to that port is refused.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(Credentials, Preflight) {
  test::LogCapture logs;
  // No URL means nothing to probe, which counts as success.
  EXPECT_TRUE(preflight_base_url_blocking(std::nullopt, std::nullopt).ok());
  EXPECT_TRUE(logs.contains("[session] preflight: no base_url, skipping"));

  int port = closed_port();
  // The trailing slash stays in the error messages, which repeat the URL as given, but is not
  // doubled in the probed address.
  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  struct Case {
    std::optional<std::string> platform;
    std::string want;
  } cases[] = {
      {std::nullopt, "Provider is unreachable (" + base + "). Make sure Provider is running and listening on " + base},
      {"ollama", "Ollama is unreachable (" + base + "). Make sure Ollama is running and listening on " + base},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = preflight_base_url_blocking(base, c.platform);
    // The probe of a local address has a timeout of one second; the bound leaves half a second on
    // top.
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::widened(1500ms));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want);
  }
  EXPECT_TRUE(logs.contains("[session] preflight: checking http://127.0.0.1:" + std::to_string(port) +
                            "/v1/models (local=true, timeout=1s)"));
  // The match stops before the cause, so its wording is not checked.
  EXPECT_TRUE(logs.contains("[session] preflight: " + base + " unreachable: "));
}

TEST(Credentials, PreflightAnyAnswerIsReachable) {
  // Even an error status proves that something is listening, so a missing path or a missing
  // credential must not block the start.
  for (const char* status : {"404 Not Found", "401 Unauthorized"}) {
    std::string code = std::string(status).substr(0, 3);
    std::string request_line;
    {
      OneShotServer server(std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      // Trailing slashes are dropped before the path is added.
      std::string base = "http://127.0.0.1:" + std::to_string(server.port) + "//";
      test::LogCapture logs;
      EXPECT_TRUE(preflight_base_url_blocking(base, std::nullopt).ok()) << status;
      EXPECT_TRUE(logs.contains("[session] preflight: " + base + " responded with status " + code)) << status;
      // Joining here makes sure the request line has been written before it is read.
      server.thread.join();
      // The destructor joins without asking, and joining a thread twice throws, which would end
      // the process from a destructor. A new empty thread gives it something to join.
      server.thread = std::thread([] {});
      request_line = server.request_line;
    }
    // The base ended in two slashes, yet the path has a single one. HEAD asks for the status
    // without a body.
    EXPECT_EQ(request_line, "HEAD /v1/models HTTP/1.1") << status;
  }
}

}  // namespace
}  // namespace qd
