/*
 * Reads, locks and replaces configuration files and masks secrets in JSON values. An edit takes
 * the lock, reads, changes the value and writes while still holding the lock; the functions here
 * do not take it themselves. All writers end in one helper and differ only in the file mode and
 * the form of the error. The masking works on values alone and touches no file.
 */
#include "storage/agent_files.hpp"

#include <cerrno>

#include <sys/stat.h>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace qd {

namespace fs = std::filesystem;

Result<std::optional<std::string>> read_optional_file(const fs::path& path) {
  struct stat st {};
  // Only ENOENT means missing, which includes a link whose target is gone. After other failures
  // the read below runs and supplies the error.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>{};
  auto text = read_file(path);
  if (!text) return text.err();
  return std::optional<std::string>(std::move(*text));
}

Result<Json> read_json_object_file(const fs::path& path) {
  auto text = read_optional_file(path);
  if (!text) return errf("Cannot read {}: {}", path.string(), text.error());
  if (!text->has_value()) return Json::object();
  auto parsed = parse_json(**text);
  if (!parsed) return errf("JSON parse error in {}: {}", path.string(), parsed.error());
  // Valid JSON such as `[]` or `3` is refused too, so callers can rely on getting members.
  if (!parsed->is_object()) return errf("{}: not a JSON object", path.string());
  return std::move(*parsed);
}

AgentFileLock lock_agent_file(const fs::path& path) {
  // One table for the whole process; separate tables would not exclude each other.
  static KeyedMutexes files;
  std::error_code ec;
  fs::path target = fs::absolute(real_file_path(path), ec);
  // `absolute` returns an empty path on failure, which would put unrelated files under one key.
  if (ec) target = real_file_path(path);
  // Normalising makes "/a/./b" and "/a/x/../b" the same key, "/a/b".
  return files.lock(target.lexically_normal().string());
}

namespace {

std::optional<AgentFileWriteError> replace_file(const fs::path& path, std::string_view bytes, bool keep_mode) {
  std::error_code ec;
  // A bare file name has no parent, and creating an empty path would fail.
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return AgentFileWriteError{AgentFileWriteError::Step::CreateDir, os_error_text(ec.value())};
  }
  // The temporary file and the rename both use the resolved target, since renaming over `path`
  // would replace the link itself.
  auto target = real_file_path(path);
  AtomicWriteOptions options;
  options.mode = 0600;
  struct stat st {};
  // The mask strips the file type bits: 0100644 becomes 0644. A new file or one that is not
  // regular stays at 0600.
  if (keep_mode && ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) options.mode = st.st_mode & 07777;
  auto error = write_file_replacing(target, unique_tmp_path(target), bytes, options);
  if (!error) return std::nullopt;
  auto step = error->step == AtomicWriteError::Step::Rename ? AgentFileWriteError::Step::Rename
                                                            : AgentFileWriteError::Step::Write;
  return AgentFileWriteError{step, error->text};
}

}  // namespace

std::optional<AgentFileWriteError> replace_agent_file(const fs::path& path, std::string_view bytes) {
  return replace_file(path, bytes, false);
}

std::optional<AgentFileWriteError> replace_agent_file_keeping_mode(const fs::path& path, std::string_view bytes) {
  return replace_file(path, bytes, true);
}

Status write_agent_file(const fs::path& path, std::string_view bytes) {
  auto error = replace_agent_file(path, bytes);
  if (!error) return {};
  if (error->step == AgentFileWriteError::Step::CreateDir) return errf("Failed to create directory: {}", error->text);
  return errf("Failed to write: {}", error->text);
}

bool is_secret_key_for_log(std::string_view key) {
  if (key == "apiKey" || key == "primaryApiKey") return true;
  std::string lower = ascii_lowercase(key);
  // "OPENAI_API_KEY" matches by its ending, while "max_tokens" does not. The bare "api_key" lacks
  // the leading underscore and needs its own test.
  return lower.ends_with("_api_key") || lower.ends_with("_token") || lower == "api_key";
}

namespace {

// Members of these objects carry freely chosen names, such as "Authorization", that the test by
// key name would miss.
bool masks_every_member(std::string_view key) {
  return key == "env" || key == "http_headers" || key == "env_http_headers" || key == "headers";
}

}  // namespace

Json redact_secrets_for_log(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(redact_secrets_for_log(element));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, member] : value.items()) {
    // A secret key hides its whole value, even an object or array. Null stays visible, so a log
    // still shows that nothing was set.
    if (is_secret_key_for_log(key) && !member.is_null()) {
      out[key] = "***";
    } else if (masks_every_member(key) && member.is_object()) {
      Json masked = Json::object();
      for (const auto& [name, secret] : member.items()) masked[name] = secret.is_null() ? Json(nullptr) : Json("***");
      out[key] = std::move(masked);
    } else {
      out[key] = redact_secrets_for_log(member);
    }
  }
  return out;
}

}  // namespace qd
