/*
 * Turns a clipboard uri list into file paths in two separate steps: the query functions name the
 * tools to run, and paths_from_uri_list reads the resulting text. No tool is run here. Each line
 * goes through local_path_of, which checks scheme and host, and then percent_decoded; a line that
 * fails is dropped and the others still count.
 */
#include "platform/clipboard_files.hpp"

#include <cstdlib>

#include "util/text.hpp"

namespace qd {

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, so it adds no query.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two characters must follow the '%': in "a%2" it stands at 1, and 1 + 2 reaches the size 3,
    // so the whole text is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked after decoding, because "%00" becomes a NUL byte only then; C file functions would end
  // the path there.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// The path of one "file:" URL of this machine.
std::optional<std::string> local_path_of(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size() || ascii_lowercase(uri.substr(0, kScheme.size())) != kScheme)
    return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string host = ascii_lowercase(rest.substr(0, slash));
  if (!host.empty() && host != "localhost") return std::nullopt;
  rest = rest.substr(slash);
  // Cut before decoding, so that an escaped '#' stays in the name: "/a%23b#x" becomes "/a%23b",
  // then "/a#b".
  if (const size_t cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  return percent_decoded(rest);
}

}  // namespace

std::vector<ClipboardQuery> clipboard_uri_list_queries(const std::optional<std::string>& wayland_display,
                                                       const std::optional<std::string>& display) {
  std::vector<ClipboardQuery> queries;
  if (wayland_display) queries.push_back({"wl-paste", {"--no-newline", "--type", "text/uri-list"}});
  if (display) queries.push_back({"xclip", {"-selection", "clipboard", "-t", "text/uri-list", "-o"}});
  return queries;
}

std::vector<ClipboardQuery> clipboard_uri_list_queries() {
  return clipboard_uri_list_queries(env_value("WAYLAND_DISPLAY"), env_value("DISPLAY"));
}

std::vector<std::string> paths_from_uri_list(std::string_view text) {
  std::vector<std::string> paths;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // The split is at '\n' alone; the '\r' of a CRLF line end is left for trim.
    const std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (auto path = local_path_of(line)) paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace qd
