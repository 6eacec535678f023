/*
 * Keeps starred prompts in one JSON file under the data directory and reads or rewrites that file
 * whole on each call, with no copy held in memory between calls. Reading goes through
 * parse_located, which builds the value tree and notes text positions, and then FileDecoder, which
 * checks the tree and turns a failed check into a message with line and column. The changing
 * functions share one pattern: take change_lock, load, edit the list, save. A load error ends a
 * change before anything is written, so a file that cannot be read stays as it is. An entry is
 * identified by run id and seq together.
 */
#include "storage/favorites.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <date/date.h>
#include <sys/stat.h>

#include "storage/dirs.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace qd {

namespace {

constexpr std::string_view kModule = "storage::favorites";
constexpr std::string_view kFileName = "prompt-favorites.json";

// Every change is one read-modify-write of the whole file; holding this across it keeps two callers
// from both reading the old list and the later rename dropping the earlier change (and from sharing
// the one temporary file name).
std::mutex& change_lock() {
  static std::mutex m;
  return m;
}

// ---- Reading with positions ------------------------------------------------------------------------
// The record checks run after parsing, so the reader remembers where each value ended (by its path)
// and where a key was repeated; an error can then name its line and column like a streaming reader.

// The checks name no value deeper than "/items/N/tags/M"; values below that (inside keys the file
// format does not know) get no path, so reading stays linear in the text however deep they nest.
constexpr size_t kLocatedDepth = 4;

// The parsed tree plus what the tree itself cannot tell: where values ended and which keys came
// twice. Paths look like "/items/0/seq", and the root's path is the empty string.
struct LocatedDoc {
  Json root;
  // Byte offset just past each located value. When a key is repeated, the later value's offset
  // replaces the earlier one, as the value itself does in the tree.
  std::map<std::string, size_t> end_at;
  struct Duplicate {
    std::string object_path;
    std::string key;
    // Offset just past the closing quote of the repeated key, not of its value.
    size_t at;
  };
  std::vector<Duplicate> duplicates;
};

// An input iterator that publishes how far the JSON reader has got.
struct TrackingIter {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* cur = nullptr;
  // Points to a variable shared by all copies of the iterator. The parser works on its own copy,
  // so the position has to be published outside it.
  const char** reached = nullptr;

  reference operator*() const { return *cur; }
  TrackingIter& operator++() {
    ++cur;
    *reached = cur;
    return *this;
  }
  // Goes through the prefix form so that this way of advancing publishes the position too.
  TrackingIter operator++(int) {
    TrackingIter before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackingIter& o) const { return cur == o.cur; }
};

// Receives the parser's events and builds the tree, with one Frame on the stack for each container
// still open. key() stores the name, and the value or container event that follows uses it to find
// its path and its slot.
class LocatingSax {
 public:
  LocatingSax(LocatedDoc& out, const char* base, const char* const* reached)
      : out_(out), base_(base), reached_(reached) {}

  bool null() { return value(Json(nullptr)); }
  bool boolean(bool v) { return value(Json(v)); }
  bool number_integer(int64_t v) { return number(Json(v)); }
  bool number_unsigned(uint64_t v) { return number(Json(v)); }
  bool number_float(double v, const std::string&) { return number(Json(v)); }
  bool string(std::string& v) { return value(Json(std::move(v))); }
  // JSON text has no binary values; the parser's interface still requires this member.
  bool binary(Json::binary_t&) { return value(Json(nullptr)); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    Frame& f = stack_.back();
    // A key already in the node means an earlier value was inserted under it. Parsing goes on and
    // the later value wins; FileDecoder decides afterwards whether the repeat is an error.
    if (f.path && f.node->contains(k)) out_.duplicates.push_back({*f.path, k, offset()});
    f.key = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest names line and column.
    if (auto close = what.find("] "); !what.empty() && what[0] == '[' && close != std::string_view::npos)
      what.remove_prefix(close + 2);
    error_ = std::string(what);
    // Returning false makes sax_parse stop and return false, after which parse_located reads the
    // text from error().
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    // Points into the tree being built. It stays valid because a parent gets no new elements while
    // one of its children is open, so its array cannot reallocate under the child.
    Json* node;
    std::optional<std::string> path;  // none below kLocatedDepth
    std::string key;
  };

