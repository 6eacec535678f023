// Reading one Claude transcript for its usage: only the lines that carry usage or a role are parsed,
// a message seen over several lines counts once (its last line's usage on its first line's day), and
// each is priced by its model and time.
#include "usage/claude_usage.hpp"
#include "usage/claude_usage_detail.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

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

// One transcript's keyed messages while it is read, kept per reader thread and reused from file to file:
// a message written on several lines costs no allocation per line, nor one of its own.
class KeyedMessages {
 public:
  struct Message {
    uint64_t key = 0;
    bool counted = false;  // counted among the day's messages
    bool has_usage = false;
    uint32_t date = 0;   // its first usage line's, an index into `dates()`
    uint32_t model = 0;  // the rest its last usage line's; an index into `models()`
    ClaudeTokenCounts counts;
    std::pair<uint32_t, uint32_t> timestamp;  // offset and length in `arena`
    std::optional<std::pair<uint32_t, uint32_t>> speed;
  };

  // Ready for the next transcript; what an exceptional one grew is given back.
  void clear() {
    if (slots_.size() > kKeptSlots) slots_ = {};
    if (messages_.capacity() > kKeptSlots) messages_ = {};
    if (arena_.capacity() > 64 * kKeptSlots) arena_ = {};
    std::fill(slots_.begin(), slots_.end(), 0);
    messages_.clear();
    dates_.clear();
    models_.clear();
    arena_.clear();
  }

  Message& find_or_add(uint64_t key) {
    if (2 * (messages_.size() + 1) > slots_.size()) grow();
    for (size_t i = slot_of(key);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == 0) {
        messages_.emplace_back().key = key;
        slots_[i] = static_cast<uint32_t>(messages_.size());
        return messages_.back();
      }
      if (messages_[slots_[i] - 1].key == key) return messages_[slots_[i] - 1];
    }
  }

  uint32_t date_index(std::string_view date) { return dates_.index_of(date); }
  uint32_t model_index(std::string_view model) { return models_.index_of(model); }

  std::pair<uint32_t, uint32_t> keep(std::string_view text) {
    auto at = static_cast<uint32_t>(arena_.size());
    arena_.append(text);
    return {at, static_cast<uint32_t>(text.size())};
  }
  std::string_view kept(std::pair<uint32_t, uint32_t> place) const {
    return std::string_view(arena_).substr(place.first, place.second);
  }

  std::vector<Message>& messages() { return messages_; }
  const std::vector<std::string>& dates() const { return dates_.texts; }
  const std::vector<std::string>& models() const { return models_.texts; }

 private:
  static constexpr size_t kKeptSlots = size_t{1} << 16;

  size_t slot_of(uint64_t key) const { return (key * 0x9e3779b97f4a7c15ull) >> (64 - bits_); }

  void grow() {
    bits_ = slots_.empty() ? 8 : bits_ + 1;
    slots_.assign(size_t{1} << bits_, 0);
    for (size_t m = 0; m < messages_.size(); ++m) {
      size_t i = slot_of(messages_[m].key);
      while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = static_cast<uint32_t>(m + 1);
    }
  }

  std::vector<uint32_t> slots_;  // 1 + the index into `messages_`; 0: empty
  unsigned bits_ = 0;
  std::vector<Message> messages_;
  // A transcript's dates and models are few, and a line most often names the one the line before did.
  struct Texts {
    std::vector<std::string> texts;
    uint32_t last = 0;
    uint32_t index_of(std::string_view text) {
      if (last < texts.size() && texts[last] == text) return last;
      for (size_t i = 0; i < texts.size(); ++i)
        if (texts[i] == text) return last = static_cast<uint32_t>(i);
      texts.emplace_back(text);
      return last = static_cast<uint32_t>(texts.size() - 1);
    }
    void clear() {
      texts.clear();
      last = 0;
    }
  };
  Texts dates_;
  Texts models_;
  std::string arena_;  // the kept timestamps and speeds
};

