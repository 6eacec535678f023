/*
 * Opens and closes the preview window through the shell held in the application state. Opening
 * goes in a fixed order: the arguments are read, the address is checked, and only then is the
 * shell called. Success carries no data, so both bodies answer null.
 */
#include "commands/preview.hpp"

#include "commands/app_state.hpp"
#include "commands/arg_source.hpp"
#include "commands/command_table.hpp"
#include "platform/preview.hpp"
#include "platform/shell.hpp"
#include "util/log.hpp"

namespace qd {

namespace {

constexpr const char* kModule = "commands::preview";

// Window operations belong to the shell's main thread, so both run there at once; neither waits.
struct PreviewWindowArgs {
  std::string url;
  std::string instance_id;
  template <class V>
  void visit(V& v) {
    v.text("url", url);
    v.text("instance_id", instance_id);
  }
};

Result<OJson> open_preview_window(AppState& state, const CommandArgs& args) {
  auto a = read_args<PreviewWindowArgs>(args);
  if (!a) return a.err();
  auto checked = check_preview_url(a->url);
  if (!checked) return checked.err();
  LOG_DEBUG(kModule, "[preview] open_preview_window: url={}, instance_id={}", a->url, a->instance_id);
  // The window gets the value that came out of the check, not `a->url`; passing the raw text here
  // would make the check pointless.
  if (auto st = state.shell.open_preview_window(*checked, a->instance_id); !st) return st.err();
  return OJson(nullptr);
}

Result<OJson> close_preview_window(AppState& state, const CommandArgs&) {
  LOG_DEBUG(kModule, "[preview] close_preview_window");
  if (auto st = state.shell.close_preview_window(); !st) return st.err();
  return OJson(nullptr);
}

constexpr CommandSpec kPreviewCommands[] = {
    at_once_command<PreviewWindowArgs>("open_preview_window", open_preview_window),
    at_once_command("close_preview_window", close_preview_window),
};

}  // namespace

// The registry keeps pointers to these rows, so the span must refer to a table that lives as long
// as the program.
std::span<const CommandSpec> preview_commands() { return kPreviewCommands; }

}  // namespace qd
