// Attachments from the desktop: the clipboard's file list through a fake clipboard tool on a pinned
// PATH, reading a listed file back under its limits, and saving content into the private folder.
#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/headless_shell.hpp"
#include "commands/app_state.hpp"
#include "commands/registry.hpp"
#include "platform/clipboard_files.hpp"
#include "storage/dirs.hpp"
#include "storage/settings.hpp"
#include "storage/workspace/attachment_files.hpp"
#include "temp_home.hpp"
#include "util/base64.hpp"

namespace qd {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

class AttachmentsTest : public test::TempHomeTest {
 protected:
  void SetUp() override {
    fs::create_directories(bin);
    fs::create_directories(files);
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("TMPDIR", (tmp.path() / "tmpdir").c_str(), 1);
    ::setenv("DISPLAY", ":99", 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    ::setenv("PATH", old_path.c_str(), 1);
    ::unsetenv("TMPDIR");
    ::unsetenv("DISPLAY");
  }
  // A fake clipboard tool that records its arguments and runs `body`.
  void fake_tool(const std::string& name, const std::string& body) {
    write_text(bin / name, "#!/bin/sh\nprintf '%s ' \"$@\" > '" + (tmp.path() / "args").string() + "'\n" + body + "\n");
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  Result<OJson> call(const std::string& name, Json args) {
    std::promise<Result<OJson>> replied;
    CommandCall c{name, std::move(args), false};
    EXPECT_TRUE(invoke_handler(state, c, [&](Result<OJson> r) { replied.set_value(std::move(r)); })) << name;
    return replied.get_future().get();
  }

  test::TempDir tmp;
  fs::path bin = tmp.path() / "bin";
  fs::path files = fs::canonical(tmp.path()) / "files";
  std::string old_path;
  Runtime runtime{2, 1};
  HeadlessShell shell;
  AppState state{runtime, shell};
};

TEST_F(AttachmentsTest, TheClipboardListsItsRegularFilesInOrder) {
  write_text(files / "Photo.PNG", "png");
  write_text(files / "my notes.md", "# notes");
  write_text(files / "Makefile", "all:");
  fs::create_directories(files / "folder");
  write_text(tmp.path() / "uris", "# copied by a file manager\r\n"
                                  "file://" + (files / "my%20notes.md").string() + "\r\n"
                                  "file://localhost" + (files / "Photo.PNG").string() + "\r\n"
                                  "file://" + (files / "folder").string() + "\r\n"
                                  "file://" + (files / "vanished.txt").string() + "\r\n"
                                  "https://example.invalid/x.png\r\n"
                                  "file://otherhost" + (files / "Makefile").string() + "\r\n"
                                  "file://" + (files / "Makefile").string() + "\r\n");
  fake_tool("xclip", "cat '" + (tmp.path() / "uris").string() + "'");
  auto listed = call("get_clipboard_files", Json::object());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(read_text(tmp.path() / "args"), "-selection clipboard -t text/uri-list -o ");
  const OJson expected = OJson::parse(R"([
    {"path": ")" + (files / "my notes.md").string() + R"(", "name": "my notes.md", "size": 7, "mime_type": "text/plain"},
    {"path": ")" + (files / "Photo.PNG").string() + R"(", "name": "Photo.PNG", "size": 3, "mime_type": "image/png"},
    {"path": ")" + (files / "Makefile").string() + R"(", "name": "Makefile", "size": 4, "mime_type": "application/octet-stream"}
  ])");
  EXPECT_EQ(*listed, expected);
  EXPECT_EQ(listed->at(0).begin().key(), "path");
}

TEST_F(AttachmentsTest, AClipboardWithoutFilesOrToolsGivesAnEmptyListOrTheReason) {
  // Text only: xclip refuses the target and says so on its error output.
  fake_tool("xclip", "echo 'Error: target text/uri-list not available' >&2; exit 1");
  EXPECT_EQ(*call("get_clipboard_files", Json::object()), OJson::array());
  fake_tool("xclip", "exit 0");
  EXPECT_EQ(*call("get_clipboard_files", Json::object()), OJson::array());
  // On Wayland the Wayland tool is asked first.
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  write_text(files / "a.txt", "a");
  fake_tool("wl-paste", "printf 'file://%s\\n' '" + (files / "a.txt").string() + "'");
  auto listed = call("get_clipboard_files", Json::object());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(read_text(tmp.path() / "args"), "--no-newline --type text/uri-list ");
  // No tool at all.
  fs::remove(bin / "wl-paste");
  fs::remove(bin / "xclip");
  ::setenv("PATH", bin.string().c_str(), 1);
  EXPECT_EQ(call("get_clipboard_files", Json::object()).error(), "xclip failed: No such file or directory (os error 2)");
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("DISPLAY");
  EXPECT_EQ(*call("get_clipboard_files", Json::object()), OJson::array());
}

TEST_F(AttachmentsTest, AListedFileIsReadBackUnderItsLimit) {
  write_text(files / "Photo.PNG", "\x89PNG");
  write_text(files / "notes.txt", "héllo");
  write_text(files / "latin1.txt", "caf\xe9");
  write_text(files / "notes.svg", "<svg/>");
  write_text(files / "Makefile", "all:");
  // Named by the clipboard, then gone or replaced by a folder before they are read.
  write_text(files / "missing.txt", "");
  write_text(files / "dir.txt", "");
  for (const auto& entry : fs::directory_iterator(files)) ASSERT_TRUE(clipboard_file_at(entry.path().string()));
  fs::remove(files / "missing.txt");
  fs::remove(files / "dir.txt");
  fs::create_directories(files / "dir.txt");
  const auto sized = [&](const std::string& name, uintmax_t size) {
    write_text(files / name, "");
    fs::resize_file(files / name, size);
    EXPECT_TRUE(clipboard_file_at((files / name).string()));
    return (files / name).string();
  };
  struct Case {
    std::string path;
    bool as_text;
    std::string error;  // empty: read
    std::string base64;
    Json text;
  };
  const std::vector<Case> cases = {
      {(files / "Photo.PNG").string(), true, "", encode_base64("\x89PNG"), nullptr},
      {(files / "notes.txt").string(), true, "", encode_base64("héllo"), "héllo"},
      {(files / "notes.txt").string(), false, "", encode_base64("héllo"), nullptr},
      {(files / "latin1.txt").string(), true, "", encode_base64("caf\xe9"), nullptr},
      {(files / "notes.svg").string(), false, "unsupported extension: .svg", "", nullptr},
      {(files / "Makefile").string(), false, "unsupported extension: .", "", nullptr},
      {(files / "missing.txt").string(), false, "file not found", "", nullptr},
      {(files / "dir.txt").string(), false, "not a regular file", "", nullptr},
      {sized("exact.pdf", 20971520), false, "", "", nullptr},
      {sized("over.pdf", 20971521), false, "file too large (>20MB)", "", nullptr},
      {sized("over.json", 10485761), false, "file too large (>10MB)", "", nullptr},
      // Images have no attachment limit, but are read whole into memory: they get one too.
      {sized("huge.png", kAttachmentFileLimit + 1), false, "file too large (>100MB)", "", nullptr},
  };
  for (const auto& c : cases) {
    auto read = call("read_clipboard_file", {{"path", c.path}, {"asText", c.as_text}});
    if (!c.error.empty()) {
      EXPECT_EQ(read ? std::string("read") : read.error(), c.error) << c.path;
      continue;
    }
    ASSERT_TRUE(read) << c.path << ": " << read.error();
    if (!c.base64.empty()) {
      EXPECT_EQ((*read)["content_base64"], c.base64) << c.path;
    }
    EXPECT_EQ(Json::parse((*read)["content_text"].dump()), c.text) << c.path;
    EXPECT_EQ(read->begin().key(), "content_base64");
  }
  EXPECT_EQ(call("read_clipboard_file", {{"path", (files / "notes.txt").string()}}).error(),
            "invalid args `asText` for command `read_clipboard_file`: command read_clipboard_file missing required key asText");
}

TEST_F(AttachmentsTest, TheApplicationsSecretsAreNotReadAsAttachments) {
  ASSERT_TRUE(update_settings([](AllSettings& s) -> Status {
    s.user.anthropic_api_key = "sk-ant-api03-0123456789abcdef";
    return {};
  }));
  const std::string settings = (data_dir() / "settings.json").string();
  ASSERT_TRUE(clipboard_file_at(settings));
  EXPECT_EQ(call("read_clipboard_file", {{"path", settings}, {"asText", true}}).error(),
            "Access denied: path '" + settings + "' holds secrets");
}

// Only what the clipboard named is read: not any file with an attachment extension, not a link
// swapped in under a named path, not a saved attachment.
TEST_F(AttachmentsTest, OnlyFilesTheClipboardNamedAreRead) {
  write_text(files / "named.env", "A=1");
  write_text(files / "other.env", "B=2");
  write_text(files / "swapped.txt", "plain");
  ASSERT_TRUE(clipboard_file_at("  " + (files / "named.env").string() + "\n"));
  ASSERT_TRUE(clipboard_file_at((files / "swapped.txt").string()));
  fs::remove(files / "swapped.txt");
  fs::create_symlink(files / "other.env", files / "swapped.txt");
  auto saved = call("save_temp_attachment", {{"name", "x.md"}, {"contentBase64", encode_base64("x")}});
  ASSERT_TRUE(saved);
  const auto refused = [](const std::string& p) { return "Access denied: path '" + p + "' was not named by the clipboard"; };
  struct Case {
    std::string path;
    std::string expected;  // the text read, or the error
  };
  const std::vector<Case> cases = {
      {(files / "named.env").string(), "A=1"},
      {(files / "." / "named.env").string(), "A=1"},
      {(files / "other.env").string(), refused((files / "other.env").string())},
      {"/etc/resolv.conf", refused("/etc/resolv.conf")},
      {(files / "swapped.txt").string(), refused((files / "swapped.txt").string())},
      {saved->get<std::string>(), refused(saved->get<std::string>())},
  };
  for (const auto& c : cases) {
    auto read = call("read_clipboard_file", {{"path", c.path}, {"asText", true}});
    EXPECT_EQ(read ? (*read)["content_text"].get<std::string>() : read.error(), c.expected) << c.path;
  }
}

TEST_F(AttachmentsTest, SavedAttachmentsGoToAPrivateFolderUnderNewNames) {
  const fs::path folder = tmp.path() / "tmpdir" / ("da-deva-attachments-" + std::to_string(::getuid()));
  auto first = call("save_temp_attachment", {{"name", "shot.png"}, {"contentBase64", encode_base64("PNG")}});
  ASSERT_TRUE(first) << first.error();
  auto second = call("save_temp_attachment", {{"name", "shot.png"}, {"contentBase64", encode_base64("PNG")}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*first, *second);
  const fs::path saved = first->get<std::string>();
  EXPECT_EQ(saved.parent_path(), folder);
  EXPECT_TRUE(std::regex_match(saved.filename().string(), std::regex("[0-9a-f]{8}_shot\\.png")));
  EXPECT_EQ(read_text(saved), "PNG");
  EXPECT_EQ(test::file_mode(folder), 0700u);
  auto empty = call("save_temp_attachment", {{"name", "empty.txt"}, {"contentBase64", ""}});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(fs::file_size(empty->get<std::string>()), 0u);

  struct Case {
    std::string name;
    std::string content;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"../../escape.txt", encode_base64("x"), "invalid attachment name '../../escape.txt': it must not be empty or hold '/' or '..'"},
      {"sub/x.txt", encode_base64("x"), "invalid attachment name 'sub/x.txt': it must not be empty or hold '/' or '..'"},
      {"..", encode_base64("x"), "invalid attachment name '..': it must not be empty or hold '/' or '..'"},
      {"ok.txt", "not base64!", "base64 decode: "},
  };
  for (const auto& c : cases) {
    auto r = call("save_temp_attachment", {{"name", c.name}, {"contentBase64", c.content}});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.name;
  }
  size_t count = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++count;
  EXPECT_EQ(count, 3u) << "nothing written for a refused call";
  EXPECT_FALSE(fs::exists(tmp.path() / "escape.txt"));
}

TEST_F(AttachmentsTest, AnAttachmentFolderThatIsNotPrivateIsMendedOrRefused) {
  const fs::path folder = tmp.path() / "tmpdir" / ("da-deva-attachments-" + std::to_string(::getuid()));
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::all);
  ASSERT_TRUE(call("save_temp_attachment", {{"name", "a.txt"}, {"contentBase64", ""}}));
  EXPECT_EQ(test::file_mode(folder), 0700u);

