#pragma once
// Handing a run's conversation to the user: the Markdown export of its messages and the writing of an
// HTML export that the page has rendered to a path the user chose.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/arg_source.hpp"
#include "commands/registry.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace qd {

struct RunEvent;

// The user and assistant messages of the given legacy event lines as Markdown, under the run's heading.
std::string render_conversation_markdown(std::string_view run_id, const std::vector<RunEvent>& events);
// The Markdown export of a visible run; "Run {} not found" otherwise.
Result<std::string> export_conversation(std::string_view run_id);

// True when the last path component has the extension "html" or "htm" in any letter case.
bool is_html_export_path(std::string_view path);
// The blocking write: refuses a symbolic link at the target and replaces the file atomically, keeping
// an existing file's mode. The error is the file system's text.
Status write_export_file(const std::string& path, std::string_view content);
// Checks the extension, then writes on the blocking pool.
Task<Status> write_html_export(Runtime& rt, std::string path, std::string content);

// `export_conversation` and `write_html_export` for the command registry.
struct ExportConversationArgs {
  std::string run_id;
  template <class V>
  void visit(V& v) {
    v.text("run_id", run_id, TextCheck::RunId);
  }
};
struct WriteHtmlExportArgs {
  std::string path;
  std::string content;
  template <class V>
  void visit(V& v) {
    v.text("path", path, TextCheck::Path);
    v.text("content", content);
  }
};
std::span<const CommandSpec> export_commands();

}  // namespace qd
