/*
 * Converts between bytes and Base64 text with OpenSSL's block functions, which work in whole
 * groups of four characters and three bytes; the code around them checks the input and sets the
 * exact output length.
 */
#include "util/base64.hpp"

#include <openssl/evp.h>

namespace qd {

namespace {

bool in_alphabet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  // OpenSSL's block decoder does the arithmetic; the strict shape is checked here first, since it
  // would skip white space and accept padding in the middle.
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      ++padding;
      continue;
    }
    // Once a "=" has been seen, only more of them may follow.
    if (padding > 0) return Err{"Invalid padding"};
    if (!in_alphabet(c)) return errf("Invalid symbol {}, offset {}.", c, i);
  }
  if (text.size() % 4 != 0) return Err{"Invalid input length"};
  if (padding > 2) return Err{"Invalid padding"};
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return Err{"Invalid input length"};
  // The decoder counts padding as zero bytes: "QQ==" gives n = 3, and taking off 2 leaves the
  // single byte "A".
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

std::string encode_base64(std::string_view bytes) {
  // The encoder also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace qd
