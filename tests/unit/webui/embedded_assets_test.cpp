// The two embedded copies of the interface against the interface's build folder on disk: the same
// files, the same bytes (HTML pages only gain the style nonce mark), and the script hashes of the
// policy computed from exactly those bytes.
#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "platform/embedded_assets.hpp"
#include "platform/embedded_assets_data.hpp"
#include "platform/embedded_web_dir.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

// Uses the files on disk as the reference for the embedded asset table, the directory tree and the
// policy's hash list. build_files reads the folder into a map, and the helpers below recompute
// hashes and strip nonce marks so that both sides can be compared. The remaining tests need no
// disk files: they pin down how each lookup treats slashes, letter case, folders and unknown
// paths. Asset keys start with "/", while the map's paths don't.
const fs::path kBuild = qd::test::ui_build_dir();

// Every file of the build folder: "/"-separated relative path -> bytes.
std::map<std::string, std::string> build_files() {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(kBuild)) {
    if (entry.is_regular_file()) {
      // generic_string gives "/" separators on every platform, so the keys can be used as embedded
      // paths.
      out[fs::relative(entry.path(), kBuild).generic_string()] = qd::test::read_text(entry.path());
    }
  }
  return out;
}

std::string source_expression(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // A 32-byte digest encodes to 44 characters plus a terminating NUL, so 45 of the 64 bytes are
  // used. The returned n leaves out the NUL.
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

size_t occurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string without_nonce_marks(std::string html) {
  const std::string mark = " nonce=\"" + std::string(qd::embedded_data::style_nonce_placeholder()) + "\"";
  // The mark includes its leading space, so removing it turns the tag back into the form it has on
  // disk. Each erase shortens the text, which ends the loop.
  for (size_t at = html.find(mark); at != std::string::npos; at = html.find(mark)) html.erase(at, mark.size());
  return html;
}

}  // namespace

TEST(EmbeddedAssets, BothCopiesHoldEveryBuiltFileWithTheSameBytes) {
  const auto files = build_files();
  ASSERT_TRUE(files.contains("index.html"));
  const auto table = qd::iter_embedded_assets();
  // Catches an embedded file that the build folder lacks; the loop over disk files alone would
  // miss it.
  ASSERT_EQ(table.size(), files.size());

  for (const auto& [path, disk] : files) {
    SCOPED_TRACE(path);
    auto tree = qd::find_embedded_web_entry(path);
    ASSERT_TRUE(tree && !tree->is_directory);
    auto webview = qd::get_embedded_asset("/" + path);
    ASSERT_TRUE(webview);
    EXPECT_EQ(*webview, tree->bytes);
    if (path.ends_with(".html")) {
      EXPECT_EQ(without_nonce_marks(*webview), disk);
    } else {
      EXPECT_EQ(*webview, disk);
    }
  }
  // The compressed copy is smaller as a whole.
  size_t compressed = 0;
  // Sizes are compared as totals because a tiny or already compressed file can grow when
  // compressed.
  size_t plain = 0;
  for (const auto& asset : table) {
    compressed += asset.compressed.size();
    plain += qd::get_embedded_asset(std::string(asset.path))->size();
  }
  EXPECT_LT(compressed, plain);
}

TEST(EmbeddedAssets, EveryStyleElementOfTheEntryPageCarriesTheNonceMark) {
  const std::string page = *qd::get_embedded_asset("/index.html");
  const std::string mark = "<style nonce=\"" + std::string(qd::embedded_data::style_nonce_placeholder()) + "\"";
  // Without at least one style element, the equality below would pass as 0 == 0.
  EXPECT_GE(occurrences(page, "<style"), 1u);
  EXPECT_EQ(occurrences(page, mark), occurrences(page, "<style"));
}

TEST(EmbeddedAssets, ScriptHashesCoverEveryScriptFileThenThePagesInlineScripts) {
  const auto files = build_files();
  std::vector<std::string> expected;
  for (const auto& [path, bytes] : files) {
    if (path.ends_with(".js")) expected.push_back(source_expression(bytes));
  }
  const std::string& page = files.at("index.html");
  // [\s\S] also matches line breaks, which "." doesn't, and the lazy *? ends each match at the
  // nearest closing tag instead of the page's last one.
  const std::regex script("<script\\b[^>]*>([\\s\\S]*?)</script>");
  std::vector<std::string> inline_hashes;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), script); it != std::sregex_iterator(); ++it) {
    // An element with an empty body, as is usual for one that loads its code through src, adds no
    // inline hash.
    if ((*it)[1].length() > 0) inline_hashes.push_back(source_expression((*it)[1].str()));
  }
  ASSERT_FALSE(inline_hashes.empty());

  auto hashes = qd::embedded_csp_hashes("/index.html");
  // Must stop the test on a mismatch, because the slices below step expected.size() elements into
  // hashes.
  ASSERT_EQ(hashes.size(), expected.size() + inline_hashes.size());
  std::vector<std::string> files_part(hashes.begin(), hashes.begin() + expected.size());
  // Both sides are sorted, so the script files' hashes may come in any order. The inline hashes
  // are compared unsorted and must follow their order in the page.
  std::sort(files_part.begin(), files_part.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files_part, expected);
  EXPECT_EQ(std::vector<std::string>(hashes.begin() + expected.size(), hashes.end()), inline_hashes);
  // 8 characters for the opening quote and "sha256-", 44 of base64 and 1 closing quote make 53.
  for (auto h : hashes) EXPECT_EQ(h.size(), 53u) << h;

  // A page without inline scripts of its own in the list still gets the hashes of the script
  // files.
  EXPECT_EQ(qd::embedded_csp_hashes("/other.html").size(), expected.size());
}

