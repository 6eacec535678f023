#pragma once
// The preview window's rules, apart from the window itself: which addresses it may show (pages served
// by this machine, over http or https) and how the picker's "qrl-bridge:" navigations carry the chosen
// element back.
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// The URL as it will be loaded, or "preview_invalid_url: …" (unparsable, a host other than localhost,
// 127.0.0.1, 0.0.0.0 or ::1, or a scheme other than http and https; the host is checked first).
Result<std::string> check_preview_url(std::string_view url);

// What a navigation of the preview window to `url` means.
struct BridgeNavigation {
  bool is_bridge = false;        // a "qrl-bridge:" URL: never loaded
  std::optional<Json> payload;   // the element record from the fragment, when it decoded
  std::string warning;           // why a fragment was dropped ("[preview] …"), else empty
};
BridgeNavigation read_bridge_navigation(std::string_view url);

}  // namespace qd
