#pragma once
// The interface as the desktop web view loads it: every file of the interface's build, Brotli-compressed
// inside the executable under its path with a leading "/" ("/index.html", "/_app/version.json"). No
// file of the interface is read from disk at run time.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qd {

// One entry of the table: its key and its compressed bytes (one complete Brotli stream).
struct EmbeddedAsset {
  std::string_view path;
  std::string_view compressed;
};

// The decompressed bytes stored under `key` (exact, case-sensitive, leading "/"), or nothing when the
// key is absent or its stream does not decode. Decompresses afresh on every call.
std::optional<std::string> get_embedded_asset(std::string_view key);

// Every entry, in table order.
std::vector<EmbeddedAsset> iter_embedded_assets();

// The script sources the policy of `page` ("/index.html") admits: one hash per JavaScript file of the
// interface, then the page's own inline-script hashes (none for a page without inline scripts).
std::vector<std::string_view> embedded_csp_hashes(std::string_view page);

// The answer of the web view's scheme handler for one request.
struct WebviewAsset {
  std::string key;    // the key answered ("/index.html" for the single-page fallback)
  std::string bytes;  // decompressed
  bool html = false;  // the key ends in ".html": the answer carries the content security policy
};

// Resolves a request path the way the web view's scheme handler does: percent-decoded, one trailing and
// one leading "/" removed, "" meaning "index.html"; then the key, the key + ".html", the key +
// "/index.html"; anything else is answered with "/index.html" (a client-side route) and logged. Nothing
// only when even "/index.html" is missing.
std::optional<WebviewAsset> resolve_webview_asset(std::string_view request_path);

}  // namespace qd