  size_t offset() const { return static_cast<size_t>(*reached_ - base_); }
  // The path of the value about to be inserted; none when it lies too deep to be named by a check.
  std::optional<std::string> child_path() const {
    if (stack_.empty()) return std::string();
    const Frame& f = stack_.back();
    // For "/items/0/tags/2" the stack holds the root, items, the entry and tags: four frames, so a
    // path is still made. A value inside that tag would see five frames and get none.
    if (!f.path || stack_.size() > kLocatedDepth) return std::nullopt;
    if (f.node->is_object()) return *f.path + "/" + f.key;
    return *f.path + "/" + std::to_string(f.node->size());
  }
  // Puts the value at the root, under the pending key or at the end of the array, and returns its
  // place in the tree so that open() can push it as a frame.
  Json* insert(Json v) {
    if (stack_.empty()) {
      out_.root = std::move(v);
      return &out_.root;
    }
    Frame& f = stack_.back();
    if (f.node->is_object()) {
      Json& slot = (*f.node)[f.key];
      slot = std::move(v);
      return &slot;
    }
    f.node->push_back(std::move(v));
    return &f.node->back();
  }
  bool value(Json v, size_t lookahead = 0) {
    // Must come before the insert: an array element's index is the array's size before it is
    // added. open() keeps the same order.
    auto path = child_path();
    insert(std::move(v));
    if (path) out_.end_at[*path] = offset() - lookahead;
    return true;
  }
  // The reader sees a number's end only by reading the character after it.
  bool number(Json v) {
    size_t at = offset();
    // In {"version":1} the reader has taken the closing brace when it reports the 1, so the offset
    // is 13 and the character before it is no number character; one is subtracted, giving 12. A
    // number that ends the text has nothing after it, and nothing is subtracted.
    bool read_past = at > 0 && std::string_view("0123456789+-.eE").find(base_[at - 1]) == std::string_view::npos;
    return value(std::move(v), read_past ? 1 : 0);
  }
  bool open(Json v) {
    auto path = child_path();
    Json* node = insert(std::move(v));
    stack_.push_back({node, std::move(path), {}});
    return true;
  }
  bool close() {
    // A container's end is known only here, once its closing bracket has been read; open() just
    // keeps the path for this moment.
    if (const auto& path = stack_.back().path) out_.end_at[*path] = offset();
    stack_.pop_back();
    return true;
  }

