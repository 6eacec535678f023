/*
 * Fetches the account's billing entries over HTTP and rebuilds them as a checked JSON list. The
 * command's job loads the configuration, adds the stored sign-in text and the environment, and
 * derives an address and key from them. Only when that succeeds is a request sent; its status is
 * judged before its body is parsed. Each step returns its failure as a text, and the first one
 * ends the call.
 */
#include "commands/billing.hpp"

#include <cstdlib>

#include "agent/launch/credentials.hpp"
#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "storage/codex_config.hpp"
#include "util/fs.hpp"
#include "util/http_client.hpp"
#include "util/log.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "commands::billing";
constexpr std::string_view kSignInFirst =
    "Expense details need the Tolvane provider and a stored API key. Sign in first.";
constexpr long kTimeoutMs = 10'000;

Result<OJson> fetch(const BillingRequest& request) {
  HttpClientRequest http;
  http.url = request.url;
  http.headers = {{"Authorization", "Bearer " + request.api_key}};
  http.timeout = std::chrono::milliseconds(kTimeoutMs);
  http.carries_secret = true;
  auto outcome = http_request(http);
  // Timeouts are picked out first, because the next line gives any remaining transport failure the
  // general text.
  if (!outcome && outcome.error.kind == HttpFailure::Timeout) return Err{"The billing request timed out."};
  if (!outcome) return errf("Could not reach the billing service: {}", outcome.error.text);
  long status = outcome.response->status;
  const std::string& body = outcome.response->body;
  // An error reply may carry a body that is not JSON, so the status must be judged first;
  // otherwise the user would see a parsing complaint instead of the real cause.
  if (auto e = billing_status_error(status)) return Err{*e};
  auto items = parse_billing_entries(body);
  if (items) LOG_DEBUG(kLog, "[billing] {} entries", items->size());
  return items;
}

}  // namespace

