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
  auto run_id = args.text("runId");
  if (!run_id) return run_id.err();
  auto seq = args.u64("seq");
  if (!seq) return seq.err();
  auto text = args.text("text");
  if (!text) return text.err();
  auto added = add_prompt_favorite(*run_id, *seq, *text);
  if (!added) return added.err();
  return prompt_favorite_to_json(*added);
}

Result<OJson> remove_prompt_favorite_cmd(AppState&, const CommandArgs& args) {
  auto run_id = args.text("runId");
  if (!run_id) return run_id.err();
  auto seq = args.u64("seq");
  if (!seq) return seq.err();
  if (auto st = remove_prompt_favorite(*run_id, *seq); !st) return st.err();
  return OJson(nullptr);
}

Result<OJson> update_prompt_favorite_note_cmd(AppState&, const CommandArgs& args) {
  auto run_id = args.text("runId");
  if (!run_id) return run_id.err();
  auto seq = args.u64("seq");
  if (!seq) return seq.err();
  auto note = args.text("note");
  if (!note) return note.err();
  if (auto st = update_prompt_favorite_note(*run_id, *seq, *note); !st) return st.err();
  return OJson(nullptr);
}

Result<OJson> update_prompt_favorite_tags_cmd(AppState&, const CommandArgs& args) {
  auto run_id = args.text("runId");
  if (!run_id) return run_id.err();
  auto seq = args.u64("seq");
  if (!seq) return seq.err();
  auto tags = args.texts("tags");
  if (!tags) return tags.err();
  if (auto st = update_prompt_favorite_tags(*run_id, *seq, *tags); !st) return st.err();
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
