#pragma once
// Standard Base64 (RFC 4648 alphabet with "=" padding), decoded strictly: no white space, no missing or
// misplaced padding.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace qd {

// The decoded bytes, or why the text is not standard Base64 ("Invalid symbol 35, offset 4.",
// "Invalid padding", "Invalid input length").
Result<std::string> decode_base64(std::string_view text);
// Standard Base64 of `bytes`, with padding.
std::string encode_base64(std::string_view bytes);

}  // namespace qd
