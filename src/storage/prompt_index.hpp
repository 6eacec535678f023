#pragma once
// The index of every message text of every run, rebuilt incrementally behind a fingerprint manifest
// and served from memory for 120 s.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/index_files.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace qd {

// One indexed message: a user message or a finished top-level assistant message of a run.
struct PromptEntry {
  std::string run_id;
  uint64_t seq = 0;  // position among the run's indexed messages, from 1
  std::string ts;
  std::string text;  // at most 500 bytes plus "…"
  std::optional<std::string> event_id;
  bool operator==(const PromptEntry&) const = default;
};

// The index as built: held in common with the in-memory list and never changed, so that handing it out
// costs no copy of its entries. Read as a list of entries.
class PromptList {
 public:
  PromptList() : list_(std::make_shared<const std::vector<PromptEntry>>()) {}
  explicit PromptList(std::shared_ptr<const std::vector<PromptEntry>> list) : list_(std::move(list)) {}
  const std::vector<PromptEntry>& entries() const { return *list_; }
  operator const std::vector<PromptEntry>&() const { return *list_; }
  size_t size() const { return list_->size(); }
  bool empty() const { return list_->empty(); }
  std::vector<PromptEntry>::const_iterator begin() const { return list_->begin(); }
  std::vector<PromptEntry>::const_iterator end() const { return list_->end(); }
  const PromptEntry& operator[](size_t i) const { return (*list_)[i]; }
  bool operator==(const std::vector<PromptEntry>& other) const { return *list_ == other; }
  bool operator==(const PromptList& other) const { return *list_ == *other.list_; }

 private:
  std::shared_ptr<const std::vector<PromptEntry>> list_;
};

// The stored line: compact JSON, keys in declared order, `event_id` left out when absent.
std::string prompt_entry_line(const PromptEntry& e);
// Reads one stored line; a missing or repeated key or a wrong type refuses it.
Result<PromptEntry> prompt_entry_from_line(std::string_view line);
// The index in index order (runs in folder-listing order, each run's messages in log order).
Result<PromptList> load_prompt_index();
// The entries of one run's event log, numbered from 1; none when the log cannot be opened.
std::vector<PromptEntry> prompt_entries_of_log(std::string_view run_id, const std::filesystem::path& events);

// ---- Observation hooks (tests and benchmarks) ----------------------------------------------------------

// Files opened by prompt-index rebuilds since the process started.
IndexReadCounts prompt_index_read_counts();
// Makes the next load rebuild (as if the cached list had expired).
void expire_prompt_index_cache();

}  // namespace qd
