#pragma once
// Helpers shared by the sources of the Codex app-server client (codex_appserver.cpp, codex_items.cpp).

#include <string>
#include <string_view>

namespace qd::codex_detail {

inline std::string owned(std::string_view s) { return std::string(s); }

}  // namespace qd::codex_detail
