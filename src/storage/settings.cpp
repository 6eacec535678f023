/*
 * Turns the settings document on disk into typed records and back, and applies JSON patches to it.
 * The field list walked by settings_fields::members drives three visitors, a reader, a writer and
 * a patcher. A change runs under one lock: load, edit the copy in memory, then replace the file
 * with the whole new text. Plain loads take that lock only when they must write, for a missing
 * file or a document to migrate. When the file exists but cannot be used, a load answers with
 * defaults, a change fails, and both leave the file as it is.
 */
#include "storage/settings.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>

#include <sys/stat.h>

#include "storage/dirs.hpp"
#include "storage/provider_presets.hpp"
#include "storage/settings_fields.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/traits.hpp"

namespace qd {

namespace {

constexpr const char* kLog = "storage::settings";

// Handed in once as the program loads (agent/launch/path_cache.cpp); read by every patch.
constinit std::atomic<void (*)()> g_forget_claude_path{nullptr};
constinit std::atomic<void (*)()> g_forget_codex_path{nullptr};

// ---------------------------------------------------------------------------------------------
// Reading

// parse_json_record marks objects that repeated a key with one extra member; map readers skip it.
bool is_duplicate_marker_key(const std::string& key) {
  // The marker's name is not spelled out here: a one-member object is built around the key and
  // has_duplicate_marker is asked about it.
  Json probe = Json::object();
  probe[key] = true;
  return has_duplicate_marker(probe);
}

// Nested calls add their key at the end, so the text reads from the inside out: "... for key
// `api_key` for key `user`".
Err field_error(std::string_view key, std::string_view reason) { return errf("{} for key `{}`", reason, key); }

// A plain function pointer, so that the readers fit in the constexpr table kRecordDecoder and can
// be handed to the list helpers.
template <class T>
using Decoder = Result<T> (*)(const Json&);

// All or nothing: the first element that fails refuses the whole list. Null is not an array and
// fails too, so a caller for which null has a meaning must deal with it first, as
// patch_record_list does.
template <class T>
Result<std::vector<T>> decode_record_list(const Json& v, Decoder<T> decode) {
  if (!v.is_array()) return errf("invalid type: {}, expected a sequence", describe_json_value(v));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto r = decode(e);
    if (!r) return r.err();
    out.push_back(std::move(*r));
  }
  return out;
}

// A list that reads as empty when missing; null or a wrong type refuses the record.
template <class T>
Status read_defaulted_list(const RecordReader& r, std::string_view key, std::vector<T>& out, Decoder<T> decode) {
  const Json* v = r.find(key);
  // A missing key leaves `out` as the caller set it up.
  if (!v) return {};
  auto list = decode_record_list(*v, decode);
  if (!list) return field_error(key, list.error());
  out = std::move(*list);
  return {};
}

// Here null counts as missing, unlike in the list reader above; both leave `out` untouched, while
// a malformed value fails.
template <class T>
Status read_optional_record(const RecordReader& r, std::string_view key, std::optional<T>& out, Decoder<T> decode) {
  const Json* v = r.find(key);
  if (!v || v->is_null()) return {};
  auto rec = decode(*v);
  if (!rec) return field_error(key, rec.error());
  out = std::move(*rec);
  return {};
}

// The steps have all run by the time this is called, left to right, as the braced list is built.
// It only picks which failure to report, so no step may count on an earlier one having succeeded.
Status first_failure(std::initializer_list<Status> steps) {
  for (const auto& st : steps)
    if (!st) return st;
  return {};
}

}  // namespace

Result<KeyBindingOverride> keybinding_override_from_json(const Json& v) {
  auto r = RecordReader::open(v, "KeyBindingOverride");
  if (!r) return r.err();
  KeyBindingOverride k;
  if (auto st = first_failure({r->require("command", k.command), r->require("key", k.key)}); !st) return st.err();
  return k;
}

Result<PlatformCredential> platform_credential_from_json(const Json& v) {
  auto r = RecordReader::open(v, "PlatformCredential");
  if (!r) return r.err();
  PlatformCredential c;
  // The order of the steps decides which message wins: with platform_id missing and base_url of a
  // wrong type, the one about platform_id is returned.
  auto st = first_failure({r->require("platform_id", c.platform_id), r->optional("api_key", c.api_key),
                           r->optional("base_url", c.base_url), r->optional("auth_env_var", c.auth_env_var),
                           r->optional("name", c.name), r->optional("models", c.models),
                           r->optional("extra_env", c.extra_env)});
  if (!st) return st.err();
  return c;
}

