#pragma once
// The one rebuild of an index over the runs folder, shared by the run index and the prompt index: each
// index hands in how it looks at a run folder, reads a run's entries and writes an entry's line; the
// routine keeps what the last build wrote, reuses the entries of runs whose files did not change, and
// writes the index and its manifest only when they changed. A template over the index, so it lives in
// this header (included by the two indexes alone): its per-entry steps (copies, comparisons, moves) are
// the entry type's own, and hiding that type behind a .cpp would put an indirect call on each entry.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/dirs.hpp"
#include "storage/index_files.hpp"
#include "storage/runs.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/parallel.hpp"

namespace qd {

// Where each run's entries lie in an index's list (contiguous there, as runs are taken one after
// another).
using IndexEntryRanges = std::unordered_map<std::string_view, std::pair<size_t, size_t>>;

// None should a run be met twice.
template <class Entry>
std::optional<IndexEntryRanges> index_entry_ranges(const std::vector<Entry>& entries) {
  IndexEntryRanges ranges;
  for (size_t i = 0; i < entries.size();) {
    size_t j = i + 1;
    while (j < entries.size() && entries[j].run_id == entries[i].run_id) ++j;
    if (!ranges.try_emplace(entries[i].run_id, i, j).second) return std::nullopt;
    i = j;
  }
  return ranges;
}

// What the last build wrote, kept (under the build lock) so that the next one needs neither index file
// read back while both are as it left them, and writes neither when its result is the same.
template <class Entry>
struct WrittenIndex {
  FileStamp index_stamp;
  FileStamp manifest_stamp;
  std::map<std::string, std::vector<u128>> manifest;
  // Shared with the in-memory list: a build whose result is the same keeps both without a copy.
  std::shared_ptr<const std::vector<Entry>> entries;
  // None should a run be met twice.
  std::optional<IndexEntryRanges> ranges;
};

// The entries read back from an index file, by run. A line that no longer reads would silently drop
// its entry from every later build, so the index may mark the runs of damaged lines (or all of them)
// as not to be reused.
template <class Entry>
struct PreviousIndexEntries {
  std::unordered_map<std::string, std::vector<Entry>> by_run;
  std::set<std::string, std::less<>> damaged_runs;
  bool damage_unattributed = false;

