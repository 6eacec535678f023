#include "history/readers.hpp"

#include <cerrno>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "history/builder.hpp"
#include "history/content.hpp"
#include "util/base64.hpp"

namespace qd::history {

namespace {

struct GenerationFacts {
  std::string dir;  // the generation's folder
  uint64_t page_count = 0;
};

// Published generations never change: a manifest read once serves every later page of it, and the
// folder's path is made once (building it from the data folder costs as much as reading a page).
// `damaged` tells a manifest that fails in a generation folder that exists.
Result<GenerationFacts> generation_facts(std::string_view run_id, const std::string& generation, bool& damaged) {
  static std::mutex mutex;
  static std::unordered_map<std::string, GenerationFacts> known;
  std::string key = fmt::format("{}/{}", run_id, generation);
  {
    std::lock_guard lock(mutex);
    if (auto it = known.find(key); it != known.end()) return it->second;
  }
  GenerationFacts facts{generation_dir(run_id, generation).native(), 0};
  auto manifest = load_history_generation(run_id, generation);
  if (!manifest) {
    std::error_code ec;
    damaged = is_hex_id(generation, 32) && fs::is_directory(facts.dir, ec);
    return manifest.err();
  }
  facts.page_count = manifest->page_count;
  std::lock_guard lock(mutex);
  if (known.size() > 4096) known.clear();
  known[key] = facts;
  return facts;
}

// The byte lengths that the content records of published generations give their blobs. A blob written
// without a flush may come back short after a power loss, yet still longer than any inline text: a
// chunk read checks the blob's size (from the open file) against its record. The records are learnt
// from the pages this process reads; a content id is unique to its run and generation.
class RecordedSizes {
 public:
  static constexpr uint64_t kUnrecorded = std::numeric_limits<uint64_t>::max();

