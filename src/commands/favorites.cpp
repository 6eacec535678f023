#include "commands/favorites.hpp"

#include "storage/favorites.hpp"

namespace qd {

namespace {

Result<OJson> list_prompt_favorites_cmd(AppState&, const CommandArgs&) {
  return prompt_favorites_to_json(list_prompt_favorites());
}

Result<OJson> list_prompt_tags_cmd(AppState&, const CommandArgs&) {
  OJson tags = OJson::array();
  for (auto& tag : list_prompt_tags()) tags.push_back(std::move(tag));
  return tags;
}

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
  if (auto st = remove_prompt_favorite(a->run_id, a->seq); !st) return st.err();
  return OJson(nullptr);
}

Result<OJson> update_prompt_favorite_note_cmd(AppState&, const CommandArgs& args) {
  auto a = read_args<FavoriteNoteArgs>(args);
  if (!a) return a.err();
  if (auto st = update_prompt_favorite_note(a->run_id, a->seq, a->note); !st) return st.err();
  return OJson(nullptr);
}

Result<OJson> update_prompt_favorite_tags_cmd(AppState&, const CommandArgs& args) {
  auto a = read_args<FavoriteTagsArgs>(args);
  if (!a) return a.err();
  if (auto st = update_prompt_favorite_tags(a->run_id, a->seq, a->tags); !st) return st.err();
  return OJson(nullptr);
}

constexpr CommandSpec kCommands[] = {
    {"list_prompt_favorites", list_prompt_favorites_cmd, nullptr},
    {"list_prompt_tags", list_prompt_tags_cmd, nullptr},
    {"add_prompt_favorite", add_prompt_favorite_cmd, nullptr},
    {"remove_prompt_favorite", remove_prompt_favorite_cmd, nullptr},
    {"update_prompt_favorite_note", update_prompt_favorite_note_cmd, nullptr},
    {"update_prompt_favorite_tags", update_prompt_favorite_tags_cmd, nullptr},
};

}  // namespace

std::span<const CommandSpec> favorites_commands() { return kCommands; }

}  // namespace qd
