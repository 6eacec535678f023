// The run and prompt index builds as they were before they kept what they wrote and read logs with
// simdjson: the reference that the differential tests hold the current builds to. Kept verbatim apart
// from their namespace, the folders given as arguments (so that the reference keeps its index files
// apart) and the cache and counting hooks left out.
#include "reference_paths.hpp"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <set>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/runs.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace qd::reference {

namespace {

constexpr std::string_view kModule = "storage::run_index";
constexpr size_t kMaxTextBytes = 500;

bool old_scan_log_lines(const fs::path& path, const std::function<bool(std::string_view)>& wanted,
                    const std::function<void(std::string_view)>& line) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto handle = [&](std::string_view raw) {
    auto l = trim(raw);
    if (l.empty() || !wanted(l) || !is_valid_utf8(l)) return;
    line(l);
  };
  char buf[8192];
  std::string carry;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Any other read error ends this log's scan instead of retrying the same read forever.
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
      if (!nl) {
        carry.append(chunk);
        break;
      }
      size_t len = static_cast<size_t>(static_cast<const char*>(nl) - chunk.data());
      if (carry.empty()) {
        handle(chunk.substr(0, len));
      } else {
        carry.append(chunk.substr(0, len));
        handle(carry);
        carry.clear();
      }
      chunk.remove_prefix(len + 1);
    }
  }
  if (!carry.empty()) handle(carry);
  ::close(fd);
  return true;
}

// ---- Reading event members by the index's number rules ----------------------------------------------

// A count: a JSON integer from 0 to 2^64 - 1; anything else counts as missing.
std::optional<uint64_t> count_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

// A cost: any JSON number; anything else counts as 0.
double cost_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  return it->get<double>();
}

std::optional<bool> flag_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

const std::string* text_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

