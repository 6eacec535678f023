/*
 * Reads one JSON line from disk byte by byte, so that memory use depends on fixed limits and not
 * on the line's length. walk_envelope steps through the outer object and hands the inner event
 * object to a callback: the metadata scan keeps small values from it, while find_event_key leads
 * one wanted value into a SpoolWriter. Helpers that take a value receive its first byte already
 * read and leave the stream just after its last byte, so the caller can read the delimiter next.
 * Errors travel as ScanError and become Err results where the stream was created.
 */
#include "history/oversized.hpp"

#include <cerrno>
#include <vector>

#include <simdjson.h>

#include <fcntl.h>
#include <unistd.h>

#include "storage/stored_line.hpp"

namespace qd::history {

namespace {

constexpr size_t kStreamBuffer = 8192;
constexpr size_t kCopyBuffer = 16384;
constexpr size_t kMaxNesting = 512;
constexpr size_t kMaxScalar = 65536;
constexpr size_t kMaxBoundedString = 65536;
constexpr size_t kMaxAttachments = 262144;
// A longer key is cut to this length, so a wanted key of fewer than 128 bytes cannot match it by
// accident: the cut key still has 128 bytes.
constexpr size_t kMaxComparedKey = 128;

// Raised inside this file only, and turned into an error text at each public entry point.
struct ScanError {
  std::string text;
};

[[noreturn]] void fail(std::string text) { throw ScanError{std::move(text)}; }

class OversizedStream {
 public:
  // Throws ScanError when the file cannot be opened; the destructor does not run then, and there
  // is no descriptor to close.
  explicit OversizedStream(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail(os_error_text(errno));
  }
  ~OversizedStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  OversizedStream(const OversizedStream&) = delete;
  OversizedStream& operator=(const OversizedStream&) = delete;

