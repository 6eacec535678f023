// Reading one Claude transcript for its usage: only the lines that carry usage or a role are parsed,
// a message seen over several lines counts once (its last line's usage on its first line's day), and
// each is priced by its model and time.
#include "usage/claude_usage.hpp"
#include "usage/claude_usage_detail.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include <simdjson.h>

#include "pricing/prices.hpp"
#include "usage/usage_files.hpp"
#include "util/json_simd.hpp"

namespace qd {

namespace {

using claude_usage_detail::add_counts;
using simd::Element;

constexpr std::string_view kTimestampMarker = "\"timestamp\":\"";

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The members `keys` of an object, the last of a repeated key as simd::member gives it, found in one walk
// over the object instead of one per key.
template <size_t N>
std::array<std::optional<Element>, N> members_of(Element object, const std::array<std::string_view, N>& keys) {
  std::array<std::optional<Element>, N> out;
  simdjson::dom::object obj;
  if (object.get_object().get(obj) != simdjson::SUCCESS) return out;
  for (auto field : obj) {
    for (size_t i = 0; i < N; ++i) {
      // The first byte before the library's compare: most keys of a line are none of these.
      if (field.key.size() != keys[i].size() || field.key.empty() || field.key[0] != keys[i][0] ||
          std::memcmp(field.key.data(), keys[i].data(), field.key.size()) != 0)
        continue;
      out[i] = field.value;
      break;
    }
  }
  return out;
}

// An optional member that must be of one type when present and not null: false marks the line unreadable.
bool read_optional_text(const std::optional<Element>& v, std::optional<std::string_view>& out) {
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string_view(*v);
  return true;
}

bool read_count(const std::optional<Element>& v, uint64_t& out) {
  if (!v) return true;
  auto n = simd::as_u64(*v);
  if (!n) return false;
  out = *n;
  return true;
}

// A line's usage, its texts in the parsed line (good until the next line is parsed).
struct UsageView {
  std::string_view date;
  std::string_view model;
  ClaudeTokenCounts counts;  // tokens only; priced when the message is settled
  std::string_view timestamp;  // read as a time only then: a message often spans several lines
  std::optional<std::string_view> speed;
};

// A message's usage as its lines give it: kept while the transcript is read. Its texts are assigned in
// place as later lines come, so a message written on several lines costs no allocation per line.
struct UsageLine {
  std::string date;
  std::string model;
  ClaudeTokenCounts counts;
  std::string timestamp;
  std::optional<std::string> speed;

  void take(const UsageView& v) {
    model.assign(v.model);
    counts = v.counts;
    timestamp.assign(v.timestamp);
    if (v.speed) {
      if (!speed) speed.emplace();
      speed->assign(*v.speed);
    } else {
      speed.reset();
    }
  }
};

// What a line with usage gives: its usage record when it has every part a record needs, and its
// message's key ("message.id" + "requestId", the CLI's identity of one assistant message across its lines
// and files) when it has both.
struct ReadLine {
  std::optional<UsageView> usage;
  std::optional<uint64_t> key;
};

// The key as a 64-bit FNV-1a hash (stored in the cache, so it must not change between versions).
uint64_t message_key(std::string_view id, std::string_view request) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&](std::string_view bytes) {
    for (unsigned char c : bytes) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
  };
  mix(id);
  mix("\x1f");
  mix(request);
  return h;
}

std::optional<UsageView> usage_of(const std::optional<Element>& timestamp_member, const std::optional<Element>& message,
                                  const std::array<std::optional<Element>, 3>& message_members) {
  std::optional<std::string_view> timestamp;
  if (!read_optional_text(timestamp_member, timestamp)) return std::nullopt;
  if (!message || !message->is_object()) return std::nullopt;
  const auto& [model_member, usage, _] = message_members;
  std::optional<std::string_view> model;
  if (!read_optional_text(model_member, model)) return std::nullopt;
  if (!usage || !usage->is_object()) return std::nullopt;
  auto counts = members_of<5>(
      *usage, {"input_tokens", "output_tokens", "cache_read_input_tokens", "cache_creation_input_tokens", "speed"});
  UsageView out;
  if (!read_count(counts[0], out.counts.input) || !read_count(counts[1], out.counts.output) ||
      !read_count(counts[2], out.counts.cache_read) || !read_count(counts[3], out.counts.cache_create))
    return std::nullopt;
  std::optional<std::string_view> speed;
  if (!read_optional_text(counts[4], speed)) return std::nullopt;
  if (!model || model->empty() || !timestamp || timestamp->size() < 10) return std::nullopt;
  if (timestamp->size() > 10 && is_continuation((*timestamp)[10])) return std::nullopt;
  out.date = timestamp->substr(0, 10);
  out.model = *model;
  out.timestamp = *timestamp;
  out.speed = speed;
  return out;
}

