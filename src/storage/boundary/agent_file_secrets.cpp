#include "storage/boundary/agent_file_secrets.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <span>
#include <vector>

#include "storage/boundary/file_guard.hpp"
#include "storage/boundary/secret_masks.hpp"
#include "storage/boundary/url_credentials.hpp"
#include "util/fs.hpp"
#include "util/toml_edit.hpp"
#include "util/toml_json.hpp"

namespace qd {

namespace fs = std::filesystem;

namespace {

// A place of secrets in a document: member names, "*" for every member, "#" for every member whose
// name says it is secret (the last step only).
using SecretPlace = std::span<const std::string_view>;

constexpr std::string_view kClaudeEnv[] = {"env", "#"};
constexpr std::string_view kClaudeServerEnv[] = {"mcpServers", "*", "env", "#"};
constexpr std::string_view kClaudeServerHeaders[] = {"mcpServers", "*", "headers", "#"};
constexpr std::array<SecretPlace, 3> kClaudeSecrets = {kClaudeEnv, kClaudeServerEnv, kClaudeServerHeaders};

constexpr std::string_view kProviderHeaders[] = {"model_providers", "*", "http_headers", "#"};
constexpr std::string_view kProviderBearer[] = {"model_providers", "*", "experimental_bearer_token"};
constexpr std::string_view kCodexServerEnv[] = {"mcp_servers", "*", "env", "#"};
constexpr std::string_view kCodexServerHeaders[] = {"mcp_servers", "*", "http_headers", "#"};
constexpr std::string_view kCodexServerBearer[] = {"mcp_servers", "*", "bearer_token"};
constexpr std::string_view kShellSet[] = {"shell_environment_policy", "set", "#"};
constexpr std::array<SecretPlace, 6> kCodexSecrets = {kProviderHeaders,    kProviderBearer,    kCodexServerEnv,
                                                      kCodexServerHeaders, kCodexServerBearer, kShellSet};

using Place = std::vector<std::string>;

std::string place_text(const Place& place) {
  std::string out;
  for (const auto& step : place) out += (out.empty() ? "" : ".") + step;
  return out;
}

// Calls `found(value, place)` for every string at `rest` below `node`.
template <class F>
void visit_place(Json& node, SecretPlace rest, Place& place, F& found) {
  if (rest.empty()) {
    if (node.is_string()) found(node, place);
    return;
  }
  if (!node.is_object()) return;
  const std::string_view step = rest.front();
  for (auto& [key, value] : node.items()) {
    if (step == "#" ? !is_secret_env_name(key) : step != "*" && step != key) continue;
    place.push_back(key);
    visit_place(value, rest.subspan(1), place, found);
    place.pop_back();
  }
}

template <class F>
void visit_secrets(Json& doc, AgentConfigFile kind, F found) {
  Place place;
  if (kind == AgentConfigFile::ClaudeJson) {
    for (auto rest : kClaudeSecrets) visit_place(doc, rest, place, found);
    return;
  }
  for (auto rest : kCodexSecrets) visit_place(doc, rest, place, found);
  Json* profiles = doc.is_object() && doc.contains("profiles") ? &doc["profiles"] : nullptr;
  if (!profiles || !profiles->is_object()) return;
  for (auto& [name, profile] : profiles->items()) {
    Place inner = {"profiles", name};
    for (auto rest : kCodexSecrets) visit_place(profile, rest, inner, found);
  }
}

// The value at `place` of `doc`: member names, and indexes in lists.
const Json* value_at(const Json& doc, const Place& place) {
  const Json* node = &doc;
  for (const auto& step : place) {
    if (node->is_array()) {
      size_t index = 0;
      auto [end, ec] = std::from_chars(step.data(), step.data() + step.size(), index);
      if (ec != std::errc() || end != step.data() + step.size() || index >= node->size()) return nullptr;
      node = &(*node)[index];
      continue;
    }
    if (!node->is_object()) return nullptr;
    auto it = node->find(step);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

Result<Json> parse_config(std::string_view text, AgentConfigFile kind) {
  if (kind == AgentConfigFile::CodexToml) return toml_text_to_json(text);
  return parse_json(text);
}

// The ways a string is written in the file: JSON's one, or TOML's basic and literal strings.
std::vector<std::string> written_forms(const std::string& value, AgentConfigFile kind) {
  if (kind == AgentConfigFile::ClaudeJson) return {dump_compact(Json(value))};
  std::vector<std::string> forms = {toml_string_text(value)};
  if (value.find('\'') == std::string::npos && value.find('\n') == std::string::npos)
    forms.push_back("'" + value + "'");
  return forms;
}

size_t replace_all(std::string& text, std::string_view from, std::string_view to) {
  size_t count = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    ++count;
  }
  return count;
}

Err unmatched_agent_mask(const Place& place) {
  return errf("The masked value of {} matches no stored value; send the value itself", place_text(place));
}

Err mask_out_of_place() { return Err{"A masked value can only be saved where it was shown; send the value itself"}; }

// Whether a browser's value stands for a stored one: a secret's mask, or a URL with its user and password
// masked.
bool is_shown_masked(std::string_view value) { return is_masked_secret(value) || has_masked_url_credentials(value); }

// The stored value at a place a browser sent `sent` for, when `sent` is what that value was shown as;
// else the refusal.
Result<std::string> stored_for_mask(const std::string& sent, const Json* stored, const Place& place) {
  const std::string* was = stored && stored->is_string() ? &stored->get_ref<const std::string&>() : nullptr;
  if (!is_masked_secret(sent)) return stored_url_for_mask(sent, was, place_text(place));
  if (!was || mask_secret(*was) != sent) return unmatched_agent_mask(place);
  return *was;
}

// Whether any string of the document, or member name, still holds a URL's user and password.
bool holds_url_credentials(const Json& node) {
  if (node.is_string()) {
    const auto& text = node.get_ref<const std::string&>();
    return mask_url_credentials(text) != text;
  }
  if (node.is_array())
    return std::any_of(node.begin(), node.end(), [](const Json& item) { return holds_url_credentials(item); });
  if (!node.is_object()) return false;
  for (const auto& [key, value] : node.items())
    if (mask_url_credentials(key) != key || holds_url_credentials(value)) return true;
  return false;
}

// Puts back every mask of `sent`, wherever it is, as the value `current` holds at the same place when
// that value has this mask, calling `restored(mask, value)` for each. A mask is restored only where it
// was shown: anywhere else (another key, a list entry, a place with another value) it stands for no
// stored value, and as a member name it is refused unless the file has that name there already.
template <class F>
Status restore_masks_in_place(Json& node, const Json& current, Place& place, F& restored) {
  if (node.is_string()) {
    const auto& mask = node.get_ref<const std::string&>();
    if (!is_shown_masked(mask)) return {};
    auto stored = stored_for_mask(mask, value_at(current, place), place);
    if (!stored) return stored.err();
    if (auto st = restored(mask, *stored); !st) return st;
    node = std::move(*stored);
    return {};
  }
  if (node.is_array()) {
    for (size_t i = 0; i < node.size(); ++i) {
      place.push_back(std::to_string(i));
      auto st = restore_masks_in_place(node[i], current, place, restored);
      place.pop_back();
      if (!st) return st;
    }
    return {};
  }
  if (!node.is_object()) return {};
  const Json* stored_object = value_at(current, place);
  for (auto& [key, value] : node.items()) {
    if (is_shown_masked(key) && !(stored_object && stored_object->is_object() && stored_object->contains(key)))
      return mask_out_of_place();
    place.push_back(key);
    auto st = restore_masks_in_place(value, current, place, restored);
    place.pop_back();
    if (!st) return st;
  }
  return {};
}

// The comments of TOML text, each from its "#" to the end of its line: what lies outside its strings
// (basic, literal, and their multi-line forms). Read only of text that parses.
std::vector<std::pair<size_t, size_t>> toml_comments(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t at = 0;
  const auto closing = [&](std::string_view close, bool escapes, bool one_line) {
    while (at < text.size()) {
      if (escapes && text[at] == '\\') {
        at += 2;
        continue;
      }
      if (one_line && text[at] == '\n') return;
      if (text.substr(at).starts_with(close)) {
        at += close.size();
        // A multi-line string may end in one or two quotes of its own before its closing three.
        while (close.size() == 3 && at < text.size() && text[at] == close[0]) ++at;
        return;
      }
      ++at;
    }
  };
  while (at < text.size()) {
    const std::string_view rest = text.substr(at);
    if (rest.starts_with("\"\"\"") || rest.starts_with("'''")) {
      const std::string close(rest.substr(0, 3));
      at += 3;
      closing(close, close[0] == '"', false);
    } else if (rest.front() == '"' || rest.front() == '\'') {
      const std::string close(1, rest.front());
      ++at;
      closing(close, close[0] == '"', true);
    } else if (rest.front() == '#') {
      const size_t end = std::min(text.find('\n', at), text.size());
      out.emplace_back(at, end);
      at = end;
    } else {
      ++at;
    }
  }
  return out;
}

// A comment with every secret masked: where it is written as a string, and as bare text too, as a
// comment may quote a key any way.
std::string mask_comment(std::string comment, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty() || is_masked_secret(secret)) continue;
    const std::string mask = mask_secret(secret);
    auto masks = written_forms(mask, AgentConfigFile::CodexToml);
    auto forms = written_forms(secret, AgentConfigFile::CodexToml);
    for (size_t i = 0; i < forms.size() && i < masks.size(); ++i) replace_all(comment, forms[i], masks[i]);
    replace_all(comment, secret, mask);
  }
  return comment;
}

// `text` with each comment replaced by `replace(comment)`; false when that refuses one.
template <class F>
std::optional<std::string> with_comments(std::string_view text, F replace) {
  std::string out;
  size_t from = 0;
  for (auto [begin, end] : toml_comments(text)) {
    out.append(text.substr(from, begin - from));
    auto comment = replace(std::string(text.substr(begin, end - begin)));
    if (!comment) return std::nullopt;
    out += *comment;
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

std::vector<std::string> secrets_of(Json doc, AgentConfigFile kind) {
  std::vector<std::string> secrets;
  visit_secrets(doc, kind, [&](Json& value, const Place&) { secrets.push_back(value.get<std::string>()); });
  return secrets;
}

size_t count_all(std::string_view text, std::string_view what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

}  // namespace

std::optional<AgentConfigFile> agent_config_file_kind(const fs::path& resolved) {
  const std::string name = resolved.filename().string();
  const std::string folder = resolved.parent_path().filename().string();
  if ((name == "settings.json" || name == "settings.local.json") && folder == ".claude") return AgentConfigFile::ClaudeJson;
  if (name == "hooks.json" || name == ".mcp.json" || name == ".lsp.json" || name == "plugin.json" ||
      name == "marketplace.json")
    return AgentConfigFile::ClaudeJson;
  if (name != "config.toml") return std::nullopt;
  if (folder == ".codex") return AgentConfigFile::CodexToml;
  auto codex = codex_folder_or_default();
  if (codex && resolved.parent_path() == canonicalize_best_effort(*codex)) return AgentConfigFile::CodexToml;
  return std::nullopt;
}

Json mask_agent_config_secrets(Json doc, AgentConfigFile kind) {
  visit_secrets(doc, kind, [](Json& value, const Place&) { value = mask_secret(value.get_ref<const std::string&>()); });
  // An address's user and password are a secret wherever the file writes one (a proxy, a server's url).
  mask_url_credentials_in(doc);
  return doc;
}

Status unmask_agent_config_secrets(Json& sent, const Json& current, AgentConfigFile) {
  Place place;
  auto any = [](const std::string&, const std::string&) { return Status{}; };
  return restore_masks_in_place(sent, current, place, any);
}

Result<std::string> mask_agent_config_text(std::string_view text, AgentConfigFile kind, std::string_view input) {
  auto doc = parse_config(text, kind);
  if (!doc) return std::string(text);
  const std::vector<std::string> secrets = secrets_of(*doc, kind);
  if (secrets.empty() && !holds_url_credentials(*doc) && mask_url_credentials(text) == text) return std::string(text);
  std::string out(text);
  // A comment may hold a secret too, in any form: masked first, as a whole, so that the text sent back
  // finds each comment as it was shown.
  if (kind == AgentConfigFile::CodexToml)
    out = *with_comments(out, [&](std::string comment) { return std::optional(mask_comment(std::move(comment), secrets)); });
  for (const auto& secret : secrets) {
    if (secret.empty() || is_masked_secret(secret)) continue;
    const std::string mask = mask_secret(secret);
    auto masks = written_forms(mask, kind);
    auto forms = written_forms(secret, kind);
    for (size_t i = 0; i < forms.size() && i < masks.size(); ++i) replace_all(out, forms[i], masks[i]);
  }
  // A URL's user and password wherever the text writes one: a value, a comment, a member name.
  out = mask_url_credentials(out);
  // Every secret must now read as a mask: one written some other way (escaped differently, a
  // multi-line string) would still be in the text.
  auto masked = parse_config(out, kind);
  bool clear = masked && !holds_url_credentials(*masked);
  if (masked)
    visit_secrets(*masked, kind, [&](Json& value, const Place&) {
      const auto& v = value.get_ref<const std::string&>();
      if (!v.empty() && !is_masked_secret(v)) clear = false;
    });
  if (!clear) return errf("{} holds secrets that cannot be shown masked; open it in the desktop app", input);
  return out;
}

Result<std::string> unmask_agent_config_text(std::string_view sent_text, std::string_view current, AgentConfigFile kind) {
  auto sent = parse_config(sent_text, kind);
  if (!sent) return std::string(sent_text);
  // The text sent back as it was shown is the file as it is.
  if (auto shown = mask_agent_config_text(current, kind, ""); shown && *shown == sent_text) return std::string(current);
  auto stored_doc = parse_config(current, kind);
  const Json stored = stored_doc ? std::move(*stored_doc) : Json::object();
  // A comment holding a mask is the comment of the file that was shown so, put back as it is written
  // there; any other comment with a mask (a new one, one edited) stands for no stored text.
  std::string text(sent_text);
  if (kind == AgentConfigFile::CodexToml && stored_doc) {
    const std::vector<std::string> secrets = secrets_of(stored, kind);
    std::map<std::string, std::optional<std::string>> shown_comments;  // masked → as written; none when two differ
    for (auto [begin, end] : toml_comments(current)) {
      std::string written(current.substr(begin, end - begin));
      std::string masked = mask_url_credentials(mask_comment(written, secrets));
      auto [it, added] = shown_comments.emplace(masked, written);
      if (!added && it->second != written) it->second.reset();
    }
    auto as_written = with_comments(text, [&](std::string comment) -> std::optional<std::string> {
      if (comment.find(kSecretMask) == std::string::npos && !has_masked_url_credentials(comment)) return comment;
      auto it = shown_comments.find(comment);
      if (it == shown_comments.end() || !it->second) return std::nullopt;
      return *it->second;
    });
    if (!as_written) return mask_out_of_place();
    text = std::move(*as_written);
  }
  struct Kept {
    std::string value;
    size_t places = 0;
  };
  std::map<std::string, Kept> kept;  // mask → the stored value it stands for, and how many places show it
  Place place;
  auto restored = [&](const std::string& mask, const std::string& value) -> Status {
    auto [it, added] = kept.emplace(mask, Kept{value});
    if (!added && it->second.value != value) return unmatched_agent_mask(place);
    ++it->second.places;
    return {};
  };
  Json expected = *sent;
  if (auto st = restore_masks_in_place(expected, stored, place, restored); !st) return st.err();
  std::string out(text);
  for (const auto& [mask, entry] : kept) {
    auto masks = written_forms(mask, kind);
    auto forms = written_forms(entry.value, kind);
    // The text is edited by its written strings: each must be one of the places read above, not a
    // comment or a part of a longer text, where the secret was never shown.
    size_t written = 0;
    for (const auto& m : masks) written += count_all(text, m);
    if (written != entry.places) return mask_out_of_place();
    replace_all(out, masks[0], forms[0]);
    if (masks.size() > 1) replace_all(out, masks[1], forms.size() > 1 ? forms[1] : forms[0]);
  }
  // And each place must now read as the stored value, whatever way the text wrote its mask.
  if (!kept.empty()) {
    auto after = parse_config(out, kind);
    if (!after || *after != expected) return mask_out_of_place();
  }
  return out;
}

}  // namespace qd