uint64_t saturating_sum(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

bool is_codex_record(const Json& meta) {
  if (!meta.is_object()) return false;
  const std::string* agent = text_member(meta, "agent");
  return agent && *agent == "codex";
}

// The cost and token accounting shared by the index and the usage totals. Per-turn events are summed;
// running totals are split into segments wherever the total drops below 90 % of the previous one
// (a restarted session), and each segment contributes its maximum.
struct UsageAccounting {
  bool per_turn = false;
  bool codex = false;
  double completed = 0;
  double segment_max = 0;
  double previous = 0;
  bool cost_available = true;
  uint64_t input = 0;
  uint64_t output = 0;
  uint64_t cache_read = 0;
  uint64_t cache_write = 0;

  void apply(const Json& ev, bool with_cache_tokens) {
    const double c = cost_member(ev, "total_cost_usd");
    auto available = flag_member(ev, "cost_available");
    // Codex reports no cost at all on some paths; a zero there means "unknown", not "free".
    bool ok = available ? *available : (codex ? c > 0 : true);
    cost_available = cost_available && ok;
    struct Count {
      const char* key;
      uint64_t* value;
    };
    const Count counts[] = {{"input_tokens", &input},
                            {"output_tokens", &output},
                            {"cache_read_tokens", &cache_read},
                            {"cache_write_tokens", &cache_write}};
    const size_t used = with_cache_tokens ? 4 : 2;
    // Claude reports each turn's tokens even where its cost is the session's running total; only the
    // Codex app server reports running token totals.
    if (per_turn || !codex) {
      for (size_t i = 0; i < used; ++i)
        *counts[i].value = saturating_sum(*counts[i].value, count_member(ev, counts[i].key).value_or(0));
    }
    if (per_turn) {
      completed += c;
      return;
    }
    if (previous > 0 && c < 0.9 * previous) {
      completed += segment_max;
      segment_max = std::max(c, 0.0);
    } else {
      segment_max = std::max(segment_max, c);
    }
    previous = c;
    if (!codex) return;
    for (size_t i = 0; i < used; ++i)
      if (auto v = count_member(ev, counts[i].key)) *counts[i].value = *v;
  }

  double cost() const { return per_turn ? completed : completed + segment_max; }
};

std::unordered_map<std::string, RunIndexEntry> load_previous_entries(const fs::path& path) {
  std::unordered_map<std::string, RunIndexEntry> by_run;
  auto text = read_file(path);
  if (!text) return by_run;
  for_each_trimmed_line(*text, [&](std::string_view line) {
    auto entry = run_index_entry_from_line(line);
    if (!entry) return;
    auto id = entry->run_id;
    by_run.insert_or_assign(std::move(id), std::move(*entry));
  });
  return by_run;
}

std::vector<u128> fingerprint_numbers(const FileFingerprint& events, const FileFingerprint& meta) {
  return {events.mtime_ns, events.size, meta.mtime_ns, meta.size};
}

bool is_bus_line(const Json& obj) {
  auto it = obj.find("_bus");
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// The entries of the last build by run. A line that no longer reads would silently drop its message
// from every later search, so the runs of damaged lines are re-read from their logs: the run a line
// names in its leading "run_id" (the writer puts it first), or every run when a line names none.
struct PreviousEntries {
  std::unordered_map<std::string, std::vector<PromptEntry>> by_run;
  std::set<std::string, std::less<>> damaged_runs;
  bool damage_unattributed = false;

  bool reusable(const std::string& run_id) const { return !damage_unattributed && !damaged_runs.contains(run_id); }
};

std::optional<std::string> run_id_of_damaged_line(std::string_view line) {
  constexpr std::string_view kStart = R"({"run_id":")";
  if (!line.starts_with(kStart)) return std::nullopt;
  line.remove_prefix(kStart.size());
  auto end = line.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  auto id = line.substr(0, end);
  // An id written with escapes is no id of a run folder this index lists.
  if (id.find('\\') != std::string_view::npos || !is_valid_run_id(id)) return std::nullopt;
  return std::string(id);
}

PreviousEntries load_previous_prompt_entries(const fs::path& path) {
  PreviousEntries previous;
  auto text = read_file(path);
  if (!text) return previous;
  for_each_trimmed_line(*text, [&](std::string_view line) {
    auto entry = prompt_entry_from_line(line);
    if (entry) {
      previous.by_run[entry->run_id].push_back(std::move(*entry));
      return;
    }
    auto run_id = run_id_of_damaged_line(line);
    LOG_DEBUG(kModule, "[prompt_index] damaged index line ({}), re-reading {}", entry.error(),
              run_id ? "run " + *run_id : std::string("every run"));
    if (run_id) previous.damaged_runs.insert(std::move(*run_id));
    else previous.damage_unattributed = true;
  });
  return previous;
}

// Whether the run's record says it was soft-deleted; a missing or unusable record does not.
bool record_is_deleted(const fs::path& meta_path) {
  auto text = read_file(meta_path);
  if (!text) return false;
  // Most records were never deleted; only a text that could name the key (plainly or escaped) needs
  // the full reader.
  if (text->find("deleted_at") == std::string::npos && text->find("\\u") == std::string::npos) return false;
  auto meta = parse_run_meta(*text);
  return meta && meta->deleted_at.has_value();
}

}  // namespace

