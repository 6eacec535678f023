/*
 * Checks, trims, cuts and quotes byte strings that are expected to hold UTF-8 but may not. Two
 * judgements of a sequence run side by side: the strict one decodes the code point and rejects
 * overlong forms and surrogates, the shaped one looks at byte patterns alone. Both answer with a
 * length, or 0 for "nothing starts here", so scanning loops can advance by the result and treat 0
 * as a bad byte. No state is kept between calls, and functions returning a view leave the caller
 * to keep the text alive.
 */
#include "util/text.hpp"

#include <cstdint>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace qd {

namespace {

// Sequence length announced by a lead byte (1 for ASCII), or 0 for a continuation or invalid byte.
size_t utf8_length_from_lead(unsigned char c) {
  // The count of leading one bits gives the length. Only the pattern is tested, so 0xC0 still
  // answers 2 and 0xF5 answers 4; ruling those out is left to utf8_sequence_length.
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 0;
}

// Length of the sequence at s[i] when its bytes have the right lead/continuation pattern, else 0.
size_t utf8_shaped_length(std::string_view s, size_t i) {
  size_t len = utf8_length_from_lead(static_cast<unsigned char>(s[i]));
  // The bounds test must come before the loop, which reads up to s[i + len - 1]; a sequence cut
  // off by the end of the text counts as malformed.
  if (len == 0 || i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return len;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the `len`-byte sequence at s[pos] when its bytes have the right pattern, else none,
// so that stray bytes are never mistaken for white space.
std::optional<char32_t> decode_shaped(std::string_view s, size_t pos, size_t len) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  if (len == 1) return byte(0) < 0x80 ? std::optional<char32_t>(byte(0)) : std::nullopt;
  if (len < 2 || len > 4 || utf8_length_from_lead(byte(0)) != len) return std::nullopt;
  // The shift leaves just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3
  // and 4. For E2 80 83 this gives 2, then 0x80, then 0x2003, which is white space.
  char32_t c = byte(0) & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (byte(i) & 0x3F);
  }
  return c;
}

// `length` is called as length(s, i) and must return 0 for a bad byte, or a size that stays inside
// `s`. After a bad byte the scan moves on by one only, so a truncated E2 82 at the end becomes two
// replacement characters.
template <class Length>
std::string replace_invalid(std::string_view s, Length length) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = length(s, i);
    if (len == 0) {
      out += kUtf8Replacement;
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim_unicode_white_space(std::string_view s) {
  while (!s.empty()) {
    size_t len = utf8_length_from_lead(static_cast<unsigned char>(s.front()));
    if (len == 0 || len > s.size()) break;
    auto c = decode_shaped(s, 0, len);
    if (!c || !is_unicode_white_space(*c)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Finds the start of the last character by stepping back over at most three continuation
    // bytes. The lead found there must announce exactly the bytes that follow it: in 'a' 0x85 the
    // walk reaches 'a' with a length of 2, not 1, so the stray 0x85 is not taken for U+0085 and
    // trimming stops.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len = s.size() - start;
    if (utf8_length_from_lead(static_cast<unsigned char>(s[start])) != len) break;
    auto c = decode_shaped(s, start, len);
    if (!c || !is_unicode_white_space(*c)) break;
    s.remove_suffix(len);
  }
  return s;
}

bool has_unicode_white_space(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8_length_from_lead(static_cast<unsigned char>(s[i]));
    if (len == 0 || len > s.size() - i) {
      ++i;
      continue;
    }
    auto c = decode_shaped(s, i, len);
    if (c && is_unicode_white_space(*c)) return true;
    i += len;
  }
  return false;
}

size_t utf8_sequence_length(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t len = 0;
  uint32_t min = 0;
  // `min` is the smallest code point that needs this many bytes. Anything below it is an overlong
  // form: C0 80 decodes to 0, under 0x80, and is refused.
  if ((c & 0xE0) == 0xC0) len = 2, min = 0x80;
  else if ((c & 0xF0) == 0xE0) len = 3, min = 0x800;
  else if ((c & 0xF8) == 0xF0) len = 4, min = 0x10000;
  else return 0;
  if (i + len > s.size()) return 0;
  uint32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Whole logs pass through here before they are read as text, so runs of ASCII are skipped eight
// bytes at a time.
bool is_valid_utf8(std::string_view text) {
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {
      uint64_t word;
      // memcpy allows a read at any alignment, and the mask is the same in every byte, so byte
      // order does not matter. A word with a high bit set falls through to the single-byte steps
      // below.
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len = utf8_sequence_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Steps past the line break. When none was found this lands beyond the end and stops the loop;
    // "a\r\n\nb" gives "a", "" and "b".
    start = end + 1;
  }
  return lines;
}

std::string lossy_utf8(std::string_view s) {
  // Valid text is copied whole, without the sequence-by-sequence rebuild.
  if (is_valid_utf8(s)) return std::string(s);
  return replace_invalid(s, utf8_sequence_length);
}

bool is_utf8_shaped(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8_shaped_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8_shaped(std::string_view s) { return replace_invalid(s, utf8_shaped_length); }

std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[cut] is the first byte left out, and is in range because the text is longer than
  // `max_bytes`. If it is a continuation byte the cut would split a character, so it moves back to
  // the lead: 61 C3 A9 with a limit of 2 keeps only 61.
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string shorten_utf8(std::string_view text, size_t max_bytes, std::string_view ellipsis) {
  if (text.size() <= max_bytes) return std::string(text);
  // The limit applies to the kept text alone, so the result can be longer than `max_bytes` by up
  // to the size of `ellipsis`.
  std::string out(utf8_prefix(text, max_bytes));
  out += ellipsis;
  return out;
}

std::string debug_text(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += ch;
    }
  }
  out += '"';
  return out;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_text(items[i]);
  }
  return out + "]";
}

std::string strip_terminal_escapes(std::string_view s) {
  constexpr char kEsc = '\x1b';
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != kEsc) {
      out += s[i++];
      continue;
    }
    if (i + 1 >= s.size()) break;
    if (s[i + 1] != '[') {
      ++i;  // the escape alone; the next character stays
      continue;
    }
    // The "[" has to be passed first, since it lies in the range of final characters itself and
    // would end the sequence at once. In ESC "[31mred" the scan then stops at "m" and "red"
    // remains.
    i += 2;
    while (i < s.size() && !(s[i] >= '@' && s[i] <= '~')) ++i;
    if (i < s.size()) ++i;  // the final character
  }
  return out;
}

namespace {
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::string_view utf8_first_chars(std::string_view text, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    // Tested at the start of the next character, so the continuation bytes of the last one counted
    // are still included.
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

std::string_view utf8_last_chars(std::string_view text, size_t count) {
  size_t seen = 0;
  for (size_t i = text.size(); i > 0; --i) {
    // Going backwards, a character's lead byte comes after its continuation bytes, so counting
    // leads makes the returned view begin on a whole character. Text with fewer than `count`
    // characters is returned entire.
    if (is_continuation(text[i - 1])) continue;
    if (++seen == count) return text.substr(i - 1);
  }
  return text;
}

}  // namespace qd
