/*
 * Finds a named command in the features' tables and runs its body, turning whatever happens into
 * one reply. A call is looked up first; an at-once body then runs and answers before
 * `invoke_handler` returns, while any other is spawned as a detached task that answers later.
 * Bodies read their arguments through `CommandArgs`, whose errors name both the argument and the
 * command.
 */
#include "commands/registry.hpp"

#include <unordered_map>

#include "commands/app_state.hpp"
#include "commands/command_tables.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace qd {

Err CommandArgs::wrap(std::string_view key, std::string_view reason) const {
  return errf("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

Result<Json> CommandArgs::value(std::string_view key) const {
  if (bytes_)
    return wrap(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                 command_, key));
  if (!payload_.is_object()) return wrap(key, fmt::format("command {} missing required key {}", command_, key));
  auto it = payload_.find(key);
  if (it == payload_.end()) return wrap(key, fmt::format("command {} missing required key {}", command_, key));
  // A member that is present but null is returned as it is; only `opt_value` treats null as
  // absent.
  return *it;
}

Result<std::string> CommandArgs::path(std::string_view key) const {
  auto p = text(key);
  // A text that could not be read skips this test and keeps its own error.
  if (p && has_nul_byte(*p)) return wrap(key, kNulInPathError);
  return p;
}

Result<std::optional<Json>> CommandArgs::opt_value(std::string_view key) const {
  if (bytes_)
    return wrap(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                 command_, key));
  // A payload that is no object, a missing key and a null all count as "not given". A bytes
  // payload is still an error, even for an optional argument.
  if (!payload_.is_object()) return std::optional<Json>{};
  auto it = payload_.find(key);
  if (it == payload_.end() || it->is_null()) return std::optional<Json>{};
  return std::optional<Json>(*it);
}

namespace {

using Registry = std::unordered_map<std::string_view, const CommandSpec*>;

const Registry& registry() {
  // Built at the first lookup, which the language makes safe across threads. Keys and values point
  // into the tables, so their rows must never move or go away.
  static const Registry table = [] {
    Registry r;
    for (auto group : all_command_tables())
      for (const auto& spec : group)
        if (!r.emplace(spec.name, &spec).second)
          LOG_ERROR("commands", "[commands] command {} is registered twice; the first entry serves it", spec.name);
    return r;
  }();
  return table;
}

}  // namespace

const CommandSpec* find_command(std::string_view name) {
  const auto& r = registry();
  auto it = r.find(name);
  return it == r.end() ? nullptr : it->second;
}

std::vector<std::string_view> registered_command_names() {
  // Straight from the tables, so that a name registered twice shows up twice.
  std::vector<std::string_view> names;
  for (auto group : all_command_tables())
    for (const auto& spec : group) names.push_back(spec.name);
  return names;
}

bool invoke_handler(AppState& state, CommandCall call, ReplyFn reply) {
  const CommandSpec* spec = find_command(call.name);
  // The reply is not called here; the false result leaves the answer to the caller.
  if (!spec) return false;
  if (spec->at_once) {
    CommandArgs args(spec->name, call.payload, call.bytes_payload);
    // Only the body runs inside the try. Were the reply in there too, an exception from it could
    // lead to a second answer.
    Result<OJson> result = [&]() -> Result<OJson> {
      try {
        return spec->at_once(state, args);
      } catch (const std::exception& e) {
        return Err{e.what()};
      }
    }();
    reply(std::move(result));
    return true;
  }
  // The task can outlive this function, so the call and the reply move to shared storage.
  // `CommandArgs` only refers to the payload, which the task's own pointer keeps alive.
  auto shared_call = std::make_shared<CommandCall>(std::move(call));
  auto shared_reply = std::make_shared<ReplyFn>(std::move(reply));
  spawn_detached(
      state.runtime.executor(),
      [](AppState& state, const CommandSpec* spec, std::shared_ptr<CommandCall> call,
         std::shared_ptr<ReplyFn> reply) -> Task<void> {
        CommandArgs args(spec->name, call->payload, call->bytes_payload);
        std::optional<Result<OJson>> result;
        try {
          result.emplace(co_await spec->task(state, args));
        } catch (const std::exception& e) {
          LOG_ERROR("commands", "[commands] {} failed: {}", spec->name, e.what());
          result.emplace(Err{e.what()});
        }
        (*reply)(std::move(*result));
      }(state, spec, std::move(shared_call), std::move(shared_reply)),
      "command");
  return true;
}

}  // namespace qd
