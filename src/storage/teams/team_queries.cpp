/*
 * Answers questions about teams by listing the team and task folders and reading their files
 * through the strict parsers, and deletes a team's folders. A name must pass
 * `is_valid_team_component` before it becomes part of a path. The list functions give an empty
 * array when a folder cannot be listed and leave out files that do not parse, whereas the single
 * lookups and `delete_team` return an error text. Nothing is cached, so two calls may see
 * different files.
 */
#include "storage/teams/team_queries.hpp"

#include <algorithm>
#include <system_error>

#include "storage/teams/team_files.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::teams";

std::string os_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// The folder's entry names in listing order; none when it cannot be listed.
std::optional<std::vector<std::string>> entry_names(const fs::path& dir, std::string* error) {
  // Only a failure to open the folder fills `error` and gives none.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    *error = os_text(ec);
    return std::nullopt;
  }
  std::vector<std::string> names;
  // An error while stepping ends the loop but keeps the names read so far. The names are raw bytes
  // and may not be valid UTF-8, which is left to the callers.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  return names;
}

// "3.json" is a task file; ".3.json" and "3.json.tmp" are not.
bool is_task_file_name(std::string_view name) { return name.ends_with(".json") && !name.starts_with('.'); }

bool is_hidden_task(const OJson& task) {
  // Reading a missing key of a const object is undefined, so this relies on the task coming from
  // `read_team_task`, which puts "metadata" in every record, null when absent.
  const auto& meta = task["metadata"];
  if (!meta.is_object()) return false;
  auto it = meta.find("_internal");
  // Only the boolean true hides a task; the text "true" or the number 1 does not.
  return it != meta.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Separators are refused anywhere in the name, dots only when they are the whole name: "a..b"
// passes because it is still one component.
bool is_valid_team_component(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name != "." && name != "..";
}

OJson list_teams() {
  LOG_DEBUG(kLog, "[teams] list_teams");
  OJson rows = OJson::array();
  auto teams = teams_dir();
  auto tasks = tasks_dir();
  if (!teams || !tasks) return rows;
  std::string error;
  auto names = entry_names(*teams, &error);
  if (!names) {
    LOG_DEBUG(kLog, "[teams] cannot read teams dir {}: {}", teams->string(), error);
    return rows;
  }
  std::vector<OJson> found;
  for (const auto& name : *names) {
    std::error_code ec;
    // Skips stray files beside the team folders; a failed check reads as false and skips the entry
    // too.
    if (!fs::is_directory(*teams / name, ec)) continue;
    auto config = read_team_config(*teams / name / "config.json");
    if (!config) continue;
    const std::string team_name = (*config)["name"];
    // Counted by file name without opening the files, so the number can exceed the length of
    // `list_team_tasks`, which leaves out hidden and unreadable tasks.
    size_t task_count = 0;
    std::string ignored;
    // This name is text from the configuration and not the listed folder name, so it is checked
    // before it becomes a path. A name that fails keeps its row, with a count of 0.
    if (is_valid_team_component(team_name))
      if (auto files = entry_names(*tasks / team_name, &ignored))
        for (const auto& f : *files)
          if (is_task_file_name(lossy_utf8(f))) ++task_count;
    OJson row;
    row["name"] = team_name;
    row["description"] = (*config)["description"];
    // "members" is an array even when the file lacks it, so the size is then 0.
    row["member_count"] = (*config)["members"].size();
    row["task_count"] = task_count;
    row["created_at"] = (*config)["createdAt"];
    found.push_back(std::move(row));
  }
  // Newest first. A team without "createdAt" has 0 and sorts last, and teams with equal times keep
  // their listing order.
  std::stable_sort(found.begin(), found.end(), [](const OJson& a, const OJson& b) {
    return a["created_at"].get<uint64_t>() > b["created_at"].get<uint64_t>();
  });
  for (auto& r : found) rows.push_back(std::move(r));
  return rows;
}

Result<OJson> get_team_config(std::string_view name) {
  LOG_DEBUG(kLog, "[teams] get_team_config: {}", name);
  auto teams = teams_dir();
  if (!teams) return teams.err();
  // A refused name, a missing file and a file that does not parse all end in the same "not found"
  // answer.
  if (is_valid_team_component(name))
    if (auto config = read_team_config(*teams / std::string(name) / "config.json")) return std::move(*config);
  return errf("Team '{}' not found", name);
}

OJson list_team_tasks(std::string_view team_name) {
  LOG_DEBUG(kLog, "[teams] list_team_tasks: {}", team_name);
  OJson out = OJson::array();
  auto tasks = tasks_dir();
  if (!tasks || !is_valid_team_component(team_name)) return out;
  const fs::path dir = *tasks / std::string(team_name);
  std::string error;
  auto names = entry_names(dir, &error);
  if (!names) {
    LOG_DEBUG(kLog, "[teams] cannot read tasks dir {}: {}", dir.string(), error);
    return out;
  }
  std::vector<OJson> kept;
  for (const auto& name : *names) {
    if (!is_valid_utf8(name) || !is_task_file_name(name)) continue;
    auto task = read_team_task(dir / name);
    // The order matters: `is_hidden_task` may only see a task that was read.
    if (!task || is_hidden_task(*task)) continue;
    // The parser demands that both keys exist but accepts empty text, so emptiness is tested here.
    if ((*task)["id"].get<std::string>().empty() || (*task)["subject"].get<std::string>().empty()) {
      LOG_WARN(kLog, "[teams] skipping task with empty id/subject: {}", (dir / name).string());
      continue;
    }
    kept.push_back(std::move(*task));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const OJson& a, const OJson& b) {
    return compare_task_ids(a["id"].get<std::string>(), b["id"].get<std::string>());
  });
  for (auto& t : kept) out.push_back(std::move(t));
  return out;
}

