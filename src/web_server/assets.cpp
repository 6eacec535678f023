#include "web_server/assets.hpp"


namespace qd {

namespace {

constexpr std::string_view kPlaceholderIndex = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quillmoor</title>
</head>
<body>
<h1>Quillmoor</h1>
<p>You are signed in. This build of Quillmoor Desktop carries no web interface.</p>
</body>
</html>
)";

WebAssets placeholder_assets() {
  WebAssets assets;
  assets.root.entries.push_back(WebEntry{"index.html", false, std::string(kPlaceholderIndex), {}});
  return assets;
}

}  // namespace

const WebAssets& embedded_web_assets() {
  static const WebAssets assets = placeholder_assets();
  return assets;
}

}  // namespace qd
