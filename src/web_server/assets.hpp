#pragma once
// The interface's build output as the web server serves it: a tree of files and folders held in memory,
// walked in its stored order.
#include <string>
#include <vector>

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

struct WebAssets {
  WebEntry root{{}, true, {}, {}};
  // Headers the interface's build asks for on its HTML pages, such as its content security policy.
  std::vector<HttpHeader> html_headers;
};

// The interface compiled into the program: a placeholder entry page until the interface build is
// embedded.
const WebAssets& embedded_web_assets();

}  // namespace qd
