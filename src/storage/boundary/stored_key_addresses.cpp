#include "storage/boundary/stored_key_addresses.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "util/text.hpp"

namespace qd {

namespace {

constexpr std::array<std::string_view, 4> kEndpointVariables = {"ANTHROPIC_BASE_URL", "ANTHROPIC_BEDROCK_BASE_URL",
                                                                "ANTHROPIC_VERTEX_BASE_URL", "OPENAI_BASE_URL"};
constexpr std::array<std::string_view, 12> kRouteVariables = {
    "HTTP_PROXY",    "HTTPS_PROXY",  "ALL_PROXY",           "NO_PROXY",           "NODE_USE_ENV_PROXY", "NODE_EXTRA_CA_CERTS",
    "NODE_TLS_REJECT_UNAUTHORIZED", "SSL_CERT_FILE", "SSL_CERT_DIR", "CODEX_CA_CERTIFICATE", "REQUESTS_CA_BUNDLE",
    "CURL_CA_BUNDLE"};

template <size_t N>
bool in_variable_list(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view known) { return same_variable(name, known); });
}

// An address as compared: trailing slashes aside, so "https://h/" is "https://h".
std::string compared_address(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// A variable of the environment: its exact spelling first, then any letter case.
std::string environment_value(const std::map<std::string, std::string>& environment, std::string_view name) {
  if (auto exact = environment.find(std::string(name)); exact != environment.end()) return exact->second;
  for (const auto& [key, value] : environment)
    if (same_variable(key, name)) return value;
  return {};
}

std::string upper(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string notice(const StoredKey& key, const AddressSetting& setting, const std::string& stored_as) {
  const std::string is = setting.value.empty() ? "empty" : setting.value;
  return fmt::format(
      "The stored key {} was left out of this start: {} in {} is {}, but the key is stored {}. Enter the key again "
      "for that address in {}, or set {} back.",
      key.variable, setting.name, setting.place, is, stored_as, key.enter_again, setting.name);
}

}  // namespace

bool same_variable(std::string_view a, std::string_view b) { return ascii_lowercase(a) == ascii_lowercase(b); }

bool is_route_variable(std::string_view name) { return in_variable_list(kRouteVariables, name); }

bool is_key_address_variable(std::string_view name) {
  return in_variable_list(kEndpointVariables, name) || is_route_variable(name);
}

std::optional<std::string> moved_key_address(const StoredKey& key, const std::vector<AddressSetting>& endpoints,
                                             const std::vector<AddressSetting>& routes,
                                             const std::map<std::string, std::string>& environment) {
  const std::string stored = compared_address(key.address);
  for (const auto& setting : endpoints) {
    if (compared_address(setting.value) == stored) continue;
    return notice(key, setting, stored.empty() ? "for the agent's default address" : "for " + stored);
  }
  for (const auto& setting : routes) {
    auto kept = key.route.find(upper(setting.name));
    const std::string expected =
        compared_address(kept != key.route.end() ? kept->second : environment_value(environment, setting.name));
    if (compared_address(setting.value) == expected) continue;
    return notice(key, setting,
                  expected.empty() ? "without " + setting.name : fmt::format("with {} {}", setting.name, expected));
  }
  return std::nullopt;
}

}  // namespace qd
