#pragma once
// The file commands of the interface's editors, explorer and previews: text files read and written
// through the file guard, folder listings, and binary reads as Base64 with a media type.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/boundary/file_guard.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// A text file is read whole into memory and sent in one reply: beyond this it fails with a clear error.
inline constexpr uint64_t kTextFileReadLimit = 16ull * 1024 * 1024;
// The largest file `read_file_base64` reads.
inline constexpr uint64_t kBase64ReadLimit = 100ull * 1024 * 1024;

// Each command passes the file guard for `asker` and opens what it checked, through the checked folder
// with no link followed; only a regular file is read or written (a named pipe, socket or device is
// refused before it is opened, and a file swapped while it was opened fails). A browser is refused a
// file with a second name too; the window reads one, and its save replaces the file, as an atomic save
// does, leaving the other name with the old text.

// The whole file as UTF-8 text.
Result<std::string> read_text_file(std::string_view path, const std::optional<std::string>& cwd,
                                   FileAsker asker = FileAsker::Browser);
// The same for a path the guard already let through (`path` as sent, for the messages).
Result<std::string> read_guarded_text_file(const GuardedPath& guarded, std::string_view path,
                                           FileAsker asker = FileAsker::Browser);
// The size in bytes (links followed).
Result<uint64_t> stat_text_file(std::string_view path, const std::optional<std::string>& cwd,
                                FileAsker asker = FileAsker::Browser);
// Replaces the file atomically, creating missing parent folders; an existing file keeps its mode.
// Nothing inside the data folder is written: its records belong to their stores.
Status write_text_file(std::string_view path, std::string_view content, const std::optional<std::string>& cwd,
                       FileAsker asker = FileAsker::Browser);
// The same for a path the guard already let through (`path` as sent, for the messages).
Status write_guarded_text_file(const GuardedPath& guarded, std::string_view path, std::string_view content,
                               FileAsker asker = FileAsker::Browser);
// Whether AGENTS.md exists in the absolute folder `cwd`.
Result<bool> agents_md_exists(std::string_view cwd);

struct DirEntryInfo {
  std::string name;
  bool is_dir = false;
  uint64_t size = 0;
};
struct DirListing {
  std::string path;
  std::vector<DirEntryInfo> entries;
};
OJson dir_listing_to_json(const DirListing& listing);
// One folder level, folders first, names compared lower-cased (full Unicode mapping); build and
// dependency folders left out, hidden names too unless `show_hidden`; to a browser, also what it could
// not open (the secret files, `browser_reach_refusal`). "~" lists the home folder (the listing names it
// by its path).
Result<DirListing> list_directory(std::string_view path, bool show_hidden, FileAsker asker = FileAsker::Browser);
// Whether the path is a folder that may be browsed; false for anything else.
bool check_is_directory(std::string_view path, FileAsker asker = FileAsker::Browser);
// Folders before files, then by the lower-cased names' UTF-8 bytes; stable.
void sort_dir_entries(std::vector<DirEntryInfo>& entries);
// The name lower-cased with full Unicode case mapping (invalid UTF-8 replaced first).
std::string unicode_lowercase(std::string_view name);

// The media type of a file name by its extension; "application/octet-stream" when unknown.
std::string_view media_type_for_name(std::string_view file_name);
// [Base64 of the bytes, media type].
Result<std::pair<std::string, std::string>> read_file_base64(std::string_view path, const std::optional<std::string>& cwd,
                                                             FileAsker asker = FileAsker::Browser);

}  // namespace qd
