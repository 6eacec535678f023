// The writer-form scan for text no parser has seen: whatever it accepts, simdjson accepts too, and
// writing the parsed value gives the scanned text back byte for byte.
#include <gtest/gtest.h>

#include <random>

#include "util/json_simd.hpp"

namespace qd {
namespace {

// What the parser makes of the prefix the scan accepted: its canonical text, or none when refused.
std::optional<std::string> parsed_canonical(std::string_view text) {
  auto doc = simd::parse_unpadded(simd::thread_parser(), text);
  if (!doc) return std::nullopt;
  std::string out;
  simd::append_canonical(out, *doc);
  return out;
}

// Holds the scan to the parser on one text; returns whether the scan accepted it.
bool expect_scan_sound(const std::string& text) {
  auto end = simd::checked_canonical_value_end(text, 0, kMaxJsonDepth);
  if (!end) return false;
  const std::string_view value = std::string_view(text).substr(0, *end);
  auto canonical = parsed_canonical(value);
  EXPECT_TRUE(canonical.has_value()) << "accepted, but not JSON: " << text;
  if (canonical) {
    EXPECT_EQ(*canonical, value) << text;
  }
  // On text the parser accepted, the unchecked scan agrees.
  EXPECT_EQ(simd::canonical_value_end(text, 0), end) << text;
  return true;
}

TEST(CheckedCanonicalScan, AcceptsTheWritersFormAndRefusesWhatIsNotJson) {
  const std::vector<std::string> accepted = {
      R"({"a":1,"b":[true,false,null],"c":{"":"x"}})",
      R"("q\"b\\n\nt\tc\u0001\u001f\b\f\r")",
      "\"\xc3\xa9\xf0\x9f\x98\x80\x7f\"",
      R"([0,-1,9223372036854775807,-9223372036854775808,18446744073709551615,1.5,-0.25,1e20,1e-6,0.1])",
      R"({"_seq":1,"ts":"t","type":"message_delta"})",
      "{}",
      "[]",
  };
  for (const auto& text : accepted) EXPECT_TRUE(expect_scan_sound(text)) << text;

  const std::vector<std::string> refused = {
      "\"a\x01" "b\"",                 // raw control
      "\"a\tb\"",                      // raw tab
      "{\"k\x1f\":1}",                 // raw control in a key
      "\"\xff\"",                      // not UTF-8
      "\"\xc0\xaf\"",                  // over-long form
      "\"\xe2\x82\"",                  // cut short
      "\"\xed\xa0\x80\"",              // a surrogate
      "[01]", "[-01]", "[00]", "[-]", "[1.]", "[.5]", "[1e]", "[+1]", "[1+2]", "[--1]", "[1-]",
      "[18446744073709551616]", "[-9223372036854775809]", "[1e400]", "[-0]", "[1E2]", "[1.50]",
      "[tru]", "[nul]", "[True]", "[falsey]", "[NaN]", "[Infinity]",
      "[1,]", "{\"a\":1,}", "{\"a\":1", "[1", "{\"a\" :1}", "{\"b\":1,\"a\":2}", "{\"a\":1,\"a\":2}",
      "{\"\\u0061\":1}", "\"\\u0041\"", "\"\\/\"", "\"\\u001F\"", "\"\\u000a\"", "\"\\x\"", "\"abc",
  };
  for (const auto& text : refused) EXPECT_FALSE(expect_scan_sound(text)) << text;
}

TEST(CheckedCanonicalScan, RefusesNestingPastItsCap) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(simd::checked_canonical_value_end(nested(256), 0, 256));
  EXPECT_FALSE(simd::checked_canonical_value_end(nested(257), 0, 256));
  EXPECT_TRUE(expect_scan_sound(nested(kMaxJsonDepth - 1)));
  EXPECT_FALSE(expect_scan_sound(nested(kMaxJsonDepth + 1)));
}

// Every text one byte away from a writer's line: the scan never vouches for what the parser refuses
// or writes otherwise.
TEST(CheckedCanonicalScan, OneByteChangesNeverSlipThrough) {
  const std::string base =
      "{\"a\":[0,-12,1.5,1e-6,true,false,null],\"b\":{\"c\":\"x\\n\\u0001\xc3\xa9\",\"d\":{}},\"e\":18446744073709551615}";
  ASSERT_TRUE(expect_scan_sound(base));
  const std::string bytes = std::string("\"\\{}[],:0129-+.eEtfnu x") + "\x01\x1f\x7f\x80\xbf\xc3\xff";
  size_t accepted = 0;
  for (size_t at = 0; at < base.size(); ++at) {
    for (char b : bytes) {
      std::string text = base;
      text[at] = b;
      accepted += expect_scan_sound(text);
      text.insert(at, 1, b);
      accepted += expect_scan_sound(text);
    }
  }
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace qd