  void remember(const std::vector<HistoryEntry>& entries) {
    std::lock_guard lock(mutex_);
    if (sizes_.size() > 100000) sizes_.clear();
    auto add = [&](const HistoryContent* c) {
      if (!c || !c->truncated || !c->content_id) return;
      auto [it, added] = sizes_.try_emplace(*c->content_id, c->byte_length);
      if (!added && it->second == kUnrecorded) it->second = c->byte_length;
    };
    auto opt = [](const std::optional<HistoryContent>& c) { return c ? &*c : nullptr; };
    for (const auto& e : entries) {
      add(e.kind == EntryKind::Tool ? nullptr : &e.content);
      add(opt(e.thinking));
      add(opt(e.input_content));
      add(opt(e.output_content));
      add(opt(e.result_content));
    }
  }
  // The recorded length, kUnrecorded for a content known to have no record in the pages, or none.
  std::optional<uint64_t> find(std::string_view content) {
    std::lock_guard lock(mutex_);
    if (auto it = sizes_.find(content); it != sizes_.end()) return it->second;
    return std::nullopt;
  }
  void mark_unrecorded(std::string_view content) {
    std::lock_guard lock(mutex_);
    sizes_.emplace(std::string(content), kUnrecorded);
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::mutex mutex_;
  std::unordered_map<std::string, uint64_t, Hash, std::equal_to<>> sizes_;
};

RecordedSizes& recorded_sizes() {
  static RecordedSizes sizes;
  return sizes;
}

// Looks for the record of a content that no page read by this process named (its client read the page
// from an earlier process): the generation's pages newest first, then its sub-agents' pages. Only the
// page that names it is parsed. A content found nowhere (its record went into an oversized entry's
// blob) is remembered as unrecorded, so the pages are searched once per content and process.
std::optional<uint64_t> recorded_content_size(const fs::path& dir, uint64_t page_count, std::string_view content) {
  auto& sizes = recorded_sizes();
  if (auto known = sizes.find(content)) return *known == RecordedSizes::kUnrecorded ? std::nullopt : known;
  auto names_it = [&](const fs::path& page) {
    auto bytes = read_file_within(page, kMaxPageBytes, "history page exceeds hard limit");
    if (!bytes || bytes->find(content) == std::string::npos) return false;
    if (auto entries = parse_history_entries(*bytes)) sizes.remember(*entries);
    return true;
  };
  bool found = false;
  for (uint64_t page = page_count; page >= 1 && !found; --page) found = names_it(dir / "pages" / page_file_name(page));
  std::error_code ec;
  for (fs::directory_iterator sub(dir / "subhistories", ec), end; !found && !ec && sub != end; sub.increment(ec))
    for (fs::directory_iterator page(sub->path() / "pages", ec), last; !found && !ec && page != last; page.increment(ec))
      found = names_it(page->path());
  if (auto known = sizes.find(content)) return known;
  sizes.mark_unrecorded(content);
  return std::nullopt;
}

struct PageFile {
  uint64_t page = 0;
  std::string bytes;
  std::vector<HistoryEntry> entries;
};

// Reads and parses page `out.page` of the `pages` folder in `dir`. A file over the limit is refused as it
// is; one that cannot be read or parsed is `damaged`.
Status read_entries(std::string_view dir, std::string_view over_limit, PageFile& out, bool& damaged) {
  auto bytes = read_file_within(fs::path(fmt::format("{}/pages/{}", dir, page_file_name(out.page))), kMaxPageBytes,
                                over_limit);
  if (!bytes) {
    damaged = bytes.error() != over_limit;
    return bytes.err();
  }
  auto entries = parse_history_entries(*bytes);
  if (!entries) {
    damaged = true;
    return entries.err();
  }
  recorded_sizes().remember(*entries);
  out.bytes = std::move(*bytes);
  out.entries = std::move(*entries);
  return {};
}

// Reads one page of a generation (the newest without `page_no`). `damaged` tells a file that failed its
// check in a generation that exists from a request that names nothing.
Result<PageFile> read_page_file(std::string_view run_id, const std::string& generation,
                                std::optional<uint64_t> page_no, bool& damaged) {
  damaged = false;
  auto facts = generation_facts(run_id, generation, damaged);
  if (!facts) return facts.err();
  PageFile out;
  out.page = page_no.value_or(facts->page_count);
  if (auto st = retain_history_generation_dir(facts->dir); !st) return st.err();
  if (out.page == 0 || out.page > facts->page_count) return Err{"history page not found"};
  if (auto st = read_entries(facts->dir, "history page exceeds hard limit", out, damaged); !st) return st.err();
  return out;
}

// Runs `read`; when it reports a damaged file, rebuilds the generation once and runs it again.
template <class Read>
auto read_or_rebuild(EventWriter& writer, std::string_view run_id, const std::string& generation, Read read)
    -> decltype(read(std::declval<bool&>())) {
  bool damaged = false;
  auto first = read(damaged);
  if (first || !damaged) return first;
  auto healthy = [&] {
    bool again = false;
    return read(again).ok();
  };
  if (!rebuild_damaged_generation(writer, run_id, generation, first.error(), healthy)) return first;
  return read(damaged);
}

}  // namespace

Result<HistoryPage> read_history_page(EventWriter& writer, std::string_view run_id,
                                      std::optional<std::string> generation_id,
                                      std::optional<std::string> before_cursor) {
  std::string generation;
  // The reply names the generation as the caller wrote it; the files are named in lower case.
  std::string shown;
  std::optional<uint64_t> page_no;
  if (before_cursor) {
    auto cursor = parse_history_cursor(*before_cursor);
    if (!cursor) return cursor.err();
    if (generation_id && lower_id(*generation_id) != cursor->generation_id)
      return Err{"history cursor generation mismatch"};
    generation = cursor->generation_id;
    shown = generation_id ? *generation_id : before_cursor->substr(0, generation.size());
    page_no = cursor->page - 1;
  } else if (generation_id) {
    generation = lower_id(*generation_id);
    shown = *generation_id;
  } else {
    auto current = load_or_build_history(writer, run_id, false);
    if (!current) return current.err();
    generation = lower_id(*current);
    shown = generation;
  }
  auto file = read_or_rebuild(writer, run_id, generation,
                              [&](bool& damaged) { return read_page_file(run_id, generation, page_no, damaged); });
  if (!file) return file.err();
  uint64_t page = file->page;
  HistoryPage out;
  out.run_id = std::string(run_id);
  out.generation_id = shown;
  out.entries_json = std::move(file->bytes);
  out.entries = std::move(file->entries);
  out.page_cursor = format_history_cursor(shown, page);
  if (page > 1) out.previous_cursor = out.page_cursor;
  out.has_more = page > 1;
  if (!out.entries.empty()) {
    out.first_seq = out.entries.front().first_seq;
    out.last_seq = out.entries.back().last_seq;
  }
  return out;
}

Result<HistoryContentChunk> read_history_content_chunk(EventWriter& writer, std::string_view run_id,
                                                       std::string_view generation_id, std::string_view content_id,
                                                       uint64_t offset, uint64_t max_bytes) {
  if (!is_hex_id(generation_id, 32) || !is_hex_id(content_id, 64)) return Err{"invalid history content identifier"};
  std::string generation = lower_id(generation_id);
  std::string content = lower_id(content_id);
  if (auto st = retain_history_generation(run_id, generation); !st) return st.err();
  if (max_bytes == 0) return Err{"max_bytes must be positive"};
  fs::path dir = generation_dir(run_id, generation);
  fs::path path = dir / "blobs" / fmt::format("{}.bin", content);
  auto open_blob = [&](int& fd, uint64_t& size) -> Status {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errf("open history content: {}", os_error_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      fd = -1;
      return Err{os_error_text(e)};
    }
    size = uint64_t(st.st_size);
    return {};
  };
  int fd = -1;
  uint64_t size = 0;
  if (auto st = open_blob(fd, size); !st) return st.err();
  // A blob holds exactly the bytes its record counts; without a record at hand, only contents over the
  // inline limit go into blobs, so a shorter one is a write cut off.
  std::optional<uint64_t> recorded;
  bool damaged_manifest = false;
  if (auto facts = generation_facts(run_id, generation, damaged_manifest))
    recorded = recorded_content_size(dir, facts->page_count, content);
  auto sound = [&](uint64_t blob_size) { return recorded ? blob_size == *recorded : blob_size > kInlineContentBytes; };
  if (!sound(size)) {
    ::close(fd);
    auto healthy = [&] {
      int probe = -1;
      uint64_t probe_size = 0;
      if (!open_blob(probe, probe_size)) return false;
      ::close(probe);
      return sound(probe_size);
    };
    if (auto st = rebuild_damaged_generation(writer, run_id, generation, "history content does not match its record",
                                             healthy);
        !st)
      return st.err();
    if (auto st = open_blob(fd, size); !st) return st.err();
  }
  if (offset > size) {
    ::close(fd);
    return Err{"history content offset out of range"};
  }
  uint64_t n = std::min({max_bytes, size - offset, kMaxChunkBytes});
  std::string data(size_t(n), '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, data.data() + got, size_t(n) - got, off_t(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int e = errno;
      ::close(fd);
      return Err{os_error_text(e)};
    }
    if (r == 0) {
      ::close(fd);
      return Err{"failed to fill whole buffer"};
    }
    got += size_t(r);
  }
  ::close(fd);
  HistoryContentChunk out;
  out.run_id = std::string(run_id);
  out.generation_id = std::string(generation_id);
  out.content_id = std::string(content_id);
  out.offset = offset;
  out.next_offset = offset + n;
  out.total_bytes = size;
  out.eof = offset + n >= size;
  out.data = std::move(data);
  return out;
}

Result<SubHistoryPage> read_subhistory_page(EventWriter& writer, std::string_view run_id,
                                            std::string_view generation_id, std::string_view sub_history_id,
                                            std::optional<std::string> before_cursor) {
  if (!is_hex_id(generation_id, 32) || !is_hex_id(sub_history_id, 64)) return Err{"invalid subhistory identifier"};
  std::string generation = lower_id(generation_id);
  std::string sub = lower_id(sub_history_id);
  if (auto st = retain_history_generation(run_id, generation); !st) return st.err();
  fs::path dir = generation_dir(run_id, generation) / "subhistories" / sub;
  auto read = [&](bool& damaged) -> Result<PageFile> {
    // A sub-agent's folder exists from its first event: without it the id names no sub-agent.
    std::error_code ec;
    damaged = fs::is_directory(dir, ec);
    auto manifest_bytes =
        read_file_within(dir / "manifest.json", kMaxSummaryBytes, "subhistory manifest exceeds hard limit");
    if (!manifest_bytes) return manifest_bytes.err();
    auto manifest = parse_json(*manifest_bytes);
    if (!manifest) return manifest.err();
    damaged = false;
    uint64_t page_count = json_u64_member(*manifest, "pageCount").value_or(0);
    PageFile out;
    out.page = page_count;
    if (before_cursor) {
      auto cursor = parse_history_cursor(*before_cursor);
      if (!cursor) return cursor.err();
      if (cursor->generation_id != generation) return Err{"subhistory cursor generation mismatch"};
      out.page = cursor->page - 1;
    }
    if (out.page == 0 || out.page > page_count) return Err{"subhistory page not found"};
    if (auto st = read_entries(dir.native(), "subhistory page exceeds hard limit", out, damaged); !st) return st.err();
    return out;
  };
  auto file = read_or_rebuild(writer, run_id, generation, read);
  if (!file) return file.err();
  SubHistoryPage out;
  out.run_id = std::string(run_id);
  out.generation_id = std::string(generation_id);
  out.sub_history_id = std::string(sub_history_id);
  out.entries_json = std::move(file->bytes);
  out.entries = std::move(file->entries);
  out.page_cursor = format_history_cursor(generation_id, file->page);
  if (file->page > 1) out.previous_cursor = out.page_cursor;
  out.has_more = file->page > 1;
  return out;
}

OJson history_page_to_ojson(const HistoryPage& p) {
  OJson out = OJson::object();
  out["runId"] = p.run_id;
  out["generationId"] = p.generation_id;
  out["entries"] = raw_json(p.entries_json);
  out["pageCursor"] = p.page_cursor;
  out["previousCursor"] = text_or_null(p.previous_cursor);
  out["hasMore"] = p.has_more;
  out["firstSeq"] = p.first_seq;
  out["lastSeq"] = p.last_seq;
  return out;
}

Json history_page_to_value(const HistoryPage& p) {
  return Json{{"runId", p.run_id},
              {"generationId", p.generation_id},
              {"entries", history_entries_to_value(p.entries)},
              {"pageCursor", p.page_cursor},
              {"previousCursor", p.previous_cursor ? Json(*p.previous_cursor) : Json(nullptr)},
              {"hasMore", p.has_more},
              {"firstSeq", p.first_seq},
              {"lastSeq", p.last_seq}};
}

OJson history_content_chunk_to_ojson(const HistoryContentChunk& c) {
  OJson out = OJson::object();
  out["runId"] = c.run_id;
  out["generationId"] = c.generation_id;
  out["contentId"] = c.content_id;
  out["offset"] = c.offset;
  out["nextOffset"] = c.next_offset;
  out["totalBytes"] = c.total_bytes;
  out["eof"] = c.eof;
  out["dataBase64"] = encode_base64(c.data);
  return out;
}

Json history_content_chunk_to_value(const HistoryContentChunk& c) {
  return Json::parse(dump_compact(history_content_chunk_to_ojson(c)));
}

OJson subhistory_page_to_ojson(const SubHistoryPage& p) {
  OJson out = OJson::object();
  out["runId"] = p.run_id;
  out["generationId"] = p.generation_id;
  out["subHistoryId"] = p.sub_history_id;
  out["entries"] = raw_json(p.entries_json);
  out["pageCursor"] = p.page_cursor;
  out["previousCursor"] = text_or_null(p.previous_cursor);
  out["hasMore"] = p.has_more;
  return out;
}

Json subhistory_page_to_value(const SubHistoryPage& p) {
  return Json{{"runId", p.run_id},
              {"generationId", p.generation_id},
              {"subHistoryId", p.sub_history_id},
              {"entries", history_entries_to_value(p.entries)},
              {"pageCursor", p.page_cursor},
              {"previousCursor", p.previous_cursor ? Json(*p.previous_cursor) : Json(nullptr)},
              {"hasMore", p.has_more}};
}

}  // namespace qd::history