  LocatedDoc& out_;
  const char* base_;
  const char* const* reached_;
  std::vector<Frame> stack_;
  std::string error_;
};

Result<LocatedDoc> parse_located(std::string_view text) {
  // Runs before the parser, so text nested beyond the limit is refused without building a tree.
  if (auto depth = check_json_text_depth(text); !depth) return depth.err();
  LocatedDoc doc;
  const char* reached = text.data();
  LocatingSax sax(doc, text.data(), &reached);
  TrackingIter first{text.data(), &reached};
  TrackingIter last{text.data() + text.size(), &reached};
  bool ok = false;
  try {
    // The last argument asks for strict parsing: anything but white space after the root value is
    // an error.
    ok = Json::sax_parse(first, last, &sax, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return Err{e.what()};
  }
  if (!ok) return Err{sax.error()};
  return doc;
}

// Turns the located tree into a FavoritesFile, stopping at the first failed check. Checks run in a
// fixed order, so with several mistakes the one reported need not be the first in the text. It
// keeps a reference and a view, so the document and the text must outlive it.
class FileDecoder {
 public:
  FileDecoder(const LocatedDoc& doc, std::string_view text) : doc_(doc), text_(text) {}

  Result<FavoritesFile> decode() {
    // Only repeats of these keys are errors. Other keys are ignored, repeated or not, and since
    // serialize_favorites does not write them, the next save leaves them out.
    static const std::set<std::string, std::less<>> file_keys = {"version", "items"};
    const Json& root = doc_.root;
    if (!root.is_object())
      return fail(fmt::format("invalid type: {}, expected struct FavoritesFile", describe_json_value(root)), "");
    // Comes before the fields are read, because the tree holds only the last value of a repeated
    // key and would hide the conflict.
    if (auto dup = duplicate_in("", file_keys)) return *dup;
    FavoritesFile file;
    auto version = field<uint32_t>(root, "", "version");
    // Any number that fits is accepted; the version is carried through to the next save and
    // selects nothing here.
    if (!version) return version.err();
    file.version = *version;
    const Json* items = root.contains("items") ? &root["items"] : nullptr;
    if (!items) return fail("missing field `items`", "");
    if (!items->is_array())
      return fail(fmt::format("invalid type: {}, expected a sequence", describe_json_value(*items)), "/items");
    for (size_t i = 0; i < items->size(); ++i) {
      auto item = decode_item((*items)[i], "/items/" + std::to_string(i));
      if (!item) return item.err();
      file.items.push_back(std::move(*item));
    }
    return file;
  }

 private:
  // All six keys are required, even when tags or note are empty. The path is the entry's own, such
  // as "/items/0", and prefixes the positions of its fields.
  Result<PromptFavorite> decode_item(const Json& v, const std::string& path) {
    static const std::set<std::string, std::less<>> item_keys = {"runId", "seq",  "text",
                                                                 "tags",  "note", "createdAt"};
    if (!v.is_object())
      return fail(fmt::format("invalid type: {}, expected struct PromptFavorite", describe_json_value(v)), path);
    if (auto dup = duplicate_in(path, item_keys)) return *dup;
    PromptFavorite f;
    auto run_id = field<std::string>(v, path, "runId");
    if (!run_id) return run_id.err();
    f.run_id = std::move(*run_id);
    auto seq = field<uint64_t>(v, path, "seq");
    if (!seq) return seq.err();
    f.seq = *seq;
    auto text = field<std::string>(v, path, "text");
    if (!text) return text.err();
    f.text = std::move(*text);
    if (!v.contains("tags")) return fail("missing field `tags`", path);
    const Json& tags = v["tags"];
    if (!tags.is_array())
      return fail(fmt::format("invalid type: {}, expected a sequence", describe_json_value(tags)), path + "/tags");
    for (size_t i = 0; i < tags.size(); ++i) {
      auto tag = decode_json<std::string>(tags[i]);
      if (!tag) return fail(tag.error(), path + "/tags/" + std::to_string(i));
      f.tags.push_back(std::move(*tag));
    }
    auto note = field<std::string>(v, path, "note");
    if (!note) return note.err();
    f.note = std::move(*note);
    auto created = field<std::string>(v, path, "createdAt");
    if (!created) return created.err();
    f.created_at = std::move(*created);
    return f;
  }

  // Reads one required member. A missing one is reported at the end of the enclosing object, a
  // wrong one at the end of its own value.
  template <class T>
  Result<T> field(const Json& obj, const std::string& path, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return fail(fmt::format("missing field `{}`", key), path);
    auto r = decode_json<T>(*it);
    if (!r) return fail(r.error(), path + "/" + key);
    return r;
  }

  std::optional<Err> duplicate_in(const std::string& path, const std::set<std::string, std::less<>>& known) {
    for (const auto& d : doc_.duplicates)
      if (d.object_path == path && known.count(d.key))
        return Err{fmt::format("duplicate field `{}`{}", d.key, location(d.at))};
    return std::nullopt;
  }

  Err fail(std::string message, const std::string& path) {
    auto it = doc_.end_at.find(path);
    return Err{message + location(it == doc_.end_at.end() ? text_.size() : it->second)};
  }

  std::string location(size_t offset) const {
    offset = std::min(offset, text_.size());
    size_t line = 1;
    size_t column = 0;
    for (size_t i = 0; i < offset; ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return fmt::format(" at line {} column {}", line, column);
  }

  const LocatedDoc& doc_;
  std::string_view text_;
};

// Text for log lines, such as ["a", "b"]; each item is written as a JSON string, so quotes and
// line breaks inside it come out escaped.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += dump_compact(Json(items[i]));
  }
  out += "]";
  return out;
}

// Returns the first match or end(). The iterator points into file.items, so adding or erasing
// entries invalidates it.
auto find_item(FavoritesFile& file, std::string_view run_id, uint64_t seq) {
  return std::find_if(file.items.begin(), file.items.end(),
                      [&](const PromptFavorite& f) { return f.run_id == run_id && f.seq == seq; });
}

}  // namespace