Result<CodexProviderCredential> codex_provider_from_json(const Json& v) {
  auto r = RecordReader::open(v, "CodexProviderCredential");
  if (!r) return r.err();
  CodexProviderCredential c;
  // The spelling of the id is not checked in this reader but where a patch brings in a provider,
  // by check_codex_provider_id.
  auto st = first_failure({r->require("id", c.id), r->require("name", c.name), r->require("base_url", c.base_url),
                           r->require("env_key", c.env_key), r->defaulted("wire_api", c.wire_api),
                           r->defaulted("model", c.model), r->optional("api_key", c.api_key)});
  if (!st) return st.err();
  return c;
}

Status check_codex_provider_id(std::string_view id) {
  // The id becomes a part of a dotted "--config" name, which Codex splits at "." and ends at "=".
  auto plain = [](char c) {
    // Fixed ASCII ranges keep the answer independent of the locale; the bytes of a non-ASCII
    // letter fall outside them. So "my-proxy_2" passes and "a.b" or "a=b" does not.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  // The empty id needs its own test, because all_of is true for an empty range.
  if (!id.empty() && std::all_of(id.begin(), id.end(), plain)) return {};
  return errf("Invalid codex_provider: the id '{}' is not a plain name; a plain name is made of ASCII letters, "
              "digits, '_' and '-' only",
              id);
}

namespace {

// The records a settings list or key holds, with their readers.
template <class T>
constexpr Decoder<T> kRecordDecoder = nullptr;
// A new record type needs a line here and one in kHasRecordDecoder below. With only the second,
// the null pointer of the general template would be called.
template <>
constexpr Decoder<KeyBindingOverride> kRecordDecoder<KeyBindingOverride> = keybinding_override_from_json;
template <>
constexpr Decoder<RemoteHost> kRecordDecoder<RemoteHost> = remote_host_from_json;
template <>
constexpr Decoder<PlatformCredential> kRecordDecoder<PlatformCredential> = platform_credential_from_json;
template <>
constexpr Decoder<CodexProviderCredential> kRecordDecoder<CodexProviderCredential> = codex_provider_from_json;
// Which types have a reader above. Not `kRecordDecoder<T> != nullptr`: with UBSan's checks GCC no
// longer takes a function's address compared with null as a constant.
template <class T>
constexpr bool kHasRecordDecoder = false;
template <>
constexpr bool kHasRecordDecoder<KeyBindingOverride> = true;
template <>
constexpr bool kHasRecordDecoder<RemoteHost> = true;
template <>
constexpr bool kHasRecordDecoder<PlatformCredential> = true;
template <>
constexpr bool kHasRecordDecoder<CodexProviderCredential> = true;
template <class T>
concept SettingsRecord = kHasRecordDecoder<T>;

template <class T>
concept OptionalRecord = IsOptional<T>::value && SettingsRecord<typename T::value_type>;
// A std::string has a value_type as well, but char has no reader, so a string is not taken for a
// list. A type without a value_type, such as bool, simply does not match.
template <class T>
concept RecordList = !IsOptional<T>::value && SettingsRecord<typename T::value_type>;

// Reads every key of the list in order; the first failure is the record's.
struct FieldReader {
  const RecordReader& r;
  Status status;

  template <class T>
  void operator()(std::string_view key, T& field, settings_fields::Field f) {
    Status st = read(key, field, f.presence);
    // Keys after a failure are still read, but only the first failure is kept.
    if (status && !st) status = std::move(st);
  }

  template <class T>
  Status read(std::string_view key, T& field, settings_fields::Presence presence) {
    // An optional record also matches the next branch, so it must be tested first; r.optional is
    // left for optionals that hold plain values.
    if constexpr (OptionalRecord<T>) {
      return read_optional_record(r, key, field, kRecordDecoder<typename T::value_type>);
    } else if constexpr (IsOptional<T>::value) {
      return r.optional(key, field);
    } else if constexpr (RecordList<T>) {
      return read_defaulted_list(r, key, field, kRecordDecoder<typename T::value_type>);
    } else {
      // Presence matters for reading only in this branch: optionals and record lists are handled
      // above without looking at it.
      if (presence == settings_fields::Presence::Required) return r.require(key, field);
      return r.defaulted(key, field);
    }
  }
};

template <class S>
Result<S> record_from_json(const Json& v, std::string_view name) {
  auto r = RecordReader::open(v, name);
  if (!r) return r.err();
  S s;
  FieldReader reader{*r, {}};
  // The visitor is a named object because its status is needed after the walk.
  settings_fields::members(s, reader);
  if (!reader.status) return reader.status.err();
  return s;
}

}  // namespace

Result<UserSettings> user_settings_from_json(const Json& v) { return record_from_json<UserSettings>(v, "UserSettings"); }

Result<AgentSettings> agent_settings_from_json(const Json& v) { return record_from_json<AgentSettings>(v, "AgentSettings"); }

// Both top-level keys must be there, though `agents` may be an empty object. One bad field
// anywhere refuses the whole document, so the caller gets either a complete AllSettings or an
// error.
Result<AllSettings> parse_settings_document(std::string_view text) {
  auto parsed = parse_json_record(text);
  if (!parsed) return parsed.err();
  auto r = RecordReader::open(*parsed, "AllSettings");
  if (!r) return r.err();
  AllSettings doc;
  const Json* user = r->find("user");
  if (!user) return Err{"missing field `user`"};
  auto u = user_settings_from_json(*user);
  if (!u) return field_error("user", u.error());
  doc.user = std::move(*u);
  const Json* agents = r->find("agents");
  if (!agents) return Err{"missing field `agents`"};
  if (!agents->is_object())
    return field_error("agents", fmt::format("invalid type: {}, expected a map", describe_json_value(*agents)));
  // A name given twice keeps the entry that comes last (the parser already kept the last value).
  for (auto it = agents->begin(); it != agents->end(); ++it) {
    // The marker sits among the agent names but is no agent; without this line it would be decoded
    // as one.
    if (is_duplicate_marker_key(it.key())) continue;
    auto a = agent_settings_from_json(it.value());
    if (!a) return field_error("agents", a.error());
    doc.agents.insert_or_assign(it.key(), std::move(*a));
  }
  return doc;
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// The writers are templates so that one body serves both Json and OJson. Where the object keeps
// insertion order, the order of the assignments is the order of the keys in the text.
template <class J>
J keybinding_to(const KeyBindingOverride& k) {
  J o = J::object();
  o["command"] = k.command;
  o["key"] = k.key;
  return o;
}

template <class J>
J credential_to(const PlatformCredential& c) {
  J o = J::object();
  o["platform_id"] = c.platform_id;
  // An unset optional leaves its key out instead of writing null; the same holds for the ones
  // below.
  if (c.api_key) o["api_key"] = *c.api_key;
  if (c.base_url) o["base_url"] = *c.base_url;
  if (c.auth_env_var) o["auth_env_var"] = *c.auth_env_var;
  if (c.name) o["name"] = *c.name;
  if (c.models) o["models"] = *c.models;
  if (c.extra_env) o["extra_env"] = *c.extra_env;
  return o;
}

template <class J>
J codex_provider_to(const CodexProviderCredential& c) {
  J o = J::object();
  o["id"] = c.id;
  o["name"] = c.name;
  o["base_url"] = c.base_url;
  o["env_key"] = c.env_key;
  o["wire_api"] = c.wire_api;
  // The model is a plain string, so empty text stands for "not set" and is left out; wire_api is
  // written even when empty.
  if (!c.model.empty()) o["model"] = c.model;
  if (c.api_key) o["api_key"] = *c.api_key;
  return o;
}

// Overloads under one name let FieldWriter write a record of any of these types without knowing
// which it has.
template <class J>
J record_to(const KeyBindingOverride& k) {
  return keybinding_to<J>(k);
}
template <class J>
J record_to(const RemoteHost& h) {
  // remote_host_to_json is not a template, so its result is converted to the object type asked
  // for.
  return J(remote_host_to_json(h));
}
template <class J>
J record_to(const PlatformCredential& c) {
  return credential_to<J>(c);
}
template <class J>
J record_to(const CodexProviderCredential& c) {
  return codex_provider_to<J>(c);
}

// Writes every key of the list in order, as its presence says.
template <class J>
struct FieldWriter {
  J& o;

  template <class T>
  void operator()(const char* key, const T& field, settings_fields::Field f) {
    if constexpr (IsOptional<T>::value) {
      // An unset optional writes no key at all, never null.
      if (field) o[key] = value(*field);
    } else if constexpr (RecordList<T>) {
      // Only a list marked NonEmpty disappears when empty; the others are written as [].
      if (f.presence == settings_fields::Presence::NonEmpty && field.empty()) return;
      J list = J::array();
      for (const auto& item : field) list.push_back(record_to<J>(item));
      o[key] = std::move(list);
    } else {
      // Everything else is written whatever its presence says, even when empty.
      o[key] = field;
    }
  }

  template <class T>
  J value(const T& v) {
    if constexpr (SettingsRecord<T>) return record_to<J>(v);
    else return J(v);
  }
};

template <class J, class S>
J record_to_json(const S& s) {
  J o = J::object();
  FieldWriter<J> writer{o};
  settings_fields::members(s, writer);
  return o;
}

template <class J>
J user_to(const UserSettings& s) {
  return record_to_json<J>(s);
}

template <class J>
J agent_to(const AgentSettings& s) {
  return record_to_json<J>(s);
}

}  // namespace

// The counterpart of parse_settings_document. `agents` is written even when there are none,
// because the reader refuses a document without that key.
std::string settings_document_text(const AllSettings& doc) {
  OJson o = OJson::object();
  o["user"] = user_to<OJson>(doc.user);
  OJson agents = OJson::object();
  for (const auto& [name, a] : doc.agents) agents[name] = agent_to<OJson>(a);
  o["agents"] = std::move(agents);
  return dump_pretty(o);
}

OJson user_settings_to_ordered(const UserSettings& s) { return user_to<OJson>(s); }
OJson agent_settings_to_ordered(const AgentSettings& s) { return agent_to<OJson>(s); }
OJson platform_credential_to_ordered(const PlatformCredential& c) { return credential_to<OJson>(c); }
std::string user_settings_json(const UserSettings& s) { return dump_compact(user_to<OJson>(s)); }
Json user_settings_to_value(const UserSettings& s) { return user_to<Json>(s); }
Json agent_settings_to_value(const AgentSettings& s) { return agent_to<Json>(s); }

// An error passes straight through, so the result of a store update can be handed in without
// checking it first.
Result<OJson> agent_settings_reply(Result<AgentSettings> result) {
  if (!result) return result.err();
  return agent_to<OJson>(*result);
}

// ---------------------------------------------------------------------------------------------
// The file

std::filesystem::path settings_path() { return data_dir() / "settings.json"; }

Status save_settings(const AllSettings& doc) { return save_settings_to(settings_path(), doc); }

// Takes no lock itself. A caller that saves a document it loaded earlier must hold the settings
// lock across both steps, as update_settings_at does, or a change made in between is lost.
Status save_settings_to(const std::filesystem::path& path, const AllSettings& doc) {
  LOG_DEBUG(kLog, "[storage/settings] saving settings");
  auto parent = path.parent_path();
  // A bare name such as "settings.json" has an empty parent and is refused before the disk is
  // touched.
  if (parent.empty()) return Err{"path has no parent"};
  if (auto st = ensure_dir(parent); !st) return st;
  std::string text = settings_document_text(doc);
  // A path that ends in a slash, such as "a/b/", has a parent but no filename.
  if (path.filename().empty()) return Err{"path has no filename"};
  AtomicWriteOptions options;
  // The document can hold API keys, so only the owner may read or write the file.
  options.mode = 0600;
  options.permission_retries = 2;
  options.on_retry = [](int n) { LOG_DEBUG(kLog, "[storage/settings] save rename PermissionDenied, retry {}", n); };
  options.on_chmod_error = [](const std::string& e) {
    LOG_WARN(kLog, "[storage/settings] failed to set 0600 perms on tmp settings.json: {}", e);
  };
  // A linked settings file is replaced where it really lives, so that the link stays a link.
  auto target = real_file_path(path);
  // The temporary name is derived from the resolved target, not from `path`: a rename works only
  // within one file system, and a link may lead into another.
  auto failure = write_file_replacing(target, unique_tmp_path(target), text, options);
  if (!failure) return {};
  switch (failure->step) {
    case AtomicWriteError::Step::Write: return errf("write tmp: {}", failure->text);
    case AtomicWriteError::Step::Rename: return errf("rename: {}", failure->text);
    case AtomicWriteError::Step::SymlinkTarget: return errf("rename: {}", failure->text);
  }
  return {};
}

// Builds the record in memory only. The time is taken at each call, so two calls can differ in
// updated_at.
AgentSettings default_agent_settings(std::string_view agent) {
  AgentSettings a;
  a.agent = std::string(agent);
  a.updated_at = now_rfc3339();
  return a;
}

AllSettings default_settings() {
  AllSettings doc;
  // The agent a new session starts with, which the start screen also preselects on a fresh home.
  doc.user.default_agent = "codex";
  doc.user.provider_mode = "local";
  doc.user.auth_mode = "cli";
  doc.user.permission_mode = "auto_read";
  doc.user.codex_transport = "app_server";
  doc.user.onboarding_completed = false;
  doc.user.updated_at = now_rfc3339();
  // These two entries exist from the start; any other agent gets its entry with its first patch,
  // in update_agent_settings_store.
  doc.agents.emplace("claude", default_agent_settings("claude"));
  doc.agents.emplace("codex", default_agent_settings("codex"));
  return doc;
}

namespace {

// One lock for every read-modify-write of the file in this process. Recursive so that a change
// function that itself loads the settings cannot deadlock.
std::recursive_mutex& settings_mutex() {
  static std::recursive_mutex m;
  return m;
}

// The difference between the last two decides about writing: Missing lets a load create the file
// with defaults, Unusable forbids it.
enum class FileState { Loaded, Missing, Unusable };

struct FileRead {
  FileState state = FileState::Missing;
  AllSettings doc;
  std::string problem;  // for Unusable: "could not be read (...)" / "could not be parsed (...)"
};

FileRead read_settings_file(const std::filesystem::path& path) {
  FileRead out;
  struct stat st {};
  // stat follows links, so a link whose target is gone gives ENOENT and counts as Missing.
  if (::stat(path.c_str(), &st) != 0) {
    // Copied at once, since later library calls may overwrite errno.
    int e = errno;
    // ENOTDIR means that a part of the path that should be a folder is something else, so no
    // settings file can exist below it.
    if (e == ENOENT || e == ENOTDIR) return out;
    // Anything else (a folder we may not enter, ...) is no proof that the file is missing, and the
    // defaults must not be written over a file that may still hold the user's credentials.
    std::string text = os_error_text(e);
    LOG_WARN(kLog, "[storage/settings] failed to read settings: {}", text);
    out.state = FileState::Unusable;
    out.problem = fmt::format("could not be read ({})", text);
    return out;
  }
  // A file that vanishes after the stat ends up Unusable rather than Missing, which is the
  // cautious answer: nothing is written in its place.
  auto text = read_file(path);
  if (!text) {
    LOG_WARN(kLog, "[storage/settings] failed to read settings: {}", text.error());
    out.state = FileState::Unusable;
    out.problem = fmt::format("could not be read ({})", text.error());
    return out;
  }
  auto doc = parse_settings_document(*text);
  if (!doc) {
    LOG_WARN(kLog, "[storage/settings] failed to parse settings: {}", doc.error());
    out.state = FileState::Unusable;
    out.problem = fmt::format("could not be parsed ({})", doc.error());
    return out;
  }
  out.state = FileState::Loaded;
  out.doc = std::move(*doc);
  return out;
}

AllSettings defaults_in_place_of_file() {
  LOG_DEBUG(kLog, "[storage/settings] using default settings");
  return default_settings();
}

// The full load with its writes; the caller holds the settings lock. With `refuse_unusable` a file
// that exists but cannot be used is an error instead of the defaults.
Result<AllSettings> load_locked(const std::filesystem::path& path, bool refuse_unusable) {
  FileRead file = read_settings_file(path);
  switch (file.state) {
    case FileState::Loaded:
      LOG_DEBUG(kLog, "[storage/settings] loaded settings from {}", path.string());
      // The migration edits file.doc in place, so the caller gets the migrated form even if the
      // save fails. A failed save is not reported here; the file then stays in its old form and
      // the next load migrates it again.
      if (migrate_user_settings(file.doc.user)) {
        LOG_INFO(kLog, "[storage/settings] migrated platform credentials, saving");
        (void)save_settings_to(path, file.doc);
      }
      return std::move(file.doc);
    case FileState::Missing: {
      // The result of this save is ignored too: where the file cannot be created, the caller still
      // gets working defaults.
      AllSettings doc = defaults_in_place_of_file();
      (void)save_settings_to(path, doc);
      return doc;
    }
    case FileState::Unusable:
      // A change ends in a save, which would replace the user's file with defaults plus one edit.
      // A plain load does not save these defaults, so it may have them.
      if (refuse_unusable) {
        LOG_ERROR(kLog, "[storage/settings] refusing to change settings: {} {}", path.string(), file.problem);
        return errf("cannot change settings: {} {}; the file was left unchanged", path.string(), file.problem);
      }
      return defaults_in_place_of_file();
  }
  return defaults_in_place_of_file();
}

}  // namespace

AllSettings load_settings() { return load_settings_from(settings_path()); }

AllSettings load_settings_from(const std::filesystem::path& path) {
  // Plain reads stay off the lock so that a slow change never holds up a reader; only a load that
  // has to write (defaults for a missing file, a migrated document) takes it and starts over.
  FileRead file = read_settings_file(path);
  if (file.state == FileState::Unusable) return defaults_in_place_of_file();
  if (file.state == FileState::Loaded) {
    // The migration is tried on a copy, only to learn whether it would change something; file.doc
    // stays as it was read.
    UserSettings probe = file.doc.user;
    if (!migrate_user_settings(probe, false)) {
      LOG_DEBUG(kLog, "[storage/settings] loaded settings from {}", path.string());
      return std::move(file.doc);
    }
  }
  // The first reading is dropped and the file read again under the lock, because another thread
  // may have created, migrated or changed it meanwhile. Saving the older copy would undo that.
  std::lock_guard lock(settings_mutex());
  // Without refuse_unusable each path through load_locked yields a document, so there is a value
  // to take.
  return std::move(*load_locked(path, false));
}

UserSettings get_user_settings() { return load_settings().user; }

AgentSettings get_agent_settings(std::string_view agent) {
  LOG_DEBUG(kLog, "[storage/settings] get_agent_settings: agent={}", agent);
  AllSettings doc = load_settings();
  auto it = doc.agents.find(std::string(agent));
  // An unknown agent gets defaults under its own name, but no entry is added to the file.
  if (it == doc.agents.end()) return default_agent_settings(agent);
  return std::move(it->second);
}

Status update_settings(const std::function<Status(AllSettings&)>& change) {
  return update_settings_at(settings_path(), change);
}

// The lock is held from the load to the save, `change` included. `change` must make its edits in
// the document it is given: what it stores through a nested update is overwritten by the save at
// the end, which writes this copy.
Status update_settings_at(const std::filesystem::path& path, const std::function<Status(AllSettings&)>& change) {
  std::lock_guard lock(settings_mutex());
  auto doc = load_locked(path, true);
  if (!doc) return doc.err();
  // An error from `change` drops the edited copy, half-made edits included, and nothing of it is
  // saved.
  if (auto st = change(*doc); !st) return st;
  return save_settings_to(path, *doc);
}

// ---------------------------------------------------------------------------------------------
// Patches

namespace {

// A value of the wrong type clears the field just as null does, without an error; the other
// "or_clear" helpers follow the same rule. An empty string counts as a value here, but not in
// non_empty_or_clear.
std::optional<std::string> string_or_clear(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> non_empty_or_clear(const Json& v) {
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
  return std::nullopt;
}

std::optional<bool> bool_or_clear(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::nullopt;
}

// Integers count as numbers too: 2 becomes 2.0.
std::optional<double> number_or_clear(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

// Elements that are not strings are dropped: ["a", 1, "b"] gives "a" and "b".
std::vector<std::string> string_elements(const Json& v) {
  std::vector<std::string> out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// An empty array gives an empty list, which is not the same as unset.
std::optional<std::vector<std::string>> strings_or_clear(const Json& v) {
  if (v.is_array()) return string_elements(v);
  return std::nullopt;
}

// " /usr/bin/x " becomes "/usr/bin/x"; text of nothing but white space clears the field.
std::optional<std::string> trimmed_path_or_clear(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  auto trimmed = trim_unicode_white_space(v.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Paths travel to the operating system, which would read one only up to a NUL byte. `v` is a path or
// a list of paths.
Status check_path_value(const Json& v, std::string_view key) {
  bool nul = v.is_string() && has_nul_byte(v.get_ref<const std::string&>());
  if (v.is_array())
    for (const auto& e : v) nul = nul || (e.is_string() && has_nul_byte(e.get_ref<const std::string&>()));
  if (nul) return errf("Invalid {}: {}", key, kNulInPathError);
  return {};
}

Status check_json_schema(const Json& schema) {
  // The depth is tested first, so that only a value of limited depth is written out to measure its
  // size.
  if (json_value_deeper_than(schema, kMaxJsonSchemaDepth))
    return errf("json_schema must not nest deeper than {} levels", kMaxJsonSchemaDepth);
  // The size is that of the compact text, so spaces and line breaks in the request do not count. A
  // schema of exactly the limit passes.
  if (dump_compact(schema).size() > kMaxJsonSchemaBytes)
    return errf("json_schema must not be larger than {} bytes", kMaxJsonSchemaBytes);
  return {};
}

std::optional<uint64_t> whole_or_clear(const Json& v) {
  // Json keeps signed and unsigned integers apart, so a non-negative number may come in either
  // form. 3 is taken; -1 clears the field, and so does 3.0, which is stored as floating point.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// A number as plain decimal text without exponent and without a zero fraction: 2, 0.5, 1.51.
std::string plain_decimal(double d) {
  // to_chars gives the shortest digits that read back as the same double, at most 24 characters,
  // and the code below only moves the decimal point. `d` must be finite, since "inf" and "nan"
  // have no exponent to parse.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  // stoi takes the sign and leading zeros of the exponent as they come: "+02" is 2, "-02" is -2.
  int exp10 = std::stoi(std::string(sci.substr(epos + 1)));
  int point = exp10 + 1;  // digits before the decimal point
  // Returns without `out`, so that negative zero loses its sign as well.
  if (digits == "0") return "0";
  if (point <= 0) {
    // 0.05 is "5e-02": exp10 is -2 and point is -1, so one zero goes between "0." and "5".
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // 200 is "2e+02": the only digit is "2" and point is 3, so two zeros are added.
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    // 1.51 is "1.51e+00": the digits are "151" and point is 1, which gives "1", "." and "51".
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

// The new list is decoded aside, so a bad element leaves the old list whole. Null empties it.
template <class T>
Status patch_record_list(const Json& v, std::string_view key, std::vector<T>& out, Decoder<T> decode) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  auto list = decode_record_list(v, decode);
  if (!list) return errf("Invalid {}: {}", key, list.error());
  out = std::move(*list);
  return {};
}

}  // namespace

namespace {

// Applies the keys of a patch in the list's order; stops at the first that fails.
struct FieldPatcher {
  const Json& patch;
  Status status;

  template <class T>
  void operator()(const char* key, T& field, settings_fields::Field f) {
    // Keys applied before the failing one keep their new values, so after an error the caller must
    // discard the record, as the store updates below do.
    if (!status || f.patch == settings_fields::Patch::Fixed) return;
    auto it = patch.find(key);
    // A key that is not in the patch leaves its field alone, while a key given as null goes on to
    // apply, where it often means "clear".
    if (it == patch.end()) return;
    status = apply(key, field, f.patch, *it);
    // The hook runs only for a key that was in the patch and was accepted.
    if (status && f.after_patch) f.after_patch();
  }

  template <class T>
  static void set_or_clear(T& field, const Json& v) {
    // The branch is chosen by the field's type at compile time; for a type not listed, the
    // function does nothing.
    if constexpr (std::is_same_v<T, std::optional<std::string>>) field = string_or_clear(v);
    else if constexpr (std::is_same_v<T, std::optional<bool>>) field = bool_or_clear(v);
    else if constexpr (std::is_same_v<T, std::optional<double>>) field = number_or_clear(v);
    else if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>) field = strings_or_clear(v);
    else if constexpr (std::is_same_v<T, std::optional<uint64_t>>) field = whole_or_clear(v);
  }

  template <class T>
  static Status apply(const char* key, T& field, settings_fields::Patch kind, const Json& v) {
    using settings_fields::Patch;
    // This function is compiled for each field type with all the cases in it, so the `if
    // constexpr` tests drop the bodies that would not compile for that type.
    switch (kind) {
      case Patch::Fixed: return {};
      // With IfString and IfArray a value of the wrong type is ignored and the field keeps what it
      // had, whereas OrClear would empty it.
      case Patch::IfString:
        if constexpr (std::is_same_v<T, std::string>)
          if (v.is_string()) field = v.get<std::string>();
        return {};
      case Patch::IfArray:
        if constexpr (std::is_same_v<T, std::vector<std::string>>)
          if (v.is_array()) field = string_elements(v);
        return {};
      case Patch::OrClear: set_or_clear(field, v); return {};
      case Patch::NonEmptyOrClear:
        if constexpr (std::is_same_v<T, std::optional<std::string>>) field = non_empty_or_clear(v);
        return {};
      case Patch::Path:
        // Checked before the field is touched, so a refused path leaves the old one in place.
        if (auto st = check_path_value(v, key); !st) return st;
        set_or_clear(field, v);
        return {};
      case Patch::ProgramPath:
        if (auto st = check_path_value(v, key); !st) return st;
        if constexpr (std::is_same_v<T, std::optional<std::string>>) field = trimmed_path_or_clear(v);
        return {};
      case Patch::Flag:
        // Only a literal true sets the flag; null, 1 and "true" all turn it off.
        if constexpr (std::is_same_v<T, bool>) field = v.is_boolean() && v.get<bool>();
        return {};
      case Patch::Records:
        if constexpr (RecordList<T>)
          return patch_record_list(v, key, field, kRecordDecoder<typename T::value_type>);
        return {};
      case Patch::Record:
        if constexpr (OptionalRecord<T>) {
          if (v.is_null()) {
            field.reset();
            return {};
          }
          auto record = kRecordDecoder<typename T::value_type>(v);
          if (!record) return errf("Invalid {}: {}", key, record.error());
          // The id is tested before the assignment, so a refused provider leaves the previous one
          // in place.
          if constexpr (std::is_same_v<typename T::value_type, CodexProviderCredential>)
            if (auto plain = check_codex_provider_id(record->id); !plain) return plain;
          field = std::move(*record);
        }
        return {};
      case Patch::Zoom:
        if constexpr (std::is_same_v<T, std::optional<double>>) return patch_zoom(field, v);
        return {};
      case Patch::Schema:
        if constexpr (std::is_same_v<T, std::optional<Json>>) {
          if (auto st = check_json_schema(v); !st) return st;
          if (v.is_null()) field.reset();
          else field = v;
        }
        return {};
    }
    return {};
  }

  static Status patch_zoom(std::optional<double>& zoom, const Json& v) {
    if (v.is_null()) {
      zoom.reset();
    } else if (!v.is_number()) {
      return Err{"ui_zoom must be a number"};
    } else {
      double value = v.get<double>();
      // Written as a negated range so that NaN, which fails both comparisons, is refused too. Both
      // bounds are allowed: 1.5 passes and 1.51 is answered with "got 1.51".
      if (!(value >= 0.75 && value <= 1.5))
        return errf("ui_zoom must be between 0.75 and 1.5, got {}", plain_decimal(value));
      zoom = value;
    }
    LOG_DEBUG(kLog, "[storage/settings] ui_zoom patched: {}",
              zoom ? fmt::format("Some({})", format_float(*zoom)) : std::string("None"));
    return {};
  }
};

template <class S>
Status apply_patch(S& s, const Json& patch) {
  // A patch that is not an object changes nothing and still counts as success.
  if (!patch.is_object()) return {};
  FieldPatcher patcher{patch, {}};
  settings_fields::members(s, patcher);
  return patcher.status;
}

}  // namespace

Status apply_user_settings_patch(UserSettings& u, const Json& patch) { return apply_patch(u, patch); }

// Either pointer may be null; the matching hook below then does nothing.
void set_program_path_caches(ProgramPathCaches caches) {
  g_forget_claude_path.store(caches.forget_claude);
  g_forget_codex_path.store(caches.forget_codex);
}

namespace settings_fields {
void claude_path_patched() {
  // Loaded once into a local, so the pointer that was tested is the one that gets called.
  if (auto forget = g_forget_claude_path.load()) forget();
}
void agent_binary_path_patched() {
  if (auto forget = g_forget_codex_path.load()) forget();
}
}  // namespace settings_fields

Status apply_agent_settings_patch(AgentSettings& a, const Json& patch) { return apply_patch(a, patch); }

Result<UserSettings> update_user_settings_store(const Json& patch, UserPatchReader read_patch) {
  UserSettings updated;
  auto st = update_settings([&](AllSettings& doc) -> Status {
    // The reader may rewrite the patch, so it works on a copy. It also sees the stored user
    // record, and because this runs under the settings lock, that is the very record the patch
    // will be applied to.
    Json read;
    if (read_patch) {
      read = patch;
      if (auto unmasked = read_patch(read, doc.user); !unmasked) return unmasked;
    }
    if (auto applied = apply_user_settings_patch(doc.user, read_patch ? read : patch); !applied) return applied;
    doc.user.updated_at = now_rfc3339();
    // Copied out here, with the new time in it, but returned only once the save has succeeded.
    updated = doc.user;
    return {};
  });
  if (!st) return st.err();
  return updated;
}

Result<AgentSettings> update_agent_settings_store(std::string_view agent, const Json& patch) {
  AgentSettings updated;
  auto st = update_settings([&](AllSettings& doc) -> Status {
    std::string name(agent);
    auto it = doc.agents.find(name);
    // The work is done on a copy, so a failed patch leaves the entry in `doc` as it was. For an
    // unknown agent it starts from defaults, which makes the first patch create the entry.
    AgentSettings entry = it == doc.agents.end() ? default_agent_settings(agent) : it->second;
    if (auto applied = apply_agent_settings_patch(entry, patch); !applied) return applied;
    entry.updated_at = now_rfc3339();
    // Has to come before the next line, which moves `entry` away.
    updated = entry;
    doc.agents.insert_or_assign(std::move(name), std::move(entry));
    return {};
  });
  if (!st) return st.err();
  return updated;
}

}  // namespace qd
