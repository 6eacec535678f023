#pragma once
// The one reader of newline-ended records (event logs, transcripts, history logs): a buffer filled
// from a file or from blocks handed in, lines given as views where they lie in it, a line that
// crosses the buffer's end carried in one string, and a line over a set length handed piece by piece
// to whoever asked for it instead of held. Memory stays at the buffer and one line however long the
// input is.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <unistd.h>

#include "util/result.hpp"

namespace qd {

// Receives the bytes of an over-long line: first what was held of it when it passed the limit (may be
// empty), then every later piece of it. An error ends the read with it.
using OverLongSink = std::function<Status(std::string_view piece, bool first)>;

struct LineReaderOptions {
  // Readable bytes kept after a carried line's end (simdjson reads up to its padding past a text).
  size_t padding = 0;
  // A line longer than this goes to `over_long` (which must then be set).
  size_t max_line = SIZE_MAX;
  OverLongSink over_long;
  // How many bytes the next read of a file asks for (at most the buffer's size), given how many were
  // read so far.
  std::function<size_t(uint64_t bytes_read)> read_size;
  // A regular file reads short only at its end: take a short read as the end, without asking again.
  bool short_read_is_end = false;
};

class LineReader {
 public:
  // One line, without its "\n" (a "\r" before it is kept: callers differ on it).
  struct Line {
    // Valid until the next call; empty for an over-long line.
    std::string_view text;
    // Where its first byte lies in the input (the file offset, for a file).
    uint64_t start = 0;
    // The bytes it took, its "\n" included.
    uint64_t size = 0;
    // False only for the input's last line when no "\n" ends it.
    bool terminated = false;
    // Handed to the over-long sink instead of `text`.
    bool over_long = false;
  };

  using Options = LineReaderOptions;

  // Reads `fd` with pread from offset `start` up to offset `limit` into `buffer` (the caller's, which
  // may keep readable bytes after the span for padding), leaving the descriptor's position alone.
  LineReader(int fd, std::span<char> buffer, uint64_t start = 0, uint64_t limit = UINT64_MAX, Options options = {})
      : fd_(fd), buf_(buffer.data()), cap_(buffer.size()), pos_(start), limit_(limit), opts_(std::move(options)) {}
  // Reads `fd` likewise through a buffer of its own of `buffer_bytes`.
  LineReader(int fd, size_t buffer_bytes, uint64_t start = 0, uint64_t limit = UINT64_MAX, Options options = {})
      : owned_(buffer_bytes, '\0'),
        fd_(fd),
        buf_(owned_.data()),
        cap_(owned_.size()),
        pos_(start),
        limit_(limit),
        opts_(std::move(options)) {}
  // The next block of input, empty at its end; the previous block may be reused once this is asked.
  using BlockSource = std::function<Result<std::string_view>()>;
  // Reads the blocks `source` hands out, in their order; offsets count from the first.
  LineReader(BlockSource source, Options options = {}) : source_(std::move(source)), opts_(std::move(options)) {}

  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // False at the end of the input; an error text when a read fails.
  Result<bool> next(Line& line) {
    if (at_ < len_ && carry_.empty()) {
      // The usual case: the whole line lies in the buffer.
      const char* begin = data_ + at_;
      const size_t left = len_ - at_;
      if (const void* nl = std::memchr(begin, '\n', left)) {
        const size_t n = static_cast<size_t>(static_cast<const char*>(nl) - begin);
        if (n <= opts_.max_line) {
          line.text = std::string_view(begin, n);
          line.start = offset_of(at_);
          line.size = n + 1;
          line.terminated = true;
          line.over_long = false;
          at_ += n + 1;
          return true;
        }
      }
    }
    return next_slow(line);
  }

  // The bytes of a line begun but not ended when a read failed (for a caller that keeps them).
  std::string_view partial() const { return carry_; }
  // The input's bytes read so far.
  uint64_t bytes_read() const { return read_total_; }

 private:
  Result<bool> next_slow(Line& line);
  // Reads the next block into view; false at the end of the input.
  Result<bool> fill();
  uint64_t offset_of(size_t at) const { return data_start_ + at; }

  std::string owned_;
  int fd_ = -1;
  BlockSource source_;
  char* buf_ = nullptr;
  size_t cap_ = 0;
  uint64_t pos_ = 0;  // where the next pread starts
  uint64_t limit_ = UINT64_MAX;
  Options opts_;
  const char* data_ = nullptr;  // the block in view
  size_t at_ = 0;
  size_t len_ = 0;
  uint64_t data_start_ = 0;  // the input offset of data_[0]
  uint64_t read_total_ = 0;
  bool ended_ = false;
  std::string carry_;
};

// The slow path: a line that crosses the buffer's end, an over-long one, or a read.
inline Result<bool> LineReader::next_slow(Line& line) {
  carry_.clear();
  bool any = false, over = false, terminated = false;
  uint64_t start = 0, size = 0;
  for (;;) {
    if (at_ == len_) {
      // A read error leaves the line's bytes so far in `carry_`.
      auto more = fill();
      if (!more) return more.err();
      if (!*more) break;
    }
    if (!any) start = offset_of(at_);
    any = true;
    const char* begin = data_ + at_;
    const void* nl = std::memchr(begin, '\n', len_ - at_);
    const size_t n = nl ? static_cast<size_t>(static_cast<const char*>(nl) - begin) : len_ - at_;
    const std::string_view piece(begin, n);
    const size_t taken = n + (nl ? 1 : 0);
    at_ += taken;
    size += taken;
    if (nl && carry_.empty() && !over && n <= opts_.max_line) {
      line = Line{piece, start, size, true, false};
      return true;
    }
    if (!over && carry_.size() + n > opts_.max_line) {
      over = true;
      if (auto handed = opts_.over_long(carry_, true); !handed) return handed.err();
      std::string().swap(carry_);
    }
    if (over) {
      if (auto handed = opts_.over_long(piece, false); !handed) return handed.err();
    } else {
      carry_.append(piece);
    }
    if (nl) {
      terminated = true;
      break;
    }
  }
  if (!any) return false;
  if (!over && opts_.padding > 0) carry_.reserve(carry_.size() + opts_.padding);
  line = Line{over ? std::string_view() : std::string_view(carry_), start, size, terminated, over};
  return true;
}

inline Result<bool> LineReader::fill() {
  if (source_) {
    auto block = source_();
    if (!block) return block.err();
    if (block->empty()) return false;
    data_start_ += len_;
    data_ = block->data();
    at_ = 0;
    len_ = block->size();
    read_total_ += len_;
    return true;
  }
  for (;;) {
    if (ended_ || pos_ >= limit_) return false;
    size_t want = std::min(opts_.read_size ? opts_.read_size(read_total_) : cap_, cap_);
    want = static_cast<size_t>(std::min<uint64_t>(want, limit_ - pos_));
    const ssize_t n = ::pread(fd_, buf_, want, static_cast<off_t>(pos_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{os_error_text(errno)};
    }
    if (n == 0) return false;
    if (opts_.short_read_is_end && static_cast<size_t>(n) < want) ended_ = true;
    data_ = buf_;
    data_start_ = pos_;
    at_ = 0;
    len_ = static_cast<size_t>(n);
    pos_ += static_cast<uint64_t>(n);
    read_total_ += static_cast<uint64_t>(n);
    return true;
  }
}

}  // namespace qd
