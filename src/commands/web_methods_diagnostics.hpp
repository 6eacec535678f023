#pragma once
// The browser rows of the onboarding and diagnostics checks: each reads its snake_case parameters and
// calls the desktop command's body. The login flows stay with the desktop window.
#include <span>

#include "web_server/dispatch.hpp"

namespace qd {

std::span<const WsMethod> diagnostics_web_methods();

}  // namespace qd
