#include "platform/headless_shell.hpp"

namespace qd {

void HeadlessShell::emit(std::string_view, const Json&) {}

}  // namespace qd
