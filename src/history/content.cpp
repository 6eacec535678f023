/*
 * Keeps long texts and JSON values out of history entries: up to 64 KiB stays inline, anything
 * longer goes to a blob file and leaves a preview. text_content and json_content take a finished
 * value, while a HistorySpool gathers appended pieces and moves to a file once they outgrow the
 * limit. publish then hands the buffered text to text_content, or renames the file into the blob
 * and reads its preview with file_preview. Blob names come from run, generation and key, so a key
 * must stand for one content per generation.
 */
#include "history/content.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "history/file_queue.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/sha256.hpp"

namespace qd::history {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::string omission_preview(std::string_view head, uint64_t omitted, std::string_view tail) {
  return fmt::format("{}\n\u2026 {} bytes omitted \u2026\n{}", head, omitted, tail);
}

// Replaces invalid UTF-8 by U+FFFD (previews read from a file may cut or hold anything).
std::string valid_utf8(std::string_view bytes) {
  std::string out;
  append_json_string(out, bytes);
  return Json::parse(out).get<std::string>();
}

// A queued write runs later, so success here does not yet mean the blob exists, and an error may
// stem from an earlier job. The queue uses failure as a format string, so braces in it would act
// as placeholders. Hashing the path keeps repeated writes of one blob in one lane and thus in
// order.
Status write_blob(const ContentScope& scope, const fs::path& path, std::string bytes, const char* failure) {
  // Blobs are written once each and need no order among them.
  if (scope.files) return scope.files->write(std::hash<std::string>{}(path.native()), path, std::move(bytes), failure);
  if (auto st = write_whole_file(path, bytes); !st) return Err{failure + st.error()};
  return {};
}

}  // namespace

Status write_whole_file(const fs::path& path, std::string_view bytes, bool sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Err{os_error_text(errno)};
  Status st;
  if (int err = write_all(fd, bytes); err != 0) st = Err{os_error_text(err)};
  if (st && sync && ::fsync(fd) != 0) st = Err{os_error_text(errno)};
  ::close(fd);
  return st;
}

std::string content_id(std::string_view run_id, std::string_view generation_id, std::string_view key) {
  return sha256_hex(fmt::format("{}:{}:{}", run_id, generation_id, key));
}

fs::path blob_path(const ContentScope& scope, std::string_view id) { return scope.blobs_dir / fmt::format("{}.bin", id); }

std::string_view preview_head(std::string_view text) {
  if (text.size() <= kPreviewHeadBytes) return text;
  size_t cut = kPreviewHeadBytes;
  // A UTF-8 character has at most three continuation bytes, so three steps back reach its first
  // byte. For a four-byte character at 24,573 to 24,576, cut moves from 24,576 to 24,573 and the
  // character is left out whole.
  for (int i = 0; i < 3 && cut > 0 && is_continuation(static_cast<unsigned char>(text[cut])); ++i) --cut;
  return text.substr(0, cut);
}

std::string truncation_marker(std::string_view preview) {
  std::string out = "{\"_truncated\":true,\"preview\":";
  append_json_string(out, preview);
  out += '}';
  return out;
}

Result<HistoryContent> text_content(const ContentScope& scope, std::string_view key, std::string_view text) {
  HistoryContent c;
  c.byte_length = text.size();
  if (text.size() <= kInlineContentBytes) {
    c.preview = std::string(text);
    return c;
  }
  std::string id = content_id(scope.run_id, scope.generation_id, key);
  if (auto st = write_blob(scope, blob_path(scope, id), std::string(text), "write history content: "); !st) return st.err();
  std::string_view head = preview_head(text);
  // The text is over 64 KiB here, so the subtraction cannot wrap. For 100,000 ASCII bytes the tail
  // starts at 91,808, and 91,808 - 24,576 = 67,232 bytes are reported as omitted; a start inside a
  // character moves forward past it.
  size_t tail_start = text.size() - kPreviewTailBytes;
  size_t limit = text.size();
  while (tail_start < limit && is_continuation(static_cast<unsigned char>(text[tail_start]))) ++tail_start;
  if (tail_start < head.size()) tail_start = head.size();
  std::string_view tail = text.substr(tail_start);
  c.preview = omission_preview(head, tail_start - head.size(), tail);
  c.truncated = true;
  c.content_id = std::move(id);
  return c;
}

Result<JsonContent> json_content(const ContentScope& scope, std::string_view key, std::string compact) {
  if (compact.size() <= kInlineContentBytes) return JsonContent{std::move(compact), std::nullopt};
  std::string id = content_id(scope.run_id, scope.generation_id, key);
  HistoryContent c;
  // Preview and length are taken before compact is moved into the write.
  c.preview = std::string(preview_head(compact));
  c.byte_length = compact.size();
  if (auto st = write_blob(scope, blob_path(scope, id), std::move(compact), "write history json content: "); !st)
    return st.err();
  c.truncated = true;
  c.content_id = std::move(id);
  c.encoding = "json";
  // Cut JSON would no longer parse, so the entry gets a small valid object in place of the value.
  std::string marker = truncation_marker(c.preview);
  return JsonContent{std::move(marker), std::move(c)};
}

HistorySpool::HistorySpool(HistorySpool&& o) noexcept
    : buffer_(std::move(o.buffer_)), path_(std::move(o.path_)), fd_(o.fd_), total_(o.total_) {
  // The source must give up the descriptor, or its destructor would close the file under the new
  // owner.
  o.fd_ = -1;
  o.total_ = 0;
}

