#pragma once
// The words of a browser's refusal, shared by every rule of the boundary: what was refused, the real
// reason, and a way that works without the window too.
#include <string_view>

#include "util/result.hpp"

namespace qd {

// The way a refused change can still be made, said by every refusal: the browser's user is the user of
// the computer that runs the agents, or may use the desktop window.
inline constexpr std::string_view kEditElsewhere = "edit the file on that computer, or in the desktop window";
inline constexpr std::string_view kChangeElsewhere = "change it on that computer, or in the desktop window";
// A refused change with its real reason: "{what} {reason}; {way}".
Err browser_refusal(std::string_view what, std::string_view reason, std::string_view way = kEditElsewhere);
// The refusal of what does run programs (an executable, a Git file, a plugin that carries hooks):
// "{what} runs programs on this computer; change it on that computer, or in the desktop window".
Err desktop_only_change(std::string_view what);

}  // namespace qd