RunIndexEntry build_run_index_entry(std::string_view run_id, const fs::path& events, const Json& meta) {
  RunIndexEntry e;
  e.run_id = std::string(run_id);
  if (meta.is_object()) {
    if (auto* v = text_member(meta, "cwd")) e.cwd = *v;
    if (auto* v = text_member(meta, "agent")) e.agent = *v;
    if (auto* v = text_member(meta, "model")) e.model = *v;
    if (auto* v = text_member(meta, "status"))
      if (auto s = parse_run_status(*v)) e.status = *s;
    if (auto* v = text_member(meta, "started_at")) e.started_at = *v;
    if (auto* v = text_member(meta, "ended_at")) e.ended_at = *v;
    if (auto* v = text_member(meta, "name")) e.name = *v;
    if (auto* v = text_member(meta, "prompt")) e.prompt_preview = shorten_utf8(*v, 100, "...");
  }

  UsageAccounting usage;
  usage.per_turn = uses_per_turn_usage(meta);
  usage.codex = is_codex_record(meta);
  std::set<std::string> tools;
  std::set<std::string> files;
  uint64_t user_messages = 0;
  // A slash command waiting for the model's answer to count as a turn.
  bool slash_pending = false;
  uint64_t last_turns = 0;
  uint64_t duration_sum = 0;
  // A prompt after an error: its reply makes the error good.
  bool prompt_after_error = false;
  // The record says the run never started (a restart failed it).
  const bool never_started = meta.is_object() && text_member(meta, "error_message") &&
                             *text_member(meta, "error_message") == "Session never started";
  // An import's turns, each timed from its prompt to its last reply.
  const bool imported = meta.is_object() && text_member(meta, "source") && *text_member(meta, "source") == "cli_import";
  std::optional<SystemTime> prompted, replied;
  uint64_t timed = 0;
  auto close_turn = [&] {
    if (prompted && replied && *replied > *prompted)
      timed = saturating_sum(timed, static_cast<uint64_t>(
                                        std::chrono::duration_cast<std::chrono::milliseconds>(*replied - *prompted).count()));
    prompted.reset();
    replied.reset();
  };

  auto wanted = [](std::string_view line) {
    return contains_quoted(line, {"tool_start", "tool_end", "files_persisted", "usage_update", "run_state",
                                  "permission_denied", "user_message", "message_complete"});
  };
  old_scan_log_lines(events, wanted, [&](std::string_view line) {
    auto parsed = parse_json(line);
    if (!parsed || !parsed->is_object()) return;
    const Json& obj = *parsed;
    const Json* ev = &obj;
    if (flag_member(obj, "_bus").value_or(false)) {
      auto it = obj.find("event");
      if (it == obj.end() || !it->is_object()) return;
      ev = &*it;
    }
    const std::string* type_text = text_member(*ev, "type");
    std::string_view type = type_text ? std::string_view(*type_text) : std::string_view{};
    const std::string* ts = ev != &obj ? text_member(obj, "ts") : nullptr;
    if (type == "message_complete") {
      if (prompt_after_error) e.error_summary.reset();
      prompt_after_error = false;
      if (imported && prompted && ts) replied = parse_rfc3339(*ts);
    }
    if ((type == "tool_start" || type == "message_complete") && slash_pending) {
      slash_pending = false;
      ++user_messages;
    }
    if (type == "tool_start") {
      if (auto* name = text_member(*ev, "tool_name")) tools.insert(*name);
      if (e.tool_call_count < std::numeric_limits<uint32_t>::max()) ++e.tool_call_count;
      auto input = ev->find("input");
      if (input != ev->end() && input->is_object())
        if (auto* path = text_member(*input, "file_path")) files.insert(*path);
    } else if (type == "tool_end") {
      auto result = ev->find("tool_use_result");
      if (result != ev->end() && result->is_object())
        if (auto* path = text_member(*result, "filePath")) files.insert(*path);
    } else if (type == "files_persisted") {
      auto list = ev->find("files");
      if (list != ev->end() && list->is_array())
        for (const auto& f : *list)
          if (f.is_object())
            if (auto* name = text_member(f, "filename")) files.insert(*name);
    } else if (type == "run_state") {
      if (auto* error = text_member(*ev, "error")) {
        e.has_errors = true;
        e.error_summary = shorten_utf8(*error, 200, "...");
        prompt_after_error = false;
      }
    } else if (type == "permission_denied") {
      if (e.permission_denied_count < std::numeric_limits<uint32_t>::max()) ++e.permission_denied_count;
    } else if (type == "user_message") {
      const std::string* text = text_member(*ev, "text");
      slash_pending = text && trim(*text).starts_with('/');
      if (!slash_pending) ++user_messages;
      if (e.error_summary) prompt_after_error = true;
      if (imported) {
        close_turn();
        if (ts) prompted = parse_rfc3339(*ts);
      }
    } else if (type == "usage_update") {
      usage.apply(*ev, false);
      if (auto turns = count_member(*ev, "num_turns")) last_turns = *turns;
      duration_sum = saturating_sum(duration_sum, count_member(*ev, "duration_ms").value_or(0));
    }
  });

  e.total_cost_usd = usage.cost();
  e.cost_available = usage.cost_available;
  e.input_tokens = usage.input;
  e.output_tokens = usage.output;
  // A turn is a message of the user's; the CLI's own count is of its model calls within one turn.
  e.num_turns = user_messages != 0 ? user_messages : last_turns;
  close_turn();
  if (duration_sum != 0) {
    e.duration_ms = duration_sum;
  } else if (timed != 0) {
    e.duration_ms = timed;
  } else if (!never_started && !imported && !e.started_at.empty() && e.ended_at && !e.ended_at->empty()) {
    auto from = parse_rfc3339(e.started_at);
    auto to = parse_rfc3339(*e.ended_at);
    if (from && to && *to > *from)
      e.duration_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*to - *from).count());
  }
  e.tools_used.assign(tools.begin(), tools.end());
  e.files_touched.assign(files.begin(), files.end());
  return e;
}