HistorySpool& HistorySpool::operator=(HistorySpool&& o) noexcept {
  // Without this test a self-move would close the very descriptor it keeps.
  if (this == &o) return *this;
  close_file();
  buffer_ = std::move(o.buffer_);
  path_ = std::move(o.path_);
  fd_ = o.fd_;
  total_ = o.total_;
  o.fd_ = -1;
  o.total_ = 0;
  return *this;
}

HistorySpool::~HistorySpool() { close_file(); }

// Closes the descriptor but leaves the file on disk; publish and reset decide what becomes of it.
void HistorySpool::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status HistorySpool::append(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (fd_ < 0) {
    // Exactly 65,536 bytes still fit in memory. With 60,000 buffered, 6,000 more make 66,000: the
    // file is created, the 60,000 are written first, then the new bytes, and later appends go
    // straight to the file.
    if (buffer_.size() + bytes.size() <= kInlineContentBytes) {
      buffer_.append(bytes);
      total_ += bytes.size();
      return {};
    }
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // A sub-agent's spools folder is made when one of its texts first outgrows memory.
    if (fd < 0 && errno == ENOENT && ensure_dir(path_.parent_path()))
      fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return errf("create history spool: {}", os_error_text(errno));
    if (int err = write_all(fd, buffer_); err != 0) {
      ::close(fd);
      return errf("write history spool: {}", os_error_text(err));
    }
    // Set only once the buffer is in the file, since fd_ decides which of the two holds the text;
    // total_ already counts those bytes.
    fd_ = fd;
    buffer_.clear();
    buffer_.shrink_to_fit();
  }
  if (int err = write_all(fd_, bytes); err != 0) return errf("append history spool: {}", os_error_text(err));
  total_ += bytes.size();
  return {};
}

Result<HistoryContent> HistorySpool::publish(const ContentScope& scope, std::string_view key) {
  if (fd_ < 0) {
    std::string text = std::move(buffer_);
    buffer_.clear();
    total_ = 0;
    return text_content(scope, key, text);
  }
  // The data must reach the disk before the rename, or a crash could leave a blob name without its
  // bytes.
  int rc;
  do rc = ::fsync(fd_);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    close_file();
    return errf("sync history spool: {}", os_error_text(e));
  }
  close_file();
  uint64_t total = total_;
  total_ = 0;
  std::string id = content_id(scope.run_id, scope.generation_id, key);
  fs::path blob = blob_path(scope, id);
  // rename works only within one filesystem and needs blobs_dir to exist. It also frees path_, so
  // the emptied spool can create its file again.
  if (::rename(path_.c_str(), blob.c_str()) != 0) return errf("publish history spool: {}", os_error_text(errno));
  auto preview = file_preview(blob, total);
  if (!preview) return preview.err();
  HistoryContent c;
  c.preview = std::move(*preview);
  c.byte_length = total;
  c.truncated = true;
  c.content_id = std::move(id);
  return c;
}

Status HistorySpool::reset() {
  // Noted first because close_file clears fd_, the only sign that there is a file to delete.
  bool had_file = fd_ >= 0;
  close_file();
  buffer_.clear();
  total_ = 0;
  if (!had_file) return {};
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return errf("remove history spool: {}", os_error_text(errno));
  return {};
}

Result<std::string> file_preview(const fs::path& blob, uint64_t total) {
  int fd = ::open(blob.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errf("open history content preview: {}", os_error_text(errno));
  // Four bytes beyond the head let preview_head see whether its cut falls inside a character.
  std::string head_bytes(kPreviewHeadBytes + 4, '\0');
  ssize_t n;
  do n = ::pread(fd, head_bytes.data(), head_bytes.size(), 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    int e = errno;
    ::close(fd);
    return errf("read history content preview: {}", os_error_text(e));
  }
  head_bytes.resize(size_t(n));
  std::string_view head = preview_head(head_bytes);
  // For 100,000 bytes this reads from 91,804; the tail is then trimmed to its last 8,192 bytes,
  // from 91,808, where text_content starts it too.
  uint64_t tail_from = total > kPreviewTailBytes + 4 ? total - (kPreviewTailBytes + 4) : 0;
  std::string tail_bytes(size_t(total - tail_from), '\0');
  size_t got = 0;
  while (got < tail_bytes.size()) {
    ssize_t m = ::pread(fd, tail_bytes.data() + got, tail_bytes.size() - got, off_t(tail_from + got));
    if (m < 0 && errno == EINTR) continue;
    if (m < 0) {
      int e = errno;
      ::close(fd);
      return errf("read history content preview: {}", os_error_text(e));
    }
    if (m == 0) break;
    got += size_t(m);
  }
  ::close(fd);
  tail_bytes.resize(got);
  std::string_view tail = tail_bytes;
  if (tail.size() > kPreviewTailBytes) tail.remove_prefix(tail.size() - kPreviewTailBytes);
  while (!tail.empty() && is_continuation(static_cast<unsigned char>(tail.front()))) tail.remove_prefix(1);
  uint64_t used = head.size() + tail.size();
  uint64_t omitted = total > used ? total - used : 0;
  if (total <= head.size()) return valid_utf8(head);
  return omission_preview(valid_utf8(head), omitted, valid_utf8(tail));
}

}  // namespace qd::history
