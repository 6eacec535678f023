// The agent-team files as the agent writes them, and the team commands over them, on a temporary home.
#include <filesystem>

#include <gtest/gtest.h>

#include "storage/teams/team_files.hpp"
#include "storage/teams/team_queries.hpp"
#include "temp_home.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::write_text;

// Checks parsing and ordering of team, task and inbox records straight from strings, and the list,
// get and delete commands against real files. The command tests share this fixture: it looks up
// the teams and tasks roots before a test, the body writes files under them, and the queries find
// those files by name alone. Both roots are removed afterwards, so a test can count on an empty
// start, as the first listing check does.
class TeamsTest : public test::TempHomeTest {
 protected:
  void SetUp() override {
    teams = teams_dir().value();
    tasks = tasks_dir().value();
  }
  void TearDown() override {
    // A root the test never created is no error here, and remove_all deletes a symlink without
    // following it.
    fs::remove_all(teams);
    fs::remove_all(tasks);
  }
  fs::path teams, tasks;
};

TEST(TeamFiles, RecordsFollowTheAgentsRules) {
  struct Case {
    std::string text;
    std::string expected;  // compact JSON, or "none"
  };
  // Only the name is required, and absent fields come back as empty strings, 0 or an empty list. A
  // null model rejects the whole config, while a member without a model is accepted in the listing
  // test. Duplicate keys and trailing text are rejected, and unknown keys are ignored. createdAt
  // must be a non-negative integer literal, so 1e3 fails although it equals 1000. An array fills
  // the fields by position.
  const std::vector<Case> configs = {
      {R"({"name":"t"})",
       R"({"name":"t","description":"","createdAt":0,"leadAgentId":"","leadSessionId":"","members":[]})"},
      {R"({"description":"no name"})", "none"},
      {R"({"name":"t","members":[{"agentId":"a","name":"n","model":null}]})", "none"},
      {R"({"name":"t","name":"u"})", "none"},
      {R"({"name":"t","createdAt":-1})", "none"},
      {R"({"name":"t","createdAt":1.5})", "none"},
      {R"({"name":"t","createdAt":1e3})", "none"},
      {R"({"name":"t"} x)", "none"},
      {R"({"name":"t","unknown":[1,{"x":null}]})",
       R"({"name":"t","description":"","createdAt":0,"leadAgentId":"","leadSessionId":"","members":[]})"},
      {R"(["t","d",5])",
       R"({"name":"t","description":"d","createdAt":5,"leadAgentId":"","leadSessionId":"","members":[]})"},
      {R"([])", "none"},
  };
  for (const auto& c : configs) {
    auto r = parse_team_config(c.text, nullptr);
    EXPECT_EQ(r ? dump_compact(*r) : "none", c.expected) << c.text;
  }
  // Ids must be strings, so 7 fails and "7" passes. Metadata keeps an explicit null, and its keys
  // come out sorted, with "_internal" ahead of "z", while the task's own fields keep a fixed
  // order.
  const std::vector<Case> tasks_cases = {
      {R"({"id":7,"subject":"s"})", "none"},
      {R"({"id":"7","subject":"s","metadata":null})",
       R"({"id":"7","subject":"s","description":"","activeForm":"","owner":"","status":"","blocks":[],"blockedBy":[],"metadata":null})"},
      {R"({"id":"7","subject":"s","metadata":{"z":1,"_internal":true}})",
       R"({"id":"7","subject":"s","description":"","activeForm":"","owner":"","status":"","blocks":[],"blockedBy":[],"metadata":{"_internal":true,"z":1}})"},
  };
  for (const auto& c : tasks_cases) {
    auto r = parse_team_task(c.text, nullptr);
    EXPECT_EQ(r ? dump_compact(*r) : "none", c.expected) << c.text;
  }
  EXPECT_FALSE(parse_inbox(R"({"text":"t","timestamp":"1"})", nullptr));
  auto empty = parse_inbox("[]", nullptr);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // One message without a timestamp rejects the whole inbox, not just that entry.
  EXPECT_FALSE(parse_inbox(R"([{"text":"t"}])", nullptr));
}

TEST(TeamFiles, TaskIdOrder) {
  // Plain numbers compare by value, so "2" precedes "10". "9a" is not a number, and "10" precedes
  // it as text. The last id is 2 to the 64th, one past the unsigned 64-bit range; it sorts before
  // "2" as text, though by value it would come after.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"2", "10", true}, {"10", "2", false}, {"10", "9a", true}, {"-1", "0", true},
      {"+7", "8", true}, {"", "1", true},    {"18446744073709551616", "2", true},
  };
  for (const auto& [a, b, before] : cases) EXPECT_EQ(compare_task_ids(a, b), before) << a << " vs " << b;
}

