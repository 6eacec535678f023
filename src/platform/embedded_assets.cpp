/*
 * Serves the interface's files from tables built into the program. A request path is
 * percent-decoded and trimmed, tried under up to three keys, looked up in the file table and
 * decompressed from its slice of the blob into a new string. A path that matches nothing gets the
 * index page. No decoded file is cached here, so each request decompresses again.
 */
#include "platform/embedded_assets.hpp"

#include <algorithm>
#include <array>

#include <boost/url/pct_string_view.hpp>
#include <brotli/decode.h>

#include "platform/embedded_assets_data.hpp"
#include "util/log.hpp"

namespace qd {

namespace {

constexpr std::string_view kModule = "platform::embedded_assets";

std::string_view bytes_of(const embedded_data::FileEntry& entry) {
  return embedded_data::blob().substr(entry.offset, entry.size);
}

const embedded_data::FileEntry* find_entry(std::span<const embedded_data::FileEntry> entries, std::string_view path) {
  // The search needs the table sorted by path in byte order. It stops at the first path not less
  // than `path`, which may be a different one, hence the equality test.
  auto it = std::lower_bound(entries.begin(), entries.end(), path,
                             [](const embedded_data::FileEntry& e, std::string_view p) { return e.path < p; });
  if (it == entries.end() || it->path != path) return nullptr;
  return &*it;
}

// Decodes one complete Brotli stream through fixed 4 KiB windows; a truncated or damaged stream gives
// nothing.
std::optional<std::string> decompress(std::string_view compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::array<uint8_t, 4096> window;
  size_t available_in = compressed.size();
  auto next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t available_out = window.size();
    uint8_t* next_out = window.data();
    // Each pass fills the window from its start, so its bytes are appended before the next pass
    // overwrites them. An asset of 10,000 bytes comes out as 4096, 4096 and 1808.
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(window.data()), window.size() - available_out);
  }
  const bool complete = result == BROTLI_DECODER_RESULT_SUCCESS;
  if (!complete) {
    // The whole input was handed over at the start, so a call for more means a truncated stream.
    // The error code is read from the state, which must therefore still exist here.
    const char* reason = result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT
                             ? "Unexpected EOF"
                             : BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
    LOG_WARN(kModule, "embedded asset does not decode: {}", reason);
  }
  BrotliDecoderDestroyInstance(state);
  if (!complete) return std::nullopt;
  return out;
}

std::string percent_decoded_path(std::string_view path) {
  auto pct = boost::urls::make_pct_string_view(path);
  // A malformed escape leaves the path as it came instead of failing the request.
  if (!pct) return std::string(path);
  return pct->decode();
}

}  // namespace

std::optional<std::string> get_embedded_asset(std::string_view key) {
  const auto* entry = find_entry(embedded_data::table_files(), key);
  if (!entry) return std::nullopt;
  return decompress(bytes_of(*entry));
}

std::vector<EmbeddedAsset> iter_embedded_assets() {
  std::vector<EmbeddedAsset> out;
  out.reserve(embedded_data::table_files().size());
  for (const auto& entry : embedded_data::table_files()) out.push_back({entry.path, bytes_of(entry)});
  return out;
}

std::vector<std::string_view> embedded_csp_hashes(std::string_view page) {
  auto scripts = embedded_data::script_hashes();
  std::vector<std::string_view> out(scripts.begin(), scripts.end());
  for (const auto& entry : embedded_data::page_inline_hashes()) {
    if (entry.page == page) out.insert(out.end(), entry.hashes.begin(), entry.hashes.end());
  }
  return out;
}

std::optional<WebviewAsset> resolve_webview_asset(std::string_view request_path) {
  std::string path = percent_decoded_path(request_path);
  // One slash goes from each end: "/docs/" becomes "docs", while "/" is empty after this step and
  // selects the index.
  if (path.ends_with('/')) path.pop_back();
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  const std::string key = "/" + path;
  // For "docs" the keys are "/docs", "/docs.html" and "/docs/index.html", in that order. An entry
  // that does not decode counts as a miss, and the next key is tried.
  for (std::string candidate : {key, key + ".html", key + "/index.html"}) {
    if (auto bytes = get_embedded_asset(candidate)) {
      // Judged by the key that matched, not by the request: "docs" served from "/docs.html" is
      // HTML.
      const bool html = candidate.ends_with(".html");
      return WebviewAsset{std::move(candidate), std::move(*bytes), html};
    }
  }
  LOG_WARN(kModule, "Asset `{}` not found; fallback to index.html", path);
  auto index = get_embedded_asset("/index.html");
  if (!index) return std::nullopt;
  return WebviewAsset{"/index.html", std::move(*index), true};
}

}  // namespace qd