Result<OJson> get_team_task(std::string_view team_name, std::string_view task_id) {
  LOG_DEBUG(kLog, "[teams] get_team_task: {} #{}", team_name, task_id);
  auto tasks = tasks_dir();
  if (!tasks) return tasks.err();
  // The id selects the file, so "7" reads "7.json", and the "id" inside is not compared with it.
  // Hidden tasks are not filtered here as they are in `list_team_tasks`.
  if (is_valid_team_component(team_name) && is_valid_team_component(task_id))
    if (auto task = read_team_task(*tasks / std::string(team_name) / (std::string(task_id) + ".json")))
      return std::move(*task);
  return errf("Task '{}' not found in team '{}'", task_id, team_name);
}

OJson get_team_inbox(std::string_view team_name, std::string_view agent_name) {
  LOG_DEBUG(kLog, "[teams] get_team_inbox: {} / {}", team_name, agent_name);
  OJson out = OJson::array();
  auto teams = teams_dir();
  if (!teams || !is_valid_team_component(team_name) || !is_valid_team_component(agent_name)) return out;
  // A missing or damaged inbox gives the same empty array as an inbox without messages.
  if (auto messages = read_inbox_file(*teams / std::string(team_name) / "inboxes" / (std::string(agent_name) + ".json")))
    for (auto& m : *messages) out.push_back(std::move(m));
  return out;
}

OJson get_all_team_inboxes(std::string_view name) {
  LOG_DEBUG(kLog, "[teams] get_all_team_inboxes: {}", name);
  OJson out = OJson::array();
  auto teams = teams_dir();
  if (!teams || !is_valid_team_component(name)) return out;
  const fs::path dir = *teams / std::string(name) / "inboxes";
  std::string error;
  auto names = entry_names(dir, &error);
  if (!names) {
    LOG_DEBUG(kLog, "[teams] cannot read inboxes dir {}: {}", dir.string(), error);
    return out;
  }
  std::vector<OJson> all;
  for (const auto& file : *names) {
    // The file name tells whose inbox it is, but it is not copied into the messages, so the merged
    // list does not say which inbox a message came from.
    if (!is_valid_utf8(file) || !file.ends_with(".json")) continue;
    if (auto messages = read_inbox_file(dir / file))
      for (auto& m : *messages) all.push_back(std::move(m));
  }
  // Newest first by comparing the timestamps as text, which matches time order only while they
  // share one format and time zone, as ISO 8601 text in UTC does.
  std::stable_sort(all.begin(), all.end(), [](const OJson& a, const OJson& b) {
    return a["timestamp"].get<std::string>() > b["timestamp"].get<std::string>();
  });
  LOG_DEBUG(kLog, "[teams] get_all_team_inboxes: {} messages for team '{}'", all.size(), name);
  for (auto& m : all) out.push_back(std::move(m));
  return out;
}

Status delete_team(std::string_view name) {
  LOG_DEBUG(kLog, "[teams] delete_team: {}", name);
  // This check must stay ahead of the paths below: an empty name would make `remove_all` take the
  // whole teams folder, and ".." the folder above it.
  if (!is_valid_team_component(name)) return errf("Invalid team name: {}", name);
  auto teams = teams_dir();
  if (!teams) return teams.err();
  auto tasks = tasks_dir();
  // Both roots are resolved before anything is deleted, so a failure here leaves the team
  // untouched.
  if (!tasks) return tasks.err();
  const fs::path team_dir = *teams / std::string(name);
  const fs::path task_dir = *tasks / std::string(name);
  std::error_code ec;
  const bool has_team = fs::is_directory(team_dir, ec);
  const bool has_tasks = fs::is_directory(task_dir, ec);
  // One of the two folders is enough. If an earlier call removed the team folder and then failed
  // on the tasks, calling again finds only the tasks and finishes the job.
  if (!has_team && !has_tasks) return errf("Team '{}' not found", name);
  // remove_all removes a link to a folder as the link, and links inside as links.
  if (has_team) {
    // `remove_all` clears `ec` when it succeeds, so an error left by the checks above is not
    // mistaken for a failed removal.
    fs::remove_all(team_dir, ec);
    if (ec) return errf("Failed to remove team dir {}: {}", team_dir.string(), os_text(ec));
    LOG_DEBUG(kLog, "[teams] deleted team dir: {}", team_dir.string());
  }
  if (has_tasks) {
    fs::remove_all(task_dir, ec);
    if (ec) return errf("Failed to remove task dir {}: {}", task_dir.string(), os_text(ec));
    LOG_DEBUG(kLog, "[teams] deleted task dir: {}", task_dir.string());
  }
  LOG_DEBUG(kLog, "[teams] delete_team completed: {}", name);
  return {};
}

}  // namespace qd
