#pragma once
// The interface's file commands (text files, folder listings, binary previews, memory files, task
// output, opened project folders), for the web view and for browsers; every body runs on the blocking
// pool. A browser's text write passes storage/boundary/browser_writes.hpp first.
#include <span>

#include "commands/arg_source.hpp"
#include "commands/registry.hpp"
#include "web_server/dispatch.hpp"

namespace qd {

// The commands' argument records. A browser's path arguments are checked as their PathRole says before
// the body runs (web_server/dispatch.hpp).
// A file and the call's working folder: `Role` says whether the call reads the file or changes it, and
// `FolderRole` whether the folder only lends the guard a root or is the body's own project.
template <PathRole Role, PathRole FolderRole = PathRole::FileRoot>
struct FileAtArgs {
  std::string path;
  std::optional<std::string> cwd;
  template <class V>
  void visit(V& v) {
    v.text("path", path, Role);
    v.text("cwd", cwd, FolderRole);
  }
};
using TextFileArgs = FileAtArgs<PathRole::ReadFile>;
struct WriteTextFileArgs {
  std::string path;
  std::string content;
  std::optional<std::string> cwd;
  template <class V>
  void visit(V& v) {
    v.text("path", path, PathRole::WriteFile);
    v.text("content", content);
    v.text("cwd", cwd, PathRole::FileRoot);
  }
};
struct ProjectDirArgs {
  std::string cwd;
  template <class V>
  void visit(V& v) {
    v.text("cwd", cwd, PathRole::Project);
  }
};
// One path of the place `Role` names.
template <PathRole Role>
struct OnePathArgs {
  std::string path;
  template <class V>
  void visit(V& v) {
    v.text("path", path, Role);
  }
};
struct ListDirectoryArgs {
  std::string path;
  std::optional<bool> show_hidden;
  template <class V>
  void visit(V& v) {
    v.text("path", path, PathRole::Browse);
    v.flag("show_hidden", show_hidden, {.lenient = true});
  }
};
// Unlike the text reads, the binary read requires its working folder (an empty one adds no root).
struct FileBase64Args {
  std::string path;
  std::string cwd;
  template <class V>
  void visit(V& v) {
    v.text("path", path, PathRole::ReadFile);
    v.text("cwd", cwd, PathRole::FileRoot);
  }
};
struct MemoryFilesArgs {
  std::optional<std::string> cwd;
  template <class V>
  void visit(V& v) {
    v.text("cwd", cwd, PathRole::Project);
  }
};

std::span<const CommandSpec> files_commands();

Task<Result<Json>> read_text_file_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> stat_text_file_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> write_text_file_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> agents_md_exists_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> list_directory_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> check_is_directory_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> read_file_base64_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> list_memory_files_method(const WsParams& params, WebAppState& app);
Task<Result<Json>> read_task_output_method(const WsParams& params, WebAppState& app);
// Makes a folder the user chose (or a remembered project) a root of the file guard before its first run.
Task<Result<Json>> open_project_folder_method(const WsParams& params, WebAppState& app);

}  // namespace qd
