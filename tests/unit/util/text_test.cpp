#include <gtest/gtest.h>

#include <string>

#include "util/text.hpp"

namespace qd {
namespace {

TEST(Trim, StripsAsciiWhiteSpaceOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n\r\f\v", ""},
      {"  a b  ", "a b"},
      {"\r\nline\r\n", "line"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is not ASCII white space
  };
  for (auto [in, want] : cases) EXPECT_EQ(trim(in), want) << in;
}

TEST(Trim, UnicodeWhiteSpaceStopsAtStrayBytes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\xC2\xA0 x\xE3\x80\x80\t", "x"},             // no-break and ideographic spaces
      {"\xE2\x80\xA8\xE2\x80\x8B", "\xE2\x80\x8B"},  // line separator goes, zero-width space stays
      {"\xA0 x \xC2", "\xA0 x \xC2"},                   // stray bytes at either end are kept
      {" \t ", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(trim_unicode_white_space(in), want) << in;
}

// The strict check refuses overlong forms, surrogates and code points above U+10FFFF; the shaped
// check only looks at the byte patterns, so it lets those three through.
TEST(Utf8, StrictAndShapedChecksAndTheirLossyForms) {
  const std::string long_ascii(20, 'a');
  struct Case {
    std::string in;
    bool strict;
    bool shaped;
    std::string lossy;
  };
  const Case cases[] = {
      {"", true, true, ""},
      {"plain", true, true, "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {long_ascii + "\xFF" + long_ascii, false, false, long_ascii + "\xEF\xBF\xBD" + long_ascii},
      {"a\x80z", false, false, "a\xEF\xBF\xBDz"},
      {"\xE2\x82", false, false, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut short: one mark per byte
      {"\xC0\xAF", false, true, "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong "/"
      {"\xED\xA0\x80", false, true, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate D800
      {"\xF4\x90\x80\x80", false, true, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.strict) << c.in;
    EXPECT_EQ(is_utf8_shaped(c.in), c.shaped) << c.in;
    EXPECT_EQ(lossy_utf8(c.in), c.lossy) << c.in;
    EXPECT_EQ(lossy_utf8_shaped(c.in) == c.in, c.shaped) << c.in;
  }
  EXPECT_EQ(lossy_utf8_shaped("\xC0\xAF\xFF"), "\xC0\xAF\xEF\xBF\xBD");
}

TEST(Utf8, PrefixNeverSplitsACharacter) {
  const std::string text = "ab\xE2\x82\xAC" "c";  // "ab€c", € takes bytes 2..4
  const std::pair<size_t, std::string_view> cases[] = {
      {0, ""}, {2, "ab"}, {3, "ab"}, {4, "ab"}, {5, "ab\xE2\x82\xAC"}, {6, text}, {100, text},
  };
  for (auto [max, want] : cases) EXPECT_EQ(utf8_prefix(text, max), want) << max;
  EXPECT_EQ(shorten_utf8(text, 4, "..."), "ab...");
  EXPECT_EQ(shorten_utf8(text, 6, "..."), text);
}

TEST(DebugText, QuotesLikeTheLogLines) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("\0\x01\x7f", 3), R"("\0\u{1}\u{7f}")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(debug_text(in), want) << in;
}

}  // namespace
}  // namespace qd
