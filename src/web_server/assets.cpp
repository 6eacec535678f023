/*
 * Builds two WebAssets sources as pairs of callbacks: a tree in memory, whose pages pass unchanged
 * with fixed headers, and the embedded build, whose pages are secured anew on each call.
 */
#include "web_server/assets.hpp"

#include <memory>

#include "platform/content_security_policy.hpp"
#include "web_server/router.hpp"

namespace qd {

WebAssets tree_web_assets(WebEntry root, std::vector<HttpHeader> html_headers) {
  // Shared ownership lets copies of the returned callbacks use one tree, which lives until the
  // last copy goes.
  auto tree = std::make_shared<const WebEntry>(std::move(root));
  WebAssets assets;
  assets.find = [tree](std::string_view path) -> std::optional<EmbeddedWebEntry> {
    // An empty path means the root itself, so it skips the search.
    const WebEntry* entry = path.empty() ? tree.get() : find_asset(*tree, path);
    if (!entry) return std::nullopt;
    return EmbeddedWebEntry{entry->is_dir, entry->bytes, {}, {}};
  };
  assets.prepare_html = [headers = std::move(html_headers)](std::string_view, std::string_view html) {
    return PreparedHtml{std::string(html), headers};
  };
  return assets;
}

const WebAssets& embedded_web_assets() {
  static const WebAssets assets = [] {
    WebAssets a;
    a.find = [](std::string_view path) { return find_embedded_web_entry(path); };
    a.prepare_html = [](std::string_view page, std::string_view html) {
      SecuredPage secured = secure_html_page(page, html);
      return PreparedHtml{std::move(secured.body), {{"content-security-policy", std::move(secured.policy)}}};
    };
    return a;
  }();
  return assets;
}

}  // namespace qd