// Works only from its arguments: variables come through `env` and the sign-in file as text. The
// address is the provider entry's `base_url`, then TOLVANE_BASE_URL, then the built-in one. The
// key is the variable named by `env_key`, then OPENAI_API_KEY from the sign-in text.
Result<BillingRequest> billing_request(const Json& config,
                                       const std::function<std::optional<std::string>(const std::string&)>& env,
                                       const std::optional<std::string>& auth_text) {
  const Json empty = Json::object();
  // A configuration that is not an object reads as empty, so the default provider and address
  // still apply.
  const Json& cfg = config.is_object() ? config : empty;
  std::string provider = "tolvane";
  if (auto it = cfg.find("model_provider"); it != cfg.end() && it->is_string()) provider = it->get<std::string>();
  // Points into `config`, which stays unchanged for the whole call; null means the provider has no
  // usable entry.
  const Json* entry = nullptr;
  if (auto providers = cfg.find("model_providers"); providers != cfg.end() && providers->is_object()) {
    if (auto e = providers->find(provider); e != providers->end() && e->is_object()) entry = &*e;
  }
  std::string base;
  // A variable set to the empty string counts as unset, so the next source still gets its turn.
  auto nonempty_env = [&](const std::string& name) -> std::optional<std::string> {
    auto v = env(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  if (entry && entry->contains("base_url") && (*entry)["base_url"].is_string()) {
    base = (*entry)["base_url"].get<std::string>();
  } else if (auto b = nonempty_env("TOLVANE_BASE_URL")) {
    base = *b;
  } else {
    base = kBuiltInBillingBaseUrl;
  }
  std::optional<std::string> key_var;
  if (entry && entry->contains("env_key") && (*entry)["env_key"].is_string()) key_var = (*entry)["env_key"].get<std::string>();
  // A prefix test: "tolvane-eu" passes like "tolvane". Any other provider ends here, before a key
  // is looked up for it.
  if (!provider.starts_with("tolvane")) return Err{std::string(kSignInFirst)};
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Trailing slashes must already be gone for this suffix to match: "host/v1//" becomes "host/v1",
  // then "host", and the final address is "host/api/transactions".
  if (base.ends_with("/v1")) base.resize(base.size() - 3);
  std::optional<std::string> key;
  if (key_var) key = nonempty_env(*key_var);
  // Sign-in text that does not parse, is no object or holds an empty key is no error of its own;
  // the key stays unset and the call ends with the sign-in message.
  if (!key && auth_text) {
    auto auth = parse_json(*auth_text);
    if (auth && auth->is_object()) {
      if (auto it = auth->find("OPENAI_API_KEY"); it != auth->end() && it->is_string() && !it->get<std::string>().empty())
        key = it->get<std::string>();
    }
  }
  if (!key) return Err{std::string(kSignInFirst)};
  BillingRequest request{base + "/api/transactions", std::move(*key)};
  // The key is a secret: plain http is allowed only to this machine.
  if (!request.url.starts_with("https://") && !(request.url.starts_with("http://") && is_local_url(request.url)))
    return errf("Could not reach the billing service: {}",
                "the API key is sent only over https or to this machine");
  return request;
}

// None means success. Exact codes are tested before the 5xx range, and whatever is left, such as
// 302 or 418, is reported by number.
std::optional<std::string> billing_status_error(long status) {
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status == 401 || status == 403) return "Your API key was rejected. Sign in again.";
  if (status == 404) return "The billing service is unavailable at this address.";
  if (status == 429) return "Too many requests. Try again shortly.";
  if (status >= 500 && status <= 599) return "The billing service is having trouble. Try again later.";
  return fmt::format("The billing service returned an unexpected status ({}).", status);
}

// All or nothing: one malformed entry fails the whole list, so a partial list is never returned as
// complete. Only the fields named here are copied and others are dropped; an empty `items` gives
// an empty list.
Result<OJson> parse_billing_entries(std::string_view body) {
  auto fail = [](std::string_view why) { return errf("The billing response could not be read: {}", why); };
  auto parsed = parse_json(body);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object() || !parsed->contains("items")) return fail("missing field `items`");
  const Json& items = (*parsed)["items"];
  if (!items.is_array()) return fail("invalid type: `items` is not a list");
  OJson out = OJson::array();
  for (const auto& item : items) {
    if (!item.is_object()) return fail("invalid type: an entry is not an object");
    OJson e = OJson::object();
    for (const char* key : {"id", "created_at", "feature", "model"}) {
      auto it = item.find(key);
      if (it == item.end()) return fail(fmt::format("missing field `{}`", key));
      if (!it->is_string()) return fail(fmt::format("invalid type: `{}` is not text", key));
      e[key] = it->get<std::string>();
    }
    for (const char* key : {"input_tokens", "output_tokens"}) {
      auto it = item.find(key);
      if (it == item.end()) return fail(fmt::format("missing field `{}`", key));
      if (!it->is_number_integer()) return fail(fmt::format("invalid type: `{}` is not an integer", key));
      // The output is signed, so a larger unsigned number must be refused before conversion:
      // 9223372036854775808 would otherwise turn negative.
      if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        return fail(fmt::format("invalid value: `{}` is out of range", key));
      e[key] = it->get<int64_t>();
    }
    auto cost = item.find("cost");
    if (cost == item.end()) return fail("missing field `cost`");
    // Whole numbers are accepted too and stored as doubles, so a cost of 2 becomes 2.0.
    if (!cost->is_number()) return fail("invalid type: `cost` is not a number");
    e["cost"] = cost->get<double>();
    out.push_back(std::move(e));
  }
  return out;
}

// A missing home folder or unreadable auth.json is not a failure here, since the key may still
// come from the environment.
Result<OJson> get_billing_entries(const Json& config, const std::optional<std::filesystem::path>& codex_home) {
  std::optional<std::string> auth_text;
  if (codex_home) {
    if (auto text = read_file(*codex_home / "auth.json")) auth_text = std::move(*text);
  }
  auto env = [](const std::string& name) -> std::optional<std::string> {
    // The text is copied at once because a later change to the environment may invalidate the
    // pointer.
    if (const char* v = std::getenv(name.c_str())) return std::string(v);
    return std::nullopt;
  };
  auto request = billing_request(config, env, auth_text);
  if (!request) return request.err();
  LOG_DEBUG(kLog, "[billing] fetching {}", request->url);
  return fetch(*request);
}

namespace {

// Loading the configuration, reading the sign-in file and waiting for the reply all happen inside
// the job, which captures nothing and so depends on no state of this coroutine.
Task<Result<OJson>> get_billing_entries_command(AppState& state, const CommandArgs&) {
  auto job = [] {
    auto config = load_codex_config().first;
    auto home = codex_home_dir();
    return std::optional<Result<OJson>>(
        get_billing_entries(config, home ? std::optional<std::filesystem::path>(*home) : std::nullopt));
  };
  auto out = co_await run_blocking(state.runtime, std::move(job));
  co_return std::move(*out);
}

constexpr CommandSpec kBillingCommands[] = {
    task_command("get_billing_entries", get_billing_entries_command),
};

}  // namespace

std::span<const CommandSpec> billing_commands() { return kBillingCommands; }

}  // namespace qd
