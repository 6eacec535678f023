/*
 * Tells the install type by tests in a fixed order, the first match winning: the AppImage
 * variable, a build folder, the package managers' folders, then a plain archive. The running
 * program feeds its own path, environment and file test to the same function.
 */
#include "platform/bundle_type.hpp"

#include <cstdlib>
#include <system_error>

namespace qd {

namespace fs = std::filesystem;

std::optional<std::string> bundle_type_for(const fs::path& executable, const std::string& appimage,
                                           const std::function<bool(const fs::path&)>& exists) {
  if (!appimage.empty()) return "appimage";
  for (fs::path dir = executable.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (exists(dir / "CMakeCache.txt")) return std::nullopt;
    // The root is its own parent, so without this stop the walk would never end.
    if (dir == dir.root_path()) break;
  }
  // Packages put programs under /usr; /usr/local and /opt are the user's own installs.
  const std::string path = executable.lexically_normal().string();
  if (path.starts_with("/usr/") && !path.starts_with("/usr/local/")) {
    if (exists("/var/lib/dpkg/status")) return "deb";
    if (exists("/var/lib/rpm")) return "rpm";
  }
  return "tarball";
}

std::optional<std::string> current_bundle_type() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const char* appimage = std::getenv("APPIMAGE");
  return bundle_type_for(exe, appimage ? appimage : "", [](const fs::path& p) {
    std::error_code e;
    return fs::exists(p, e);
  });
}

}  // namespace qd
