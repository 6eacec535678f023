#pragma once
// The interface's build output as compiled into the program (the tables come from tools/embed-ui.mjs,
// run by the build over the interface's build folder). Read through embedded_assets.hpp and
// embedded_web_dir.hpp; nothing else uses this directly.
#include <cstdint>
#include <span>
#include <string_view>

namespace qd::embedded_data {

// One file: where its bytes lie in blob().
struct FileEntry {
  std::string_view path;
  uint32_t offset;
  uint32_t size;
};

// The inline-script hashes of one HTML page, in document order.
struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

// Every embedded byte.
std::string_view blob();
// The web view's table: keys with a leading "/", Brotli streams, sorted by key byte order.
std::span<const FileEntry> table_files();
// The web server's tree: paths without a leading "/", uncompressed, sorted by path byte order.
std::span<const FileEntry> tree_files();
// gzip streams of the tree's files other than HTML pages, same paths, same order.
std::span<const FileEntry> tree_gzip_files();
// The tree's folders ("_app", "_app/immutable", ...), sorted.
std::span<const std::string_view> tree_directories();
// One source expression ("'sha256-…'") per JavaScript file.
std::span<const std::string_view> script_hashes();
// Per HTML page ("/index.html"), sorted by page.
std::span<const PageHashes> page_inline_hashes();
// The word that marks each style element of a page; replaced by a fresh nonce when the page is served.
std::string_view style_nonce_placeholder();
// SHA-256 of blob(), in hex.
std::string_view content_digest();

}  // namespace qd::embedded_data
