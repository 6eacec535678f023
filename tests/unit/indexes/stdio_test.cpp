/*
 * Runs the built desktop program as a child process over pipes and checks its favourites and
 * prompt search commands end to end. A session object forks the child with a private home
 * directory, writes one JSON request per line to its standard input and picks the reply with the
 * matching id from its standard output. The test seeds run files before launch, issues commands
 * whose results build on earlier ones, then ends the session and inspects the exit code and the
 * log text.
 */
#include <chrono>
#include <regex>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "util/json.hpp"

extern char** environ;

namespace qd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The application under `--stdio`, driven one request at a time so that each reply is in before the
// next request goes out (task replies otherwise arrive in completion order).
class StdioSession {
 public:
  // Everything the child needs is built before the fork, so after it the child only redirects
  // descriptors and calls execve. A failed exec shows up as exit code 127.
  explicit StdioSession(const fs::path& home) : err_path_(home / "stderr.log") {
    int in_pipe[2], out_pipe[2];
    // Close-on-exec matters: dup2 clears the flag on descriptors 0 to 2, while the other copies
    // vanish at exec. If the child kept the write end of its own input pipe, it would never see
    // end of file when finish() closes in_.
    EXPECT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
    std::string program = test::built_program("quillmoor-desktop").string();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      // Inherited values are dropped because the two home variables are set again below, and a
      // duplicate name would leave it unclear which one wins.
      if (!kv.starts_with("QUILLMOOR_HOME=") && !kv.starts_with("HOME=") && !kv.starts_with("RUST_LOG="))
        env.emplace_back(kv);
    }
    env.push_back("QUILLMOOR_HOME=" + home.string());
    env.push_back("HOME=" + home.string());
    std::vector<char*> envp;
    // These pointers refer into the strings of env, so env must not grow or change from here until
    // execve.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int err_fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in_pipe[0], 0);
      ::dup2(out_pipe[1], 1);
      ::dup2(err_fd, 2);
      char* argv[] = {program.data(), const_cast<char*>("--stdio"), nullptr};
      ::execve(program.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(err_fd);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    in_ = in_pipe[1];
    out_ = out_pipe[0];
  }
  ~StdioSession() {
    // Reached with a live child when a failed ASSERT leaves the test before finish(); killing and
    // reaping it avoids a leftover process.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    ::close(out_);
  }

