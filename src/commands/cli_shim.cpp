/*
 * Links a `vq` tool found beside the running executable into a folder for terminal use, and
 * reports how that link stands. A `ShimPlaces` value carries the folders and search path through
 * each step, so the steps below the two command wrappers read no environment themselves. Both
 * commands choose the folder with `shim_target_dir` and end in `shim_status`, which looks at the
 * disk afresh. Installing checks for the tool first, then picks and creates the folder, then swaps
 * the link.
 */
#include "commands/cli_shim.hpp"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/command_table.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProbeName = ".da-deva-write-probe";

// Two folder names for the same place: compared component by component, a trailing slash ignored.
bool same_folder(const fs::path& a, const fs::path& b) {
  // Works on the text of the path and follows no links. `/usr/local/bin/` normalises to a path
  // with an empty last component, and taking its parent gives `/usr/local/bin`; the root is left
  // as it is.
  auto normal = [](const fs::path& p) {
    fs::path out = p.lexically_normal();
    if (!out.has_filename() && out != out.root_path()) out = out.parent_path();
    return out;
  };
  return normal(a) == normal(b);
}

bool listed(const std::vector<std::string>& lines, const fs::path& dir) {
  // Blank lines from the path files and empty pieces of the search path arrive here as empty
  // strings, and are passed over.
  for (const auto& line : lines)
    if (!line.empty() && same_folder(line, dir)) return true;
  return false;
}

Result<OJson> cli_shim_status_command(AppState&, const CommandArgs&) { return cli_shim_status(current_shim_places()); }

Result<OJson> install_cli_shim_command(AppState&, const CommandArgs&) {
  return install_cli_shim(current_shim_places());
}

}  // namespace

ShimPlaces current_shim_places() {
  // The search path as the program was started, before anything of ours could change the environment.
  static const std::string start_path = [] {
    const char* value = std::getenv("PATH");
    return std::string(value ? value : "");
  }();
  ShimPlaces places;
  std::error_code ec;
  // If the link cannot be read, `exe_dir` stays empty and `packaged_agent_path` then reports no
  // tool.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) places.exe_dir = self.parent_path();
  if (const char* home = std::getenv("HOME")) places.home = home;
  places.search_path = start_path;
  return places;
}

std::optional<fs::path> packaged_agent_path(const ShimPlaces& places) {
  if (places.exe_dir.empty()) return std::nullopt;
  fs::path tool = places.exe_dir / "vq";
  std::error_code ec;
  if (!fs::exists(tool, ec)) return std::nullopt;
  return tool;
}

Result<fs::path> shim_target_dir(const ShimPlaces& places) {
  struct stat st {};
  // A mode without any write bit, such as 0555, skips the probe; 0755 goes on to it, because the
  // bits do not tell whether this user may write there. A missing system folder also falls through
  // to HOME.
  if (::stat(places.system_bin.c_str(), &st) == 0 && (st.st_mode & 0222) != 0) {
    // Exclusive and never through a link: a probe name planted as a link cannot make us create or
    // truncate a file elsewhere, and an existing file of that name is not ours to truncate.
    fs::path probe = places.system_bin / kProbeName;
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(probe.c_str());
      return places.system_bin;
    }
  }
  if (!places.home) return Err{"could not determine the home directory"};
  return fs::path(*places.home) / ".local" / "bin";
}

void read_trimmed_lines(std::string_view text, std::vector<std::string>& lines) {
  while (!text.empty()) {
    // Without a newline, `nl` is npos and `substr` takes the whole rest, so a last line lacking
    // its newline still counts. "a\nb\n" gives two lines, with no empty third one.
    auto nl = text.find('\n');
    lines.emplace_back(trim(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

OJson shim_status(const ShimPlaces& places, const fs::path& target_dir) {
  fs::path link = target_dir / "vq";
  auto tool = packaged_agent_path(places);
  std::error_code ec;
  // `exists` follows the link, so a link whose target is gone is reported as not installed.
  bool exists = fs::exists(link, ec);
  bool up_to_date = false;
  if (tool) {
    std::error_code a, b;
    // Both sides are resolved to real paths before comparing, so a link that reaches the tool
    // through other links still counts as up to date. A path that cannot be resolved makes the
    // answer false.
    fs::path resolved_link = fs::canonical(link, a);
    fs::path resolved_tool = fs::canonical(*tool, b);
    up_to_date = !a && !b && resolved_link == resolved_tool;
  }
  // The search path this program was started with, and the system-wide path files where they exist.
  std::vector<std::string> lines;
  std::string_view search = places.search_path;
  while (!search.empty()) {
    auto colon = search.find(':');
    lines.emplace_back(search.substr(0, colon));
    if (colon == std::string_view::npos) break;
    search.remove_prefix(colon + 1);
  }
  if (auto text = read_file(places.etc_root / "paths")) read_trimmed_lines(*text, lines);
  // Each file is read relative to the folder handle the walk already holds, and its lines join the
  // same list; a file that cannot be read adds nothing.
  for_each_dir_entry(places.etc_root / "paths.d", [&](const DirEntry& entry) {
    if (auto text = read_file_at(entry.dir_fd, std::string(entry.name))) read_trimmed_lines(*text, lines);
  });
  bool on_path = listed(lines, target_dir);
  OJson out = OJson::object();
  out["installed_at"] = exists ? OJson(link.string()) : OJson(nullptr);
  out["up_to_date"] = up_to_date;
  out["target_dir"] = target_dir.string();
  out["on_path"] = on_path;
  out["path_hint"] = on_path ? OJson(nullptr) : OJson(fmt::format("export PATH=\"{}:$PATH\"", target_dir.string()));
  out["unsupported"] = nullptr;
  return out;
}

Result<OJson> cli_shim_status(const ShimPlaces& places) {
  auto target = shim_target_dir(places);
  if (!target) return target.err();
  return shim_status(places, *target);
}

Result<OJson> install_cli_shim(const ShimPlaces& places) {
  auto tool = packaged_agent_path(places);
  if (!tool) return Err{"the bundled vq agent is missing from this app"};
  auto target = shim_target_dir(places);
  if (!target) return target.err();
  std::error_code ec;
  fs::create_directories(*target, ec);
  if (ec) return errf("create {}: {}", target->string(), os_error_text(ec.value()));
  fs::path link = *target / "vq";
  struct stat st {};
  // `lstat` looks at the link itself, so even one that points nowhere is found and replaced. It
  // has to be removed first because `symlink` fails when the name exists; a real file or folder
  // there is left untouched and reported.
  if (::lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode))
      return errf("{} already exists and is not a symlink; remove it by hand first", link.string());
    if (::unlink(link.c_str()) != 0) return errf("replace {}: {}", link.string(), os_error_text(errno));
  }
  if (::symlink(tool->c_str(), link.c_str()) != 0) return errf("link {}: {}", link.string(), os_error_text(errno));
  return shim_status(places, *target);
}

// Both rows run at once on the shell's main thread and carry no browser body.
std::span<const CommandSpec> cli_shim_commands() {
  static const CommandSpec table[] = {
      at_once_command("cli_shim_status", cli_shim_status_command),
      at_once_command("install_cli_shim", install_cli_shim_command),
  };
  return table;
}

}  // namespace qd