ReadLine read_line(Element line) {
  ReadLine out;
  if (!line.is_object()) return out;
  auto [timestamp, message, request] = members_of<3>(line, {"timestamp", "message", "requestId"});
  std::array<std::optional<Element>, 3> message_members;
  if (message) message_members = members_of<3>(*message, {"model", "usage", "id"});
  const auto& id = message_members[2];
  if (request && request->is_string() && id && id->is_string())
    out.key = message_key(std::string_view(*id), std::string_view(*request));
  out.usage = usage_of(timestamp, message, message_members);
  return out;
}

ClaudeTokenCounts priced(std::string_view model, std::string_view timestamp, const std::optional<std::string_view>& speed,
                         const ClaudeTokenCounts& counts) {
  PriceContext ctx;
  ctx.provider = "anthropic";
  if (timestamp.size() > 10) ctx.timestamp = parse_rfc3339(timestamp);
  if (speed) ctx.speed = std::string(*speed);
  ClaudeTokenCounts t = counts;
  auto cost = estimate_cost_usd(model, t.input, t.output, t.cache_read, t.cache_create, ctx);
  if (cost) {
    t.cost_usd = *cost;
  } else {
    t.has_unpriced_usage = true;
  }
  return t;
}

// The date a message line counts on; `at`: where the line's first `"timestamp":"` stands.
std::optional<std::string_view> message_date(std::string_view line, size_t at) {
  auto from = at + kTimestampMarker.size();
  if (line.size() - from < 10) return std::nullopt;
  if (is_continuation(line[from]) || (line.size() > from + 10 && is_continuation(line[from + 10]))) return std::nullopt;
  auto date = line.substr(from, 10);
  if (date[4] != '-' || date[7] != '-') return std::nullopt;
  return date;
}

}  // namespace

ClaudeFileData scan_claude_transcript(const std::filesystem::path& path) {
  ClaudeFileData data;
  // The usage of a message seen over several lines is its last line's; its date is its first line's.
  std::unordered_map<uint64_t, UsageLine> messages;
  std::unordered_set<uint64_t> counted;
  // Lines come in time order, so most count on the day of the line before: its counter is kept at hand.
  std::string last_date;
  uint32_t* last_count = nullptr;
  auto& parser = simd::thread_parser();
  enum : unsigned { kUsage = 1, kRoles = 2 | 4, kTimestamp = 8 };
  for_each_marked_line(
      path, "[claude_usage]",
      {"\"cache_read_input_tokens\"", "\"role\":\"user\"", "\"role\":\"assistant\"", kTimestampMarker},
      [&](const MarkedLine& line) {
        bool has_usage = (line.found & kUsage) != 0;
        bool has_role = (line.found & kRoles) != 0;
        if (!has_usage && !has_role) return;
        if (!line.ascii && !simdjson::validate_utf8(line.text.data(), line.text.size())) return;
        ReadLine read;
        if (has_usage) {
          if (auto parsed = simd::parse_padded(parser, line.text)) read = read_line(*parsed);
        }
        const auto& key = read.key;
        if (has_role && (!key || counted.insert(*key).second) && (line.found & kTimestamp) != 0) {
          if (auto date = message_date(line.text, line.first[3])) {
            if (!last_count || *date != last_date) {
              last_count = &data.daily_messages[std::string(*date)];
              last_date.assign(*date);
            }
            ++*last_count;
          }
        }
        auto& usage = read.usage;
        if (!usage) return;
        if (!key) {
          add_counts(data.daily_tokens[std::string(usage->date)][std::string(usage->model)],
                     priced(usage->model, usage->timestamp, usage->speed, usage->counts));
          return;
        }
        auto [it, inserted] = messages.try_emplace(*key);
        if (inserted) it->second.date.assign(usage->date);
        it->second.take(*usage);
      });
  data.messages.reserve(messages.size());
  for (auto& [key, u] : messages) {
    auto counts = priced(u.model, u.timestamp, u.speed, u.counts);
    data.messages.push_back({key, std::move(u.date), std::move(u.model), counts});
  }
  // In key order, so the sums of the costs do not depend on the map's order.
  std::sort(data.messages.begin(), data.messages.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  data.message_keys.reserve(data.messages.size());
  for (const auto& m : data.messages) {
    add_counts(data.daily_tokens[m.date][m.model], m.counts);
    data.message_keys.push_back(m.key);
  }
  return data;
}

}  // namespace qd
