#include "storage/run_stamps.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include <fmt/format.h>

#include "storage/dirs.hpp"
#include "storage/index_files.hpp"
#include "util/json_simd.hpp"
#include "util/log.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "storage::runs";
constexpr std::string_view kFileName = "run-stamps.json";
constexpr uint64_t kVersion = 1;

std::atomic<int64_t>& settle_ns() {
  static std::atomic<int64_t> ns{2'000'000'000};
  return ns;
}

// Names written into the file as they are: anything else (quotes, controls, bytes beyond ASCII) would
// need escaping, and such a run is simply looked at every time.
bool plain_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return c > 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
}

// [dev, ino, size, mtime_ns, ctime_ns]
std::optional<FileStamp> stamp_from(simd::Element v) {
  simdjson::dom::array array;
  if (v.get_array().get(array) != simdjson::SUCCESS || array.size() != 5) return std::nullopt;
  std::array<simd::Element, 5> at;
  size_t i = 0;
  for (auto item : array) at[i++] = item;
  FileStamp s;
  int64_t mtime = 0, ctime = 0;
  if (at[0].get_uint64().get(s.dev) != simdjson::SUCCESS || at[1].get_uint64().get(s.ino) != simdjson::SUCCESS ||
      at[2].get_uint64().get(s.size) != simdjson::SUCCESS || at[3].get_int64().get(mtime) != simdjson::SUCCESS ||
      at[4].get_int64().get(ctime) != simdjson::SUCCESS)
    return std::nullopt;
  s.mtime_ns = mtime;
  s.ctime_ns = ctime;
  return s;
}

void append_stamp(std::string& out, std::string_view key, const FileStamp& s) {
  fmt::format_to(std::back_inserter(out), R"("{}":[{},{},{},{},{}])", key, s.dev, s.ino, s.size, s.mtime_ns,
                 s.ctime_ns);
}

}  // namespace

RunStampMap load_run_stamps() {
  RunStampMap out;
  auto text = read_file(data_dir() / kFileName);
  if (!text) return out;
  simdjson::dom::parser parser = simd::make_parser(8);
  auto doc = simd::parse_unpadded(parser, *text);
  if (!doc) return out;
  auto [version, runs] = simd::members<2>(*doc, {"version", "runs"});
  simdjson::dom::object runs_object;
  if (!version || simd::as_u64(*version) != kVersion || !runs || runs->get_object().get(runs_object) != simdjson::SUCCESS)
    return out;
  out.reserve(runs_object.size());
  for (auto field : runs_object) {
    if (!plain_name(field.key)) continue;
    auto [meta, folder] = simd::members<2>(field.value, {"meta", "folder"});
    KeptRunStamps kept;
    if (meta && !(kept.quiet_meta = stamp_from(*meta))) continue;
    if (folder && !(kept.clean_folder = stamp_from(*folder))) continue;
    if (kept.quiet_meta || kept.clean_folder) out.insert_or_assign(std::string(field.key), kept);
  }
  return out;
}

void save_run_stamps(const RunStampMap& stamps) {
  // In name order, so that the same stamps give the same bytes.
  std::vector<const RunStampMap::value_type*> order;
  order.reserve(stamps.size());
  for (const auto& entry : stamps)
    if (plain_name(entry.first) && (entry.second.quiet_meta || entry.second.clean_folder)) order.push_back(&entry);
  std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string body = R"({"runs":{)";
  body.reserve(order.size() * 160 + 32);
  for (size_t i = 0; i < order.size(); ++i) {
    const auto& [name, kept] = *order[i];
    if (i) body += ',';
    fmt::format_to(std::back_inserter(body), R"("{}":{{)", name);
    if (kept.clean_folder) append_stamp(body, "folder", *kept.clean_folder);
    if (kept.clean_folder && kept.quiet_meta) body += ',';
    if (kept.quiet_meta) append_stamp(body, "meta", *kept.quiet_meta);
    body += '}';
  }
  fmt::format_to(std::back_inserter(body), R"(}},"version":{}}})", kVersion);
  if (auto st = write_file_atomic(data_dir() / kFileName, body); !st)
    LOG_DEBUG(kLog, "[storage/runs] run stamps not kept: {}", st.error());
}

bool stamp_settled(const FileStamp& stamp, int64_t now_ns) {
  return now_ns - std::max(stamp.mtime_ns, stamp.ctime_ns) > settle_ns().load(std::memory_order_relaxed);
}

void set_run_stamps_settle_delay(std::chrono::nanoseconds delay) { settle_ns().store(delay.count()); }

}  // namespace qd
