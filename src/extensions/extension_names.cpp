/*
 * Checks and rewrites names by walking their UTF-8 code points through one shared walker, which
 * hands invalid bytes to its callback as a negative value. Each callback decides what that value
 * means: the letter-and-digit checks refuse it, the name cleaner drops it. The validators return
 * an empty Status for an accepted name and an error text otherwise. Nothing here keeps state, so
 * the functions can be called in any order.
 */
#include "extensions/extension_names.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <functional>

namespace qd {

namespace {

// Number categories are added to the Alphabetic property, so "½" counts as well as "7" and "é".
// Callers sort out negative values before they ask.
bool is_unicode_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER: return true;
    default: return false;
  }
}

// Calls `visit` with each code point of `text` (an invalid sequence as a negative value) and the bytes
// it spans; stops at the first false.
bool each_code_point(std::string_view text, const std::function<bool(UChar32, std::string_view)>& visit) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    int32_t start = i;
    UChar32 c = 0;
    // Moves `i` past at least one byte even for an invalid sequence, so the loop ends and `start`
    // to `i` is exactly what was read.
    U8_NEXT(bytes, i, length, c);
    if (!visit(c, text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)))) return false;
  }
  return true;
}

std::string keep_name_characters(std::string_view text, bool slash_as_dash) {
  std::string out;
  each_code_point(text, [&](UChar32 c, std::string_view bytes) {
    if (c == '.' || (slash_as_dash && c == '/')) {
      out += '-';
    } else if (c == '-' || c == '_' || (c >= 0 && is_unicode_alphanumeric(c))) {
      out += bytes;
    }
    return true;
  });
  return out;
}

}  // namespace

bool only_letters_digits_or(std::string_view text, std::string_view extra) {
  return each_code_point(text, [extra](UChar32 c, std::string_view) {
    if (c < 0) return false;
    // The cast is exact only for ASCII: without the bound, U+012D would shrink to 0x2D and pass as
    // "-".
    if (c < 0x80 && extra.find(static_cast<char>(c)) != std::string_view::npos) return true;
    return is_unicode_alphanumeric(c);
  });
}

Status refuse_option_like(std::string_view what, std::string_view value) {
  if (!value.empty() && value.front() == '-') return errf("{} must not begin with '-': {}", what, value);
  return {};
}

Status validate_mcp_server_name(std::string_view name) {
  if (name.empty()) return Err{"Server name cannot be empty"};
  if (name.size() > 128) return Err{"Server name too long (max 128 characters)"};
  bool clean = each_code_point(name, [](UChar32 c, std::string_view) {
    return !(c >= 0 && (c < 0x20 || (c >= 0x7F && c <= 0x9F)));
  });
  if (!clean) return Err{"Server name contains invalid characters"};
  return {};
}

Status validate_mcp_scope(std::string_view scope) {
  if (scope == "local" || scope == "user" || scope == "project") return {};
  return errf("Invalid scope: {}. Must be \"local\", \"user\", or \"project\"", scope);
}

// "acme/v1.2" gives "v1-2". "tools/" has an empty last segment, so the whole name is cleaned and
// gives "tools-". A name with no usable character, such as "!!!", gives an empty text.
std::string clean_mcp_server_name(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::string cleaned = keep_name_characters(last, false);
  if (!cleaned.empty()) return cleaned;
  return keep_name_characters(name, true);
}

Status validate_plugin_name(std::string_view name) {
  if (name.empty()) return Err{"Plugin name cannot be empty"};
  if (name.size() > 256) return Err{"Plugin name too long"};
  bool clean = each_code_point(name, [](UChar32 c, std::string_view) {
    return c == '-' || c == '.' || c == '/' || c == '@' || c == '_' || (c >= 0 && is_unicode_alphanumeric(c));
  });
  if (!clean) return errf("Invalid characters in plugin name: {}", name);
  return {};
}

}  // namespace qd
