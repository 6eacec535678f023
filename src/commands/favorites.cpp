/*
 * Exposes the stored prompt favourites and their tags as commands, in two sets of wrappers over
 * the same storage calls. The window's wrappers run directly on the calling thread and return a
 * plain result; the browser's are coroutines that send the storage call to the blocking pool. A
 * favourite is addressed by its run id and sequence number together. Both sets read the same
 * argument records, and the table at the end joins them under one name per command.
 */
#include "commands/favorites.hpp"

#include "commands/blocking_calls.hpp"
#include "commands/command_table.hpp"
#include "storage/favorites.hpp"
#include "web_server/web_app_state.hpp"

namespace qd {

namespace {

// Takes no arguments, so nothing can be refused before the list is read.
Result<OJson> list_prompt_favorites_cmd(AppState&, const CommandArgs&) {
  return prompt_favorites_to_json(list_prompt_favorites());
}

Result<OJson> list_prompt_tags_cmd(AppState&, const CommandArgs&) {
  OJson tags = OJson::array();
  // The list is this call's own result and is not used again, so each tag is moved out of it and
  // not copied.
  for (auto& tag : list_prompt_tags()) tags.push_back(std::move(tag));
  return tags;
}

// Replies with the favourite that storage returns, not with an echo of the arguments.
Result<OJson> add_prompt_favorite_cmd(AppState&, const CommandArgs& args) {
  auto a = read_args<AddFavoriteArgs>(args);
  if (!a) return a.err();
  auto added = add_prompt_favorite(a->run_id, a->seq, a->text);
  if (!added) return added.err();
  return prompt_favorite_to_json(*added);
}

Result<OJson> remove_prompt_favorite_cmd(AppState&, const CommandArgs& args) {
  auto a = read_args<FavoriteRefArgs>(args);
  if (!a) return a.err();
  // The status is false on failure, and its error text then becomes the reply.
  if (auto st = remove_prompt_favorite(a->run_id, a->seq); !st) return st.err();
  // Changes with nothing to return answer null to the window; their browser counterparts below
  // answer true.
  return OJson(nullptr);
}

Result<OJson> update_prompt_favorite_note_cmd(AppState&, const CommandArgs& args) {
  auto a = read_args<FavoriteNoteArgs>(args);
  if (!a) return a.err();
  if (auto st = update_prompt_favorite_note(a->run_id, a->seq, a->note); !st) return st.err();
  return OJson(nullptr);
}

// The tags are passed as one whole list, so a caller sends the full set and not a single added
// tag.
Result<OJson> update_prompt_favorite_tags_cmd(AppState&, const CommandArgs& args) {
  auto a = read_args<FavoriteTagsArgs>(args);
  if (!a) return a.err();
  if (auto st = update_prompt_favorite_tags(a->run_id, a->seq, a->tags); !st) return st.err();
  return OJson(nullptr);
}

Task<Result<Json>> add_prompt_favorite_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<AddFavoriteArgs>(params);
  if (!a) co_return a.err();
  // The whole record moves into the lambda, which then owns everything the pool thread reads.
  auto work = [req = std::move(*a)]() -> Result<Json> {
    auto added = add_prompt_favorite(req.run_id, req.seq, req.text);
    if (!added) return added.err();
    return browser_value(prompt_favorite_to_json(*added));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> remove_prompt_favorite_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<FavoriteRefArgs>(params);
  if (!a) co_return a.err();
  // true_or_error turns a status into the browser's reply: true on success, otherwise the error.
  auto work = [req = std::move(*a)] { return true_or_error(remove_prompt_favorite(req.run_id, req.seq)); };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> update_prompt_favorite_tags_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<FavoriteTagsArgs>(params);
  if (!a) co_return a.err();
  auto work = [req = std::move(*a)] {
    return true_or_error(update_prompt_favorite_tags(req.run_id, req.seq, req.tags));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

// Argument errors return before any work is queued, so a malformed call takes no pool thread.
Task<Result<Json>> update_prompt_favorite_note_method(const WsParams& params, WebAppState& app) {
  auto a = read_args<FavoriteNoteArgs>(params);
  if (!a) co_return a.err();
  auto work = [req = std::move(*a)] {
    return true_or_error(update_prompt_favorite_note(req.run_id, req.seq, req.note));
  };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> list_prompt_favorites_method(const WsParams&, WebAppState& app) {
  // The lambda captures nothing; the return type is spelled out so that the converted value
  // becomes a Result.
  auto work = []() -> Result<Json> { return browser_value(prompt_favorites_to_json(list_prompt_favorites())); };
  co_return co_await browser_blocking(app, std::move(work));
}

Task<Result<Json>> list_prompt_tags_method(const WsParams&, WebAppState& app) {
  auto work = []() -> Result<Json> {
    // An explicit array keeps the reply [] when there are no tags.
    Json tags = Json::array();
    for (auto& tag : list_prompt_tags()) tags.push_back(std::move(tag));
    return tags;
  };
  co_return co_await browser_blocking(app, std::move(work));
}

// The window handlers here return plain results, hence at_once_command in each row, although the
// browser methods are coroutines. The two list commands name no argument record.
constexpr CommandSpec kCommands[] = {
    at_once_command("list_prompt_favorites", list_prompt_favorites_cmd, list_prompt_favorites_method),
    at_once_command("list_prompt_tags", list_prompt_tags_cmd, list_prompt_tags_method),
    at_once_command<AddFavoriteArgs>("add_prompt_favorite", add_prompt_favorite_cmd, add_prompt_favorite_method),
    at_once_command<FavoriteRefArgs>("remove_prompt_favorite", remove_prompt_favorite_cmd, remove_prompt_favorite_method),
    at_once_command<FavoriteNoteArgs>("update_prompt_favorite_note", update_prompt_favorite_note_cmd, update_prompt_favorite_note_method),
    at_once_command<FavoriteTagsArgs>("update_prompt_favorite_tags", update_prompt_favorite_tags_cmd, update_prompt_favorite_tags_method),
};

}  // namespace

// The span points into a constexpr table with static storage, so it stays valid for the life of
// the program.
std::span<const CommandSpec> favorites_commands() { return kCommands; }

}  // namespace qd
