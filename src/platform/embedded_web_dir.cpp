#include "platform/embedded_web_dir.hpp"

#include <algorithm>
#include <string>

#include "platform/embedded_assets_data.hpp"

namespace qd {

namespace {

// "/a//./b/" -> "a/b"; a ".." component makes the path name nothing.
std::optional<std::string> normalized(std::string_view path) {
  std::string out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

}  // namespace

std::optional<EmbeddedWebEntry> find_embedded_web_entry(std::string_view path) {
  auto key = normalized(path);
  if (!key) return std::nullopt;
  if (key->empty()) return EmbeddedWebEntry{true, {}};

  auto files = embedded_data::tree_files();
  auto file = std::lower_bound(files.begin(), files.end(), *key,
                               [](const embedded_data::FileEntry& e, const std::string& p) { return e.path < p; });
  if (file != files.end() && file->path == *key) {
    return EmbeddedWebEntry{false, embedded_data::blob().substr(file->offset, file->size)};
  }
  auto dirs = embedded_data::tree_directories();
  if (std::binary_search(dirs.begin(), dirs.end(), std::string_view(*key))) return EmbeddedWebEntry{true, {}};
  return std::nullopt;
}

}  // namespace qd