  bool reusable(const std::string& run_id) const { return !damage_unattributed && !damaged_runs.contains(run_id); }
};

// The in-memory list with its build lock, and what the last build wrote.
template <class Entry>
struct IndexBuildState {
  IndexBuildState(std::string_view module, std::string_view name) : cache(module, name) {}
  IndexCache<Entry> cache;
  std::optional<WrittenIndex<Entry>> written;
};

// One run folder during a build; `Look` is what the index keeps of its own look at the folder.
template <class Entry, class Look>
struct IndexFolder {
  std::string run_id;
  bool present = false;                  // the files the index needs could be looked at
  std::optional<std::vector<u128>> fp;   // the manifest's numbers, when they could be taken
  bool reuse = false;
  std::optional<std::vector<Entry>> fresh;  // read: none when the run is not indexed
  Look look;
};

// Marks the runs whose entries of the last build are kept (the manifest's fingerprint matches, the
// entries are at hand, nothing says the run changed) and gives the positions of the others, to be read.
template <class Index, class Folder, class HasPrevious>
std::vector<size_t> runs_to_read(Index& index, std::vector<Folder>& folders,
                                 const std::map<std::string, std::vector<u128>>& manifest,
                                 const HasPrevious& has_previous) {
  std::vector<size_t> to_read;
  for (size_t i = 0; i < folders.size(); ++i) {
    auto& f = folders[i];
    // A run known not indexed is neither reused nor read, whatever its fingerprint.
    if (!index.indexed(f)) continue;
    if (f.fp) {
      auto known = manifest.find(f.run_id);
      f.reuse = known != manifest.end() && known->second == *f.fp && has_previous(f.run_id);
      if constexpr (requires { index.changed(f.run_id); }) f.reuse = f.reuse && !index.changed(f.run_id);
    }
    if (!f.reuse) to_read.push_back(i);
  }
  return to_read;
}

// Whether the entries come out as the last build's, block by block in its order: then that list
// is kept as it is, and nothing is copied into a new one.
template <class Folder, class Entry>
bool entries_as_last_build(const std::vector<Folder>& folders, const IndexEntryRanges& last_ranges,
                           const std::vector<Entry>& before) {
  size_t pos = 0;
  for (const auto& f : folders) {
    if (f.reuse) {
      auto range = last_ranges.find(f.run_id);
      if (range == last_ranges.end() || range->second.first != pos) return false;
      pos = range->second.second;
      continue;
    }
    if (!f.fresh) continue;
    if (f.fresh->size() > before.size() - pos ||
        !std::equal(f.fresh->begin(), f.fresh->end(), before.begin() + static_cast<std::ptrdiff_t>(pos)))
      return false;
    pos += f.fresh->size();
  }
  return pos == before.size();
}

// Drops the manifest's runs that no folder reused or read; true when any was dropped.
template <class Folder>
bool drop_gone_runs(std::map<std::string, std::vector<u128>>& manifest, const std::vector<Folder>& folders) {
  std::set<std::string_view> seen;
  for (const auto& f : folders)
    if (f.reuse || f.fresh) seen.insert(f.run_id);
  return std::erase_if(manifest, [&](const auto& kv) { return !seen.contains(kv.first); }) > 0;
}

// What a build starts from: the last build's manifest and entries, taken back from memory while both
// files are as it left them, or else read back from the files.
template <class Entry>
struct IndexBuildStart {
  bool files_as_written = false;
  std::map<std::string, std::vector<u128>> manifest;
  PreviousIndexEntries<Entry> previous;
  // The last build's entries of each run, copied from where they are only when reused.
  const IndexEntryRanges* last_ranges = nullptr;
  size_t previous_count = 0;

