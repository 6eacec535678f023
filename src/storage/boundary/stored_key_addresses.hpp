#pragma once
// A stored key goes only to the address stored with it. Every place an agent reads an address from can
// be moved by some road (a browser, the window, an edited file, a project's own settings, the
// environment), so the rule is kept where the key is given: at each start, a key whose addresses the
// agent would read otherwise than stored is left out, and the chat says which address differs, where it
// is set and where to enter the key again. A key's addresses are its endpoint and the variables every
// request passes whatever its endpoint: the proxies, the hosts that bypass them and the certificates
// trusted (a proxy whose certificate is trusted, or met with the checks off, reads the key).
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qd {

// The variables that decide who reads an agent's requests and their keys: the endpoints, proxies and
// their exceptions, and certificates. Names compare without letter case, as the agents' HTTP clients
// read `http_proxy` as well as `HTTP_PROXY`.
bool is_key_address_variable(std::string_view name);
// Of those, the ones every request passes whatever its endpoint (proxies, exceptions, certificates).
bool is_route_variable(std::string_view name);
bool same_variable(std::string_view a, std::string_view b);

// One key the program puts into an agent's environment, with what is stored beside it.
struct StoredKey {
  std::string variable;                      // the variable that carries it
  std::string address;                       // its endpoint as stored; empty: the agent's own default
  std::map<std::string, std::string> route;  // route variables stored with it, upper-case names
  std::string enter_again;                   // where the user gives it ("Settings → Connection")
};

// An address the agent will read, as the place writes it.
struct AddressSetting {
  std::string name;   // the variable, or the configuration key ("model_providers.corp.base_url")
  std::string value;
  std::string place;  // "the environment", "this program's settings", a file's path
};

// The key's endpoints as the agent reads them, and the route variables of every place. A route
// variable the key's record does not hold must be as this program's own environment has it (the
// computer's network, which no browser or project sets). The notice when one differs, else none.
std::optional<std::string> moved_key_address(const StoredKey& key, const std::vector<AddressSetting>& endpoints,
                                             const std::vector<AddressSetting>& routes,
                                             const std::map<std::string, std::string>& environment);

}  // namespace qd
