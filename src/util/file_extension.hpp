#pragma once
#include <string_view>

namespace qd {

// The extension after a file name's last dot; none for a name whose only dot leads it.
inline std::string_view file_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace qd
