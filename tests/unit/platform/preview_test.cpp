// The preview window's address rules and the picker's hand-over through "qrl-bridge:" navigations.
#include <gtest/gtest.h>

#include "platform/preview.hpp"

namespace qd {
namespace {

TEST(PreviewUrl, OnlyPagesOfThisMachineOverHttp) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"http://localhost:5173/", nullptr},
      {"https://127.0.0.1:8443/app", nullptr},
      {"http://[::1]:3000/", nullptr},
      {"http://0.0.0.0:8080", nullptr},
      {"HTTP://LOCALHOST:5173/x", nullptr},
      {"http://192.168.1.20:5173/", "preview_invalid_url: only localhost allowed, got 192.168.1.20"},
      {"http://localhost.example.com/", "preview_invalid_url: only localhost allowed, got localhost.example.com"},
      {"http://127.0.0.2/", "preview_invalid_url: only localhost allowed, got 127.0.0.2"},
      {"ftp://localhost/file", "preview_invalid_url: only http/https allowed, got ftp"},
      {"file:///etc/passwd", "preview_invalid_url: only localhost allowed, got "},
      {"javascript:alert(1)", "preview_invalid_url: only localhost allowed, got "},
      {"localhost:5173", "preview_invalid_url: only localhost allowed, got "},
      {"qrl-bridge://element-selected#%7B%7D", "preview_invalid_url: only localhost allowed, got element-selected"},
  };
  for (const auto& c : cases) {
    auto r = check_preview_url(c.url);
    if (!c.error) {
      EXPECT_TRUE(r) << c.url << ": " << (r ? "" : r.error());
      continue;
    }
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error(), c.error) << c.url;
  }
  // A space in the host makes the address unparsable. Just the prefix is compared, as the rest of
  // the message is the parser's own wording.
  auto unparsable = check_preview_url("http://local host/");
  ASSERT_FALSE(unparsable);
  EXPECT_TRUE(unparsable.error().starts_with("preview_invalid_url: ")) << unparsable.error();
}

TEST(PreviewBridge, ReadsTheElementRecordFromTheFragment) {
  auto page = read_bridge_navigation("http://localhost:5173/#x");
  EXPECT_FALSE(page.is_bridge);

  auto empty_object = read_bridge_navigation("qrl-bridge://element-selected#%7B%7D");
  EXPECT_TRUE(empty_object.is_bridge);
  ASSERT_TRUE(empty_object.payload);
  EXPECT_EQ(*empty_object.payload, Json::object());

  // `%C3%A9` is one character in two bytes, so the escapes have to be joined as bytes before the
  // text is read as UTF-8; `%25` gives a plain `%` that must not be decoded again.
  auto record = read_bridge_navigation(
      "qrl-bridge://element-selected#%7B%22tagName%22%3A%22h1%22%2C%22text%22%3A%22caf%C3%A9%20100%25%22%7D");
  ASSERT_TRUE(record.payload);
  EXPECT_EQ((*record.payload)["tagName"], "h1");
  EXPECT_EQ((*record.payload)["text"], "caf\u00e9 100%");

  // An escape that is not one stays as written.
  auto lenient = read_bridge_navigation("qrl-bridge://x#%7B%22a%22%3A%22%zz%22%7D");
  ASSERT_TRUE(lenient.payload);
  EXPECT_EQ((*lenient.payload)["a"], "%zz");

  // A bridge address without a fragment is still a bridge navigation, but carries neither a
  // payload nor a warning.
  auto no_fragment = read_bridge_navigation("qrl-bridge://element-selected");
  EXPECT_TRUE(no_fragment.is_bridge);
  EXPECT_FALSE(no_fragment.payload);
  EXPECT_TRUE(no_fragment.warning.empty());

  auto not_json = read_bridge_navigation("qrl-bridge://element-selected#not%20json");
  EXPECT_FALSE(not_json.payload);
  EXPECT_TRUE(not_json.warning.starts_with("[preview] element payload JSON invalid: ")) << not_json.warning;

  // The byte FF occurs nowhere in UTF-8, so this fails at decoding and gets that warning, not the
  // one for bad JSON.
  auto bad_utf8 = read_bridge_navigation("qrl-bridge://element-selected#%22%FF%22");
  EXPECT_FALSE(bad_utf8.payload);
  EXPECT_TRUE(bad_utf8.warning.starts_with("[preview] URL decode failed: ")) << bad_utf8.warning;
}

}  // namespace
}  // namespace qd
