#include "storage/boundary/url_credentials.hpp"

namespace qd {

namespace {

constexpr std::string_view kUrlCredentialsMask = "****";

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Where a URL's authority ends: its path, query or fragment, or anything that cannot be part of it
// (white space, quotes, brackets of the text around it).
bool ends_authority(char c) {
  return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' ||
         static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
}

template <class J>
void mask_strings(J& node) {
  if (node.is_string()) {
    const auto& text = node.template get_ref<const std::string&>();
    if (text.find("://") != std::string::npos) node = mask_url_credentials(text);
    return;
  }
  if (node.is_array() || node.is_object())
    for (auto& child : node) mask_strings(child);
}

}  // namespace

std::string mask_url_credentials(std::string_view text) {
  std::string out;
  size_t copied = 0;
  for (size_t sep = text.find("://"); sep != std::string_view::npos; sep = text.find("://", sep + 3)) {
    if (sep == 0 || !is_scheme_char(text[sep - 1])) continue;
    const size_t start = sep + 3;
    size_t end = start;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    const size_t at = text.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos || at == 0) continue;
    out.append(text.substr(copied, start - copied));
    out.append(kUrlCredentialsMask);
    copied = start + at;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

bool has_masked_url_credentials(std::string_view text) {
  for (size_t sep = text.find("://"); sep != std::string_view::npos; sep = text.find("://", sep + 3))
    if (sep > 0 && is_scheme_char(text[sep - 1]) && text.substr(sep + 3).starts_with(kUrlCredentialsMask) &&
        text.substr(sep + 3 + kUrlCredentialsMask.size()).starts_with('@'))
      return true;
  return false;
}

Result<std::string> stored_url_for_mask(std::string_view sent, const std::string* stored, std::string_view place) {
  if (stored && mask_url_credentials(*stored) == sent) return *stored;
  if (stored && mask_url_credentials(*stored) != *stored)
    return errf("{} would send a stored user and password to a new address; enter them again for the new address", place);
  return errf("The masked value of {} matches no stored value; send the value itself", place);
}

void mask_url_credentials_in(Json& doc) { mask_strings(doc); }
void mask_url_credentials_in(OJson& doc) { mask_strings(doc); }

}  // namespace qd