// Reads one transcript into `data` (tokens per day and model, messages per day, the keys) and gives its
// keyed messages, priced and sorted by key, to `on_message(message, counts)`; their dates and models
// are the indexes `keyed` gave them.
template <class OnMessage>
void read_transcript(const std::filesystem::path& path, ClaudeFileData& data, KeyedMessages& keyed,
                     OnMessage&& on_message) {
  keyed.clear();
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
        auto& usage = read.usage;
        KeyedMessages::Message* message = key ? &keyed.find_or_add(*key) : nullptr;
        if (has_role && (!message || !std::exchange(message->counted, true)) && (line.found & kTimestamp) != 0) {
          if (auto date = message_date(line.text, line.first[3])) {
            if (!last_count || *date != last_date) {
              last_count = &data.daily_messages[std::string(*date)];
              last_date.assign(*date);
            }
            ++*last_count;
          }
        }
        if (!usage) return;
        if (!message) {
          add_counts(data.daily_tokens[std::string(usage->date)][std::string(usage->model)],
                     priced(usage->model, usage->timestamp, usage->speed, usage->counts));
          return;
        }
        if (!message->has_usage) {
          message->has_usage = true;
          message->date = keyed.date_index(usage->date);
        }
        message->model = keyed.model_index(usage->model);
        message->counts = usage->counts;
        message->timestamp = keyed.keep(usage->timestamp);
        message->speed.reset();
        if (usage->speed) message->speed = keyed.keep(*usage->speed);
      });
  auto& messages = keyed.messages();
  std::erase_if(messages, [](const KeyedMessages::Message& m) { return !m.has_usage; });
  // In key order, so the sums of the costs do not depend on the order of the lines.
  std::sort(messages.begin(), messages.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  const auto& dates = keyed.dates();
  const auto& models = keyed.models();
  // Each day and model's sum, found once per pair rather than in the maps per message.
  std::vector<ClaudeTokenCounts*> sums(dates.size() * models.size(), nullptr);
  data.message_keys.reserve(messages.size());
  for (const auto& m : messages) {
    std::optional<std::string_view> speed;
    if (m.speed) speed = keyed.kept(*m.speed);
    const ClaudeTokenCounts counts = priced(models[m.model], keyed.kept(m.timestamp), speed, m.counts);
    ClaudeTokenCounts*& sum = sums[m.date * models.size() + m.model];
    if (!sum) sum = &data.daily_tokens[dates[m.date]][models[m.model]];
    add_counts(*sum, counts);
    data.message_keys.push_back(m.key);
    on_message(m, counts);
  }
}

KeyedMessages& thread_keyed_messages() {
  thread_local KeyedMessages keyed;
  return keyed;
}

}  // namespace

ClaudeFileData scan_claude_transcript(const std::filesystem::path& path) {
  ClaudeFileData data;
  auto& keyed = thread_keyed_messages();
  read_transcript(path, data, keyed, [&](const KeyedMessages::Message& m, const ClaudeTokenCounts& counts) {
    if (data.messages.empty()) data.messages.reserve(keyed.messages().size());
    data.messages.push_back({m.key, keyed.dates()[m.date], keyed.models()[m.model], counts});
  });
  return data;
}

namespace claude_usage_detail {

ClaudeFileData scan_claude_transcript_set_aside(const std::filesystem::path& path, SetAside& aside) {
  ClaudeFileData data;
  auto& keyed = thread_keyed_messages();
  // Numbered as the reader numbered the transcript's dates and models.
  read_transcript(path, data, keyed, [&](const KeyedMessages::Message& m, const ClaudeTokenCounts& counts) {
    if (aside.messages.empty()) aside.messages.reserve(keyed.messages().size());
    aside.messages.push_back({m.key, m.date, m.model, counts});
  });
  aside.dates = keyed.dates();
  aside.models = keyed.models();
  return data;
}

}  // namespace claude_usage_detail

}  // namespace qd