TEST_F(TeamsTest, ListsTeamsTasksAndInboxes) {
  EXPECT_EQ(dump_compact(list_teams()), "[]");
  write_text(teams / "old" / "config.json", R"({"name":"old","createdAt":1,"members":[{"agentId":"a","name":"n"}]})");
  // Folder and configured name differ on purpose: the task count is looked up under "renamed",
  // while get_team_config takes "new-folder".
  write_text(teams / "new-folder" / "config.json", R"({"name":"renamed","description":"d","createdAt":5})");
  write_text(teams / "broken" / "config.json", R"({"name":"broken","members":[{"agentId":"a","name":"n","model":null}]})");
  write_text(teams / "stray.json", "{}");
  write_text(tasks / "renamed" / "1.json", R"({"id":"1","subject":"one"})");
  write_text(tasks / "renamed" / ".lock", "");
  write_text(tasks / "renamed" / ".highwatermark", "3");
  // Newest team first, 5 before 1. The broken config and the stray file are left out, and the lock
  // and high-water files do not add to the task count.
  EXPECT_EQ(dump_compact(list_teams()),
            R"([{"name":"renamed","description":"d","member_count":0,"task_count":1,"created_at":5},)"
            R"({"name":"old","description":"","member_count":1,"task_count":0,"created_at":1}])");

  write_text(tasks / "old" / "10.json", R"({"id":"10","subject":"ten"})");
  write_text(tasks / "old" / "9.json", R"({"id":"9","subject":"nine"})");
  write_text(tasks / "old" / "2.json", R"({"id":"2","subject":"two"})");
  write_text(tasks / "old" / "3.json", R"({"id":"3","subject":"hidden","metadata":{"_internal":true}})");
  // Only a boolean true hides a task; the string "true" leaves it listed.
  write_text(tasks / "old" / "4.json", R"({"id":"4","subject":"shown","metadata":{"_internal":"true"}})");
  write_text(tasks / "old" / "5.json", R"({"id":"","subject":"no id"})");
  write_text(tasks / "old" / "6.json", R"({"id":"6",)");
  std::vector<std::string> ids;
  for (const auto& t : list_team_tasks("old")) ids.push_back(t["id"]);
  // Task 3 is internal, 5.json has an empty id and 6.json is cut off, so those three drop out. The
  // rest sort by number, not by file name.
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "4", "9", "10"}));
  // The count covers all seven task files, including the three that the list leaves out.
  EXPECT_EQ(list_teams()[1]["task_count"], 7);

  // Fetching by id still returns an internal task; hiding applies to the list alone.
  auto hidden = get_team_task("old", "3");
  ASSERT_TRUE(hidden);
  EXPECT_EQ((*hidden)["subject"], "hidden");
  auto missing = get_team_task("old", "77");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Task '77' not found in team 'old'");

  auto config = get_team_config("new-folder");
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)["name"], "renamed");
  // "../teams/old" would resolve to a valid config, so this shows that the name itself is refused,
  // with the same error as a missing team.
  for (std::string name : {"broken", "nope", "../teams/old", ".."}) {
    auto r = get_team_config(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "Team '" + name + "' not found");
  }
  EXPECT_EQ(dump_compact(list_team_tasks("../tasks/old")), "[]");

  write_text(teams / "old" / "inboxes" / "a.json",
             R"([{"from":"x","text":"jan2","timestamp":"2025-01-02T10:00:00Z"},{"text":"nine","timestamp":"9"}])");
  write_text(teams / "old" / "inboxes" / "b.json",
             R"([{"text":"jan10","timestamp":"2025-01-10T10:00:00Z"},{"text":"ten","timestamp":"10"}])");
  // An object instead of an array makes this inbox unreadable; it is skipped and the other two are
  // still merged.
  write_text(teams / "old" / "inboxes" / "bad.json", R"({"text":"t","timestamp":"1"})");
  std::vector<std::string> texts;
  for (const auto& m : get_all_team_inboxes("old")) texts.push_back(m["text"]);
  // Timestamps compare as text: "9" before "2025-…" before "10".
  EXPECT_EQ(texts, (std::vector<std::string>{"nine", "jan10", "jan2", "ten"}));
  EXPECT_EQ(get_team_inbox("old", "a").size(), 2u);
  EXPECT_EQ(dump_compact(get_team_inbox("old", "nobody")), "[]");
  EXPECT_EQ(dump_compact(get_team_inbox("old", "../inboxes/a")), "[]");
}

TEST_F(TeamsTest, DeletesTeamFoldersAndRefusesBadNames) {
  write_text(teams / "gone" / "config.json", R"({"name":"gone"})");
  write_text(tasks / "gone" / "1.json", R"({"id":"1","subject":"s"})");
  write_text(tasks / "only-tasks" / "1.json", R"({"id":"1","subject":"s"})");
  fs::create_directories(teams / "keep");
  write_text(teams / "keep" / "precious.txt", "stay");
  fs::create_symlink(teams / "keep", teams / "linked");

  // An empty name or "." would resolve to the teams root itself, and ".." to its parent, so a
  // recursive delete must refuse them before touching the disk.
  for (std::string name : {"", "a/b", "a\\b", ".", ".."}) {
    auto r = delete_team(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "Invalid team name: " + name);
  }
  // Three dots form an ordinary folder name, so this passes the name check and fails only because
  // nothing exists.
  auto none = delete_team("...");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Team '...' not found");

  ASSERT_TRUE(delete_team("gone"));
  EXPECT_FALSE(fs::exists(teams / "gone"));
  EXPECT_FALSE(fs::exists(tasks / "gone"));
  // Having just one of the two folders is enough for the delete to succeed.
  ASSERT_TRUE(delete_team("only-tasks"));
  EXPECT_FALSE(fs::exists(tasks / "only-tasks"));
  // A team folder that is a link goes as the link; what it points to stays.
  ASSERT_TRUE(delete_team("linked"));
  // symlink_status examines the link itself, so even a dangling link would fail this check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(teams / "linked")));
  EXPECT_TRUE(fs::exists(teams / "keep" / "precious.txt"));
}

}  // namespace
}  // namespace qd
