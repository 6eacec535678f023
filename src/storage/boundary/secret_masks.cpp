/*
 * Turns a secret into the masked text shown to a browser, recognises that text by its prefix when
 * it comes back, and judges by a variable's name whether its value is secret.
 */
#include "storage/boundary/secret_masks.hpp"

#include <algorithm>
#include <array>

namespace qd {

namespace {

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The last `n` characters of UTF-8 text (all of it when shorter).
std::string_view last_characters(std::string_view text, size_t n) {
  size_t pos = text.size();
  for (size_t found = 0; pos > 0 && found < n;) {
    --pos;
    // Counting only lead bytes keeps a multi-byte character whole: for "aé" and n = 1 the loop
    // steps back two bytes.
    if (!is_utf8_continuation(text[pos])) ++found;
  }
  return text.substr(pos);
}

size_t character_count(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !is_utf8_continuation(c); }));
}

}  // namespace

std::string mask_secret(std::string_view secret) {
  std::string out(kSecretMask);
  // Counted in characters, not bytes: eleven two-byte characters take 22 bytes and still give the
  // mask alone.
  if (character_count(secret) < kMaskedTailMinLength) return out;
  out.append(last_characters(secret, 4));
  return out;
}

bool is_masked_secret(std::string_view value) { return value.starts_with(kSecretMask); }

bool is_secret_env_name(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kWords = {
      "KEY", "APIKEY", "TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL", "CREDENTIALS", "AUTH", "AUTHORIZATION",
      "COOKIE"};
  size_t start = 0;
  // The last word sets start to size + 1, which ends the loop; a trailing "_" yields an empty word
  // that matches nothing.
  while (start <= name.size()) {
    size_t end = name.find_first_of("_-", start);
    if (end == std::string_view::npos) end = name.size();
    std::string word(name.substr(start, end - start));
    for (auto& c : word)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (std::find(kWords.begin(), kWords.end(), word) != kWords.end()) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace qd
