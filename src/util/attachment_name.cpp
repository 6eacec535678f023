/*
 * Reduces a user's file name to a bounded set of characters, one code point at a time, then adds
 * an extension where it is missing.
 */
#include "util/attachment_name.hpp"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "util/text.hpp"

namespace qd {

namespace {
constexpr size_t kMaxAttachmentNameBytes = 120;
}  // namespace

std::string sanitize_attachment_name(std::string_view filename) {
  std::string out;
  int32_t i = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(filename.data());
  auto length = static_cast<int32_t>(filename.size());
  while (i < length) {
    int32_t start = i;
    UChar32 c = 0;
    // Moves `i` past one code point; an invalid sequence yields a negative `c` and so becomes "_".
    U8_NEXT(bytes, i, length, c);
    bool kept = c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_charType(c) == U_DECIMAL_DIGIT_NUMBER ||
                           u_charType(c) == U_LETTER_NUMBER || u_charType(c) == U_OTHER_NUMBER || c == '-' ||
                           c == '.' || c == '_');
    if (kept)
      out.append(filename.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    else
      out += '_';
  }
  // Cutting after the replacement makes the limit apply to the bytes really returned.
  out = std::string(utf8_prefix(out, kMaxAttachmentNameBytes));
  if (out.empty()) return "attachment.bin";
  return out;
}

std::string attachment_file_name(std::string_view filename, std::string_view extension) {
  std::string name = sanitize_attachment_name(filename);
  // The extension is added after the cut, so a 120-byte name with ".png" comes to 124 bytes.
  if (!extension.empty() && !ascii_lowercase(name).ends_with(ascii_lowercase(extension))) name += extension;
  return name;
}

}  // namespace qd