  // The next byte, or -1 at the end of the file.
  int next() {
    if (pushed_ >= 0) {
      int c = pushed_;
      pushed_ = -1;
      return c;
    }
    if (pos_ == end_) {
      ssize_t n;
      // A signal can interrupt the read before data arrives; that is a retry, not an error.
      do n = ::read(fd_, buf_, sizeof buf_);
      while (n < 0 && errno == EINTR);
      if (n < 0) fail(os_error_text(errno));
      if (n == 0) return -1;
      pos_ = 0;
      end_ = size_t(n);
    }
    // Without the cast a byte 0xFF could become -1 where char is signed and look like the end of
    // the file.
    return static_cast<unsigned char>(buf_[pos_++]);
  }
  // One slot is enough because read_scalar_text pushes back a single delimiter and its caller
  // reads on before another scalar starts.
  void push_back(int c) {
    if (pushed_ >= 0) fail("oversized JSON scanner pushback overflow");
    pushed_ = c;
  }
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
  // The quote is put back so that the collected text is a complete JSON string, whose escapes
  // parse_json then decodes.
  std::string raw = "\"";
  bool escaped = false;
  while (true) {
    int c = s.next();
    if (c < 0) fail(fmt::format("unterminated oversized JSON {}", label));
    raw += char(c);
    if (raw.size() > kMaxBoundedString) fail(fmt::format("oversized JSON {} exceeds hard limit: {}", label, kMaxBoundedString));
    if (escaped) escaped = false;
    else if (c == '\\') escaped = true;
    else if (c == '"') break;
  }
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
    if (key.size() < kMaxComparedKey) key += char(c);
  }
}

// A scalar starting with `first`; the delimiter after it is pushed back.
std::string read_scalar_text(OversizedStream& s, int first) {
  std::string text(1, char(first));
  while (true) {
    int c = s.next();
    if (c < 0) break;
    // The caller checks the delimiter itself, so it has to be readable again. In 12,"x" the text
    // is 12 and the comma goes back.
    if (c == ',' || c == ']' || c == '}') {
      s.push_back(c);
      break;
    }
    text += char(c);
    if (text.size() > kMaxScalar) fail(fmt::format("oversized JSON scalar exceeds hard limit: {}", kMaxScalar));
  }
  // Spaces between the value and its delimiter were collected too and are cut off here. Spaces
  // inside stay and make a later parse fail.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

Json read_scalar(OversizedStream& s, int first) {
  auto v = parse_json(read_scalar_text(s, first));
  if (!v) fail(fmt::format("invalid oversized JSON scalar: {}", v.error()));
  return *v;
}

// Walks an array or object whose opening bracket `open` was read; `raw` collects its text when given.
void walk_brackets(OversizedStream& s, int open, std::string* raw, size_t raw_limit, std::string_view label) {
  // Holds the closing brackets still expected, innermost last. For {"a":[1]} it starts as }, grows
  // to } ] at the inner bracket, and is empty after the last }, which ends the walk.
  std::vector<char> stack{char(open == '{' ? '}' : ']')};
  bool in_string = false;
  bool escaped = false;
  while (!stack.empty()) {
    int c = s.next();
    if (c < 0) fail(raw ? fmt::format("unterminated oversized JSON {}", label) : "unterminated oversized JSON metadata value");
    if (raw) {
      *raw += char(c);
      if (raw->size() > raw_limit) fail(fmt::format("oversized JSON {} exceeds hard limit: {}", label, raw_limit));
    }
    // Brackets inside a string are text and must not touch the stack.
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') {
      // The outer bracket counts as one level, so 512 levels pass and the 513th opening bracket
      // fails.
      if (stack.size() >= kMaxNesting) fail(fmt::format("oversized JSON metadata nesting exceeds hard limit: {}", kMaxNesting));
      stack.push_back(c == '{' ? '}' : ']');
    } else if (c == '}' || c == ']') {
      if (stack.back() != c) fail("mismatched oversized JSON metadata delimiter");
      stack.pop_back();
    }
  }
}

// Moves past a value without keeping or parsing it: strings end at the first unescaped quote,
// containers at their matching bracket, and scalars at the delimiter, which stays unread.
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

bool is_metadata_string_key(std::string_view k) {
  return k == "type" || k == "uuid" || k == "model" || k == "status" || k == "tool_name" || k == "message_id" ||
         k == "tool_use_id" || k == "client_uuid" || k == "parent_tool_use_id";
}

// Starts after the opening brace and returns once the closing one is consumed. Kept values go into
// the shared flat object, where a repeated key overwrites the earlier value. Values of another key
// or an unexpected type are skipped, so a large one costs time but little memory.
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
      // A negative or fractional number is dropped here, but its text has been consumed, so the
      // walk goes on at the delimiter.
      if (n.is_number_unsigned() || (n.is_number_integer() && n.get<int64_t>() >= 0)) out[key] = n;
    } else if (key == "attachments" && v == '[') {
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
  // on_event returns true to end the walk at once, leaving the rest of the line unread; on_member
  // returns true when it has consumed the value itself, otherwise the value is skipped here.
  // Members can come in any order, because each is dispatched by its own key.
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
    if (key == kStoredEventKey && v == '{') {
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
    // Steps back over at most three continuation bytes to reach the lead byte of the last
    // character. With E2 82 at the end, back is 1 and the lead E2 needs 2 more bytes, so keep
    // stops before E2 and both bytes wait for the next flush.
    while (i > 0 && back < 3 && (static_cast<unsigned char>(bytes[i - 1]) & 0xC0) == 0x80) {
      --i;
      ++back;
    }
    if (i > 0) {
      unsigned char lead = static_cast<unsigned char>(bytes[i - 1]);
      size_t need = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
      if (need > back) keep = i - 1;
    }
  }
  if (!simdjson::validate_utf8(bytes.data(), keep)) fail("invalid UTF-8 in oversized JSON string: invalid utf-8 sequence");
  return keep;
}

// Collects bytes and hands them to the spool in pieces that end on whole UTF-8 characters. Call
// finish once after the last byte: it checks and writes the remainder and moves the spool out.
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
    buf_.erase(0, keep);
  }
  HistorySpool finish() {
    flush(true);
    return std::move(spool_);
  }

 private:
  HistorySpool spool_;
  std::string buf_;
};

