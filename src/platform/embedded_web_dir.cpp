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

const embedded_data::FileEntry* find_file(std::span<const embedded_data::FileEntry> files, const std::string& path) {
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const embedded_data::FileEntry& e, const std::string& p) { return e.path < p; });
  return it != files.end() && it->path == path ? &*it : nullptr;
}

std::string_view web_dir_bytes_of(const embedded_data::FileEntry& entry) {
  return embedded_data::blob().substr(entry.offset, entry.size);
}

}  // namespace

std::optional<EmbeddedWebEntry> find_embedded_web_entry(std::string_view path) {
  auto key = normalized(path);
  if (!key) return std::nullopt;
  if (key->empty()) return EmbeddedWebEntry{true, {}, {}, {}};

  if (const auto* file = find_file(embedded_data::tree_files(), *key)) {
    EmbeddedWebEntry entry{false, web_dir_bytes_of(*file), {}, {}};
    if (const auto* gz = find_file(embedded_data::tree_gzip_files(), *key)) {
      entry.gzip = web_dir_bytes_of(*gz);
      // The web view's table holds the same bytes as a Brotli stream.
      if (const auto* br = find_file(embedded_data::table_files(), "/" + *key)) entry.brotli = web_dir_bytes_of(*br);
    }
    return entry;
  }
  auto dirs = embedded_data::tree_directories();
  if (std::binary_search(dirs.begin(), dirs.end(), std::string_view(*key))) return EmbeddedWebEntry{true, {}, {}, {}};
  return std::nullopt;
}

}  // namespace qd
