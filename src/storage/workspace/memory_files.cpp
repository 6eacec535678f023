/*
 * Builds the list of instruction and note files for a home folder and a project, and serves
 * background task output from the temporary folder. Candidates go into one vector in a fixed
 * order: global, then project, then notes. The notes come from a bounded recursive walk into a
 * vector of their own, which is sorted before it is appended. Task output takes a separate path:
 * the requested name is resolved and checked first, and the read then uses the resolved path.
 * Nothing is cached, so each call looks at the disk again.
 */
#include "storage/workspace/memory_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include "storage/boundary/file_guard.hpp"
#include "storage/dirs.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::files";

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// A dangling link counts as absent, and so does a path that stat may not reach.
bool exists_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

void add(std::vector<MemoryFileInfo>& out, const fs::path& path, std::string label, const char* scope) {
  out.push_back({path.string(), std::move(label), scope, exists_following_links(path)});
}

// Depth counts from 0 at the memory folder, so with a limit of 3 the note a/b/c/x.md is listed
// while the folder a/b/c/d is not entered.
void scan_memory_dir(const fs::path& dir, const fs::path& base, std::vector<MemoryFileInfo>& out, int depth) {
  if (depth > kMemoryScanMaxDepth) {
    LOG_DEBUG(kLog, "[files] memory scan: max depth {} reached at {}", kMemoryScanMaxDepth, dir.string());
    return;
  }
  if (out.size() >= kMemoryScanMaxFiles) {
    LOG_DEBUG(kLog, "[files] memory scan: max files {} reached, truncating", kMemoryScanMaxFiles);
    return;
  }
  // Entries are collected first and visited afterwards, so the recursion runs outside the
  // directory callback.
  std::vector<std::pair<std::string, bool>> entries;  // name, is folder
  for_each_dir_entry(dir, [&](const DirEntry& e) {
    struct stat st {};
    if (::fstatat(e.dir_fd, std::string(e.name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    // Following links could lead the walk out of the memory folder or round in a loop.
    if (S_ISLNK(st.st_mode)) {
      LOG_DEBUG(kLog, "[files] skipping symlink in memory scan: {}", (dir / std::string(e.name)).string());
      return;
    }
    entries.emplace_back(std::string(e.name), S_ISDIR(st.st_mode));
  });
  for (const auto& [name, is_dir] : entries) {
    // Checked again for each entry because a subfolder just visited may have filled the list.
    // Sorting happens later, so the notes kept at the limit are the first ones met, not the first
    // by name.
    if (out.size() >= kMemoryScanMaxFiles) return;
    const fs::path path = dir / name;
    if (is_dir) {
      scan_memory_dir(path, base, out, depth + 1);
      continue;
    }
    // The comparison is case-sensitive, and a file named just ".md" has no extension, so it is
    // skipped too.
    if (path.extension() != ".md") continue;
    auto rel = path.lexically_relative(base);
    out.push_back({path.string(), rel.empty() ? name : rel.string(), "memory", true});
  }
}

// Resolved because task_output_path compares it with a canonical path; a linked temporary folder
// would otherwise never match. An empty TMPDIR counts as unset.
fs::path temp_folder() {
  const char* env = std::getenv("TMPDIR");
  fs::path dir = env && *env ? fs::path(env) : fs::path("/tmp");
  std::error_code ec;
  auto c = fs::canonical(dir, ec);
  return ec ? dir : c;
}

}  // namespace

// "/w/app" becomes "-w-app". The mapping cannot be reversed, since "/w-app" gives the same name.
std::string claude_project_dir_name(std::string_view cwd) {
  std::string out(cwd);
  std::replace(out.begin(), out.end(), '/', '-');
  std::replace(out.begin(), out.end(), '\\', '-');
  return out;
}

std::vector<MemoryFileInfo> list_memory_files(const std::optional<std::string>& cwd) {
  std::vector<MemoryFileInfo> out;
  auto home = home_dir();
  // An empty home would turn the candidates below into paths relative to the working directory.
  if (home && home->empty()) home.reset();
  if (!home) {
    LOG_WARN(kLog, "[files] list_memory_files: home_dir unavailable, skipping global candidates");
  } else {
    add(out, *home / ".claude" / "CLAUDE.md", "CLAUDE.md", "global");
    add(out, *home / ".claude" / "CLAUDE.local.md", "CLAUDE.local.md", "global");
    if (auto codex = codex_folder_or_default()) {
      add(out, *codex / "AGENTS.override.md", "AGENTS.override.md", "global");
      add(out, *codex / "AGENTS.md", "AGENTS.md", "global");
    }
  }
  if (cwd) {
    const fs::path project{*cwd};
    for (const char* rel : {"CLAUDE.md", ".claude/CLAUDE.md", "CLAUDE.local.md", ".claude/CLAUDE.local.md"})
      add(out, project / rel, rel, "project");
    // Folders from the repository top down to the project, outermost first. With .git in /w/repo
    // and the project at /w/repo/sub, the chain is /w/repo, /w/repo/sub.
    std::vector<fs::path> chain{project};
    bool found = false;
    for (fs::path dir = project;; dir = dir.parent_path()) {
      std::error_code ec;
      (void)fs::symlink_status(dir / ".git", ec);
      // Any kind of .git entry marks the top, a plain file as well as a folder.
      if (!ec && fs::exists(fs::symlink_status(dir / ".git"))) {
        found = true;
        break;
      }
      // The root is its own parent, and a relative path runs out into an empty one; either ends
      // the climb.
      if (dir == dir.parent_path() || dir.parent_path().empty()) break;
      chain.insert(chain.begin(), dir.parent_path());
    }
    // Without a repository the ancestors gathered on the way up are dropped.
    if (!found) chain = {project};
    const fs::path& top = chain.front();
    for (const auto& dir : chain) {
      for (const char* name : {"AGENTS.override.md", "AGENTS.md"}) {
        const fs::path rel = dir.lexically_relative(top);
        // The top folder's file is labelled "AGENTS.md", the one in its subfolder "sub/AGENTS.md".
        const std::string label = rel.empty() || rel == "." ? name : (rel / name).string();
        add(out, dir / name, label, "project");
      }
    }
    if (home) {
      const fs::path memory = *home / ".claude" / "projects" / claude_project_dir_name(*cwd) / "memory";
      std::error_code ec;
      if (fs::is_directory(memory, ec)) {
        // A separate vector makes the file limit count notes alone and keeps the sort away from
        // the candidates above.
        std::vector<MemoryFileInfo> notes;
        scan_memory_dir(memory, memory, notes, 0);
        std::stable_sort(notes.begin(), notes.end(), [](const MemoryFileInfo& a, const MemoryFileInfo& b) {
          // Only the top-level MEMORY.md leads; a nested one has a label such as "a/MEMORY.md" and
          // sorts with the rest.
          const bool a_first = a.label == "MEMORY.md", b_first = b.label == "MEMORY.md";
          if (a_first != b_first) return a_first;
          return a.label < b.label;
        });
        for (auto& n : notes) out.push_back(std::move(n));
      }
    }
  }
  size_t existing = std::count_if(out.begin(), out.end(), [](const MemoryFileInfo& f) { return f.exists; });
  LOG_DEBUG(kLog, "[files] list_memory_files: {} candidates ({} exist)", out.size(), existing);
  return out;
}

OJson memory_files_to_json(const std::vector<MemoryFileInfo>& files) {
  OJson out = OJson::array();
  for (const auto& f : files) {
    OJson row;
    row["path"] = f.path;
    row["label"] = f.label;
    row["scope"] = f.scope;
    row["exists"] = f.exists;
    out.push_back(std::move(row));
  }
  return out;
}

Result<fs::path> task_output_path(std::string_view path) {
  std::error_code ec;
  // Links and ".." are resolved before the checks, so a link named x.output is judged by its
  // target. A missing file fails here.
  auto canonical = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return errf("Cannot resolve path '{}': {} (os error {})", path, ec.message(), ec.value());
  if (canonical.extension() != ".output") {
    LOG_WARN(kLog, "[files] read_task_output denied (not .output): {}", canonical.string());
    return Err{"Access denied: not a task output file"};
  }
  if (!path_within(canonical, temp_folder())) {
    LOG_WARN(kLog, "[files] read_task_output denied (not in temp): {}", canonical.string());
    return Err{"Access denied: task output must be in temp directory"};
  }
  return canonical;
}

Result<std::string> read_task_output(std::string_view path) {
  LOG_DEBUG(kLog, "[files] read_task_output: path={}", path);
  auto checked = task_output_path(path);
  if (!checked) return checked.err();
  const fs::path& canonical = *checked;
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return errf("Cannot stat: {}", errno_text(errno));
  // A named pipe in the shared temporary folder would hold the reading thread until someone writes to it.
  if (!S_ISREG(st.st_mode)) {
    LOG_WARN(kLog, "[files] read_task_output denied (not a regular file): {}", canonical.string());
    return Err{"Access denied: not a task output file"};
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size <= kTaskOutputTail) {
    LOG_DEBUG(kLog, "[files] read_task_output: full read {}B", size);
    auto bytes = read_file(canonical);
    if (!bytes) return errf("Failed to read: {}", bytes.error());
    return lossy_utf8(*bytes);
  }
  LOG_DEBUG(kLog, "[files] read_task_output: tail read ({}B > max)", size);
  std::ifstream in(canonical, std::ios::binary);
  if (!in) return errf("Failed to open: {}", errno_text(errno));
  // The offset counts from the end at this moment, so a file still growing yields its newest
  // bytes.
  in.seekg(-static_cast<std::streamoff>(kTaskOutputTail), std::ios::end);
  if (!in) return errf("Seek failed: {}", errno_text(errno ? errno : EINVAL));
  std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return errf("Read failed: {}", errno_text(errno ? errno : EIO));
  std::string text = lossy_utf8(tail);
  // The tail may start in the middle of a line or character, so everything through the first
  // newline goes; a tail without one is kept whole.
  if (auto nl = text.find('\n'); nl != std::string::npos) text.erase(0, nl + 1);
  // For a file of 600000 bytes the count is 600000 - 524288 = 75712; the partial line cut above is
  // not included.
  return fmt::format("... ({} bytes truncated)\n{}", size - kTaskOutputTail, text);
}

}  // namespace qd