std::vector<PromptEntry> prompt_entries_of_log(std::string_view run_id, const fs::path& events) {
  std::vector<PromptEntry> out;
  auto wanted = [](std::string_view line) {
    if (contains_quoted(line, {"user_message", "message_complete"})) return true;
    return line.find("\"type\":\"user\"") != std::string_view::npos &&
           line.find("\"_bus\"") == std::string_view::npos;
  };
  old_scan_log_lines(events, wanted, [&](std::string_view line) {
    auto parsed = parse_json(line);
    if (!parsed || !parsed->is_object()) return;
    const Json& obj = *parsed;
    const std::string* text = nullptr;
    std::string ts;
    std::optional<std::string> event_id;
    if (is_bus_line(obj)) {
      auto ev = obj.find("event");
      if (ev == obj.end() || !ev->is_object()) return;
      const std::string* type = json_string_member(*ev, "type");
      if (!type) return;
      if (*type == "user_message") {
        if (auto* id = json_string_member(*ev, "uuid")) event_id = *id;
      } else if (*type == "message_complete") {
        // A sub-agent's message is part of a tool call, not of the conversation.
        if (json_string_member(*ev, "parent_tool_use_id")) return;
        if (auto* id = json_string_member(*ev, "message_id")) event_id = *id;
      } else {
        return;
      }
      text = json_string_member(*ev, "text");
      if (auto* t = json_string_member(obj, "ts")) ts = *t;
    } else {
      const std::string* type = json_string_member(obj, "type");
      if (!type || *type != "user") return;
      auto payload = obj.find("payload");
      if (payload == obj.end() || !payload->is_object()) return;
      text = json_string_member(*payload, "text");
      if (auto* t = json_string_member(obj, "timestamp")) ts = *t;
    }
    if (!text || text->empty()) return;
    out.push_back(PromptEntry{std::string(run_id), out.size() + 1, std::move(ts),
                              shorten_utf8(*text, kMaxTextBytes, "\u2026"), std::move(event_id)});
  });
  return out;
}

Result<std::vector<RunIndexEntry>> rebuild_run_index(const fs::path& runs, const fs::path& data) {
  LOG_DEBUG(kModule, "[run_index] rebuilding index");
  const auto started = std::chrono::steady_clock::now();
  struct stat st {};
  if (::stat(runs.c_str(), &st) != 0) {
    LOG_DEBUG(kModule, "[run_index] no runs dir, returning empty");
    return std::vector<RunIndexEntry>{};
  }
  const fs::path index_path = data / "run-index.jsonl";
  const fs::path manifest_path = data / "run-index-manifest.json";
  auto manifest = load_manifest(manifest_path, 4, kRunIndexManifestVersion, [](uint64_t found) {
    LOG_DEBUG(kModule, "[run_index] manifest version {} != {}, forcing full rescan", found, kRunIndexManifestVersion);
  });
  auto previous = load_previous_entries(index_path);

  std::vector<RunIndexEntry> entries;
  std::set<std::string> seen;
  for (const auto& run_id : list_run_folder_names(runs)) {
    const fs::path events = runs / run_id / "events.jsonl";
    const fs::path meta_path = runs / run_id / "meta.json";
    struct stat es {};
    struct stat ms {};
    if (::stat(events.c_str(), &es) != 0 || ::stat(meta_path.c_str(), &ms) != 0) continue;
    // Taken before reading, so that a file changed during the read is read again next time.
    auto events_fp = file_fingerprint(events);
    auto meta_fp = file_fingerprint(meta_path);
    auto known = manifest.find(run_id);
    auto prev = previous.find(run_id);
    // A run enters the manifest only with a readable, not deleted record, and soft deletion rewrites
    // the record; so an unchanged fingerprint needs neither file to be opened again.
    if (events_fp && meta_fp && known != manifest.end() &&
        known->second == fingerprint_numbers(*events_fp, *meta_fp) && prev != previous.end()) {
      seen.insert(run_id);
      entries.push_back(std::move(prev->second));
      continue;
    }
    auto meta_text = read_file(meta_path);
    if (!meta_text || !is_valid_utf8(*meta_text)) continue;
    auto parsed_meta = parse_json(*meta_text);
    if (!parsed_meta) continue;
    const Json& meta = *parsed_meta;
    if (meta.is_object() && text_member(meta, "deleted_at")) continue;
    seen.insert(run_id);
        entries.push_back(reference::build_run_index_entry(run_id, events, meta));
    if (events_fp && meta_fp) manifest[run_id] = fingerprint_numbers(*events_fp, *meta_fp);
  }
  std::erase_if(manifest, [&](const auto& kv) { return !seen.count(kv.first); });

  std::string body;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) body += '\n';
    body += dump_compact(run_index_entry_to_json(entries[i]));
  }
  if (auto written = write_changed_index_files(data, index_path, [&body] { return std::move(body); }, manifest_path,
                                                &manifest, kRunIndexManifestVersion);
      !written)
    return written.err();
  LOG_DEBUG(kModule, "[run_index] index built: {} entries in {}", entries.size(),
            debug_duration(std::chrono::steady_clock::now() - started));
  return entries;
}

