#pragma once
// The interface as the built-in web server serves it to browsers: the same build as the web view's
// table, uncompressed, compiled into the program as a read-only tree ("index.html", "favicon.svg",
// "_app/immutable/..."). No file of the interface is read from disk at run time.
#include <optional>
#include <string_view>

namespace qd {

struct EmbeddedWebEntry {
  bool is_directory = false;
  std::string_view bytes;  // a file's bytes as built; empty for a folder
  // The same bytes as one Brotli and one gzip stream; empty where the build keeps none (HTML pages,
  // whose answers are rewritten each time, and trees held in memory).
  std::string_view brotli;
  std::string_view gzip;
};

// Finds the file or folder at `path`, relative to the tree's root. Paths compare component by component
// as file-system paths: leading, trailing and repeated "/" and "." components make no difference,
// case does, and ".." matches nothing. The root itself ("" or "/") is a folder.
std::optional<EmbeddedWebEntry> find_embedded_web_entry(std::string_view path);

}  // namespace qd
