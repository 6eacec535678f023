#pragma once
// The application icon as PNG files, smallest first (32 and 128 pixels square): the window offers both
// to the window manager, which picks the one that fits the title bar or the task switcher (GDK passes
// on no larger size).
#include <span>
#include <string_view>

namespace qd {

std::span<const std::string_view> app_icon_pngs();

}  // namespace qd