OJson prompt_favorite_to_json(const PromptFavorite& f) {
  // The ordered type keeps members as they are assigned, so the order of these lines is the order
  // in the saved file.
  OJson v = OJson::object();
  v["runId"] = f.run_id;
  v["seq"] = f.seq;
  v["text"] = f.text;
  v["tags"] = f.tags;
  v["note"] = f.note;
  v["createdAt"] = f.created_at;
  return v;
}

OJson prompt_favorites_to_json(const std::vector<PromptFavorite>& items) {
  OJson list = OJson::array();
  for (const auto& f : items) list.push_back(prompt_favorite_to_json(f));
  return list;
}

std::string favorite_timestamp(SystemTime t) {
  // Rounds down rather than toward zero, so the fraction is never negative, even before 1970.
  // Formatting whole seconds also keeps the date library from printing a fraction of its own.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::string out = date::format("%Y-%m-%dT%H:%M:%S", secs);
  // Picks the shortest of 0, 3, 6 or 9 digits that loses nothing: 250,000,000 ns gives ".250",
  // 1,500,000 ns gives ".001500", and a whole second gives no fraction.
  if (nanos % 1'000'000 == 0) {
    if (nanos != 0) out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  return out + "+00:00";
}

std::filesystem::path favorites_path() { return data_dir() / kFileName; }

Result<FavoritesFile> parse_favorites(std::string_view text) {
  auto doc = parse_located(text);
  if (!doc) return doc.err();
  return FileDecoder(*doc, text).decode();
}

std::string serialize_favorites(const FavoritesFile& file) {
  OJson v = OJson::object();
  v["version"] = file.version;
  v["items"] = prompt_favorites_to_json(file.items);
  return dump_pretty(v);
}

Result<FavoritesFile> load_favorites() {
  auto path = favorites_path();
  struct stat st {};
  // Before the first save there is no file, and that counts as an empty list rather than an error.
  if (::stat(path.c_str(), &st) != 0) return FavoritesFile{};
  auto text = read_file(path);
  if (!text) return errf("read favorites: {}", text.error());
  if (!is_valid_utf8(*text)) return errf("read favorites: stream did not contain valid UTF-8");
  auto file = parse_favorites(*text);
  // Fails instead of returning an empty list; otherwise the next add would save over entries that
  // might still be recovered by hand.
  if (!file) return errf("favorites file corrupt ({}); left untouched: {}", file.error(), path.string());
  return file;
}

// Takes no lock itself. The changing functions call it with change_lock held, which is not
// recursive, so locking here as well would block them forever.
Status save_favorites(const FavoritesFile& file) {
  auto dir = data_dir();
  if (auto st = ensure_dir(dir); !st) return st;
  auto target = dir / kFileName;
  auto tmp = dir / "prompt-favorites.json.tmp";
  auto failure = write_file_replacing(target, tmp, serialize_favorites(file), AtomicWriteOptions{});
  if (!failure) return {};
  if (failure->step == AtomicWriteError::Step::Write) return errf("write tmp: {}", failure->text);
  return errf("rename: {}", failure->text);
}

std::vector<PromptFavorite> list_prompt_favorites() {
  LOG_DEBUG(kModule, "[favorites] listing favorites");
  auto file = load_favorites();
  // Reads without change_lock, relying on a save replacing the file by rename. A failed load is
  // logged and looks like an empty list to the caller.
  if (!file) {
    LOG_WARN(kModule, "[favorites] {}", file.error());
    return {};
  }
  return std::move(file->items);
}

std::vector<std::string> list_prompt_tags() {
  auto file = load_favorites();
  if (!file) LOG_WARN(kModule, "[favorites] {}", file.error());
  std::vector<std::string> tags;
  if (file)
    for (const auto& item : file->items) tags.insert(tags.end(), item.tags.begin(), item.tags.end());
  // unique removes only neighbouring equals, so the sort has to come first. Tags compare by exact
  // bytes: "Work" and "work" both stay, with "Work" first.
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  LOG_DEBUG(kModule, "[favorites] all tags: {}", quoted_list(tags));
  return tags;
}

Result<PromptFavorite> add_prompt_favorite(std::string_view run_id, uint64_t seq, std::string_view text) {
  LOG_DEBUG(kModule, "[favorites] adding favorite: run_id={}, seq={}", run_id, seq);
  std::lock_guard lock(change_lock());
  auto file = load_favorites();
  if (!file) return file.err();
  // The lookup happens under the same lock as the save, so two simultaneous adds of one prompt
  // cannot both succeed.
  if (find_item(*file, run_id, seq) != file->items.end()) return Err{"Already favorited"};
  PromptFavorite item{std::string(run_id), seq, std::string(text), {}, "",
                      favorite_timestamp(std::chrono::system_clock::now())};
  // Stores a copy, since the item is also the return value; it is handed back only after the save
  // has succeeded.
  file->items.push_back(item);
  if (auto st = save_favorites(*file); !st) return st.err();
  LOG_DEBUG(kModule, "[favorites] added favorite: run_id={}, seq={}", run_id, seq);
  return item;
}

Status remove_prompt_favorite(std::string_view run_id, uint64_t seq) {
  LOG_DEBUG(kModule, "[favorites] removing favorite: run_id={}, seq={}", run_id, seq);
  std::lock_guard lock(change_lock());
  auto file = load_favorites();
  if (!file) return file.err();
  // Erases every entry with this identity, should the file hold several, while the note and tag
  // updates change only the first. With no match, nothing is written.
  auto removed = std::erase_if(file->items, [&](const PromptFavorite& f) { return f.run_id == run_id && f.seq == seq; });
  if (removed == 0) return Err{"Favorite not found"};
  return save_favorites(*file);
}

Status update_prompt_favorite_note(std::string_view run_id, uint64_t seq, std::string_view note) {
  LOG_DEBUG(kModule, "[favorites] updating note: run_id={}, seq={}", run_id, seq);
  std::lock_guard lock(change_lock());
  auto file = load_favorites();
  if (!file) return file.err();
  auto it = find_item(*file, run_id, seq);
  if (it == file->items.end()) return Err{"Favorite not found"};
  // Replaces the whole note, and an empty one clears it; createdAt keeps the time of the add.
  it->note = std::string(note);
  return save_favorites(*file);
}

Status update_prompt_favorite_tags(std::string_view run_id, uint64_t seq, const std::vector<std::string>& tags) {
  LOG_DEBUG(kModule, "[favorites] updating tags: run_id={}, seq={}, tags={}", run_id, seq, quoted_list(tags));
  std::lock_guard lock(change_lock());
  auto file = load_favorites();
  if (!file) return file.err();
  auto it = find_item(*file, run_id, seq);
  if (it == file->items.end()) return Err{"Favorite not found"};
  // Replaces the list rather than merging into it, in the order given and with any repeats;
  // list_prompt_tags removes repeats when it collects them.
  it->tags = tags;
  return save_favorites(*file);
}

}  // namespace qd