TEST(EmbeddedAssets, LookupIsExact) {
  EXPECT_TRUE(qd::get_embedded_asset("/index.html"));
  EXPECT_FALSE(qd::get_embedded_asset("index.html"));
  EXPECT_FALSE(qd::get_embedded_asset("/INDEX.HTML"));
  EXPECT_FALSE(qd::get_embedded_asset("/_app"));
  EXPECT_FALSE(qd::get_embedded_asset(""));
}

TEST(EmbeddedAssets, WebviewRequestsResolveToAKeyOrTheEntryPage) {
  const std::string index = *qd::get_embedded_asset("/index.html");
  const std::string version = *qd::get_embedded_asset("/_app/version.json");
  // fallback separates requests that reach the entry page by name from those that merely end
  // there: "/" and "/chat" give the same key and bytes, but only "/chat" logs the message. Percent
  // escapes are decoded first, so "%5F" becomes "_" and "%2E" becomes ".".
  struct Case {
    const char* request;
    const char* key;
    const std::string* bytes;
    bool fallback;
  };
  const Case cases[] = {
      {"/", "/index.html", &index, false},
      {"", "/index.html", &index, false},
      {"/index", "/index.html", &index, false},
      {"/_app/version.json", "/_app/version.json", &version, false},
      {"/_app/version.json/", "/_app/version.json", &version, false},
      {"/%5Fapp/version%2Ejson", "/_app/version.json", &version, false},
      {"/chat", "/index.html", &index, true},
      {"/settings/general/", "/index.html", &index, true},
      {"/_app", "/index.html", &index, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    qd::test::LogCapture log;
    auto answer = qd::resolve_webview_asset(c.request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->key, c.key);
    EXPECT_EQ(answer->bytes, *c.bytes);
    EXPECT_EQ(answer->html, answer->key.ends_with(".html"));
    EXPECT_EQ(log.contains("not found; fallback to index.html"), c.fallback);
  }
  qd::test::LogCapture log;
  qd::resolve_webview_asset("/chat/abc");
  // The message names the request without its leading "/".
  EXPECT_TRUE(log.contains("Asset `chat/abc` not found; fallback to index.html"));
}

TEST(EmbeddedWebDir, PathsCompareComponentByComponent) {
  const auto index = qd::find_embedded_web_entry("index.html");
  ASSERT_TRUE(index && !index->is_directory);
  struct Case {
    const char* path;
    int expect;  // 0 absent, 1 the entry page, 2 a folder, 3 version.json
  };
  // Empty and "." components are skipped, so "_app//version.json" finds the file and "/" is the
  // root folder. ".." is not resolved, letter case counts, and nothing exists below a file, as
  // "index.html/x" shows.
  const Case cases[] = {
      {"index.html", 1},           {"/index.html", 1},         {"./index.html", 1},
      {"_app", 2},                 {"_app/", 2},               {"_app/immutable", 2},
      {"", 2},                     {"/", 2},                   {"_app//version.json", 3},
      {"_app/./version.json", 3},  {"_APP/version.json", 0},   {"_app/../index.html", 0},
      {"nope.js", 0},              {"index.html/x", 0},
  };
  const auto version = qd::find_embedded_web_entry("_app/version.json");
  ASSERT_TRUE(version);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto entry = qd::find_embedded_web_entry(c.path);
    // ASSERT_TRUE leaves the test before an absent entry is dereferenced. Files are recognised by
    // comparing their bytes with the entries looked up above.
    switch (c.expect) {
      case 0: EXPECT_FALSE(entry); break;
      case 1: ASSERT_TRUE(entry); EXPECT_EQ(entry->bytes, index->bytes); break;
      case 2: ASSERT_TRUE(entry); EXPECT_TRUE(entry->is_directory); break;
      case 3: ASSERT_TRUE(entry); EXPECT_EQ(entry->bytes, version->bytes); break;
    }
  }
}
