/*
 * Turns one history line too long to parse in memory, already spilled to a file, into history
 * entries. A byte-level scanner first walks the spill and keeps the small event members; a second
 * walk streams the one large member that matters into a spool. project_oversized_line ties this
 * together: it projects the reduced event like an ordinary line, then puts the spooled value into
 * the entry that projection made or closed. Lines that cannot be read this way, and event types
 * without a route of their own, are kept whole as placeholder entries. Scanner errors travel as
 * exceptions and become Results at the three extraction functions.
 */
#include "storage/history/oversized.hpp"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "storage/history/build_state.hpp"
#include "util/log.hpp"

namespace qd::history {

namespace {

constexpr const char* kLog = "storage::history";
// Bytes fetched per read; the buffer lives inside the stream object, so the memory for input does
// not grow with the line.
constexpr size_t kStreamBuffer = 8192;
constexpr size_t kCopyBuffer = 16384;
// Counts open brackets including the outermost one: the 512th is accepted, the 513th fails.
constexpr size_t kMaxNesting = 512;
constexpr size_t kMaxScalar = 65536;
// Measured on the raw text, so both quotes and the backslashes of escapes count towards it.
constexpr size_t kMaxBoundedString = 65536;
constexpr size_t kMaxAttachments = 262144;
constexpr size_t kMaxComparedKey = 128;

// Raised inside this file only, and turned into an error text at each public entry point.
struct ScanError {
  std::string text;
};

[[noreturn]] void fail(std::string text) { throw ScanError{std::move(text)}; }

// Buffered byte reader with one byte of pushback. Errors are thrown through fail, and the
// destructor then closes the descriptor while the stack unwinds.
class OversizedStream {
 public:
  explicit OversizedStream(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail(os_error_text(errno));
  }
  ~OversizedStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns its descriptor; a copy would close the same one twice.
  OversizedStream(const OversizedStream&) = delete;
  OversizedStream& operator=(const OversizedStream&) = delete;

  // The next byte, or -1 at the end of the file.
  int next() {
    if (pushed_ >= 0) {
      int c = pushed_;
      pushed_ = -1;
      return c;
    }
    // Both positions start at 0, so the first call lands here and fills the buffer. A read
    // interrupted by a signal is repeated instead of being taken for a failure.
    if (pos_ == end_) {
      ssize_t n;
      do n = ::read(fd_, buf_, sizeof buf_);
      while (n < 0 && errno == EINTR);
      if (n < 0) fail(os_error_text(errno));
      if (n == 0) return -1;
      pos_ = 0;
      end_ = size_t(n);
    }
    // The cast keeps byte 0xFF at 255; as a signed char it would be -1 and look like the end of
    // the file.
    return static_cast<unsigned char>(buf_[pos_++]);
  }
  void push_back(int c) {
    // There is a single slot, so a second pushback before the next read would lose a byte.
    if (pushed_ >= 0) fail("oversized JSON scanner pushback overflow");
    pushed_ = c;
  }
  // Skips the four whitespace characters JSON allows. The end of the file comes back as -1, which
  // callers have to test or compare against an expected character.
  int next_non_ws() {
    int c;
    do c = next();
    while (c == ' ' || c == '\t' || c == '\n' || c == '\r');
    return c;
  }

