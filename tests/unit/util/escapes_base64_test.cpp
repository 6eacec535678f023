// Terminal escapes removed from agent output, and the strict Base64 of attachments.
#include <gtest/gtest.h>

#include "util/base64.hpp"
#include "util/text.hpp"

namespace qd {
namespace {

TEST(TerminalEscapes, AreDroppedCharacterByCharacter) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\x1b[31mred\x1b[0m text", "red text"},
      {"\x1b[1;32;40mbold\x1b[m", "bold"},
      {"a\x1b" "Xb", "aXb"},           // an escape not followed by "[" goes alone
      {"end\x1b", "end"},                // at the end of the line
      {"cut\x1b[12;3", "cut"},           // a sequence the line ends inside
      {"\x1b\x1b[2Kx", "x"},             // an escape, then a whole sequence
      {"naïve \x1b[4mü\x1b[24m", "naïve ü"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_terminal_escapes(c.in), c.out) << c.in;
}

TEST(Base64, DecodesStandardTextAndRefusesAnythingElse) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
    std::string error;
  };
  const Case cases[] = {
      {"", std::string(), ""},
      {"aGk=", std::string("hi"), ""},
      {"aGkh", std::string("hi!"), ""},
      {"aA==", std::string("h"), ""},
      {"+/8=", std::string("\xfb\xff"), ""},
      {"aGk", std::nullopt, "Invalid input length"},
      {"aG k=", std::nullopt, "Invalid symbol 32, offset 2."},
      {"a=Gk", std::nullopt, "Invalid padding"},
      {"a===", std::nullopt, "Invalid padding"},
      {"aGk-", std::nullopt, "Invalid symbol 45, offset 3."},
  };
  for (const auto& c : cases) {
    auto r = decode_base64(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in << ": " << r.error();
      EXPECT_EQ(*r, *c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), c.error) << c.in;
    }
  }
}

}  // namespace
}  // namespace qd