Result<std::vector<PromptEntry>> rebuild_prompt_index(const fs::path& runs, const fs::path& data) {
  LOG_DEBUG(kModule, "[prompt_index] rebuilding index");
  const auto started = std::chrono::steady_clock::now();
  struct stat st {};
  if (::stat(runs.c_str(), &st) != 0) {
    LOG_DEBUG(kModule, "[prompt_index] no runs dir, returning empty");
    return std::vector<PromptEntry>{};
  }
  const fs::path index_path = data / "prompt-index.jsonl";
  const fs::path manifest_path = data / "prompt-index-manifest.json";
  auto manifest = load_manifest(manifest_path, 2, kIndexManifestVersion, [](uint64_t found) {
    LOG_DEBUG(kModule, "[prompt_index] manifest version {} != {}, forcing full rescan", found, kIndexManifestVersion);
  });
  auto previous = load_previous_prompt_entries(index_path);

  size_t previous_count = 0;
  for (const auto& [id, list] : previous.by_run) previous_count += list.size();
  std::vector<PromptEntry> entries;
  entries.reserve(previous_count + 64);
  std::set<std::string> seen;
  for (const auto& run_id : list_run_folder_names(runs)) {
    const fs::path events = runs / run_id / "events.jsonl";
    struct stat es {};
    if (::stat(events.c_str(), &es) != 0) continue;
    if (record_is_deleted(runs / run_id / "meta.json")) continue;
    seen.insert(run_id);
    auto fp = file_fingerprint(events);
    auto known = manifest.find(run_id);
    auto prev = previous.by_run.find(run_id);
    if (fp && known != manifest.end() && known->second == std::vector<u128>{fp->mtime_ns, fp->size} &&
        prev != previous.by_run.end() && previous.reusable(run_id)) {
      entries.insert(entries.end(), std::make_move_iterator(prev->second.begin()),
                     std::make_move_iterator(prev->second.end()));
      continue;
    }
        auto fresh = reference::prompt_entries_of_log(run_id, events);
    entries.insert(entries.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    if (fp) manifest[run_id] = {fp->mtime_ns, fp->size};
  }
  std::erase_if(manifest, [&](const auto& kv) { return !seen.count(kv.first); });

  std::string body;
  size_t estimate = 0;
  for (const auto& e : entries) estimate += e.run_id.size() + e.ts.size() + e.text.size() + 96;
  body.reserve(estimate);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) body += '\n';
    body += prompt_entry_line(entries[i]);
  }
  if (auto written = write_changed_index_files(data, index_path, [&body] { return std::move(body); }, manifest_path,
                                                &manifest, kIndexManifestVersion);
      !written)
    return written.err();
  LOG_DEBUG(kModule, "[prompt_index] index built: {} entries in {}", entries.size(),
            debug_duration(std::chrono::steady_clock::now() - started));
  return entries;
}

}  // namespace qd::reference