 private:
  int fd_ = -1;
  char buf_[kStreamBuffer];
  size_t pos_ = 0;
  size_t end_ = 0;
  int pushed_ = -1;
};

// A string whose opening quote was read: its raw quoted text, up to the limit.
std::string read_bounded_string(OversizedStream& s, std::string_view label) {
  std::string raw = "\"";
  bool escaped = false;
  while (true) {
    int c = s.next();
    if (c < 0) fail(fmt::format("unterminated oversized JSON {}", label));
    raw += char(c);
    if (raw.size() > kMaxBoundedString) fail(fmt::format("oversized JSON {} exceeds hard limit: {}", label, kMaxBoundedString));
    // The flag covers exactly one byte after a backslash. In the raw text a\\" the second
    // backslash clears it, so the quote ends the string; in a\" the quote is part of it.
    if (escaped) escaped = false;
    else if (c == '\\') escaped = true;
    else if (c == '"') break;
  }
  // The raw text still holds its escapes, so the JSON parser does the decoding and rejects
  // malformed ones.
  auto v = parse_json(raw);
  if (!v || !v->is_string()) fail(fmt::format("invalid oversized JSON {}: {}", label, v ? "not a string" : v.error()));
  return v->get<std::string>();
}

// A key whose opening quote was read, kept to its first 128 bytes with backslashes removed.
std::string read_compared_key(OversizedStream& s) {
  std::string key;
  bool escaped = false;
  while (true) {
    int c = s.next();
    if (c < 0) fail("unterminated oversized JSON string");
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
      continue;
    } else if (c == '"') {
      return key;
    }
    // Bytes past the limit are dropped but still read, which leaves the stream just after the
    // closing quote. A key to be searched for must therefore be shorter than 128 bytes, or a
    // longer one with the same start would match it.
    if (key.size() < kMaxComparedKey) key += char(c);
  }
}

// A scalar starting with `first`; the delimiter after it is pushed back.
std::string read_scalar_text(OversizedStream& s, int first) {
  std::string text(1, char(first));
  while (true) {
    int c = s.next();
    if (c < 0) break;
    if (c == ',' || c == ']' || c == '}') {
      // The walker that asked for the value reads the delimiter itself to decide whether the
      // object goes on, so it must stay in the stream. For "12 }" the text gathered is "12 ",
      // trimmed below to "12", and the next read gives "}".
      s.push_back(c);
      break;
    }
    text += char(c);
    if (text.size() > kMaxScalar) fail(fmt::format("oversized JSON scalar exceeds hard limit: {}", kMaxScalar));
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

// For values that start with neither a quote nor a bracket. The parser decides what is valid, so a
// word such as "tru" fails here.
Json read_scalar(OversizedStream& s, int first) {
  auto v = parse_json(read_scalar_text(s, first));
  if (!v) fail(fmt::format("invalid oversized JSON scalar: {}", v.error()));
  return *v;
}

// Walks an array or object whose opening bracket `open` was read; `raw` collects its text when given.
void walk_brackets(OversizedStream& s, int open, std::string* raw, size_t raw_limit, std::string_view label) {
  // Holds the closing bracket expected at each open level, innermost last. After "{[" it is "}"
  // then "]", so a "}" arriving next is a mismatch. An explicit stack keeps deep nesting off the
  // call stack.
  std::vector<char> stack{char(open == '{' ? '}' : ']')};
  bool in_string = false;
  bool escaped = false;
  while (!stack.empty()) {
    int c = s.next();
    if (c < 0) fail(raw ? fmt::format("unterminated oversized JSON {}", label) : "unterminated oversized JSON metadata value");
    // The opening bracket was consumed before the call, so a caller that wants the whole text has
    // to put it into `raw` first.
    if (raw) {
      *raw += char(c);
      if (raw->size() > raw_limit) fail(fmt::format("oversized JSON {} exceeds hard limit: {}", label, raw_limit));
    }
    // Brackets inside a string are plain text and must not touch the stack.
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') {
      if (stack.size() >= kMaxNesting) fail(fmt::format("oversized JSON metadata nesting exceeds hard limit: {}", kMaxNesting));
      stack.push_back(c == '{' ? '}' : ']');
    } else if (c == '}' || c == ']') {
      if (stack.back() != c) fail("mismatched oversized JSON metadata delimiter");
      stack.pop_back();
    }
  }
}

// Consumes one value of any kind without keeping it, leaving the stream at the delimiter that
// follows. A string is passed byte by byte with no length limit, which is what lets the scan step
// over the huge member.
void skip_value(OversizedStream& s, int first) {
  if (first == '"') {
    bool escaped = false;
    while (true) {
      int c = s.next();
      if (c < 0) fail("unterminated oversized JSON string");
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') return;
    }
  }
  if (first == '{' || first == '[') return walk_brackets(s, first, nullptr, 0, "");
  (void)read_scalar_text(s, first);
}

// Short members the reduced event carries on. Large ones such as "text", "content", "input" and
// "output" are absent on purpose: they are skipped in the first walk and fetched by a later one.
bool is_metadata_string_key(std::string_view k) {
  return k == "type" || k == "uuid" || k == "model" || k == "status" || k == "tool_name" || k == "message_id" ||
         k == "tool_use_id" || k == "client_uuid" || k == "parent_tool_use_id";
}

// Starts after the "{" of the event and consumes its closing "}". When a key occurs twice, the
// later value overwrites the earlier one in `out`.
void scan_event_object(OversizedStream& s, Json& out) {
  while (true) {
    int c = s.next_non_ws();
    if (c < 0) fail("unterminated oversized event object");
    if (c == '}') return;
    if (c != '"') fail("invalid oversized event metadata key");
    std::string key = read_bounded_string(s, "event metadata key");
    if (s.next_non_ws() != ':') fail("invalid oversized event metadata separator");
    int v = s.next_non_ws();
    if (v < 0) fail("missing oversized event metadata value");
    if (is_metadata_string_key(key) && v == '"') {
      out[key] = read_bounded_string(s, "event metadata string");
    } else if (key == "duration_ms" && v != '{' && v != '[' && v != '"') {
      Json n = read_scalar(s, v);
      // Non-negative integers may be stored as signed or unsigned, hence the two tests. Values
      // such as -5 or 12.5 are consumed but left out, so the walk still finds its delimiter.
      if (n.is_number_unsigned() || (n.is_number_integer() && n.get<int64_t>() >= 0)) out[key] = n;
    } else if (key == "attachments" && v == '[') {
      // The "[" was already read, and the parser needs it back at the front.
      std::string raw = "[";
      walk_brackets(s, '[', &raw, kMaxAttachments, "event attachments");
      auto parsed = parse_json(raw);
      if (!parsed) fail(fmt::format("invalid oversized JSON event attachments: {}", parsed.error()));
      out[key] = std::move(*parsed);
    } else {
      skip_value(s, v);
    }
    int d = s.next_non_ws();
    if (d == '}') return;
    if (d != ',') fail("invalid oversized event metadata delimiter");
  }
}

// Walks the envelope object; calls `on_event` with the stream positioned after the "{" of "event".
template <class OnEvent, class OnMember>
void walk_envelope(OversizedStream& s, OnEvent&& on_event, OnMember&& on_member) {
  // Reads up to the envelope's closing brace; whatever follows that brace is not looked at.
  if (s.next_non_ws() != '{') fail("oversized event envelope must be an object");
  while (true) {
    int c = s.next_non_ws();
    if (c < 0) fail("unterminated oversized event envelope");
    if (c == '}') return;
    if (c != '"') fail("invalid oversized event envelope key");
    std::string key = read_bounded_string(s, "envelope key");
    if (s.next_non_ws() != ':') fail("invalid oversized event envelope separator");
    int v = s.next_non_ws();
    if (v < 0) fail("missing oversized event envelope value");
    if (key == "event" && v == '{') {
      // True means the callback stopped in the middle of the event, so no delimiter can be
      // expected and the walk ends. False promises that the event's closing brace was consumed.
      if (on_event()) return;
    } else if (!on_member(key, v)) {
      skip_value(s, v);
    }
    int d = s.next_non_ws();
    if (d == '}') return;
    if (d != ',') fail("invalid oversized event envelope delimiter");
  }
}

// Text of `bytes` that is valid UTF-8 up to an incomplete character at its end (kept back unless last).
size_t valid_prefix(std::string_view bytes, bool last) {
  size_t keep = bytes.size();
  if (!last) {
    size_t i = bytes.size();
    size_t back = 0;
    // Steps back over continuation bytes (10xxxxxx). A UTF-8 character has at most three of them,
    // so the loop needs no more.
    while (i > 0 && back < 3 && (static_cast<unsigned char>(bytes[i - 1]) & 0xC0) == 0x80) {
      --i;
      ++back;
    }
    if (i > 0) {
      unsigned char lead = static_cast<unsigned char>(bytes[i - 1]);
      // Continuation bytes the lead byte calls for. With the buffer ending in E2 82, the start of
      // a three-byte character, one was seen and two are needed, so both bytes are held back. Once
      // AC arrives, two were seen and everything is kept.
      size_t need = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
      if (need > back) keep = i - 1;
    }
  }
  // The cut falls on a character boundary, so each chunk can be checked alone; a split character
  // would otherwise be reported as invalid.
  if (!simdjson::validate_utf8(bytes.data(), keep)) fail("invalid UTF-8 in oversized JSON string: invalid utf-8 sequence");
  return keep;
}

// Collects bytes and hands them to a HistorySpool in chunks of about 16 KiB, checking each for
// valid UTF-8 before it is appended.
class SpoolWriter {
 public:
  explicit SpoolWriter(const fs::path& path) : spool_(path) { buf_.reserve(kCopyBuffer); }
  void put(char c) {
    buf_ += c;
    if (buf_.size() >= kCopyBuffer) flush(false);
  }
  void put(std::string_view s) {
    for (char c : s) put(c);
  }
  void flush(bool last) {
    size_t keep = valid_prefix(buf_, last);
    if (auto st = spool_.append(std::string_view(buf_).substr(0, keep)); !st) fail(st.error());
    // What stays is the incomplete character at the end, at most three bytes, which the next bytes
    // will complete.
    buf_.erase(0, keep);
  }
  // The last flush holds nothing back, so a value ending in half a character fails here. The spool
  // is moved out, so the writer must not be used afterwards.
  HistorySpool finish() {
    flush(true);
    return std::move(spool_);
  }

 private:
  HistorySpool spool_;
  std::string buf_;
};

// Copies one value as raw JSON text, escapes included. For strings and containers only quotes and
// brackets are tracked, to find where the value ends; scalars are short enough to be parsed before
// they are written.
void copy_value(OversizedStream& s, int first, SpoolWriter& out) {
  if (first == '{' || first == '[' || first == '"') {
    std::vector<char> stack;
    bool in_string = first == '"';
    bool escaped = false;
    if (!in_string) stack.push_back(first == '{' ? '}' : ']');
    out.put(char(first));
    // A top-level string starts with an empty stack and ends at its closing quote; a container
    // ends when its last bracket closes outside a string.
    while (in_string || !stack.empty()) {
      int c = s.next();
      if (c < 0) fail("unterminated oversized JSON value");
      out.put(char(c));
      if (in_string) {
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') in_string = false;
        continue;
      }
      if (c == '"') in_string = true;
      else if (c == '{' || c == '[') {
        if (stack.size() >= kMaxNesting) fail(fmt::format("oversized JSON value nesting exceeds hard limit: {}", kMaxNesting));
        stack.push_back(c == '{' ? '}' : ']');
      } else if (c == '}' || c == ']') {
        if (stack.empty()) fail("unbalanced oversized JSON value");
        if (stack.back() != c) fail("mismatched oversized JSON value delimiter");
        stack.pop_back();
      }
    }
    return;
  }
  std::string text = read_scalar_text(s, first);
  if (!simdjson::validate_utf8(text.data(), text.size())) fail("invalid UTF-8 in oversized JSON scalar: invalid utf-8 sequence");
  auto v = parse_json(text);
  if (!v) fail(fmt::format("invalid oversized JSON scalar: {}", v.error()));
  if (v->is_string() || v->is_array() || v->is_object()) fail("invalid oversized JSON scalar");
  out.put(text);
}

// Encodes a code point in one to four bytes, six bits per continuation byte. For 0xE9 the top bits
// give C3 and the low six give A9.
void append_utf8(SpoolWriter& out, uint32_t cp) {
  if (cp < 0x80) out.put(char(cp));
  else if (cp < 0x800) {
    out.put(char(0xC0 | (cp >> 6)));
    out.put(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.put(char(0xE0 | (cp >> 12)));
    out.put(char(0x80 | ((cp >> 6) & 0x3F)));
    out.put(char(0x80 | (cp & 0x3F)));
  } else {
    out.put(char(0xF0 | (cp >> 18)));
    out.put(char(0x80 | ((cp >> 12) & 0x3F)));
    out.put(char(0x80 | ((cp >> 6) & 0x3F)));
    out.put(char(0x80 | (cp & 0x3F)));
  }
}

uint32_t read_hex4(OversizedStream& s) {
  std::string hex;
  for (int i = 0; i < 4; ++i) {
    int c = s.next();
    if (c < 0) fail("unterminated oversized JSON string");
    hex += char(c);
  }
  uint32_t v = 0;
  for (char c : hex) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= uint32_t(c - '0');
    else if (c >= 'a' && c <= 'f') v |= uint32_t(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= uint32_t(c - 'A' + 10);
    else fail(fmt::format("decode oversized JSON string: invalid hex escape \"{}\"", hex));
  }
  return v;
}

// Decodes a JSON string (opening quote already read) into the spool.
void decode_string(OversizedStream& s, SpoolWriter& out) {
  // A high surrogate waiting for its partner. Only a low surrogate escape may come next; any other
  // byte, the closing quote included, is an error.
  std::optional<uint32_t> high;
  while (true) {
    int c = s.next();
    if (c < 0) fail("unterminated oversized JSON string");
    if (c != '\\') {
      if (high) fail("unpaired high surrogate in oversized JSON string");
      if (c == '"') return;
      // Unescaped bytes pass through as they are; the writer checks them as UTF-8.
      out.put(char(c));
      continue;
    }
    int e = s.next();
    if (e < 0) fail("unterminated oversized JSON string");
    if (e != 'u') {
      if (high) fail("unpaired high surrogate in oversized JSON string");
      switch (e) {
        case '"': out.put('"'); break;
        case '\\': out.put('\\'); break;
        case '/': out.put('/'); break;
        case 'b': out.put('\b'); break;
        case 'f': out.put('\f'); break;
        case 'n': out.put('\n'); break;
        case 'r': out.put('\r'); break;
        case 't': out.put('\t'); break;
        default: fail("invalid escape in oversized JSON string");
      }
      continue;
    }
    uint32_t unit = read_hex4(s);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (high) fail("consecutive high surrogates in oversized JSON string");
      high = unit;
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (!high) fail("unpaired low surrogate in oversized JSON string");
      uint32_t cp = 0x10000 + ((*high - 0xD800) << 10) + (unit - 0xDC00);
      high.reset();
      append_utf8(out, cp);
      continue;
    }
    if (high) fail("unpaired high surrogate in oversized JSON string");
    append_utf8(out, unit);
  }
}

// Finds `key` directly inside the envelope's "event" object and hands its first byte to `take`.
template <class Take>
bool find_event_key(OversizedStream& s, std::string_view key, Take&& take) {
  bool found = false;
  walk_envelope(
      s,
      [&] {
        while (true) {
          int c = s.next_non_ws();
          if (c < 0) fail("unterminated oversized event object");
          if (c == '}') return false;
          if (c != '"') fail("invalid oversized event metadata key");
          std::string k = read_compared_key(s);
          if (s.next_non_ws() != ':') fail("invalid oversized event metadata separator");
          int v = s.next_non_ws();
          if (v < 0) fail("missing oversized event metadata value");
          // `take` may refuse a value by returning false, but then must not have read from the
          // stream, since the skip below starts from the same first byte. Once it accepts, the
          // walk stops and the rest of the file stays unread.
          if (k == key && take(v)) {
            found = true;
            return true;
          }
          skip_value(s, v);
          int d = s.next_non_ws();
          if (d == '}') return false;
          if (d != ',') fail("invalid oversized event metadata delimiter");
        }
      },
      [](const std::string&, int) { return false; });
  return found;
}

}  // namespace

// Walks the whole envelope, so "seq" and "ts" are found whether they stand before or after
// "event". A member that is missing or of the wrong type is left out of the result rather than
// reported.
Result<Json> scan_oversized_event_metadata(const fs::path& path) {
  try {
    OversizedStream s(path);
    Json out = Json::object();
    walk_envelope(
        s,
        [&] {
          scan_event_object(s, out);
          return false;
        },
        [&](const std::string& key, int v) {
          if (key == "seq" && v != '{' && v != '[' && v != '"') {
            Json n = read_scalar(s, v);
            if (n.is_number_unsigned() || (n.is_number_integer() && n.get<int64_t>() >= 0)) out["seq"] = n;
            return true;
          }
          if (key == "ts" && v == '"') {
            out["ts"] = read_bounded_string(s, "timestamp");
            return true;
          }
          return false;
        });
    return out;
  } catch (const ScanError& e) {
    return Err{e.text};
  }
}

// Spools the member as raw JSON text. The optional is empty when the event has no such key, which
// is not an error.
Result<std::optional<HistorySpool>> extract_oversized_event_value(const fs::path& path, std::string_view key,
                                                                  const fs::path& spool_path) {
  try {
    OversizedStream s(path);
    std::optional<HistorySpool> out;
    find_event_key(s, key, [&](int first) {
      SpoolWriter w(spool_path);
      copy_value(s, first, w);
      out = w.finish();
      return true;
    });
    return out;
  } catch (const ScanError& e) {
    return Err{e.text};
  }
}

// Like the raw variant, but for strings, which are spooled decoded and without quotes.
Result<std::optional<HistorySpool>> extract_oversized_event_string(const fs::path& path, std::string_view key,
                                                                   const fs::path& spool_path) {
  try {
    OversizedStream s(path);
    std::optional<HistorySpool> out;
    find_event_key(s, key, [&](int first) {
      // A value that is no string is skipped and the search goes on, so it ends up reported as
      // missing.
      if (first != '"') return false;
      SpoolWriter w(spool_path);
      decode_string(s, w);
      out = w.finish();
      return true;
    });
    return out;
  } catch (const ScanError& e) {
    return Err{e.text};
  }
}

// ---- Projection of a spilled line ----

namespace {

// `value` is the text for the entry's field. `content` is set as well when the full value was
// published separately, and `value` is then just a truncation marker. Both are empty when the
// member was absent.
struct OversizedValue {
  std::optional<std::string> value;
  std::optional<HistoryContent> content;
};

Result<OversizedValue> publish_oversized_value(HistoryBuildState& state, std::string_view key,
                                               std::optional<HistorySpool> spool) {
  if (!spool) return OversizedValue{};
  // A value still held in memory is small enough to go into the entry itself; parsing and dumping
  // it drops the whitespace of the source.
  if (!spool->in_file()) {
    auto v = parse_json(spool->buffer());
    if (!v) return errf("parse extracted oversized JSON value: {}", v.error());
    return OversizedValue{dump_compact(*v), std::nullopt};
  }
  auto c = spool->publish(state.scope, key);
  if (!c) return c.err();
  // The spool holds raw JSON text, not decoded text, so readers of the content have to be told.
  c->encoding = "json";
  std::string marker = truncation_marker(c->preview);
  return OversizedValue{std::move(marker), std::move(*c)};
}

// A file that is already gone counts as removed.
Status remove_scratch_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err{os_error_text(errno)};
  return {};
}

// The projection takes a simdjson element, so the reduced line is written out and parsed again.
// The element belongs to this thread's parser and is valid until that parser is used for another
// document.
Status project_reduced(HistoryBuildState& state, const Json& line) {
  std::string text = dump_compact(line);
  auto element = simd::parse_unpadded(simd::thread_parser(), text);
  if (!element) return Err{"invalid reduced oversized event"};
  return project_history_event(state, *element);
}

// Keeps the line whole by renaming the spill into the blob folder, which copies nothing but needs
// both on one file system. Afterwards the spill path no longer exists, so callers have no scratch
// file to remove.
Status placeholder_route(HistoryBuildState& state, const fs::path& spill, uint64_t length, uint64_t line_no,
                         uint64_t seq, std::string_view ts) {
  std::string key = fmt::format("oversized-line-{}", line_no);
  std::string id = content_id(state.scope.run_id, state.scope.generation_id, key);
  fs::path blob = blob_path(state.scope, id);
  if (::rename(spill.c_str(), blob.c_str()) != 0) return errf("publish history content: {}", os_error_text(errno));
  auto preview = file_preview(blob, length);
  if (!preview) return preview.err();
  HistoryEntry p;
  p.kind = EntryKind::Placeholder;
  p.id = p.anchor_id = key;
  p.ts = std::string(ts);
  p.content = HistoryContent{std::move(*preview), length, true, id, "json"};
  p.first_seq = p.last_seq = seq;
  return push_entry(state, state.main, std::move(p));
}

// The main conversation without a parent, otherwise the sub-agent's; null when the parent has no
// history here.
Conversation* conversation_of(HistoryBuildState& state, const std::optional<std::string>& parent) {
  if (!parent) return &state.main;
  auto* sub = find_subhistory(state, *parent);
  return sub ? &sub->conv : nullptr;
}

}  // namespace

