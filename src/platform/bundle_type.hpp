#pragma once
// How this copy of the program was installed, as the page's `bundle_type` asks: told by where its
// executable lies.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qd {

// "appimage" when it runs from an AppImage (`appimage` is that variable's value), "deb" or "rpm" when
// the executable lies in the system's folders of the package manager present, nothing (none) in a
// build folder (a folder holding CMakeCache.txt, the executable's own or one above it), and "tarball"
// anywhere else: an unpacked archive. `exists` answers for paths on this machine.
std::optional<std::string> bundle_type_for(const std::filesystem::path& executable, const std::string& appimage,
                                           const std::function<bool(const std::filesystem::path&)>& exists);

// The same for the running program.
std::optional<std::string> current_bundle_type();

}  // namespace qd
