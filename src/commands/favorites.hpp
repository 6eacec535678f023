/*
 * Declares one argument record per shape of favourite command and the accessor for their table.
 * Each record's visit binds argument names to fields, so one definition serves both window and
 * browser calls.
 */
#pragma once
// The six prompt-favourite commands of the web view; all run at once.
#include <span>

#include "commands/arg_source.hpp"
#include "commands/registry.hpp"

namespace qd {

// The commands' argument records.
struct FavoriteRefArgs {
  std::string run_id;
  uint64_t seq = 0;
  // A new field must also be listed here, or it keeps its default whatever the caller sends.
  template <class V>
  void visit(V& v) {
    v.text("run_id", run_id);
    v.integer("seq", seq);
  }
};
struct AddFavoriteArgs {
  std::string run_id;
  uint64_t seq = 0;
  std::string text;
  template <class V>
  void visit(V& v) {
    v.text("run_id", run_id);
    v.integer("seq", seq);
    v.text("text", text);
  }
};
struct FavoriteNoteArgs {
  std::string run_id;
  uint64_t seq = 0;
  std::string note;
  template <class V>
  void visit(V& v) {
    v.text("run_id", run_id);
    v.integer("seq", seq);
    v.text("note", note);
  }
};
struct FavoriteTagsArgs {
  std::string run_id;
  uint64_t seq = 0;
  std::vector<std::string> tags;
  template <class V>
  void visit(V& v) {
    v.text("run_id", run_id);
    v.integer("seq", seq);
    // texts reads a list of strings, where text reads a single one.
    v.texts("tags", tags);
  }
};

std::span<const CommandSpec> favorites_commands();

}  // namespace qd