Status project_oversized_line(HistoryBuildState& state, const fs::path& spill, uint64_t length, uint64_t line_no) {
  fs::path spools = state.build_dir / "spools";
  auto meta = scan_oversized_event_metadata(spill);
  if (!meta) {
    // A line the scanner cannot read is kept whole rather than ending every build of the run.
    LOG_WARN(kLog, "[history] oversized line kept as placeholder: run_id={}, line={}, error={}", state.run_id, line_no,
             meta.error());
    return placeholder_route(state, spill, length, line_no, state.last_seq, "");
  }
  Json event = *meta;
  uint64_t seq = json_u64_member(event, "seq").value_or(state.last_seq);
  std::string ts = json_string_or(event, "ts", "");
  std::string type = json_string_or(event, "type", "");
  std::optional<std::string> parent = json_opt_string(event, "parent_tool_use_id");
  // An empty parent id means the same as none, the main conversation.
  if (parent && parent->empty()) parent.reset();
  // Both move to the outer object of the rebuilt line, so the event must not carry them too.
  event.erase("seq");
  event.erase("ts");
  event["run_id"] = state.run_id;
  Json line = {{"_bus", true}, {"seq", seq}, {"ts", ts}, {"event", event}};

  // Last step of a successful route: the spill is removed once the entry holds its content, and
  // `last_seq` can only grow.
  auto done = [&](Status st) -> Status {
    if (!st) return st;
    if (auto rm = remove_scratch_file(spill); !rm) return rm;
    state.last_seq = std::max(state.last_seq, seq);
    LOG_WARN(kLog, "[history] oversized event projected semantically: run_id={}, line={}, type={}, bytes={}",
             state.run_id, line_no, type, length);
    return {};
  };
  // Usable only before project_reduced has run: the spill must still be in place, and no entry for
  // the event may exist yet, or it would appear twice.
  auto damaged = [&](std::string reason) -> Status {
    LOG_WARN(kLog, "[history] oversized event passed over: run_id={}, line={}, reason={}", state.run_id, line_no, reason);
    return placeholder_route(state, spill, length, line_no, seq, ts);
  };

  // The message or tool was projected before, so its large value is not extracted again; only the
  // reduced event is passed on.
  if ((type == "message_complete" && state.projected_messages.contains(json_string_or(event, "message_id", ""))) ||
      (type == "tool_start" && state.projected_tools.contains(json_string_or(event, "tool_use_id", "")))) {
    if (auto st = project_reduced(state, line); !st) return st;
    return remove_scratch_file(spill);
  }

  if (type == "user_message" || type == "command_output" || type == "message_complete") {
    std::string field = type == "command_output" ? "content" : "text";
    fs::path spool_path = spools / fmt::format("oversized-text-{}.bin", line_no);
    // Extraction comes before projection, so a damaged string can still fall back to a
    // placeholder.
    auto text = extract_oversized_event_string(spill, field, spool_path);
    if (!text) return damaged(text.error());
    if (!*text) return damaged(fmt::format("oversized {} is missing {}", type, field));
    if (auto st = project_reduced(state, line); !st) return st;
    auto content = (*text)->publish(state.scope, fmt::format("oversized:{}:{}:text", type, seq));
    if (!content) return content.err();
    Conversation* conv = conversation_of(state, parent);
    // The reduced event had no text, so the entry it just created, last in its conversation,
    // receives the content now.
    if (!conv || !replace_last_content(*conv, std::move(*content))) {
      LOG_WARN(kLog, "[history] oversized {} did not create its semantic entry: run_id={}, line={}", type,
               state.run_id, line_no);
      return remove_scratch_file(spill);
    }
    return done({});
  }

  if (type == "tool_start" || type == "tool_end") {
    std::string tool_use_id = json_string_or(event, "tool_use_id", "");
    if (tool_use_id.empty()) return damaged(fmt::format("oversized {} is missing tool_use_id", type));
    std::optional<HistorySpool> input, output, result;
    if (type == "tool_start") {
      auto v = extract_oversized_event_value(spill, "input", spools / fmt::format("oversized-tool-input-{}.bin", line_no));
      if (!v) return damaged(v.error());
      input = std::move(*v);
    } else {
      auto o = extract_oversized_event_value(spill, "output", spools / fmt::format("oversized-tool-output-{}.bin", line_no));
      if (!o) return damaged(o.error());
      output = std::move(*o);
      auto r = extract_oversized_event_value(spill, "tool_use_result",
                                             spools / fmt::format("oversized-tool-result-{}.bin", line_no));
      if (!r) return damaged(r.error());
      result = std::move(*r);
    }
    // Where the tool's entry is: found before a tool_end closes it, after a tool_start opens it.
    Conversation* owner = nullptr;
    std::optional<uint64_t> page;
    auto locate = [&] {
      bool in_main = false;
      Subhistory* sub = find_tool_subhistory(state, tool_use_id, in_main);
      owner = in_main ? &state.main : sub ? &sub->conv : nullptr;
      if (owner) page = owner->open_tools.at(tool_use_id).page;
    };
    // The order matters: closing the tool removes it from `open_tools`, and its page could no
    // longer be looked up. A tool_start is registered there only by its own projection, so it is
    // located afterwards.
    if (type == "tool_end") locate();
    if (auto st = project_reduced(state, line); !st) return st;
    if (type == "tool_start") locate();
    if (!owner || !page) {
      LOG_WARN(kLog, "[history] oversized {} has no matching tool entry: run_id={}, line={}", type, state.run_id, line_no);
      // Without an entry nothing will refer to the spooled values, so they are discarded along
      // with the spill.
      if (input) (void)input->reset();
      if (output) (void)output->reset();
      if (result) (void)result->reset();
      return remove_scratch_file(spill);
    }
    auto in = publish_oversized_value(state, fmt::format("oversized:input:{}:{}", tool_use_id, line_no), std::move(input));
    if (!in) return in.err();
    auto out = publish_oversized_value(state, fmt::format("oversized:output:{}:{}", tool_use_id, line_no), std::move(output));
    if (!out) return out.err();
    auto res = publish_oversized_value(state, fmt::format("oversized:result:{}:{}", tool_use_id, line_no), std::move(result));
    if (!res) return res.err();
    bool start = type == "tool_start";
    // Changes the entry on the page located above. Members the event did not have leave the
    // entry's fields as the projection set them.
    auto st = rewrite_tool(*owner, *page, tool_use_id, [&](HistoryEntry& e) {
      if (start) {
        if (in->value) {
          e.input = *in->value;
          e.input_content = in->content;
        }
        return;
      }
      if (out->value) {
        e.output = *out->value;
        e.output_content = out->content;
      }
      if (res->value) {
        e.tool_use_result = *res->value;
        e.result_content = res->content;
      }
    });
    return done(st);
  }

  // Other event types have no large member with a known place, so the whole line becomes the
  // content. The rename inside already disposed of the spill.
  if (auto st = placeholder_route(state, spill, length, line_no, seq, ts); !st) return st;
  state.last_seq = std::max(state.last_seq, seq);
  LOG_WARN(kLog, "[history] oversized event projected semantically: run_id={}, line={}, type={}, bytes={}",
           state.run_id, line_no, type, length);
  return {};
}

}  // namespace qd::history
