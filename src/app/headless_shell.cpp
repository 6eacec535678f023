#include "app/headless_shell.hpp"

namespace qd {

void HeadlessShell::emit_json(std::string_view, std::string_view) {}

}  // namespace qd
