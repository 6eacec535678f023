// Answers one request path from the embedded interface the way a server of the interface does: the file
// at that path, else the entry page; HTML pages secured with their content security policy and a fresh
// style nonce. The browser check (tools/ui-browser-check.mjs) serves every request through it.
//
// Output: "status <code>", "content-type <type>", optionally "content-security-policy <policy>", an empty
// line, then the body's bytes.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "platform/content_security_policy.hpp"
#include "platform/embedded_web_dir.hpp"

namespace {

std::string_view content_type(std::string_view path) {
  struct Type {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript"},   {".css", "text/css"},
      {".json", "application/json"},         {".svg", "image/svg+xml"},   {".png", "image/png"},
      {".ico", "image/x-icon"},
  };
  for (const auto& t : kTypes) {
    if (path.ends_with(t.ext)) return t.type;
  }
  return "application/octet-stream";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: qd_embedded_page <path>\n";
    return 2;
  }
  std::string path = argv[1];
  while (path.starts_with('/')) path.erase(0, 1);
  if (auto q = path.find('?'); q != std::string::npos) path.resize(q);

  auto entry = qd::find_embedded_web_entry(path);
  if (!entry || entry->is_directory) {
    path = "index.html";
    entry = qd::find_embedded_web_entry(path);
  }
  if (!entry) {
    std::cout << "status 404\ncontent-type text/plain\n\nNot Found";
    return 0;
  }
  std::cout << "status 200\ncontent-type " << content_type(path) << "\n";
  if (path.ends_with(".html")) {
    auto page = qd::secure_html_page(path, entry->bytes);
    std::cout << "content-security-policy " << page.policy << "\n\n" << page.body;
  } else {
    std::cout << "\n" << entry->bytes;
  }
  std::cout.flush();
  return 0;
}