// Follows the same quote and bracket rules as walk_brackets, but also starts from a string and
// writes each byte as it comes, so a long value passes through the copy buffer. Whitespace and
// escapes inside it stay as written.
void copy_value(OversizedStream& s, int first, SpoolWriter& out) {
  if (first == '{' || first == '[' || first == '"') {
    std::vector<char> stack;
    bool in_string = first == '"';
    bool escaped = false;
    if (!in_string) stack.push_back(first == '{' ? '}' : ']');
    out.put(char(first));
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

// Splits a code point into UTF-8 bytes, six bits per continuation byte: U+00E9 gives 0xC0 | 3 = C3
// and 0x80 | 0x29 = A9, and U+1F600 gives F0 9F 98 80.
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

// Takes four bytes before it checks them, so the error can show the whole escape. For 00e9 the
// value grows 0, 0, 0xE, 0xE9.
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
  uint32_t high = 0;  // a pending high surrogate; none is 0, which no surrogate is
  while (true) {
    int c = s.next();
    if (c < 0) fail("unterminated oversized JSON string");
    if (c != '\\') {
      if (high) fail("unpaired high surrogate in oversized JSON string");
      if (c == '"') return;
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
      // Each half carries ten bits, added to 0x10000. D83D and DE00 give 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600.
      uint32_t cp = 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00);
      high = 0;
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
  // take returns true after consuming the value, which ends the search, or false without touching
  // the stream, since skip_value then continues from the same first byte. The first accepted
  // occurrence wins over later ones.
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

// What a spool receives of the member: its JSON text as written, or the decoded content of a string
// (any other kind of value is then left unspooled).
enum class SpoolForm { value_text, string_content };

Result<std::optional<HistorySpool>> spool_event_member(const fs::path& path, std::string_view key,
                                                       const fs::path& spool_path, SpoolForm form) {
  try {
    OversizedStream s(path);
    std::optional<HistorySpool> out;
    find_event_key(s, key, [&](int first) {
      // Refusing before the SpoolWriter exists leaves the stream untouched, and the search goes on
      // for a later member with the same key.
      if (form == SpoolForm::string_content && first != '"') return false;
      SpoolWriter w(spool_path);
      if (form == SpoolForm::string_content) {
        decode_string(s, w);
      } else {
        copy_value(s, first, w);
      }
      out = w.finish();
      return true;
    });
    return out;
  } catch (const ScanError& e) {
    return Err{e.text};
  }
}

}  // namespace

Result<Json> scan_oversized_event_metadata(const fs::path& path) {
  try {
    OversizedStream s(path);
    Json out = Json::object();
    walk_envelope(
        s,
        [&] {
          scan_event_object(s, out);
          // False keeps the walk going, since the sequence number and time stamp may come after
          // the event.
          return false;
        },
        [&](const std::string& key, int v) {
          if (key == kStoredSeqKey && v != '{' && v != '[' && v != '"') {
            Json n = read_scalar(s, v);
            if (n.is_number_unsigned() || (n.is_number_integer() && n.get<int64_t>() >= 0)) out[kStoredSeqKey] = n;
            // read_scalar has consumed the value even if it was not kept; false would make the
            // walk skip a second value.
            return true;
          }
          if (key == kStoredTsKey && v == '"') {
            out[kStoredTsKey] = read_bounded_string(s, "timestamp");
            return true;
          }
          return false;
        });
    return out;
  } catch (const ScanError& e) {
    return Err{e.text};
  }
}

Result<std::optional<HistorySpool>> extract_oversized_event_value(const fs::path& path, std::string_view key,
                                                                  const fs::path& spool_path) {
  return spool_event_member(path, key, spool_path, SpoolForm::value_text);
}

Result<std::optional<HistorySpool>> extract_oversized_event_string(const fs::path& path, std::string_view key,
                                                                   const fs::path& spool_path) {
  return spool_event_member(path, key, spool_path, SpoolForm::string_content);
}

}  // namespace qd::history