  // A link planted in the folder's place is not written through.
  fs::remove_all(folder);
  fs::create_directories(tmp.path() / "elsewhere");
  fs::create_directory_symlink(tmp.path() / "elsewhere", folder);
  auto r = call("save_temp_attachment", {{"name", "a.txt"}, {"contentBase64", ""}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "mkdir: " + folder.string() + " is not a private folder of this user");
  EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
}

TEST(UriList, FileUrlsOfThisMachineBecomePaths) {
  struct Case {
    std::string text;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"file:///a/b.txt", {"/a/b.txt"}},
      {"FILE:///a\r\nfile://localhost/b\n", {"/a", "/b"}},
      {"# comment\nfile:///with%20space%C3%A9\n\n", {"/with space\xc3\xa9"}},
      {"file://host/a\nhttp://x/y\nfile:/relative\nfile:///bad%zz\nfile:///nul%00x\n/plain/path\n", {}},
      {"file:///q?x=1#frag", {"/q"}},
  };
  for (const auto& c : cases) EXPECT_EQ(paths_from_uri_list(c.text), c.paths) << c.text;
  EXPECT_TRUE(clipboard_uri_list_queries(std::nullopt, std::nullopt).empty());
  auto both = clipboard_uri_list_queries("wayland-0", ":0");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].program, "wl-paste");
  EXPECT_EQ(both[1].program, "xclip");
}

TEST(AttachmentMediaTypes, TheAttachmentTableIsItsOwn) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"png", "image/png"}, {"jpeg", "image/jpeg"}, {"svg", "image/svg+xml"}, {"xml", "text/xml"},
      {"graphql", "text/plain"}, {"htm", "application/octet-stream"}, {"PNG", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [ext, type] : cases) EXPECT_EQ(mime_type_for_extension(ext), type) << ext;
  EXPECT_EQ(lowercase_extension("/x/Photo.PNG"), "png");
  EXPECT_EQ(lowercase_extension("/x/ARCHIVE.ÉXT"), "éxt");
  EXPECT_EQ(lowercase_extension("/x/Makefile"), "");
}

}  // namespace
}  // namespace qd
