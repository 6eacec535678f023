#pragma once
// Prompts the user keeps as favourites, with tags and a note, stored whole in `prompt-favorites.json`.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace qd {

// One kept prompt, identified by the pair (run_id, seq).
struct PromptFavorite {
  std::string run_id;
  uint64_t seq = 0;
  std::string text;
  std::vector<std::string> tags;
  std::string note;
  std::string created_at;
};

// The whole file: a format number written back as read, and the favourites oldest first.
struct FavoritesFile {
  uint32_t version = 1;
  std::vector<PromptFavorite> items;
};

// The record in declared order ("runId", "seq", "text", "tags", "note", "createdAt").
OJson prompt_favorite_to_json(const PromptFavorite& f);
OJson prompt_favorites_to_json(const std::vector<PromptFavorite>& items);
// "2025-03-01T09:15:27.123+00:00": fraction only when not zero, with 3, 6 or 9 digits as needed.
std::string favorite_timestamp(SystemTime t);

// The data folder joined with "prompt-favorites.json".
std::filesystem::path favorites_path();
// Parses a file's text; errors name the problem with its line and column.
Result<FavoritesFile> parse_favorites(std::string_view text);
// The file's text: pretty-printed, "version" before "items", no final newline.
std::string serialize_favorites(const FavoritesFile& file);
// The stored file; an empty file (version 1) when it does not exist. Never writes.
Result<FavoritesFile> load_favorites();
// Replaces the file atomically through "prompt-favorites.json.tmp".
Status save_favorites(const FavoritesFile& file);

// File order; empty (with a warning) when the file cannot be used.
std::vector<PromptFavorite> list_prompt_favorites();
// Every tag in use, sorted by bytes, duplicates removed.
std::vector<std::string> list_prompt_tags();
// Changes: each is one read-modify-write under the store's own lock, so overlapping callers (the web
// view and browser clients) never lose each other's change.
Result<PromptFavorite> add_prompt_favorite(std::string_view run_id, uint64_t seq, std::string_view text);
Status remove_prompt_favorite(std::string_view run_id, uint64_t seq);
Status update_prompt_favorite_note(std::string_view run_id, uint64_t seq, std::string_view note);
Status update_prompt_favorite_tags(std::string_view run_id, uint64_t seq, const std::vector<std::string>& tags);

}  // namespace qd
