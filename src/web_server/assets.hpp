#pragma once
// The interface's build output as the web server serves it: a file or folder found by its relative path,
// and each HTML page prepared for one response (its content security policy with a fresh style nonce).
// The program serves the build compiled into it; tests serve trees of their own.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/embedded_web_dir.hpp"
#include "web_server/http_server.hpp"

namespace qd {

// A file (path and bytes) or a folder (path and entries, in their stored order). Paths are the full
// relative path from the root, "/"-separated; the root's own path is empty.
struct WebEntry {
  std::string path;
  bool is_dir = false;
  std::string bytes;
  std::vector<WebEntry> entries;
};

// An HTML page ready to send: its body and the headers it needs.
struct PreparedHtml {
  std::string body;
  std::vector<HttpHeader> headers;
};

struct WebAssets {
  // The file or folder at a relative path. Paths compare as file-system paths: repeated "/", inner "."
  // and a trailing "/" make no difference, case does.
  std::function<std::optional<EmbeddedWebEntry>(std::string_view path)> find;
  // Prepares the HTML page at `page` (its normalised relative path) for one response.
  std::function<PreparedHtml(std::string_view page, std::string_view html)> prepare_html;
};

// A tree held in memory, walked depth first in stored order; every HTML page gets `html_headers`.
WebAssets tree_web_assets(WebEntry root, std::vector<HttpHeader> html_headers = {});
// The interface compiled into the program; its HTML pages carry the content security policy.
const WebAssets& embedded_web_assets();

}  // namespace qd
