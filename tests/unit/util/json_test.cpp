/*
 * Pins down how JSON values are turned into text and how text from outside is read back. The
 * writing half goes from single floats to whole documents, compact, pretty or as pieces that join
 * to the compact text. The reading half sets the strict record reader, which reports an error for
 * a bad field, against the lenient member lookups, which treat it as absent. The last tests cover
 * work done on the text itself: the nesting limit, the estimate of parsed size and the lookup of
 * one member's raw text. The tests share no state, but the size test compares heap use before and
 * after a parse.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "heap_use.hpp"
#include "util/float_text.hpp"
#include "util/json.hpp"
#include "util/json_pieces.hpp"
#include "util/json_size.hpp"

namespace qd {
namespace {

// Whole numbers keep a ".0" so that they still read as floats. The exponent form starts at 1e16 on
// the large side, and on the small side 0.00001 is still written out while 0.000001 becomes
// "1e-6".
TEST(FormatFloat, MatchesTheRecordForm) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},        {0.25, "0.25"},        {1.51, "1.51"},   {-2.5, "-2.5"},
      {1e20, "1e20"},      {1e16, "1e16"},        {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},  {0.00001, "0.00001"}, {0.000001, "1e-6"},     {1.5e-7, "1.5e-7"}, {0.0, "0.0"},
      {123456.789, "123456.789"},
  };
  for (auto [value, text] : cases) EXPECT_EQ(format_float(value), text) << value;
  // Appending adds neither a separator nor a reset, so the two numbers run together after the
  // bracket.
  std::string appended = "[";
  append_float(appended, -1.5e-7);
  append_float(appended, 2.0);
  EXPECT_EQ(appended, "[-1.5e-72.0");
  // Every form reads back as the same double, at every magnitude the record form lays out differently.
  uint64_t state = 0x9e3779b97f4a7c15ull;
  // The seed is fixed, so a failure comes back on the next run with the same value.
  for (int i = 0; i < 20000; ++i) {
    // The product is meant to overflow; unsigned arithmetic wraps modulo 2^64.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The top 53 bits fit a double exactly, which gives a fraction from 0 up to but not including
    // 1.
    double mantissa = static_cast<double>(state >> 11) / static_cast<double>(1ull << 53);
    // Scales by a power of two from -100 to 99. Multiplier and increment are both odd, so the
    // lowest bit flips at each step and the signs alternate.
    double value = std::ldexp(mantissa, static_cast<int>((state >> 3) % 200) - 100) * ((state & 1) ? -1 : 1);
    if (value == 0) continue;
    auto text = format_float(value);
    // Compared without tolerance: one digit too few in the text would give a neighbouring double.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
  }
}

// `OJson` keeps members in the order they were added, while `Json` sorts them by key, as the last
// check shows. Empty containers stay on one line even in the pretty form.
TEST(JsonWriter, CompactAndPrettyForms) {
  OJson v;
  v["b"] = 1;
  v["a"] = OJson::array();
  v["c"] = OJson::object();
  v["d"] = {{"x", "q\"/\x01\n"}};
  EXPECT_EQ(dump_compact(v), R"({"b":1,"a":[],"c":{},"d":{"x":"q\"/\u0001\n"}})");
  EXPECT_EQ(dump_pretty(v), "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": {},\n  \"d\": {\n    \"x\": \"q\\\"/\\u0001\\n\"\n  }\n}");
  Json sorted = {{"b", 1}, {"a", 2.0}};
  EXPECT_EQ(dump_compact(sorted), R"({"a":2.0,"b":1})");
}

// Joined, the pieces are the compact text, and the raw texts among them are the value's own bytes.
TEST(JsonWriter, PiecesJoinToTheCompactTextAndViewRawTextsInPlace) {
  OJson page = OJson::object();
  page["events"] = OJson::array({raw_json(R"({"a":1})"), raw_json("[]"), raw_json(R"("x\"y")")});
  page["lastSeq"] = 7;
  page["nested"] = {{"raw", raw_json("true")}, {"empty", OJson::array()}, {"none", OJson::object()}};
  const std::pair<const char*, OJson> cases[] = {
      {"a page with raw items", page},
      {"a raw value alone", raw_json(R"({"big":[1,2,3]})")},
      {"no raw text", OJson{{"s", "q\"\x01"}, {"f", 1.0}, {"n", nullptr}}},
      {"raw texts side by side", OJson::array({raw_json("1"), raw_json("2")})},
      {"a scalar", OJson(5)},
  };
  for (const auto& [what, value] : cases) {
    SCOPED_TRACE(what);
    // The pieces are views, so `scratch` and the value must outlive them.
    std::string scratch, joined;
    for (auto piece : compact_text_pieces(value, scratch)) joined += piece;
    EXPECT_EQ(joined, dump_compact(value));
  }
  std::string scratch;
  auto pieces = compact_text_pieces(page, scratch);
  const auto first_item = raw_json_text(page["events"][0]);
  ASSERT_TRUE(first_item);
  // Compares addresses, not characters: a copy with equal bytes would join correctly above and
  // still fail here.
  EXPECT_TRUE(std::any_of(pieces.begin(), pieces.end(), [&](std::string_view p) { return p.data() == first_item->data(); }));
}

TEST(JsonWriter, ReplacesInvalidUtf8) {
  // The literal is split because "b" is a hex digit and would otherwise become part of the `\xff`
  // escape. The lone 0xff byte comes out as U+FFFD.
  Json v = std::string("a\xff" "b");
  EXPECT_EQ(dump_compact(v), "\"a\xEF\xBF\xBD" "b\"");
}

// Parsing lets repeated keys through; it is `RecordReader::open` that refuses them. The document
// stays usable after that, so `m` can still be decoded as a map, where "2" replaces "1".
TEST(RecordReader, RefusesDuplicateKeysButMapsKeepTheLast) {
  auto doc = parse_json_record(R"({"a":1,"a":2,"m":{"k":"1","k":"2"}})");
  ASSERT_TRUE(doc);
  EXPECT_FALSE(RecordReader::open(*doc, "R"));
  auto map = decode_json<std::map<std::string, std::string>>((*doc)["m"]);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("k"), "2");
  EXPECT_EQ(map->size(), 1u);
}

TEST(RecordReader, IntegerAndNullRules) {
  auto doc = parse_json_record(R"({"neg":-1,"frac":2.5,"big":70000,"s":"5","n":null,"ok":7})");
  ASSERT_TRUE(doc);
  auto r = RecordReader::open(*doc, "R");
  ASSERT_TRUE(r);
  uint16_t u16 = 0;
  uint64_t u64 = 0;
  // A number that does not fit is an error, never converted: -1 does not wrap, 2.5 is not cut to
  // 2, 70000 is over the 65535 of a `uint16_t`, and "5" stays a string.
  EXPECT_FALSE(r->require("neg", u64));
  EXPECT_FALSE(r->require("frac", u64));
  EXPECT_FALSE(r->require("big", u16));
  EXPECT_FALSE(r->require("s", u64));
  EXPECT_TRUE(r->require("ok", u64));
  EXPECT_EQ(u64, 7u);
  std::optional<std::string> opt;
  EXPECT_TRUE(r->optional("n", opt));
  EXPECT_FALSE(opt);
  bool flag = false;
  // Null and missing differ here: `defaulted` accepts only a missing field, whereas `optional`
  // above takes null as no value.
  EXPECT_FALSE(r->defaulted("n", flag));
  EXPECT_TRUE(r->defaulted("missing", flag));
  auto missing = r->require("missing", u64);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `missing`");
}

// Peer messages are read leniently: a wrong type or a non-object reads as absent, never as an error.
TEST(JsonMembers, WrongTypesReadAsAbsent) {
  const Json obj = {{"s", "text"},  {"n", 7},
                    {"neg", -1},     {"f", 1.5},
                    {"big", 18446744073709551615ULL}, {"null", nullptr}};
  EXPECT_EQ(json_member(obj, "missing"), nullptr);
  EXPECT_EQ(json_member(Json::array({1}), "s"), nullptr);
  // A member holding null is found, so the pointer is set; only a missing one gives `nullptr`.
  ASSERT_NE(json_member(obj, "null"), nullptr);
  EXPECT_EQ(json_opt_string(obj, "s"), "text");
  const std::pair<const char*, std::optional<uint64_t>> numbers[] = {
      {"n", 7}, {"neg", std::nullopt}, {"f", std::nullopt}, {"big", 18446744073709551615ULL},
      {"s", std::nullopt}, {"null", std::nullopt}, {"missing", std::nullopt},
  };
  for (auto [key, want] : numbers) {
    EXPECT_EQ(json_u64_member(obj, key), want) << key;
    // `s` is the one member that holds a string, so for every other key the string lookups must
    // come back empty or with the fallback.
    if (std::string_view(key) != "s") {
      EXPECT_EQ(json_string_member(obj, key), nullptr) << key;
      EXPECT_EQ(json_opt_string(obj, key), std::nullopt) << key;
      EXPECT_EQ(json_string_or(obj, key, "fallback"), "fallback") << key;
    }
  }
  EXPECT_EQ(json_string_or(Json("s"), "s", "fallback"), "fallback");
}

// `nested_text(3)` is `[[[1]]]`: the depth counts the arrays, not the value inside.
std::string nested_text(size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Copying and writing a value recurse once per level, so the readers refuse deeper text unread.
TEST(JsonDepth, ReadersRefuseTextNestedBeyondTheLimit) {
  using Parser = Result<Json> (*)(std::string_view);
  for (Parser parse : {&parse_json, &parse_json_record}) {
    EXPECT_TRUE(parse(nested_text(kMaxJsonDepth)));
    EXPECT_TRUE(parse(R"({"a":")" + std::string(100000, '[') + R"("})"));  // brackets in a string are text
    // One level past the limit shows the exact edge, since the limit itself was accepted above.
    for (size_t depth : {kMaxJsonDepth + 1, size_t{100000}}) {
      auto r = parse(nested_text(depth));
      ASSERT_FALSE(r) << depth;
      EXPECT_EQ(r.error(), "JSON nested deeper than 1024 levels");
    }
    // Refused before the syntax is looked at, and in one pass however long the text.
    auto brackets = parse(std::string(10 << 20, '['));
    ASSERT_FALSE(brackets);
    EXPECT_EQ(brackets.error(), "JSON nested deeper than 1024 levels");
  }
  // A scalar has depth 0 and `[[[1]]]` depth 3. Only going past the limit counts, so depth 3
  // passes a limit of 3.
  EXPECT_FALSE(json_value_deeper_than(Json(1), 0));
  EXPECT_FALSE(json_value_deeper_than(Json::parse(nested_text(3)), 3));
  EXPECT_TRUE(json_value_deeper_than(Json::parse(nested_text(4)), 3));
}

// `count` copies of `item` joined by commas inside `open` and `close`; `item` may hold "{}" for the index.
std::string repeated(std::string_view open, std::string_view item, std::string_view close, size_t count) {
  std::string out(open);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    // Each item is a format pattern, so braces meant as text must be doubled: `{{}}` gives `{}`,
    // and `"k{0}":{0}` gives `"k0":0` for the first item.
    out += fmt::format(fmt::runtime(item), i);
  }
  return out + std::string(close);
}

// The estimate is what a reader of untrusted text refuses by: it must never fall short of what parsing
// really takes (else a message of tiny values gets through at many times its size), nor pass it by so
// much that ordinary messages are refused.
TEST(JsonParsedSize, CoversWhatTheParsedValueHolds) {
  constexpr size_t kItems = 20000;
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const struct {
    const char* shape;
    std::string text;
  } cases[] = {
      {"empty objects", repeated("[", "{{}}", "]", kItems)},
      {"empty arrays", repeated("[", "[]", "]", kItems)},
      {"numbers", repeated("[", "0", "]", kItems)},
      {"literals in objects", repeated("[", R"({{"a":true,"b":null}})", "]", kItems)},
      {"members", repeated("{", R"("k{0}":{0})", "}", kItems)},
      {"short strings", repeated("[", R"("abcdefghij")", "]", kItems)},
      {"ids", repeated("[", "\"" + uuid + "-{}\"", "]", kItems)},
      {"long keys", repeated("{", "\"" + uuid + "-{}\":1", "}", kItems)},
      {"one long string", R"({"id":"r","method":"m","params":{"content_base64":")" + std::string(1 << 20, 'A') + R"("}})"},
      {"a request", R"({"id":"req_7","method":"send_session_message","params":{"run_id":"x","attachments":[]}})"},
  };
  for (const auto& c : cases) {
    // Taken before the heap is first read, so nothing the estimate itself allocates is counted as
    // held by the parsed value.
    const size_t estimate = json_text_parsed_size(c.text);
    const size_t before = test::heap_bytes_in_use();
    auto parsed = parse_json(c.text);
    ASSERT_TRUE(parsed) << c.shape;
    // `parsed` must still be alive here, as the difference is what it holds.
    const size_t held = test::heap_bytes_in_use() - before;
    EXPECT_GE(estimate, held) << c.shape;
    // The fixed 4096 bytes leave room for small texts such as the single request, where twice the
    // held size would be a tight bound.
    EXPECT_LE(estimate, 2 * held + 4096) << c.shape << ": held " << held;
  }
  // Not JSON at all, or cut short: still counted, never more than the text's tokens make.
  EXPECT_LE(json_text_parsed_size(std::string(1 << 20, '"')), size_t{64} << 20);
  // Each unclosed bracket has to count for more than 32 bytes, although the text never becomes a
  // value.
  EXPECT_GT(json_text_parsed_size(std::string(1 << 20, '[')), size_t{32} << 20);
  EXPECT_EQ(json_text_parsed_size(""), 16u);
}

// The text is returned unparsed, so a 30-digit number keeps its digits and 1.50 its zero. Only the
// outermost object counts, the last of repeated keys wins, and a text cut short gives nothing even
// when `id` was already seen.
TEST(JsonMemberText, GivesTheMemberAsWritten) {
  const std::string big = "123456789012345678901234567890";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"id":)" + big + R"(,"cmd":"x"})", big},
      {R"( { "cmd" : "x" , "id" : 1.50 } )", "1.50"},
      {R"({"id":-0,"id":"last wins"})", R"("last wins")"},
      {R"({"\u0069d":"escaped key"})", R"("escaped key")"},
      {R"({"args":{"id":1},"id":[1, {"a":"]}"}]})", R"([1, {"a":"]}"}])"},
      {R"({"args":")" + std::string(50, '[') + R"(","id":true})", "true"},
      {R"({"cmd":"x"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["id",1])", std::nullopt},
      {R"({"id":1,"cmd":)", std::nullopt},
      {R"({"id":)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto got = json_member_text(text, "id");
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, want) << text;
  }
  // Nesting costs nothing but the pass over it.
  const std::string deep = R"({"args":)" + nested_text(200000) + R"(,"id":7})";
  // This is far deeper than `parse_json` accepts, yet the member after the nested part is still
  // found.
  EXPECT_EQ(json_member_text(deep, "id"), std::optional<std::string_view>("7"));
}

}  // namespace
}  // namespace qd