  bool has_previous(const std::string& run_id) const {
    if (last_ranges) return last_ranges->contains(run_id);
    return previous.by_run.contains(run_id) && previous.reusable(run_id);
  }
};

template <class Index>
IndexBuildStart<typename Index::Entry> start_index_build(Index& index, const std::filesystem::path& index_path,
                                                         const std::filesystem::path& manifest_path) {
  auto& last = index.state().written;
  IndexBuildStart<typename Index::Entry> start;
  start.files_as_written =
      last && file_stamp(index_path) == last->index_stamp && file_stamp(manifest_path) == last->manifest_stamp;
  if (start.files_as_written) {
    // Taken back (and restored, or dropped with the rest) when the build ends rather than copied.
    start.manifest = std::move(last->manifest);
    if (last->ranges) {
      start.last_ranges = &*last->ranges;
    } else {
      // A run met twice is taken the general way.
      for (const auto& e : *last->entries) start.previous.by_run[e.run_id].push_back(e);
    }
  } else {
    start.manifest = load_manifest(manifest_path, Index::manifest_width, Index::manifest_version, [](uint64_t found) {
      LOG_DEBUG(Index::module, "[{}] manifest version {} != {}, forcing full rescan", Index::name, found,
                Index::manifest_version);
    });
    start.previous = index.load_previous(index_path);
  }
  for (const auto& [id, list] : start.previous.by_run) start.previous_count += list.size();
  if (start.last_ranges) start.previous_count = last->entries->size();
  return start;
}

// The run folders whose files the index could look at, each looked at (side by side).
template <class Index>
std::vector<IndexFolder<typename Index::Entry, typename Index::Look>> look_at_run_folders(
    Index& index, const std::filesystem::path& runs, const struct stat& runs_stat, bool files_as_written) {
  using Folder = IndexFolder<typename Index::Entry, typename Index::Look>;
  std::vector<Folder> folders;
  // Each run's files are looked at from the runs folder held open rather than from the root.
  const OpenRunsFolder runs_folder(runs);
  for (auto& run_id : list_run_folder_names(runs)) {
    // A name that is no run id has no files an index reads.
    if (!is_valid_run_id(run_id)) continue;
    Folder& f = folders.emplace_back();
    f.run_id = std::move(run_id);
  }
  index.begin_looks(files_as_written, runs, runs_stat);
  // Each file is looked at before it is read, so that a file changed during the read is read again
  // next time.
  parallel_for_each_index(folders.size(), 64, 4, [&](size_t i) { index.look(runs_folder, folders[i]); });
  std::erase_if(folders, [](const Folder& f) { return !f.present; });
  index.end_looks(folders);
  return folders;
}

// Reads the runs whose entries of the last build cannot be kept, side by side when there are many.
template <class Index, class Folder, class Entry>
void read_changed_runs(Index& index, std::vector<Folder>& folders, const IndexBuildStart<Entry>& start) {
  auto has_previous = [&](const std::string& run_id) { return start.has_previous(run_id); };
  std::vector<size_t> to_read = runs_to_read(index, folders, start.manifest, has_previous);
  parallel_for_each_index(to_read.size(), 32, 4, [&](size_t k) {
    auto& f = folders[to_read[k]];
    f.fresh = index.read(f);
  });
}

// The build's entries in folder order (none made when they come out as the last build's), with the
// manifest brought up to date.
template <class Entry>
struct GatheredIndexEntries {
  std::vector<Entry> entries;
  bool same_as_last = false;
  bool manifest_changed = false;
};

template <class Index, class Folder, class Entry>
GatheredIndexEntries<Entry> gather_index_entries(Index& index, std::vector<Folder>& folders,
                                                 IndexBuildStart<Entry>& start) {
  const auto& last = index.state().written;
  GatheredIndexEntries<Entry> out;
  out.same_as_last = start.last_ranges && entries_as_last_build(folders, *start.last_ranges, *last->entries);
  if (!out.same_as_last) out.entries.reserve(index.reserve(start.previous_count, folders.size()));
  auto& manifest = start.manifest;
  // The manifest's runs that are still indexed, counted: when that is all of them, none is dropped.
  size_t manifest_kept = 0;
  for (auto& f : folders) {
    if (f.reuse) {
      ++manifest_kept;
      if (out.same_as_last) continue;
      if (start.last_ranges) {
        const auto range = start.last_ranges->at(f.run_id);
        const auto& before = *last->entries;
        out.entries.insert(out.entries.end(), before.begin() + static_cast<std::ptrdiff_t>(range.first),
                           before.begin() + static_cast<std::ptrdiff_t>(range.second));
        continue;
      }
      auto& kept = start.previous.by_run.find(f.run_id)->second;
      out.entries.insert(out.entries.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
      continue;
    }
    if (!f.fresh) continue;
    LOG_DEBUG(Index::module, "[{}] scanning run: {}", Index::name, f.run_id);
    index.state().cache.count_log_read();
    if (!out.same_as_last)
      out.entries.insert(out.entries.end(), std::make_move_iterator(f.fresh->begin()),
                         std::make_move_iterator(f.fresh->end()));
    if (f.fp) {
      if (auto& slot = manifest[f.run_id]; slot != *f.fp) {
        slot = std::move(*f.fp);
        out.manifest_changed = true;
      }
      ++manifest_kept;
    } else if (manifest.contains(f.run_id)) {
      ++manifest_kept;
    }
  }
  if (manifest.size() != manifest_kept && drop_gone_runs(manifest, folders)) out.manifest_changed = true;
  return out;
}

// Writes the index files that changed and keeps what was written for the next build; gives the list.
template <class Index, class Entry>
Result<std::shared_ptr<const std::vector<Entry>>> write_built_index(Index& index, const std::filesystem::path& data,
                                                                    const std::filesystem::path& index_path,
                                                                    const std::filesystem::path& manifest_path,
                                                                    IndexBuildStart<Entry>& start,
                                                                    GatheredIndexEntries<Entry>& gathered) {
  auto& last = index.state().written;
  auto& manifest = start.manifest;
  // Files left as the last build wrote them and holding the same again are not written anew; only
  // whether they could be is checked. With the last build's ranges, the block comparison is already
  // the whole comparison.
  const bool index_same = start.files_as_written &&
                          (gathered.same_as_last || (!start.last_ranges && gathered.entries == *last->entries));
  std::shared_ptr<const std::vector<Entry>> result =
      index_same ? last->entries : std::make_shared<const std::vector<Entry>>(std::move(gathered.entries));
  const bool manifest_same = start.files_as_written && !gathered.manifest_changed;
  const bool unchanged = index_same && manifest_same;
  std::optional<IndexEntryRanges> kept_ranges;
  if (!unchanged) {
    if (index_same) kept_ranges = std::move(last->ranges);
    last.reset();
  }
  std::function<std::string()> index_body;
  if (!index_same)
    index_body = [&result, &index] {
      std::string body;
      body.reserve(index.body_bytes(*result));
      for (size_t i = 0; i < result->size(); ++i) {
        if (i) body += '\n';
        index.append_line(body, (*result)[i]);
      }
      return body;
    };
  if (auto written = write_changed_index_files(data, index_path, index_body, manifest_path,
                                               manifest_same ? nullptr : &manifest, Index::manifest_version);
      !written) {
    last.reset();
    return written.err();
  }
  if (unchanged) {
    last->manifest = std::move(manifest);
  } else {
    auto index_stamp = file_stamp(index_path);
    auto manifest_stamp = file_stamp(manifest_path);
    if (index_stamp && manifest_stamp)
      last = WrittenIndex<Entry>{*index_stamp, *manifest_stamp, std::move(manifest), result,
                                 index_same ? std::move(kept_ranges) : index_entry_ranges(*result)};
  }
  return result;
}

// What an index hands to the rebuild:
//   Entry, Look                       the entry and the per-folder look
//   module, name                      log tags ("[name] scanning run: …")
//   index_file, manifest_file         names in the data folder
//   manifest_width                    numbers per run in the manifest
//   manifest_version                  the manifest version its entries are built for
//   state()                           its IndexBuildState
//   load_previous(path)               the entries of an index file not as the last build left it
//   begin_looks(files_as_written, runs, runs_stat)   before the folders are looked at
//   look(runs_folder, folder)         fills present, fp and look (side by side, one folder each)
//   end_looks(folders)                after every folder was looked at
//   indexed(folder)                   false when the run is known not indexed without reading it
//   changed(run_id)                   (optional) true when the run is read whatever its fingerprint says
//   read(folder)                      the run's entries, or none when it is not indexed
//   append_line(body, entry)          appends the stored line
//   body_bytes(entries)               room to make for the index file's text
//   reserve(previous_count, folders)  how many entries to make room for
template <class Index>
Result<std::shared_ptr<const std::vector<typename Index::Entry>>> rebuild_index(Index& index) {
  using Entry = typename Index::Entry;
  auto& state = index.state();
  LOG_DEBUG(Index::module, "[{}] rebuilding index", Index::name);
  const auto started = std::chrono::steady_clock::now();
  const std::filesystem::path runs = runs_dir();
  struct stat st {};
  if (::stat(runs.c_str(), &st) != 0) {
    LOG_DEBUG(Index::module, "[{}] no runs dir, returning empty", Index::name);
    auto empty = std::make_shared<const std::vector<Entry>>();
    state.cache.store_shared(empty);
    return empty;
  }
  const std::filesystem::path data = data_dir();
  const std::filesystem::path index_path = data / Index::index_file;
  const std::filesystem::path manifest_path = data / Index::manifest_file;
  auto start = start_index_build(index, index_path, manifest_path);
  // First each folder is looked at, side by side; then the runs that changed are read, side by side
  // when there are many; then the entries are taken in folder order.
  auto folders = look_at_run_folders(index, runs, st, start.files_as_written);
  read_changed_runs(index, folders, start);
  auto gathered = gather_index_entries(index, folders, start);
  auto result = write_built_index(index, data, index_path, manifest_path, start, gathered);
  if (!result) return result;
  LOG_DEBUG(Index::module, "[{}] index built: {} entries in {}", Index::name, (*result)->size(),
            debug_duration(std::chrono::steady_clock::now() - started));
  state.cache.store_shared(*result);
  return result;
}

}  // namespace qd