  // Sends one request and waits (at most 20 s) for its reply.
  Json call(const char* cmd, const Json& args) {
    const int id = ++last_id_;
    std::string line = dump_compact(Json{{"id", id}, {"cmd", cmd}, {"args", args}}) + "\n";
    EXPECT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      // Complete lines already buffered are handled before reading more. A partial line stays in
      // pending_ until its newline arrives.
      for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
        // With exceptions off, a line that is not JSON gives a discarded value, which fails
        // is_object() and is skipped.
        Json reply = Json::parse(pending_.substr(0, nl), nullptr, false);
        pending_.erase(0, nl + 1);
        // A message without an id yields -1, which cannot match because ids start at 1.
        if (reply.is_object() && reply.value("id", -1) == id) return reply;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Json{{"err", "no reply"}};
      pollfd p{out_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
      char buf[65536];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return Json{{"err", "closed"}};
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  // Closes the input, waits for the application to end and returns its standard error.
  std::string finish(int* status) {
    ::close(in_);
    // Marks the descriptor as closed so the destructor does not close it again; pid_ is reset
    // below for the same reason, as the pid has been reaped.
    in_ = -1;
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    pid_ = -1;
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return test::read_text(err_path_);
  }

 private:
  fs::path err_path_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int last_id_ = 0;
  std::string pending_;
};

TEST(IndexesStdio, FavouritesAndPromptSearchThroughTheShell) {
  test::TempDir home;
  const auto data = home / ".da-deva-gui";
  const std::string run = "44444444-4444-4444-8444-444444444444";
  test::write_text(data / "runs" / run / "meta.json",
                   dump_pretty(Json{{"id", run}, {"prompt", "p"}, {"cwd", "/w"}, {"agent", "claude"},
                                    {"status", "completed"}, {"started_at", "2025-01-01T00:00:00.000Z"}}));
  test::write_text(data / "runs" / run / "events.jsonl",
                   dump_compact(Json{{"_bus", true},
                                     {"event", {{"type", "user_message"}, {"text", "Refactor the PARSER now"}}},
                                     {"seq", 1},
                                     {"ts", "2025-01-01T00:00:01.000Z"}}) +
                       "\n");
  // Declared after home, so it is destroyed first and the child is gone before the directory
  // object is.
  StdioSession app(home.path());

  auto added = app.call("add_prompt_favorite", {{"runId", "r1"}, {"seq", 1}, {"text", "t"}});
  ASSERT_TRUE(added.contains("ok")) << added;
  EXPECT_EQ(dump_compact(added["ok"]["tags"]), "[]");
  // Accepts no fraction or one of 3, 6 or 9 digits, and requires the offset as +00:00 rather than
  // Z.
  EXPECT_TRUE(std::regex_match(added["ok"]["createdAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
  EXPECT_EQ(app.call("add_prompt_favorite", {{"runId", "r1"}, {"seq", 1}, {"text", "t"}})["err"], "Already favorited");
  EXPECT_EQ(test::file_mode(data / "prompt-favorites.json"), 0600u);
  // Here seq is missing and text has the wrong type; the missing key is the one reported.
  EXPECT_EQ(app.call("add_prompt_favorite", {{"runId", "r"}, {"text", 5}})["err"],
            "invalid args `seq` for command `add_prompt_favorite`: command add_prompt_favorite missing required key seq");

  ASSERT_TRUE(app.call("add_prompt_favorite", {{"runId", "r2"}, {"seq", 1}, {"text", "u"}}).contains("ok"));
  // The id is 5 because this is the fifth call, rejected ones included. Comparing the whole object
  // also proves that ok is present and null.
  EXPECT_EQ(app.call("update_prompt_favorite_tags", {{"runId", "r1"}, {"seq", 1}, {"tags", {"b", "B", "a", "b"}}}),
            (Json{{"id", 5}, {"ok", nullptr}}));
  EXPECT_EQ(app.call("update_prompt_favorite_tags", {{"runId", "r2"}, {"seq", 1}, {"tags", {"a"}}})["ok"], nullptr);
  // Tags from both favourites are merged without duplicates and in byte order, so "B" (66) comes
  // before "a" (97), and "b" and "B" stay distinct.
  EXPECT_EQ(dump_compact(app.call("list_prompt_tags", Json::object())["ok"]), R"(["B","a","b"])");
  EXPECT_EQ(app.call("update_prompt_favorite_note", {{"runId", "r9"}, {"seq", 1}, {"note", "n"}})["err"],
            "Favorite not found");
  EXPECT_EQ(app.call("list_prompt_favorites", Json::object())["ok"].size(), 2u);
  EXPECT_EQ(app.call("remove_prompt_favorite", {{"runId", "r2"}, {"seq", 1}})["ok"], nullptr);

  // The lower-case query finds the upper-case word, and the text comes back in its stored case.
  auto found = app.call("search_prompts", {{"query", "parser"}});
  ASSERT_EQ(found["ok"].size(), 1u) << found;
  EXPECT_EQ(found["ok"][0]["matchedText"], "Refactor the PARSER now");
  EXPECT_EQ(found["ok"][0]["runId"], run);
  EXPECT_EQ(dump_compact(app.call("search_prompts", {{"query", "  "}})["ok"]), "[]");
  EXPECT_EQ(dump_compact(app.call("search_prompts", {{"query", "parser"}, {"limit", 0}})["ok"]), "[]");
  // rfind with position 0 returns 0 only if the message starts with this prefix, so the rest of
  // the wording is left open.
  EXPECT_EQ(app.call("search_prompts", {{"query", "parser"}, {"limit", -1}})["err"].get<std::string>().rfind(
                "invalid args `limit` for command `search_prompts`: ", 0),
            0u);

  int status = -1;
  // The log is read only after the child has exited, so its output is complete.
  auto err = app.finish(&status);
  EXPECT_EQ(status, 0) << err;
  EXPECT_THAT(err, HasSubstr("[prompt_index] cache hit (1 entries)"));
  EXPECT_THAT(err, HasSubstr("[favorites] all tags: [\"B\", \"a\", \"b\"]"));
}

}  // namespace
}  // namespace qd
